#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

/// Generic-password items of the user's credential store, addressed by service and account.
/// Every call is asynchronous and answers within a few seconds; a store that once failed to
/// answer in time is unavailable for the rest of the run and answers so at once. Main thread only.
class Keychain {
public:
    enum class Status {
        done,
        notFound,
        /// The store answered with a refusal or an error.
        refused,
        /// The store cannot be reached, or did not answer in time.
        unavailable,
    };

    struct Read {
        Status status = Status::unavailable;
        QByteArray data;
    };

    virtual ~Keychain() = default;

    [[nodiscard]] virtual QCoro::Task<Read> find(QString service, QString account) = 0;
    /// Adds an item; `refused` when the store refuses it (one is there already, among others).
    [[nodiscard]] virtual QCoro::Task<Status> add(QString service, QString account, QByteArray data) = 0;
    /// Removes the item if there is one.
    [[nodiscard]] virtual QCoro::Task<Status> remove(QString service, QString account) = 0;

    /// The desktop's store (Secret Service through QtKeychain).
    [[nodiscard]] static Keychain& system();
};
