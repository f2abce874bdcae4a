#pragma once

#include "session/PermissionBoardHost.h"
#include "session/SessionCardsView.h"
#include "session/SessionTypes.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class Clock;
class CodexChecksPort;
class CodexPermissionRequests;
class HookDismissals;
class HookSessionIds;
class PendingPermissionCards;
class PendingPermissionPublisher;
class PermissionDismissals;
class PermissionExecutionMonitor;
class PermissionIntake;
class PermissionRequests;
class PermissionResolutions;
class PermissionRowsRestore;
class QuestionCards;
class SessionStore;
class TerminalBindings;
class TranscriptRequests;
class TurnActivity;
namespace ConversationReader {
struct CodexMessageState;
using CodexTranscriptState = CodexMessageState;
}  // namespace ConversationReader

/// The one place of the permission rules: what a request goes through from its hook or transcript
/// to its answer. The state it keeps is its owners': the pending cards and their notes, the
/// request notes, the question cards, the resolutions, the backend publishing with its deferred
/// syncs, the execution monitor's link, the hook intake and dismissals, the answers and their
/// timers, the Codex requests, the transcript's requests and the restore of the backend's pending
/// rows; the board wires them and keeps the rules that span them. Main thread only.
class PermissionBoard : public QObject, public SessionCardsView {
    Q_OBJECT

public:
    PermissionBoard(std::shared_ptr<Clock> clock, SessionStore& store, TurnActivity& activity,
                    PermissionExecutionMonitor& executionMonitor, TerminalBindings& terminalBindings,
                    PermissionBoardHost& host, const CodexChecksPort& codexChecks, QObject* parent = nullptr);
    ~PermissionBoard() override;

    /// The requests' section of the notes, for the detectors that note what they saw of a request.
    [[nodiscard]] PermissionRequests& requests();
    [[nodiscard]] PermissionResolutions& resolutions();
    /// The first sightings of Codex requests in their rollouts, and the transcript's requests.
    [[nodiscard]] TranscriptRequests& transcriptRequests();
    [[nodiscard]] CodexPermissionRequests& codexRequests();
    /// What an answer does to its card and session.
    [[nodiscard]] PermissionDismissals& dismissals();
    /// The cards on show and whether each session waits on one.
    [[nodiscard]] PendingPermissionCards& cards();
    [[nodiscard]] const PendingPermissionCards& cards() const;
    [[nodiscard]] QuestionCards& questions();
    [[nodiscard]] const QuestionCards& questions() const;
    /// The cards' backend syncs, deferred or at once, and their rows.
    [[nodiscard]] PendingPermissionPublisher& publisher();
    /// The hooks' requests, and the cards later hooks show answered.
    [[nodiscard]] PermissionIntake& intake();
    [[nodiscard]] HookDismissals& hookDismissals();
    /// The backend's pending rows read back after a restart.
    [[nodiscard]] PermissionRowsRestore& rowsRestore();
    /// The session a hook's payload names, as its cards are filed.
    [[nodiscard]] const HookSessionIds& hookSessionIds() const;

    // Pending permission cards, in arrival order (`PendingPermissionCards`).
    [[nodiscard]] QList<PermissionInfo> sessionPermissions(const QString& sessionId) const override;
    [[nodiscard]] bool hasPendingPermission(const QString& sessionId) const override;
    /// The session's Codex cards whose key its transcript no longer lists, save those in grace.
    /// Those cards leave as the transcript shows them over: their deferred syncs (`reason`) and
    /// backend rows go too. Returns the cards withdrawn.
    QList<PermissionInfo> withdrawUnlistedCodexPermissions(const QString& sessionId, const QSet<QString>& listedKeys,
                                                           const QString& reason);
    /// While the session shows a card, its request keys become those its transcript lists;
    /// false when it shows none.
    bool keepListedRequestKeys(const QString& sessionId, const QSet<QString>& listedKeys);
    /// The session waits on a desktop access request its transcript shows, before any card.
    void noteAccessRequestWaiting(const QString& sessionId);
    /// Ends the session's permission notes and the phone's decision polling; its cards stay.
    void clearSessionPermissionState(const QString& sessionId);
    /// The session's requests will not be answered: its cards leave as resolved (`reason` for
    /// their deferred syncs) and its permission state ends.
    void withdrawSessionPermissions(const QString& sessionId, const QString& reason);
    /// A finished turn's cards go back to the backend as pending, unresolved (`reason` for their
    /// deferred syncs and armed candidates).
    void releaseFinishedTurnCards(const QString& sessionId, const QString& reason);
    /// What a Claude session's transcript says of its desktop access request: without one, its
    /// access card leaves; one shown stands; one answered within the last minute puts the record
    /// back to work. True when the request is new and wants its card.
    [[nodiscard]] bool settleDesktopAccessRequest(const ConversationReader::ConversationInfo& record);
    /// Shows the card of the record's desktop access request and the record waiting on it.
    void raiseDesktopAccessCard(const ConversationReader::ConversationInfo& record);
    /// Withdraws the cards of requests that do not block their agent once they, or their
    /// session's record, are `maxAgeSecs` old; a session left without cards is completed.
    void pruneStaleNonblockingPermissions(const QDateTime& now, double maxAgeSecs);

    // Questions asked through the question tool, one card per session (`QuestionCards`).
    [[nodiscard]] bool hasQuestionCard(const QString& sessionId) const override;
    [[nodiscard]] bool hasRecentAskUserQuestionEnd(const QString& sessionId) override;

    [[nodiscard]] bool wasRequestPermissionRecentlyResolved(const QString& sessionId, const QString& tool,
                                                            const QString& description,
                                                            const std::optional<QString>& requestId,
                                                            double windowSecs) override;

    // Codex requests found on screens and in rollouts.
    /// A Codex request: its key, and a second key it may have been resolved under.
    struct CodexPermissionCandidate {
        QString key;
        QString alternateKey;
    };
    /// Every candidate is pending or was resolved within the last minute.
    [[nodiscard]] bool areCodexPermissionCandidatesHandled(const QList<CodexPermissionCandidate>& candidates,
                                                           const QString& sessionId);
    /// Shows a new card for the session's record: its per-session notes, the card, its backend
    /// sync after `syncDelaySecs` and the execution monitor.
    void raisePermissionCard(const ConversationReader::ConversationInfo& record, const PermissionInfo& card,
                             double syncDelaySecs);
    /// A pending shell card of the session names this command, or this permission text.
    [[nodiscard]] bool hasMatchingPendingBashPermission(const QString& sessionId, const QString& command,
                                                        const QString& description) const;

signals:
    void pendingPermissionsChanged();
    void pendingQuestionsChanged();
    /// A hook's request is shown: the session waits on the user again, whatever its turn looked like.
    void requestShown(const QString& sessionId);
    /// Weighing a request found the session's Codex turn aborted in its rollout `path`, read as
    /// `parsed` when last modified at `modified`.
    void codexTurnAborted(const QString& sessionId, const QString& path,
                          const ConversationReader::CodexTranscriptState& parsed,
                          const std::optional<QDateTime>& modified);

private:
    // Behind a pointer, with the steps of its rules.
    struct Private;
    std::unique_ptr<Private> d;
};
