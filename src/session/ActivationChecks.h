#pragma once

#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class Clock;
class ClockTimer;
class LifecycleHost;
class RefreshCoordinator;
class SessionStore;
class StoppedSessions;
class TurnActivity;

/// What an activation left for the check 12 s later that keeps it or rolls it back.
struct ActivationCommit {
    QString sessionId;
    QDateTime activation;
    QString sessionFile;
    std::optional<QString> prompt;
    /// The transcript's modification date just before the activation.
    QDateTime modifiedBefore;
    /// The record before the activation; absent for a placeholder.
    std::optional<ConversationReader::ConversationInfo> previous;
};

/// The checks that follow a prompt's activation of a session. 12 s on, a Claude activation the
/// agent never took (the user pressed Esc at once) is rolled back to the record before it;
/// from 15 s on, the answer shown before the activation stops guarding against a stale reread
/// once the transcript stands still. One check of each kind per session: a newer activation
/// replaces the older one's. Main thread only.
class ActivationChecks : public QObject {
    Q_OBJECT

public:
    ActivationChecks(std::shared_ptr<Clock> clock, SessionStore& store, TurnActivity& activity, StoppedSessions& stops,
                     RefreshCoordinator& refresh, LifecycleHost& host, QObject* parent = nullptr);
    ~ActivationChecks() override;

    void scheduleCommitCheck(ActivationCommit commit);
    /// Follows the transcript `sessionFile`, last modified at `reference` before the activation.
    void scheduleGuardCheck(const QString& sessionId, const QString& sessionFile, const QDateTime& reference);

private:
    void commitOrRollBack(const ActivationCommit& commit);
    [[nodiscard]] bool stillStands(const ActivationCommit& commit) const;
    void rollBack(const ActivationCommit& commit, const QString& diagnosis);
    void scheduleGuardCheck(const QString& sessionId, const QString& sessionFile, const QDateTime& reference,
                            const QDateTime& lastSeen);
    void checkGuard(const QString& sessionId, const QString& sessionFile, const QDateTime& reference,
                    const QDateTime& lastSeen);
    void followGuard(const QString& sessionId, const QString& sessionFile, const QDateTime& reference,
                     const QDateTime& lastSeen, const QDateTime& modified);

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    TurnActivity& m_activity;
    StoppedSessions& m_stops;
    RefreshCoordinator& m_refresh;
    LifecycleHost& m_host;
    QHash<QString, std::shared_ptr<ClockTimer>> m_commitTimers;
    QHash<QString, std::shared_ptr<ClockTimer>> m_guardTimers;
};
