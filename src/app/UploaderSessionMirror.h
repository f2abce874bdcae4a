/*
 * Adapts the session model's SessionMirror interface to a BackendMirror that it refers to but does
 * not own. Conversations, permission cards, questions and live status come in as arguments, and
 * the two queries hand their result to a callback, since a call returns before the uploader's work
 * is done. The uploader is held through a guarded pointer that turns null when it is destroyed.
 * The event emitter is shared and is swapped or cleared through its setter as the pairing changes.
 */
#pragma once

#include "session/SessionServices.h"

#include <QPointer>

#include <memory>

class ConversationEventEmitter;
class BackendMirror;

/// The session model's way into the uploader: each call starts the uploader's own task and
/// returns at once. Calls made after the uploader is gone do nothing.
class UploaderSessionMirror final : public SessionMirror {
public:
    // Taking a reference means an uploader must exist at construction; it may still be destroyed
    // before this object.
    explicit UploaderSessionMirror(BackendMirror& uploader);
    ~UploaderSessionMirror() override;
    /// The paired account's event emitter; none while no account is paired.
    void setEventEmitter(std::shared_ptr<ConversationEventEmitter> emitter) { m_eventEmitter = std::move(emitter); }

    void backfillSessionHistory(const QList<ConversationReader::ConversationInfo>& conversations) override;
    void syncSessionImmediately(const ConversationReader::ConversationInfo& conversation) override;
    void syncActiveSession(const ConversationReader::ConversationInfo& conversation, const QDateTime& startedAt) override;
    // Units differ across this interface: `delay` is in milliseconds, windowSecs and
    // staleAfterSecs are fractional seconds, and maxAgeSecs is whole seconds. A wait of 1500 here
    // would be written 1.5 there.
    void scheduleTurnsSync(const ConversationReader::ConversationInfo& conversation,
                           std::chrono::milliseconds delay) override;
    void syncSessions(const QList<ConversationReader::ConversationInfo>& conversations) override;
    void syncPermission(const ConversationReader::ConversationInfo& conversation, const PermissionInfo& card) override;
    void markPermissionResolved(const QString& sessionId, const QString& dedupKey, const QDateTime& at) override;
    void pushPermissionResolvedDismiss(const QString& sessionId, const QString& tool,
                                       const QString& description) override;
    void markPermissionsConsumedForSession(const QString& sessionId, const QString& status) override;
    // Names the prompt by session, tool and description, for callers without a row id. Two prompts
    // alike in all three cannot be told apart by these arguments.
    void markSinglePermissionConsumedByDedup(const QString& sessionId, const QString& tool, const QString& description,
                                             const QString& status) override;
    void retireAnsweredPermission(const PermissionInfo& card, const std::optional<QString>& decision,
                                  const QDateTime& at) override;
    void stopDecisionPolling(const QString& sessionId) override;
    void forceNextTurnsUpload() override;
    void startDecisionPolling(const QString& sessionId) override;
    void markSinglePermissionConsumed(qint64 rowId, const QString& status) override;
    void discardAskUserQuestionPermission(const QString& sessionId, std::optional<qint64> rowId,
                                          const std::optional<QString>& description) override;
    void consumeOlderPermissionBatchRows(const QString& sessionId, double windowSecs) override;
    // State that `answer` captures must stay valid until it runs, which can be after this call has
    // returned.
    void fetchPendingPermissionRows(double staleAfterSecs,
                                    std::function<void(const QList<PendingPermissionRow>&)> answer) override;
    void hasPendingRemotePermission(const PermissionInfo& card, std::function<void(bool)> answer) override;
    void pushLiveActivityActive(const QString& sessionId) override;
    void enqueueToolUseLiveStatus(const ConversationReader::ConversationInfo& conversation, const QString& tool,
                                  const QString& toolInput) override;
    void publishQuestion(const ConversationReader::ConversationInfo& conversation, const QJsonArray& questions,
                         const QString& question, const std::optional<QString>& header) override;
    void enqueueLiveStatus(const QString& sessionId, const QString& state,
                           const std::optional<ConversationReader::ConversationInfo>& conversation) override;
    void emitPermissionResolvedEvent(const QString& sessionId, const QString& requestId,
                                     const QString& decision) override;
    void emitPermissionRequestEvent(const QString& sessionId, const QString& requestId, const QString& tool,
                                    const QString& description) override;
    // Both arguments have the same type, so swapping the turn and its session compiles without a
    // warning.
    void syncFinishedTurn(const ConversationReader::ConversationInfo& turn,
                          const ConversationReader::ConversationInfo& session) override;
    void markNoMatchDone(const QString& sessionId, bool liveStatus) override;
    void reportSessionIdle(const QString& sessionId) override;
    void cleanupStalePermissions(int maxAgeSecs) override;
    // The old id comes first; both are plain strings, so the compiler cannot catch a swap.
    void markSessionReplaced(const QString& oldSessionId, const QString& newSessionId) override;
    void watchForFollowUpQuestion(const QString& sessionId, const QString& projectPath,
                                  const QString& agentName) override;

private:
    // Has to be tested before each use, on the uploader's own thread: the pointer clears itself on
    // destruction but does not keep the uploader alive.
    QPointer<BackendMirror> m_uploader;
    // Replacing it drops only this object's share; a holder of a copy keeps the earlier emitter
    // alive.
    std::shared_ptr<ConversationEventEmitter> m_eventEmitter;
};
