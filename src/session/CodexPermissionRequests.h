#pragma once

#include "session/PermissionBoardParts.h"
#include "session/SessionTypes.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class TerminalBindings;
class TurnActivity;

/// What a Codex request goes through besides its card: the delayed checks of MCP approvals seen
/// on screens (each on its own timer), whether its prompt is still shown, and the rules that
/// withdraw or settle it when its rollout, its screen or a withheld sync says it is over. Says
/// with `waitEnded` when a session no longer waits on a request. Main thread only.
class CodexPermissionRequests : public QObject {
    Q_OBJECT

public:
    CodexPermissionRequests(PermissionBoardParts parts, TurnActivity& activity, TerminalBindings& terminalBindings,
                            QObject* parent = nullptr);
    ~CodexPermissionRequests() override;

    /// Arms the delayed check of an MCP approval seen on a screen, replacing one of the same request.
    void armMcpCandidate(const QString& sessionId, const QString& requestId, double delaySecs,
                         std::function<void()> work);
    [[nodiscard]] bool hasMcpCandidate(const QString& sessionId, const QString& requestId) const;
    /// Cancels the session's armed checks (all of them without a request id).
    void cancelMcpCandidates(const QString& sessionId, const std::optional<QString>& requestId, const QString& reason);

    [[nodiscard]] bool isPromptShownBeforeMerge(const PermissionInfo& permission, const QDateTime& now) const;
    /// Whether a card of the session's Codex requests is still on screen though its rollout shows it over.
    [[nodiscard]] bool isAnyShownPastTranscriptResolve(const QList<PermissionInfo>& cards, const QDateTime& now) const;
    [[nodiscard]] std::optional<bool> transcriptScreenState(const ConversationReader::ConversationInfo& record,
                                                            const QString& command) const;

    /// Withdraws the session's permission state (never its cards) unless a grace or
    /// unconfirmed-screen reason finds the request's prompt still on screen.
    void dismissUnlessVisible(const QString& sessionId, const QString& dedupKey, const QString& reason);
    /// The rollout shows the session's MCP requests over: their cards leave as resolved and a
    /// session left without cards is back at work.
    void resolveMcpRequests(const QString& sessionId, const QList<PermissionInfo>& resolved,
                            const QString& rolloutPath, const QDateTime& modifiedAt);
    /// The session's cards `resolved` leave, its permission state ends and its backend rows are consumed.
    void settleResolvedEscalation(const QString& sessionId, const QList<PermissionInfo>& resolved,
                                  const QString& reason);
    /// Withdraws the shell requests that are only text a Codex terminal left behind, from the
    /// cards, their notes, the sessions shown waiting on them and the backend.
    void pruneTranscriptArtifacts(const QString& reason);

signals:
    /// The session waits on no request now: its card notes and the phone's decision polling end.
    void waitEnded(const QString& sessionId);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
