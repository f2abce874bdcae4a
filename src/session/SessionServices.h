#pragma once

#include "session/MirrorTasks.h"
#include "session/SessionTypes.h"
#include "transcripts/ConversationReader.h"

#include <QDateTime>
#include <QJsonArray>
#include <QList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class CodexPermissionChecks;
struct CodexRolloutRead;

/// What the session model asks of the backend mirror; the uploader answers it.
class SessionMirror {
public:
    virtual ~SessionMirror() = default;
    /// Uploads sessions of the last two days as older sessions; runs on by itself, not awaited.
    virtual void backfillSessionHistory(const QList<ConversationReader::ConversationInfo>& conversations) = 0;

    // Each runs by itself once called; the model never waits for one.
    virtual void syncSessionImmediately(const ConversationReader::ConversationInfo& conversation) = 0;
    /// Writes the session's row, then, through the session's write sequence, its live status
    /// "active" since `startedAt`.
    virtual void syncActiveSession(const ConversationReader::ConversationInfo& conversation,
                                   const QDateTime& startedAt) = 0;
    /// Asks for the session's turn rows after a change of its transcript or a hook event: passed
    /// at once when the last such request is a second old, else held back `delay` (a newer one replaces it).
    virtual void scheduleTurnsSync(const ConversationReader::ConversationInfo& conversation,
                                   std::chrono::milliseconds delay) = 0;
    virtual void syncSessions(const QList<ConversationReader::ConversationInfo>& conversations) = 0;
    /// Publishes one pending card (its question and {key, label} options) to the phone, and polls
    /// for the phone's decision on its session. An upsert on the card's key: publishing a card
    /// that is already there leaves one row.
    virtual void syncPermission(const ConversationReader::ConversationInfo& conversation, const PermissionInfo& card) = 0;
    virtual void markPermissionResolved(const QString& sessionId, const QString& dedupKey, const QDateTime& at) = 0;
    virtual void pushPermissionResolvedDismiss(const QString& sessionId, const QString& tool,
                                               const QString& description) = 0;
    virtual void markPermissionsConsumedForSession(const QString& sessionId, const QString& status) = 0;
    virtual void markSinglePermissionConsumedByDedup(const QString& sessionId, const QString& tool,
                                                     const QString& description, const QString& status) = 0;
    /// The card's request was answered here at `at` with `decision` ("allow" or "deny"; none when
    /// it went unanswered): its rows end consumed with that answer, and no later request's.
    virtual void retireAnsweredPermission(const PermissionInfo& card, const std::optional<QString>& decision,
                                          const QDateTime& at) = 0;
    virtual void stopDecisionPolling(const QString& sessionId) = 0;
    /// The next periodic session pass syncs the turns of every recent session.
    virtual void forceNextTurnsUpload() = 0;
    virtual void startDecisionPolling(const QString& sessionId) = 0;
    virtual void markSinglePermissionConsumed(qint64 rowId, const QString& status) = 0;
    virtual void discardAskUserQuestionPermission(const QString& sessionId, std::optional<qint64> rowId,
                                                  const std::optional<QString>& description) = 0;
    /// Consumes the session's pending rows created more than `windowSecs` before its newest one.
    virtual void consumeOlderPermissionBatchRows(const QString& sessionId, double windowSecs) = 0;
    /// Consumes the pending rows older than `staleAfterSecs`, then answers with the rest (none
    /// without a backend or on failure).
    virtual void fetchPendingPermissionRows(double staleAfterSecs,
                                            std::function<void(const QList<PendingPermissionRow>&)> answer) = 0;
    /// Whether the backend still lists the card as pending; false without a backend or on failure.
    virtual void hasPendingRemotePermission(const PermissionInfo& card, std::function<void(bool)> answer) = 0;
    virtual void pushLiveActivityActive(const QString& sessionId) = 0;
    /// The session's live status "tool_use", with the tool and what it runs.
    virtual void enqueueToolUseLiveStatus(const ConversationReader::ConversationInfo& conversation,
                                          const QString& tool, const QString& toolInput) = 0;
    /// The session's live status `state` ("active" or "complete") through its write sequence,
    /// with the conversation's token counts when one is given.
    virtual void enqueueLiveStatus(const QString& sessionId, const QString& state,
                                   const std::optional<ConversationReader::ConversationInfo>& conversation) = 0;
    /// A question the agent asks: the session's live status "question" with its questions, and
    /// a push naming the agent when `question` (the first question's text) is not empty.
    virtual void publishQuestion(const ConversationReader::ConversationInfo& conversation, const QJsonArray& questions,
                                 const QString& question, const std::optional<QString>& header) = 0;
    /// The "permission_request" conversation event of a new card.
    virtual void emitPermissionRequestEvent(const QString& sessionId, const QString& requestId, const QString& tool,
                                            const QString& description) = 0;
    /// The "permission_resolved" conversation event of a decision taken on this computer.
    virtual void emitPermissionResolvedEvent(const QString& sessionId, const QString& requestId,
                                             const QString& decision) = 0;
    /// The turn rows of a finished turn (`turn` carries its last answer), then the session row.
    virtual void syncFinishedTurn(const ConversationReader::ConversationInfo& turn,
                                  const ConversationReader::ConversationInfo& session) = 0;
    /// Marks a session the model does not list completed; with `liveStatus`, then writes its
    /// live status "completed" through the session's write sequence.
    virtual void markNoMatchDone(const QString& sessionId, bool liveStatus) = 0;
    /// The session's live status "idle", through the session's write sequence.
    virtual void reportSessionIdle(const QString& sessionId) = 0;
    /// Retires this user's pending permission rows older than `maxAgeSecs`.
    virtual void cleanupStalePermissions(int maxAgeSecs) = 0;
    /// Marks the old session's row completed and replaced by the new one.
    virtual void markSessionReplaced(const QString& oldSessionId, const QString& newSessionId) = 0;
    /// After a question was answered: watches the session's terminal for the question the agent
    /// asks next and publishes it. `agentName` is the agent's display name.
    virtual void watchForFollowUpQuestion(const QString& sessionId, const QString& projectPath,
                                          const QString& agentName) = 0;
};

/// How the session model's collaborators ask it for a refresh pass. Main thread only.
class SessionRefresh {
public:
    virtual ~SessionRefresh() = default;
    /// A pass now (`force`) or within the throttle.
    virtual void refresh(bool force) = 0;
    /// An unforced pass at most once per throttle; calls in between are dropped.
    virtual void throttledRefresh() = 0;
};

/// Where the session model's parts find the Codex permission checks. The app builds the checks
/// after the model, from its store, so the port holds none at first. Main thread only.
class CodexChecksPort {
public:
    void set(CodexPermissionChecks* checks) { m_checks = checks; }
    /// Null while none are set.
    [[nodiscard]] CodexPermissionChecks* get() const { return m_checks; }

private:
    CodexPermissionChecks* m_checks = nullptr;
};

/// What the session lifecycle asks of the terminals. Each call may probe processes, screens or
/// sockets: off the main thread only.
class SessionTerminals {
public:
    virtual ~SessionTerminals() = default;
    /// The tty of a session, as the controller finds it for prompts from the phone.
    [[nodiscard]] virtual std::optional<QString> ttyForSession(const QString& sessionId, const QString& projectPath,
                                                               const QString& agentName) = 0;
    /// A fresh capture of the visible text of the tty; absent when it cannot be read.
    [[nodiscard]] virtual std::optional<QString> captureVisibleScreen(const QString& tty) = 0;
    /// The tty of a pane of the Superset terminal host.
    [[nodiscard]] virtual std::optional<QString> supersetTTYForPane(const QString& paneId) = 0;
};

/// What the session model asks of the Codex permission checks. Main thread only: screen states
/// are answered from screens captured moments ago, never by a capture.
class CodexPermissionChecks {
public:
    virtual ~CodexPermissionChecks() = default;
    /// A partly resolved Codex card young enough, and not ruled out by its screen, to stay a while.
    [[nodiscard]] virtual bool shouldKeepCodexPermissionInGrace(const PermissionInfo& permission) = 0;
    /// Asks for a throttled scan of the Codex terminals' screens; returns at once.
    virtual void scanVisibleCodexPermissions(const QString& reason) = 0;
    /// Whether the session's terminal shows the approval prompt of `command`; absent when it cannot be told.
    [[nodiscard]] virtual std::optional<bool> codexScreenStateForSession(const QString& sessionId,
                                                                         const QString& command) = 0;
    /// The same question asked of the last screen capture by tool and description.
    [[nodiscard]] virtual std::optional<bool> codexVisibleScreenState(const QString& sessionId, const QString& tool,
                                                                      const QString& description) = 0;
    // Whether a Codex request is still shown on its terminal, from the last second's capture only.
    /// The session's screen shows a Codex approval prompt, whichever.
    [[nodiscard]] virtual bool isCodexPromptOnCachedScreen(const QString& sessionId) = 0;
    /// The shell prompt on the screen rebuilds the request's key.
    [[nodiscard]] virtual bool isCodexBashPromptOnScreen(const QString& sessionId, const QString& dedupKey) = 0;
    /// An edit or MCP approval prompt on the screen agrees with the request.
    [[nodiscard]] virtual bool isCodexApprovalStillOnScreen(const ConversationReader::ConversationInfo& conversation,
                                                            const QString& tool, const QString& description) = 0;
    /// The request's prompt (an approval, else its shell command) is shown.
    [[nodiscard]] virtual bool isCodexPermissionVisibleOnScreen(const ConversationReader::ConversationInfo& conversation,
                                                                const QString& tool, const QString& description) = 0;
    /// Whether the remote terminal view of a Codex session shows the prompt.
    [[nodiscard]] virtual std::optional<bool> isCodexRemoteTUIPermissionVisible(const QString& sessionId,
                                                                                const QString& tool,
                                                                                const QString& description) = 0;
    virtual void requestImmediateCodexScreenScan(const QString& sessionId, const QString& dedupKey,
                                                 const QString& transcriptPath, const QString& projectPath,
                                                 const QString& description, const QString& command,
                                                 const QString& reason) = 0;
    [[nodiscard]] virtual bool hasRecentCodexEscalatedToolStart(const QString& sessionId, const QString& key,
                                                                double windowSecs) = 0;
    virtual void scheduleCodexPermissionRecheck(const QString& sessionId, const QString& dedupKey,
                                                const QString& workItemKey, const QString& transcriptPath,
                                                double delaySecs, const QString& reason) = 0;
    /// Whether the request's prompt (its pending card, else the session's permission record) is
    /// still shown on the session's terminal.
    [[nodiscard]] virtual bool shouldPreserveVisibleCodexPermission(const QString& sessionId,
                                                                    const QString& dedupKey) = 0;
    /// Watches the rollout for a minute after a decision (`decision` names where it came from and
    /// what it was) and settles what it then shows.
    virtual void scheduleCodexPostDecisionRechecks(const QString& sessionId, const QString& transcriptPath,
                                                   const QString& decision) = 0;
    // What a written rollout tells the permission detection; each answers whether it took the change.
    /// An unanswered escalation request of the rollout becomes the session's pending permission.
    virtual bool handleCodexPermissionFromFileWatch(const QString& sessionId, const QString& path,
                                                    const CodexRolloutRead& read) = 0;
    virtual bool scheduleCodexMcpPermissionCandidate(const QList<ConversationReader::CodexMcpPermissionPending>& requests,
                                                     const QString& sessionId, const QString& path,
                                                     const QDateTime& observedAt, bool screenConfirmed) = 0;
    /// The rollout shows the session's MCP request answered: resolve its card unless still on screen.
    virtual void resolveCodexMcpPermissionFromJSONL(const QString& sessionId, const QString& path,
                                                    const QDateTime& modifiedAt) = 0;
    /// Drops the session's MCP candidates waiting to become cards (only `requestId`'s when given).
    virtual void cancelCodexMcpPermissionCandidates(const QString& sessionId, const std::optional<QString>& requestId,
                                                    const QString& reason) = 0;
};

/// Where the model reads sessions and projects from. Every reader runs off the main thread;
/// tests hand in their own.
struct SessionSources {
    /// The sessions of one refresh pass.
    std::function<QList<ConversationReader::ConversationInfo>()> recentConversations;
    /// The newest sessions of each project since a time, and how many each had.
    std::function<ConversationReader::ProjectHistory(int perProjectLimit, const QDateTime& since)> projectHistory;
    /// The newest sessions since a time, at most `limit`.
    std::function<QList<ConversationReader::ConversationInfo>(const QDateTime& since, int limit)> conversationsSince;
    /// The project folders of these sessions and those found on disk.
    std::function<QList<LocalDeviceProjectInfo>(const QList<ConversationReader::ConversationInfo>&)> deviceProjects;
    /// The sessions of the newest files alone, listed first at start-up; absent: no such list.
    std::function<QList<ConversationReader::ConversationInfo>()> newestConversations{};

    /// The agents' files, through the transcript readers.
    [[nodiscard]] static SessionSources standard(const std::shared_ptr<Clock>& clock);
};
