#pragma once

#include "transcripts/ConversationInfo.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class Clock;
class ClockTimer;
class SessionMirror;
class SessionStore;

/// What the lifecycle needs of the model around it: the published list and the mirror.
class LifecycleHost {
public:
    virtual ~LifecycleHost() = default;
    [[nodiscard]] virtual const QList<ConversationReader::ConversationInfo>& publishedConversations() const = 0;
    virtual void publishConversations(const QList<ConversationReader::ConversationInfo>& conversations) = 0;
    /// Replaces the first published record of the session through `edit`; false when there is none.
    virtual bool editPublished(const QString& sessionId,
                               const std::function<void(ConversationReader::ConversationInfo&)>& edit) = 0;
    /// The mirror for a call that must be made now; null while none is set.
    [[nodiscard]] virtual SessionMirror* mirror() const = 0;
    /// Runs `call` on the mirror after the current main-thread work, when a mirror is set.
    virtual void startMirrorTask(std::function<void(SessionMirror&)> call) = 0;
    /// A note the views read (a compaction) changed without the list changing.
    virtual void notesChanged() = 0;
    /// The session's done card leaves and it is no longer the last active session.
    virtual void withdrawDoneCard(const QString& sessionId) = 0;
    /// The session's cards leave as resolved (`reason` for their deferred syncs) and its
    /// permission state ends.
    virtual void withdrawSessionPermissions(const QString& sessionId, const QString& reason) = 0;
};

/// What stops, interrupts and compactions do to a session, with the timers that end them: stops
/// kept 600 s across restarts and the confirmation a stopped session's finished turn waits for,
/// turns the user aborted, and the compaction shown on a session until activity or a few seconds
/// end it; and the holds that keep one session's hook steps in order behind a read. Main thread only.
class SessionLifecycle : public QObject {
    Q_OBJECT

public:
    SessionLifecycle(std::shared_ptr<Clock> clock, SessionStore& store, LifecycleHost& host,
                     QObject* parent = nullptr);
    ~SessionLifecycle() override;

    // Stops the user or the agent just made (SessionLifecycle_stops.cpp).
    void rememberStoppedSession(const QString& sessionId, const QDateTime& at);
    void forgetStoppedSession(const QString& sessionId);
    /// Prunes stops 600 s old and writes the rest.
    void saveStoppedSessions();
    void restoreStoppedSessions();

    /// A stopped session's finished turn, confirmed from its transcript before the backend hears "complete".
    struct StoppedRecheck {
        QString sessionId;
        QDateTime stopDate;
        QString sessionFile;
        int parses = 0;
    };
    void recheckStoppedSession(StoppedRecheck recheck);
    /// What a turn end tells the mirror: the turn's rows, and "complete" unless a stopped
    /// Claude session's last answer is still to be confirmed.
    void mirrorTurnEnd(const QString& sid, const std::optional<ConversationReader::ConversationInfo>& conversation);

    // Interrupts (SessionLifecycle_interruption.cpp).
    /// Ends the session's turn as the user interrupted it; true when a listed session was completed.
    bool markSessionInterrupted(const QString& sessionId, const std::optional<QString>& cwd);
    /// A Codex rollout that ends in an aborted turn; true when the change is dealt with.
    /// `modified`: the rollout's modification date as read with `parsed`.
    bool codexCancelledFromJSONL(const QString& sessionId, const QString& path,
                                 const ConversationReader::CodexTranscriptState& parsed, bool force,
                                 const std::optional<QDateTime>& modified);
    /// Forgets that the session's finished turn was shown or is being verified.
    void forgetDoneCardMarks(const QString& sessionId);

    // Sessions cleared with "/clear" (SessionLifecycle_clearedSessions.cpp).
    /// Links each session cleared with "/clear" to the active session that took its folder; a note waits 60 s.
    void resolveClearedSessionReplacements();
    // Sub-agents (SessionLifecycle_subagents.cpp).
    /// Rereads the parent's sub-agents off the main thread and stores them on its record.
    void refreshParentSubAgents(const QJsonObject& payload);

    // Sessions whose hook handling waits for a read (SessionLifecycle_holds.cpp): their later
    // steps queue in order while other sessions' go on.
    void holdSession(const QString& sessionId);
    /// Queues `step` behind the session's read under way; false when there is none.
    bool waitForHeldSession(const QString& sessionId, std::function<void()> step);
    /// Runs the queued steps; each asks for the hold again.
    void releaseHeldSession(const QString& sessionId);

    // Compaction (SessionLifecycle_compaction.cpp).
    void updateCompactionState(const QJsonObject& payload, const QString& event);
    /// Ends a compaction on activity 3 s or more after its start, or at once with `force`.
    void endCompactionOnActivity(const QJsonObject& payload, bool force);
    void stopCompaction(const QString& sessionId);

    /// Hands the published record at `index` to the mirror at once.
    void syncPublished(qsizetype index);

private:
    [[nodiscard]] const QList<ConversationReader::ConversationInfo>& conversations() const
    {
        return m_host.publishedConversations();
    }
    void forgetFinishedTurn(const QString& sessionId);
    void scheduleStopExpiry(const QString& sessionId, const QDateTime& at);
    void parseStoppedSessionTurn(StoppedRecheck recheck);
    void confirmStoppedSession(const StoppedRecheck& recheck);
    [[nodiscard]] bool isStillStoppedAt(const QString& sessionId, const QDateTime& stopDate) const;
    void rewriteCompactionState(qsizetype index, ConversationReader::SessionState state);
    void finishCompaction(const QString& sessionId);

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    LifecycleHost& m_host;
    QHash<QString, std::shared_ptr<ClockTimer>> m_stopExpiryTimers;
    QHash<QString, std::shared_ptr<ClockTimer>> m_stoppedRecheckTimers;
    QHash<QString, std::shared_ptr<ClockTimer>> m_compactionTimers;
    QHash<QString, QList<std::function<void()>>> m_heldSessions;
};
