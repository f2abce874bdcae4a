#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class Keychain;

/// One secret kept in the credential store, or in a private file (0600 in a 0700 folder) where
/// the store refuses it. Afterwards it is in exactly one of the two places.
class SecretItem {
public:
    SecretItem(Keychain& keychain, QString service, QString account, QString fallbackPath);

    /// The store's item, else the file's content (trimmed).
    [[nodiscard]] std::optional<QByteArray> load() const;
    [[nodiscard]] std::optional<QByteArray> loadFromStore() const;
    [[nodiscard]] std::optional<QByteArray> loadFromFile() const;
    void save(const QByteArray& data);
    void remove();

private:
    [[nodiscard]] QString privateFallbackPath() const;

    Keychain& m_keychain;
    QString m_service;
    QString m_account;
    QString m_fallbackPath;
};
