#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

/// Generic-password items of the user's credential store, addressed by service and account.
/// Calls block until the store answers (at most a few seconds); call them off the main thread
/// where a slow answer would matter.
class Keychain {
public:
    virtual ~Keychain() = default;

    /// The item's data; absent when there is no item or the store cannot be reached.
    [[nodiscard]] virtual std::optional<QByteArray> find(const QString& service, const QString& account) = 0;
    /// Adds an item; false when the store refuses it.
    [[nodiscard]] virtual bool add(const QString& service, const QString& account, const QByteArray& data) = 0;
    /// Removes the item if there is one.
    virtual void remove(const QString& service, const QString& account) = 0;

    /// The desktop's store (Secret Service through QtKeychain).
    [[nodiscard]] static Keychain& system();
};
