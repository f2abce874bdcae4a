#pragma once

#include "session/SessionTypes.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class Clock;
class CodexChecksPort;
class DeferredPermissionSyncs;
class PendingPermissionCards;
class PermissionBoardHost;
class PermissionRequests;
class SessionStore;
namespace ConversationReader {
struct CodexMessageState;
using CodexTranscriptState = CodexMessageState;
}  // namespace ConversationReader

/// Publishing the pending cards to the backend, each after its delay (the deferred syncs are its
/// own). A Codex request is first weighed against its rollout, the processes and its terminal: one
/// already answered, already running or no longer asked is withheld, never sent, and `withheld`
/// says so for its card to leave. Main thread only.
class PendingPermissionPublisher : public QObject {
    Q_OBJECT

public:
    PendingPermissionPublisher(std::shared_ptr<Clock> clock, SessionStore& store, PermissionRequests& requests,
                               PendingPermissionCards& cards, PermissionBoardHost& host,
                               const CodexChecksPort& codexChecks, QObject* parent = nullptr);
    ~PendingPermissionPublisher() override;

    /// Publishes the card after `delaySecs` unless cancelled meanwhile, or at once for no delay;
    /// either way only while the card is still pending.
    void defer(const ConversationReader::ConversationInfo& conversation, const PermissionInfo& card,
               double delaySecs);
    void cancel(const QString& sessionId, const QString& dedupKey, const QString& reason);
    void cancel(const QList<PermissionInfo>& cards, const QString& reason);
    /// Marks the cards consumed on the backend, keeping back a fresh Codex shell card its screen
    /// may still show.
    void consume(const QList<PermissionInfo>& cards, const QString& status);
    /// True when the request was answered after the rollout's last write, and so withheld.
    bool isAnsweredAfterRolloutWrite(const ConversationReader::ConversationInfo& conversation,
                                     const PermissionInfo& card, const QString& reason);

signals:
    /// The Codex request `dedupKey` is not sent (`skipReason`; `reason` names the pass in the trace).
    void withheld(const QString& skipReason, const ConversationReader::ConversationInfo& conversation,
                  const QString& dedupKey, const QString& reason);
    /// Weighing a request found the session's Codex turn aborted in its rollout `path`, read as
    /// `parsed` when last modified at `modified`.
    void codexTurnAborted(const QString& sessionId, const QString& path,
                          const ConversationReader::CodexTranscriptState& parsed,
                          const std::optional<QDateTime>& modified);

private:
    struct CodexSyncEvidence;

    /// Publishes the card unless it stopped being pending meanwhile or, for Codex, is withheld.
    void sync(const ConversationReader::ConversationInfo& conversation, const PermissionInfo& card,
              const QString& reason);
    void publish(const ConversationReader::ConversationInfo& conversation, const PermissionInfo& card,
                 const QString& reason, const CodexSyncEvidence* evidence);
    /// True when the Codex request was withheld.
    bool shouldSkip(const ConversationReader::ConversationInfo& conversation, const PermissionInfo& card,
                    const QString& reason, const CodexSyncEvidence& evidence);
    [[nodiscard]] std::optional<bool> codexCommandRunningVerdict(
        const ConversationReader::ConversationInfo& conversation, const PermissionInfo& card,
        const CodexSyncEvidence& evidence);
    bool shouldSkipUnconfirmed(const ConversationReader::ConversationInfo& conversation, const PermissionInfo& card,
                               const QString& reason, const CodexSyncEvidence& evidence);
    bool shouldSkipUnlisted(const ConversationReader::ConversationInfo& conversation, const PermissionInfo& card,
                            const QString& reason);

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    PermissionRequests& m_requests;
    PendingPermissionCards& m_cards;
    PermissionBoardHost& m_host;
    const CodexChecksPort& m_codexChecks;
    DeferredPermissionSyncs* m_deferred;
};
