#pragma once

#include "backend/MirrorParts.h"

#include <QCoroTask>
#include <QDateTime>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

class AccountLink;
class BackendClient;
class BackendQuery;
class MirrorHost;

/// Sets idle this device's rows that a session left behind: `sessions` and `session_live_status`
/// rows still working five minutes after their last write, and completed ones after two hours.
/// A row left "compacting" or "question" goes idle only when the model does not hold its session
/// so, since such a session waits on its user however long. Passes repeat on a timer, never
/// overlapping. Main thread only.
class StaleSessionCleanup {
public:
    /// `parts.client` is null without a backend. `appHost` is read at each use: the app gives its host
    /// after the mirror is made.
    StaleSessionCleanup(const MirrorParts& parts, const std::shared_ptr<MirrorHost>& appHost,
                        std::chrono::milliseconds interval);
    ~StaleSessionCleanup();
    Q_DISABLE_COPY_MOVE(StaleSessionCleanup)

    /// Runs a pass every interval, the next one once the last has ended.
    void start();
    /// One pass; nothing without a client, a device id or a paired account.
    QCoro::Task<> run();

private:
    /// Its `states` idle by age, then each of `heldStates` only for sessions the model does not
    /// hold in it; one failure line, then the step ends.
    QCoro::Task<> step(QString table, QStringList states, QStringList heldStates, QString ageColumn, QDateTime cutOff,
                       QString failureMessage);
    QCoro::Task<std::optional<QString>> idleRowsNotHeld(QString table, QString state, QString ageColumn,
                                                        QDateTime cutOff);
    /// This device's rows of the account in `states` older than `cutOff` by `ageColumn`.
    [[nodiscard]] BackendQuery staleRows(const QString& table, const QStringList& states, const QString& ageColumn,
                                         const QDateTime& cutOff) const;
    /// Sets the stale rows idle, only those of `sessionIds` when it is not empty.
    QCoro::Task<std::optional<QString>> idleRows(QString table, QStringList states, QStringList sessionIds,
                                                 QString ageColumn, QDateTime cutOff);

    BackendClient* const m_client;
    const QString m_deviceId;
    const AccountLink& m_account;
    const std::shared_ptr<MirrorHost>& m_appHost;
    QTimer m_timer;
    /// Lent out weakly: a pass that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
