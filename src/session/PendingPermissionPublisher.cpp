/*
 * Decides whether a permission card reaches the backend mirror. For a Codex session, sync reads
 * the evidence in the background and posts back to publish, which checks that the card is still
 * open and lets shouldSkip weigh the evidence; other agents go to publish directly. Deferred
 * requests re-enter through sync when due. In the other direction, consume retires rows in the
 * mirror. Where the screen is asked, an unknown answer is kept apart from a definite no.
 */
#include "session/PendingPermissionPublisher.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/ProcessTable.h"
#include "session/BackgroundSteps.h"
#include "session/DeferredPermissionSyncs.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoardHost.h"
#include "session/PermissionRequests.h"
#include "session/ScreenText.h"
#include "session/SessionHelpers.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"
#include "transcripts/codex/CodexApprovals.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QFileInfo>

using SessionInternal::secondsBetween;

namespace {

constexpr std::chrono::milliseconds kProcessSnapshotAge{750};
// An answer up to 1 s before the rollout's last write still counts as given after it.
constexpr qint64 kResolutionMarginMs = 1000;
// How long shouldSkipUnlisted keeps a Bash card whose screen state is unknown.
constexpr double kCodexBashKeepSecs = 75.0;
// Below this age consume leaves a Codex Bash card alone unless the screen definitely no longer
// shows it.
constexpr double kFreshBashConsumeSecs = 75.0;

const QString kBash = QStringLiteral("Bash");

}  // namespace

/// What a Codex request's rollout and the process table say of it, read off the main thread.
struct PendingPermissionPublisher::CodexSyncEvidence {
    /// Where the rollout still holds the request.
    enum class Pending { no, command, mcp };

    // The defaults stand for "nothing found": read returns early and leaves the later fields
    // untouched.
    bool rolloutExists = false;
    QDateTime rolloutModified;
    bool turnAborted = false;
    ConversationReader::CodexTranscriptState transcript;
    Pending pending = Pending::no;
    std::shared_ptr<const ProcessSnapshot> processes;

    static CodexSyncEvidence read(const ConversationInfo& conversation, const PermissionInfo& card);
};

PendingPermissionPublisher::CodexSyncEvidence PendingPermissionPublisher::CodexSyncEvidence::read(
    const ConversationInfo& conversation, const PermissionInfo& card)
{
    CodexSyncEvidence evidence;
    // Taken before the early returns because shouldSkip looks for a running command even when the
    // turn was aborted.
    evidence.processes = ProcessTable::system()->snapshot(kProcessSnapshotAge);
    const QString& path = conversation.sessionFile;
    const QFileInfo rollout(path);
    evidence.rolloutExists = !path.isEmpty() && rollout.exists();
    // Without a rollout shouldSkip withholds nothing, so there is no more to gather.
    if (!evidence.rolloutExists)
        return evidence;
    evidence.rolloutModified = rollout.lastModified();
    evidence.transcript = ConversationReader::parseCodexMessages(path);
    evidence.turnAborted = evidence.transcript.wasCancelled;
    // `pending` stays `no` here, which is why shouldSkip must test for the abort before it looks
    // at `pending`.
    if (evidence.turnAborted)
        return evidence;
    for (const auto& request : ConversationReader::codexPendingRequests(evidence.transcript)) {
        // A request keyed with or without its call id is the same request.
        const QString text = ConversationReader::codexPermissionDescription(request);
        if (card.dedupKey == toolInputKey(card.tool, descriptionRequestIdInput(text, request.callId)) ||
            card.dedupKey == toolInputKey(card.tool, descriptionRequestIdInput(text, std::nullopt))) {
            evidence.pending = Pending::command;
            return evidence;
        }
    }
    // Reached only when no command request matched. These prompts are matched by tool and
    // description instead of by key.
    const auto prompts = ConversationReader::scanCodexMcpElicitations(path);
    if (std::any_of(prompts.begin(), prompts.end(), [&](const auto& prompt) {
            return ConversationReader::codexScreenApprovalMatches(prompt, card.tool, card.description);
        }))
        evidence.pending = Pending::mcp;
    return evidence;
}

// The clock argument is moved into m_clock, so the deferred syncs must be built from the member;
// the argument is empty by then.
PendingPermissionPublisher::PendingPermissionPublisher(std::shared_ptr<Clock> clock, SessionStore& store,
                                                       PermissionRequests& requests, PendingPermissionCards& cards,
                                                       PermissionBoardHost& host, const CodexChecksPort& codexChecks,
                                                       QObject* parent)
    : QObject(parent),
      m_clock(std::move(clock)),
      m_store(store),
      m_requests(requests),
      m_cards(cards),
      m_host(host),
      m_codexChecks(codexChecks),
      m_deferred(new DeferredPermissionSyncs(m_clock, store, this))
{
    // A deferred request passes through sync again, so its evidence is read when it falls due, not
    // when it was deferred.
    connect(m_deferred, &DeferredPermissionSyncs::due, this, &PendingPermissionPublisher::sync);
}

PendingPermissionPublisher::~PendingPermissionPublisher() = default;

void PendingPermissionPublisher::defer(const ConversationInfo& conversation, const PermissionInfo& card,
                                       double delaySecs)
{
    m_deferred->defer(conversation, card, delaySecs);
}

void PendingPermissionPublisher::cancel(const QString& sessionId, const QString& dedupKey, const QString& reason)
{
    m_deferred->cancel(sessionId, dedupKey, reason);
}

void PendingPermissionPublisher::cancel(const QList<PermissionInfo>& cards, const QString& reason)
{
    m_deferred->cancel(cards, reason);
}

// Without a backend there is no row to retire, and no reason to look at a screen for one.
void PendingPermissionPublisher::consume(const QList<PermissionInfo>& cards, const QString& status)
{
    if (!m_host.mirror())
        return;
    const QDateTime now = m_clock->now();
    for (const PermissionInfo& card : cards) {
        // Only the status "pending" on a fresh Codex Bash card needs a look at the screen; any
        // other combination is consumed at once.
        if (status == QLatin1String("pending") && card.agentType == AgentType::codex &&
            card.tool == QLatin1String("Bash") && secondsBetween(card.receivedAt, now) < kFreshBashConsumeSecs) {
            const QString command = normalizedPermissionCommand(card.description);
            // Without a command text or without the checks there is nothing to ask, and the state
            // is unknown.
            const std::optional<bool> visible =
                command.isEmpty() || !m_codexChecks.get()
                    ? std::nullopt
                    : m_codexChecks.get()->codexScreenStateForSession(card.sessionId, command);
            // An empty optional also differs from false, so unknown is treated like visible. Only
            // a definite "not on screen" lets the card be consumed.
            if (visible != false) {
                if (m_codexChecks.get())
                    m_codexChecks.get()->scanVisibleCodexPermissions(
                        QStringLiteral("consume-fresh-bash-visible-unknown"));
                // False cannot get here, so the trace tells only visible from unknown.
                debugLog(QStringLiteral("PERM-CONSUME-SKIP-FRESH-CODEX-BASH sid=") + card.sessionId +
                         QStringLiteral(" visible=") + (visible ? QStringLiteral("true") : QStringLiteral("nil")));
                // Skips this card alone; the rest of the list is still consumed.
                continue;
            }
        }
        // Card and status are captured by value because the task runs after this loop and its
        // references are gone.
        m_host.startMirrorTask([card, status](SessionMirror& mirror) {
            mirror.markSinglePermissionConsumedByDedup(card.sessionId, card.tool, card.description, status);
        });
    }
}

void PendingPermissionPublisher::sync(const ConversationInfo& conversation, const PermissionInfo& card,
                                            const QString& reason)
{
    // Null evidence makes publish pass over shouldSkip, whose tests concern Codex only.
    if (conversation.agentType != AgentType::codex) {
        publish(conversation, card, reason, nullptr);
        return;
    }
    // The arguments are copied into the work, since the caller's references need not last until it
    // runs.
    runInBackgroundFor<PendingPermissionPublisher>(this, [conversation, card, reason](const auto& post) {
        // Held by a shared pointer so that the posted call keeps the evidence alive while publish
        // uses the plain pointer.
        auto evidence = std::make_shared<const CodexSyncEvidence>(CodexSyncEvidence::read(conversation, card));
        post([conversation, card, reason, evidence](PendingPermissionPublisher& publisher) {
            publisher.publish(conversation, card, reason, evidence.get());
        });
    });
}

// A card answered or dismissed between the request and its sync is not published.
void PendingPermissionPublisher::publish(const ConversationInfo& conversation, const PermissionInfo& card,
                                               const QString& reason, const CodexSyncEvidence* evidence)
{
    // Checked here and not in sync because the card may be answered while the evidence is read.
    // Both the note and the listed key must still be there.
    if (!m_store.notes(card.sessionId).card.shown ||
        !containsSessionPermissionKey(m_cards.rows(), card.sessionId, card.dedupKey)) {
        debugLog(QStringLiteral("PERM-SYNC-SKIP-RESOLVED sid=") + card.sessionId);
        return;
    }
    if (evidence && shouldSkip(conversation, card, reason, *evidence))
        return;
    // Without a mirror the request ends here; nothing is queued for later.
    if (m_host.mirror())
        m_host.mirror()->syncPermission(conversation, card);
}

// An answer given after the rollout's last write withholds the request: what the rollout or the
// screen does not show yet may still come. A Bash prompt still on screen is asked again.
bool PendingPermissionPublisher::isAnsweredAfterRolloutWrite(const ConversationInfo& conversation,
                                                             const PermissionInfo& card, const QString& reason)
{
    const QString& sid = conversation.sessionId;
    const auto& resolvedRequests = m_store.notes(sid).resolution.resolvedPermissions;
    const auto resolved = resolvedRequests.constFind(card.dedupKey);
    // With the last write at 12:00:10, an answer at 12:00:09.2 counts as after it and goes on to
    // the screen test, while one at 12:00:08 is too old to withhold anything.
    if (resolved == resolvedRequests.cend() || *resolved < conversation.lastModified.addMSecs(-kResolutionMarginMs))
        return false;
    // Only a Bash prompt found on the cached screen escapes being withheld. Other tools, or a lack
    // of checks, withhold without a look.
    if (card.tool != kBash || !m_codexChecks.get() || !m_codexChecks.get()->isCodexPromptOnCachedScreen(sid)) {
        emit withheld(QStringLiteral("resolved-after-jsonl"), conversation, card.dedupKey, reason);
        return true;
    }
    debugLog(QStringLiteral("PERM-SYNC-CODEX-RESOLVED-AFTER-JSONL-SUPPRESSED-VISIBLE sid=") + sid +
             QStringLiteral(" reason=") + reason);
    // False only lifts this one objection; shouldSkip goes on with its remaining tests.
    return false;
}

// The order matters: the first test with a verdict ends the search, and the rollout's list of
// requests is consulted last.
bool PendingPermissionPublisher::shouldSkip(const ConversationInfo& conversation, const PermissionInfo& card,
                                               const QString& reason, const CodexSyncEvidence& evidence)
{
    // Without a rollout there is nothing to hold against the request, so it is published.
    if (conversation.agentType != AgentType::codex || !evidence.rolloutExists)
        return false;
    if (isAnsweredAfterRolloutWrite(conversation, card, reason))
        return true;
    const QString& sid = conversation.sessionId;
    const QString tail = QStringLiteral(" sid=") + sid + QStringLiteral(" reason=") + reason;
    // The condition tests whether there is a verdict, not its value: a verdict of false also ends
    // the search, and the request is published.
    if (const auto running = codexCommandRunningVerdict(conversation, card, evidence)) {
        if (*running)
            emit withheld(QStringLiteral("command-running"), conversation, card.dedupKey, reason);
        else
            debugLog(QStringLiteral("PERM-SYNC-CODEX-COMMAND-RUNNING-SUPPRESSED-VISIBLE") + tail);
        return *running;
    }
    // Has to precede the `pending` test: for an aborted turn read never searched for the request,
    // so `pending` would wrongly read as no longer listed.
    if (evidence.turnAborted) {
        // Reports the abort with the transcript already parsed, in place of the `withheld` signal
        // the other refusals send.
        emit codexTurnAborted(sid, conversation.sessionFile, evidence.transcript, evidence.rolloutModified);
        return true;
    }
    // Any kind of match will do; command and MCP requests part only in the trace text further on.
    if (evidence.pending != CodexSyncEvidence::Pending::no)
        return shouldSkipUnconfirmed(conversation, card, reason, evidence);
    return shouldSkipUnlisted(conversation, card, reason);
}

// The request's command already runs: withheld unless its prompt may still be shown.
// Absent when it does not run (or cannot be told); else whether to withhold.
std::optional<bool> PendingPermissionPublisher::codexCommandRunningVerdict(const ConversationInfo& conversation,
                                                                const PermissionInfo& card,
                                                                const CodexSyncEvidence& evidence)
{
    const QString command = normalizedPermissionCommand(card.description);
    // An empty process list is taken as no knowledge, not as proof that the command is not
    // running.
    if (command.isEmpty() || !evidence.processes || evidence.processes->processes.isEmpty())
        return std::nullopt;
    const QString& sid = conversation.sessionId;
    QString tty = m_store.notes(sid).terminal.tty.value_or(QString());
    // The terminal notes come first; the execution notes only fill in when those have no terminal.
    if (tty.isEmpty())
        tty = m_store.notes(sid).execution.tty.value_or(QString());
    // A match on any terminal is enough, so an unknown one does not prevent a verdict.
    const bool running = (!tty.isEmpty() && isCommandRunningOnTTY(*evidence.processes, command, tty)) ||
                         isCommandRunningAnywhere(*evidence.processes, command);
    if (!running)
        return std::nullopt;
    std::optional<bool> shown;
    // Bash is looked up by its normalized command, other tools by tool and description. Without
    // the checks `shown` stays empty.
    if (m_codexChecks.get())
        shown = card.tool == kBash ? m_codexChecks.get()->codexScreenStateForSession(sid, command)
                                   : m_codexChecks.get()->codexVisibleScreenState(sid, card.tool, card.description);
    // Visible and unknown both let the request through, so a running command of the same text
    // cannot hide a prompt that may still await an answer.
    if (shown != false)
        return false;
    // Noted only once the prompt is definitely gone and the command runs, which together mean that
    // the tool has started.
    m_requests.noteEscalatedToolStarts(sid, {card.dedupKey}, m_clock->now());
    return true;
}

// The rollout still holds the request: a terminal session's request must be confirmed on its
// screen, except a shell request, which the rollout alone keeps.
bool PendingPermissionPublisher::shouldSkipUnconfirmed(const ConversationInfo& conversation,
                                                           const PermissionInfo& card, const QString& reason,
                                                           const CodexSyncEvidence& evidence)
{
    // Where no screen check is called for, the rollout's word is enough.
    if (!needsCodexScreenVerification(conversation, card.tool, card.description))
        return false;
    // Without the checks nothing can confirm the prompt: a Bash request is still kept below, any
    // other is withheld.
    if (m_codexChecks.get() &&
        m_codexChecks.get()->isCodexPermissionVisibleOnScreen(conversation, card.tool, card.description))
        return false;
    if (card.tool == kBash) {
        // The kind of match changes only the trace text, not the outcome.
        const QString tag = evidence.pending == CodexSyncEvidence::Pending::command
                                ? QStringLiteral("PERM-SYNC-CODEX-SCREEN-UNCONFIRMED-KEEP sid=")
                                : QStringLiteral("PERM-SYNC-CODEX-MCP-SCREEN-UNCONFIRMED-KEEP sid=");
        debugLog(tag + conversation.sessionId + QStringLiteral(" reason=") + reason);
        return false;
    }
    emit withheld(QStringLiteral("screen-unconfirmed"), conversation, card.dedupKey, reason);
    return true;
}

// The rollout no longer holds the request: only its screen can keep it.
bool PendingPermissionPublisher::shouldSkipUnlisted(const ConversationInfo& conversation,
                                                        const PermissionInfo& card, const QString& reason)
{
    const QString& sid = conversation.sessionId;
    if (m_codexChecks.get() && card.tool == kBash) {
        // The card's own key is looked for first; a hit settles the matter without regard to its
        // age.
        if (m_codexChecks.get()->isCodexBashPromptOnScreen(sid, card.dedupKey)) {
            debugLog(QStringLiteral("PERM-SYNC-CODEX-BASH-SCREEN-STILL-PENDING sid=") + sid);
            return false;
        }
        const QString command = normalizedPermissionCommand(card.description);
        const QList<PermissionInfo>& cards = m_cards.rows();
        // The age is taken from the card now on the list, not from the copy handed in when the
        // sync began.
        const auto pending = std::find_if(cards.begin(), cards.end(), [&](const PermissionInfo& p) {
            return p.sessionId == sid && p.dedupKey == card.dedupKey;
        });
        // Grants time while the screen cannot be read: with an unknown state a card received 40 s
        // ago is kept, one received 80 s ago goes on to the last test. A definite state, shown or
        // not, also goes on.
        if (!command.isEmpty() && pending != cards.end() &&
            !m_codexChecks.get()->codexScreenStateForSession(sid, command).has_value() &&
            secondsBetween(pending->receivedAt, m_clock->now()) < kCodexBashKeepSecs) {
            // Asks for a scan, as the request is being kept without proof from the screen.
            m_codexChecks.get()->scanVisibleCodexPermissions(QStringLiteral("sync-bash-visible-unknown"));
            debugLog(QStringLiteral("PERM-SYNC-CODEX-BASH-SCREEN-UNKNOWN-KEEP sid=") + sid +
                     QStringLiteral(" reason=") + reason);
            return false;
        }
    }
    // The last chance for every tool, including a Bash request that the tests above did not keep.
    if (m_codexChecks.get() &&
        m_codexChecks.get()->isCodexApprovalStillOnScreen(conversation, card.tool, card.description))
        return false;
    emit withheld(QStringLiteral("not-pending"), conversation, card.dedupKey, reason);
    return true;
}
