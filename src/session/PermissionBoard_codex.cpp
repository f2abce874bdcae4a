// The board's side of the Codex permission detection: raising a card, settling the cards a
// rollout shows answered, and the look-ups the detection asks before it does.

#include "session/PermissionBoard.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/CodexApprovalText.h"
#include "session/ConversationRecords.h"
#include "session/CodexMcpCandidates.h"
#include "session/PendingPermissions.h"
#include "session/MergePredicates.h"
#include "session/ScreenText.h"
#include "session/SessionHelpers.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionExecutionLink.h"
#include "session/PermissionResolutions.h"
#include "session/TerminalBindings.h"

using ConversationReader::ConversationInfo;

namespace {

// An answer this recent still settles its request: a key resolved 40 seconds ago counts as
// handled, one resolved 90 seconds ago no longer does.
constexpr double kResolvedWindowSecs = 60.0;
/// A fresh request counts as on screen while its screen may not show it yet.
constexpr double kVisibleGraceSecs = 10.0;

}  // namespace

// Swaps the request's first sightings for its registered key, then adds the card, defers its
// backend sync and starts the execution watch. Nothing here asks whether the request was already
// answered; `areCodexPermissionCandidatesHandled` is the look-up for that.
void PermissionBoard::raisePermissionCard(const ConversationInfo& record, const PermissionInfo& card,
                                          double syncDelaySecs)
{
    const QString& sid = card.sessionId;
    const QString firstSeenPrefix = codexFirstSeenKeyPrefix(sid, card.dedupKey);
    m_store.update(sid, [&](SessionNotes& notes) {
        // The sightings are matched by prefix, not by whole key, so one request can have several
        // entries and all of them go in this pass.
        notes.requests.codexPermissionFirstSeen.removeIf(
            [&](const auto& entry) { return entry.key().startsWith(firstSeenPrefix); });
        notes.requests.permissionRequestKeys.insert(card.dedupKey);
    });
    m_resolutions->startOver(sid);
    m_cards->noteShown(sid, m_clock->now());
    appendPendingPermission(card);
    deferPermissionSync(record, card, syncDelaySecs);
    m_executionLink->watch();
}

// Only the card's side is normalized: `command` is compared as passed, so it should arrive in the
// form `normalizedPermissionCommand` gives. Failing that match, the card's raw text is held
// against `description`.
bool PermissionBoard::hasMatchingPendingBashPermission(const QString& sessionId, const QString& command,
                                                       const QString& description) const
{
    const QList<PermissionInfo>& cards = pendingPermissions();
    return std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
        return card.sessionId == sessionId && card.tool == QLatin1String("Bash") &&
               (bashCommandsMatch(normalizedPermissionCommand(card.description), command) ||
                bashCommandsMatch(card.description, description));
    });
}

void PermissionBoard::resolveCodexMcpPermissions(const QString& sessionId, const QList<PermissionInfo>& resolved,
                                                 const QString& rolloutPath, const QDateTime& modifiedAt)
{
    // One clock reading serves the whole batch, so the resolutions, `activatedAt` and the fallback
    // message time agree.
    const QDateTime now = m_clock->now();
    for (const PermissionInfo& card : resolved) {
        removeMatchingPermissions(sessionId, card.dedupKey, card.tool, card.description);
        recordResolvedPermission(sessionId, card.dedupKey, now);
        m_store.update(sessionId, [&](SessionNotes& notes) { notes.requests.permissionRequestKeys.remove(card.dedupKey); });
    }
    cancelDeferredPermissionSyncs(resolved, QStringLiteral("codex-mcp-jsonl-resolved"));
    consumePendingPermission(resolved, QStringLiteral("pending"));
    // Asked only after the loop has taken the resolved cards away; before it they would still
    // count as pending and the session's notes would stay.
    if (!containsPermissionForSession(pendingPermissions(), sessionId))
        clearSessionPermissionState(sessionId);
    QList<ConversationInfo> list = m_store.published();
    for (ConversationInfo& c : list) {
        if (c.sessionId != sessionId || c.state != ConversationReader::SessionState::permission)
            continue;
        c = conversationWithoutPermission(c);
        c.lastMsgType = QStringLiteral("working");
        if (c.sessionFile.isEmpty())
            c.sessionFile = rolloutPath;
        // The record is dated with the caller's time, while `activatedAt` below takes the current
        // one.
        c.lastModified = modifiedAt;
        c.completedAt.reset();
        c.isProgrammaticallySpawned = false;
        m_store.set(sessionId, &SessionNotes::activatedAt, now);
        emit sessionWorkingAgain(c);
        // The record is captured by value because the task runs after this call, when the list `c`
        // refers into is gone. Without a last user message the sync is dated `now`.
        m_host.startMirrorTask(
            [c, at = c.lastUserMessageTime.value_or(now)](SessionMirror& mirror) { mirror.syncActiveSession(c, at); });
    }
    m_store.setPublished(list);
}

// Only the cards proven resolved leave: an MCP or edit approval raised meanwhile keeps the
// session waiting.
void PermissionBoard::settleResolvedCodexEscalation(const QString& sessionId, const QList<PermissionInfo>& resolved,
                                                    const QString& reason)
{
    cancelDeferredPermissionSyncs(resolved, reason);
    for (const PermissionInfo& card : resolved)
        removeMatchingPermissions(sessionId, card.dedupKey, card.tool, card.description);
    // The resolved cards are already off the list, so this finds only other requests. While one
    // remains, the notes and the published record stay untouched and only the mirror task below
    // runs.
    if (!containsPermissionForSession(pendingPermissions(), sessionId)) {
        // With no card left and none to settle by key, the session's notes and its screen binding
        // are dropped as a whole. Otherwise the loop below dismisses card by card, sparing what is
        // still visible.
        if (resolved.isEmpty()) {
            clearSessionPermissionState(sessionId);
            m_terminalBindings.forgetScreen(sessionId);
        }
        for (const PermissionInfo& card : resolved)
            dismissCodexPermissionUnlessVisible(sessionId, card.dedupKey, reason);
        // A record in any other state is left alone, so a session that has already moved on is not
        // reset.
        m_store.editPublished(sessionId, [](ConversationInfo& c) {
            if (c.state == ConversationReader::SessionState::permission)
                c = conversationWithoutPermission(c);
        });
    }
    // Runs even when another card keeps the session waiting, since the resolved rows must still be
    // consumed. The cards are copied into the task, which outlives this call.
    m_host.startMirrorTask([resolved, sessionId](SessionMirror& mirror) {
        for (const PermissionInfo& card : resolved)
            mirror.markSinglePermissionConsumedByDedup(card.sessionId, card.tool, card.description,
                                                       QStringLiteral("pending"));
        mirror.pushLiveActivityActive(sessionId);
    });
}

bool PermissionBoard::areCodexPermissionCandidatesHandled(const QList<CodexPermissionCandidate>& candidates,
                                                          const QString& sessionId)
{
    // An empty list counts as handled. The alternate key is looked up only among the resolutions,
    // not among the pending cards. With one candidate pending and a second neither pending nor
    // resolved, the answer is false, so the second can still be raised.
    return std::all_of(candidates.begin(), candidates.end(), [&](const CodexPermissionCandidate& candidate) {
        return containsSessionPermissionKey(pendingPermissions(), sessionId, candidate.key) ||
               wasPermissionRecentlyResolved(sessionId, candidate.key, kResolvedWindowSecs) ||
               wasPermissionRecentlyResolved(sessionId, candidate.alternateKey, kResolvedWindowSecs);
    });
}

void PermissionBoard::armCodexMcpPermissionCandidate(const QString& sessionId, const QString& requestId,
                                                     double delaySecs, std::function<void()> work)
{
    m_mcpCandidates->arm(sessionId, requestId, delaySecs, std::move(work));
}

bool PermissionBoard::hasCodexMcpPermissionCandidate(const QString& sessionId, const QString& requestId) const
{
    return m_mcpCandidates->isArmed(sessionId, requestId);
}

void PermissionBoard::cancelCodexMcpPermissionCandidates(const QString& sessionId,
                                                         const std::optional<QString>& requestId, const QString& reason)
{
    m_mcpCandidates->cancel(sessionId, requestId, reason);
}

// Codex's terminal interface leaves text in rollouts and on screens that a detector can take for
// a shell request; such a phantom request is withdrawn wherever it spread.
void PermissionBoard::pruneCodexTranscriptArtifacts(const QString& reason)
{
    // The phantom cards are gathered first and removed later, so the pending list does not change
    // while it is being walked.
    QList<PermissionInfo> artifacts;
    QStringList sessions;
    for (const PermissionInfo& card : pendingPermissions())
        if (isCodexTranscriptResidue(card)) {
            artifacts << card;
            if (!sessions.contains(card.sessionId))
                sessions << card.sessionId;
        }
    // A published record can carry the residue without any card, so its session is added too. The
    // `contains` checks keep a session with two phantom cards from being withdrawn twice.
    for (const ConversationInfo& c : m_store.published())
        if (isCodexTranscriptResidue(c) && !sessions.contains(c.sessionId))
            sessions << c.sessionId;
    if (sessions.isEmpty())
        return;
    for (const PermissionInfo& card : artifacts)
        retireTranscriptArtifact(card, reason);
    // Compared by request rather than by position, so another card for the same request as a
    // phantom leaves with it.
    if (!artifacts.isEmpty())
        setPendingPermissions(withoutPermissions(pendingPermissions(), [&](const PermissionInfo& card) {
            return std::any_of(artifacts.begin(), artifacts.end(),
                               [&](const PermissionInfo& artifact) { return isSamePermissionRequest(card, artifact); });
        }));
    // Has to follow the removal above: `withdrawTranscriptResidue` takes any card it still finds
    // as a genuine request.
    for (const QString& sid : sessions)
        withdrawTranscriptResidue(sid);
    // Two phantom cards in one session plus a residue record in another are traced as count=2
    // sessions=2.
    debugLog(QStringLiteral("PERM-PRUNE-CODEX-TRANSCRIPT-ARTIFACT count=") + QString::number(artifacts.size()) +
             QStringLiteral(" sessions=") + QString::number(sessions.size()) + QStringLiteral(" reason=") + reason);
}

// Recorded resolved, so no detector raises the same text again.
void PermissionBoard::retireTranscriptArtifact(const PermissionInfo& card, const QString& reason)
{
    recordResolvedPermission(card.sessionId, card.dedupKey, m_clock->now());
    cancelDeferredPermissionSync(card.sessionId, card.dedupKey, QStringLiteral("codex-transcript-artifact-") + reason);
    // Looked up first so that the store is updated only when the key is really there.
    if (m_store.notes(card.sessionId).requests.permissionRequestKeys.contains(card.dedupKey))
        m_store.update(card.sessionId,
                       [&](SessionNotes& notes) { notes.requests.permissionRequestKeys.remove(card.dedupKey); });
    m_host.startMirrorTask([card](SessionMirror& mirror) {
        mirror.markSinglePermissionConsumedByDedup(card.sessionId, card.tool, card.description,
                                                   QStringLiteral("pending"));
    });
}

// Every residue card is gone by now, so any card the session still has is a genuine request
// that keeps it waiting.
void PermissionBoard::withdrawTranscriptResidue(const QString& sessionId)
{
    const bool hasOther = containsPermissionForSession(pendingPermissions(), sessionId);
    if (!hasOther)
        clearSessionPermissionState(sessionId);
    const auto index = firstIndexOfSession(m_store.published(), sessionId);
    // Clearing the notes above does not depend on this: a session whose cards were phantoms but
    // whose record is missing or genuine keeps its record as it is.
    if (!index || !isCodexTranscriptResidue(m_store.published().at(*index)))
        return;
    m_store.editPublished(sessionId, [&](ConversationInfo& c) {
        // `conversationWithoutPermission` can change the state along with the permission text, so
        // the state is saved first and put back when a genuine card still waits.
        const auto state = c.state;
        c = conversationWithoutPermission(c);
        if (hasOther)
            c.state = state;
    });
    // The capture is evaluated here, after the edit, so the mirror receives the record already
    // stripped of the residue.
    m_host.startMirrorTask([record = m_store.published().at(*index)](SessionMirror& mirror) {
        mirror.syncSessionImmediately(record);
    });
}

// Without Codex checks nothing counts as visible. Otherwise the looks run in order and the first
// that finds the prompt decides: the grace for fresh approvals, the screen by command, the grace
// for fresh shell requests, the screen by tool and text, and the remote screen.
bool PermissionBoard::isPremergeCodexPromptVisible(const PermissionInfo& permission, const QDateTime& now)
{
    CodexPermissionChecks* const checks = m_host.codexChecks();
    if (!checks)
        return false;
    const double age = MergePredicates::secondsBetween(permission.receivedAt, now);
    // An approval 4 seconds old is taken as visible without reading the screen, and a scan is
    // requested; at 12 seconds the screen has to show it.
    if (isCodexApprovalTool(permission.tool, permission.description) && age < kVisibleGraceSecs) {
        checks->scanVisibleCodexPermissions(QStringLiteral("premerge-visible-grace"));
        return true;
    }
    const QString command = normalizedPermissionCommand(permission.description);
    const auto shown = checks->codexScreenStateForSession(permission.sessionId, command);
    if (shown == true)
        return true;
    // `!shown` is true only when the optional holds no value, so the grace covers an unknown
    // screen. A definite "not shown" goes on to the remaining looks instead.
    if (permission.tool == QLatin1String("Bash") && !shown && !command.isEmpty() && age < kVisibleGraceSecs) {
        checks->scanVisibleCodexPermissions(QStringLiteral("premerge-bash-visible-unknown"));
        return true;
    }
    if (checks->codexVisibleScreenState(permission.sessionId, permission.tool, permission.description) == true)
        return true;
    return isShownOnRemoteScreen(permission);
}

// Differs from `isPremergeCodexPromptVisible` in how it treats a fresh shell request: here the
// screen's reading settles it at once, and the later looks are not asked.
bool PermissionBoard::isCodexPermissionVisibleForJsonlResolve(const PermissionInfo& permission, const QDateTime& now)
{
    CodexPermissionChecks* const checks = m_host.codexChecks();
    if (!checks)
        return false;
    const QString command = normalizedPermissionCommand(permission.description);
    const double age = MergePredicates::secondsBetween(permission.receivedAt, now);
    if (isCodexApprovalTool(permission.tool, permission.description) && age < kVisibleGraceSecs) {
        checks->scanVisibleCodexPermissions(QStringLiteral("jsonl-resolve-visible-grace"));
        return true;
    }
    const auto shown = checks->codexScreenStateForSession(permission.sessionId, command);
    if (permission.tool == QLatin1String("Bash") && age < kVisibleGraceSecs) {
        checks->scanVisibleCodexPermissions(QStringLiteral("jsonl-resolve-bash-visible-check"));
        // An unknown reading counts as visible. For a shell request 3 seconds old, no value or
        // true gives true, and only a definite false lets the request be seen as gone.
        return shown != false;
    }
    if (shown == true ||
        checks->codexVisibleScreenState(permission.sessionId, permission.tool, permission.description) == true)
        return true;
    return isShownOnRemoteScreen(permission);
}

// The phone's remote terminal shows prompts only while a mirror serves it.
bool PermissionBoard::isShownOnRemoteScreen(const PermissionInfo& permission)
{
    // The mirror is tested here but the checks are not, so callers must have found `codexChecks()`
    // non-null first. An unknown remote state counts as not shown.
    return m_host.mirror() && m_host.codexChecks()->isCodexRemoteTUIPermissionVisible(
                                  permission.sessionId, permission.tool, permission.description) == true;
}

// No value means the screen could not be asked: another agent, an empty command, a desktop source
// or no checks. Callers must keep that apart from false, which is an actual reading.
std::optional<bool> PermissionBoard::codexTranscriptScreenState(const ConversationInfo& record, const QString& command)
{
    CodexPermissionChecks* const checks = m_host.codexChecks();
    if (record.agentType != ConversationReader::AgentType::codex || command.isEmpty() ||
        isDesktopPermissionSource(record.originator) || !checks)
        return std::nullopt;
    return checks->codexScreenStateForSession(record.sessionId, command);
}
