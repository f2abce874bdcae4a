// Scans that capture Codex screens: the immediate scan of one request whose prompt the screen
// did not confirm yet, and the sweep over the recent Codex sessions' terminals.

#include "session/CodexPermissionDetectorPrivate.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/CodexPromptGrammar.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/SessionHelpers.h"
#include "session/SessionInternal.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"

#include <algorithm>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;
using SessionInternal::kStalePermissionSecs;

namespace {

/// Newest user turn first; a session without one by its last change.
QDateTime activityOf(const ConversationInfo& c)
{
    return c.lastUserMessageTime.value_or(c.lastModified);
}

// Newest of three dates, with lastModified standing in for a missing one. It differs from
// activityOf when a file changes after the user's turn: with a message at 10:00 and a change at
// 10:05, activityOf gives 10:00 and this gives 10:05.
QDateTime latestActivityDate(const ConversationInfo& c)
{
    return std::max({c.lastUserMessageTime.value_or(c.lastModified), c.completedAt.value_or(c.lastModified),
                     c.lastModified});
}

// A session waiting for permission counts as working, since that is when its prompt is on the
// screen.
bool isWorking(const ConversationInfo& c)
{
    return c.agentType == AgentType::codex && (c.state == SessionState::active || c.state == SessionState::permission);
}

}  // namespace

// The trimmed command becomes the text expected on the screen. A command of blanks alone ends up
// empty, and runImmediateScan then does nothing.
void CodexPermissionDetector::requestImmediateCodexScreenScan(const QString& sessionId, const QString& dedupKey,
                                                              const QString& transcriptPath,
                                                              const QString& projectPath, const QString& description,
                                                              const QString& command, const QString& reason)
{
    runImmediateScan({sessionId, dedupKey, transcriptPath, projectPath, description, command.trimmed(), reason});
}

// One look at the terminal for one known request. keepWatchingScreen calls it again by timer until
// the request is settled or its time is over, so both the first look and the repeats pass through
// the checks here.
void CodexPermissionDetector::runImmediateScan(const ImmediateScan& scan)
{
    if (scan.sessionId.isEmpty() || scan.transcriptPath.isEmpty() || scan.expected.isEmpty())
        return;
    const QDateTime now = m_clock->now();
    SessionStore& store = m_store;
    const auto& scanTimes = store.notes(scan.sessionId).requests.codexImmediateScreenScans;
    // The throttle counts per session and request, so two requests in one session do not hold each
    // other up. A call that comes too early returns without planning another; the look already
    // under way does that.
    if (const auto last = scanTimes.constFind(scan.dedupKey);
        last != scanTimes.cend() && secondsBetween(*last, now) < scanThrottleSecs)
        return;
    // Noted before the capture starts, so a second call during a slow capture is turned away too.
    store.update(scan.sessionId,
                 [&](SessionNotes& notes) { notes.requests.codexImmediateScreenScans.insert(scan.dedupKey, now); });
    const QString watchKey = scan.sessionId + u':' + scan.dedupKey;
    // The start time is set only for a request not yet watched. Repeated looks keep the first one,
    // so they cannot stretch the watch beyond screenWatchSecs.
    if (!m_screenWatches.contains(watchKey)) {
        // Requests this old are never asked about again.
        m_screenWatches.removeIf(
            [&](const auto& entry) { return secondsBetween(entry.value().startedAt, now) > kStalePermissionSecs; });
        m_screenWatches.insert(watchKey, {now, nullptr});
    }
    const auto conversation = conversationFor(scan.sessionId);
    const ScanTarget target{scan.sessionId, scan.transcriptPath,
                            !scan.projectPath.isEmpty() ? std::optional(scan.projectPath)
                            : conversation              ? std::optional(conversation->projectPath)
                                                        : std::nullopt,
                            knownTTY(scan.sessionId)};
    // The state is true or false when the screen gives a clear answer about the expected command,
    // and empty when it does not or when there was no capture.
    runInBackground([probes = m_probes, target, scan](const auto& post) {
        const auto capture = captureSessionScreen(probes, target, true);
        const auto state = capture ? codexPromptMatchState(capture->snapshot.text, scan.expected) : std::nullopt;
        post([=](CodexPermissionDetector& self) { self.applyImmediateScan(scan, target, capture, state); });
    });
}

// Handles the three outcomes of a look: no screen, prompt clearly absent, and prompt present or
// undecided. In each of them keepWatchingScreen then decides about another look, because a prompt
// may be drawn later than its request is reported.
void CodexPermissionDetector::applyImmediateScan(const ImmediateScan& scan, const ScanTarget& target,
                                                 const std::optional<Capture>& capture, std::optional<bool> state)
{
    const QString tail = QStringLiteral(" sid=") + scan.sessionId + QStringLiteral(" reason=") + scan.reason;
    // Only a definite false rejects the screen. An empty state goes on to
    // checkCodexBashPermissionOnScreen, which judges the text itself.
    if (!capture) {
        debugLog(QStringLiteral("PERM-CODEX-IMMEDIATE-SCREEN-MISSING") + tail);
    } else if (state == false) {
        debugLog(QStringLiteral("PERM-CODEX-IMMEDIATE-SCREEN-NOT-PENDING") + tail);
    } else {
        storeScreen(scan.sessionId, *capture);
        const bool set = checkCodexBashPermissionOnScreen(
            scan.sessionId, target.sessionFile, target.projectPath, capture->snapshot.text,
            scan.description.isEmpty() ? std::nullopt : std::optional(scan.description), scan.dedupKey);
        debugLog(QStringLiteral("PERM-CODEX-IMMEDIATE-BASH-SCREEN") + (set ? QString() : QStringLiteral("-NOMATCH")) +
                 tail);
    }
    keepWatchingScreen(scan);
}

// Plans the next look or ends the watch. It must run after the outcome was applied, so that a card
// raised a moment ago already counts as settled.
void CodexPermissionDetector::keepWatchingScreen(const ImmediateScan& scan)
{
    const QString& sid = scan.sessionId;
    const auto watch = m_screenWatches.find(sid + u':' + scan.dedupKey);
    if (watch == m_screenWatches.end())
        return;
    const auto conversation = conversationFor(sid);
    // Settled means a card with this key, a matching shell card under another key, a recent
    // decision, or a session that stopped working. An unknown session does not count as stopped,
    // so the watch goes on for it.
    const bool settled = containsSessionPermissionKey(m_board.pendingPermissions(), sid, scan.dedupKey) ||
                         m_board.hasMatchingPendingBashPermission(sid, scan.expected,
                                                                                   scan.description) ||
                         m_board.wasPermissionRecentlyResolved(sid, scan.dedupKey, resolvedWindowSecs) ||
                         (conversation && !isWorking(*conversation));
    if (settled) {
        m_screenWatches.erase(watch);
        return;
    }
    const QDateTime now = m_clock->now();
    // The entry stays without a timer. If it were erased, the next scan of the same request would
    // start a fresh period; runImmediateScan clears it out once it is older than
    // kStalePermissionSecs.
    if (secondsBetween(watch->startedAt, now) >= screenWatchSecs) {
        watch->nextLook.reset();
        return;
    }
    const QDateTime lastScan = m_store.notes(sid).requests.codexImmediateScreenScans.value(scan.dedupKey, now);
    // The rest of the throttle since the last scan. If the throttle were 2 s and the scan 0.5 s
    // ago, this gives -500 + 2000 = 1500 ms. A shorter wait would run into the throttle in
    // runImmediateScan, which returns without planning another look, and the watch would stall.
    const qint64 wait = std::max<qint64>(0, now.msecsTo(lastScan) + qint64(scanThrottleSecs * 1000));
    watch->nextLook = m_clock->startTimer(std::chrono::milliseconds(wait), false, [this, scan] { runImmediateScan(scan); });
}

// Captures the terminals of the most recently active Codex sessions and raises cards for the
// prompts found. Unlike runImmediateScan it knows of no particular request, and a call that comes
// too early is simply dropped.
void CodexPermissionDetector::scanVisibleCodexPermissions(const QString& reason)
{
    // One sweep at a time: a slow terminal must not let sweeps pile up behind it.
    if (m_visibleScanInFlight)
        return;
    const QDateTime now = m_clock->now();
    if (m_lastVisibleScan && secondsBetween(*m_lastVisibleScan, now) < scanThrottleSecs)
        return;
    // Noted before the candidates are gathered, so a sweep that finds no session uses up the
    // interval as well.
    m_lastVisibleScan = now;

    QList<ConversationInfo> candidates;
    // A session with a noted stop is left out even if its state still says working. One that
    // already has a card is kept, as this sweep also serves to look again at cards on display.
    for (const ConversationInfo& c : m_store.published())
        if (isWorking(c) && !m_store.notes(c.sessionId).stop.at.has_value())
            candidates.append(c);
    // Stable, so sessions with equal dates keep their published order and the cut below does not
    // vary between sweeps.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return activityOf(a) > activityOf(b); });
    if (candidates.size() > visibleScanTargets)
        candidates.resize(visibleScanTargets);
    QList<ScanTarget> targets;
    for (const ConversationInfo& c : candidates)
        targets.append({c.sessionId, c.sessionFile, c.projectPath, knownTTY(c.sessionId)});
    // This return has to come before the flag is set, since only the posted result clears it.
    if (targets.isEmpty())
        return;

    m_visibleScanInFlight = true;
    runInBackground([probes = m_probes, targets, reason](const auto& post) {
        QList<std::pair<ScanTarget, Capture>> shown;
        for (const ScanTarget& target : targets)
            if (const auto capture = capturePromptScreen(probes, target))
                shown.append({target, *capture});
        // Posted even when no terminal showed a prompt; otherwise the flag would stay set and
        // block later sweeps.
        post([shown, reason](CodexPermissionDetector& self) {
            self.m_visibleScanInFlight = false;
            for (const auto& [target, capture] : shown)
                self.applyVisibleScanTarget(target, capture, reason);
        });
    });
}

// Runs in the background and therefore gets its probes as an argument. A capture passes only if it
// reads like an approval prompt and can also be parsed, either as an MCP or edit approval or as a
// shell prompt. Other screens give nothing, so the callers do not store them.
std::optional<CodexPermissionDetector::Capture> CodexPermissionDetector::capturePromptScreen(
    const CodexPermissionProbes& probes, const ScanTarget& target)
{
    const auto capture = captureSessionScreen(probes, target, false);
    if (!capture || !isCodexApprovalPromptText(capture->snapshot.text))
        return std::nullopt;
    const QString& text = capture->snapshot.text;
    if (ConversationReader::detectCodexScreenApproval(text, target.sessionId, target.projectPath).isEmpty() &&
        !parseCodexPromptScreen(text))
        return std::nullopt;
    return capture;
}

// Opens a period in which the session's terminal is looked at repeatedly, because the prompt may
// appear after the rollout has changed. A further change extends the period but keeps lastLook and
// lookInFlight, so frequent writes do not lead to more captures.
void CodexPermissionDetector::watchScreenAfterRolloutChange(const QString& sessionId, const QString& rolloutPath)
{
    const auto conversation = conversationFor(sessionId);
    // Desktop and editor sessions draw no prompt on a terminal.
    if (sessionId.isEmpty() || (conversation && isDesktopPermissionSource(conversation->originator)))
        return;
    RolloutWatch& watch = m_rolloutWatches[sessionId];
    watch.rolloutPath = rolloutPath;
    watch.until = m_clock->now().addMSecs(qint64(rolloutScreenWatchSecs * 1000));
    lookAtRolloutScreen(sessionId);
}

// Each look ends in applyRolloutScreenLook, which calls back here. The chain stops once the
// session has a pending card of any kind or the period is over.
void CodexPermissionDetector::lookAtRolloutScreen(const QString& sessionId)
{
    const auto watch = m_rolloutWatches.find(sessionId);
    if (watch == m_rolloutWatches.end() || watch->lookInFlight)
        return;  // a look under way decides what comes next
    const QDateTime now = m_clock->now();
    if (containsPermissionForSession(m_board.pendingPermissions(), sessionId) || now > watch->until) {
        m_rolloutWatches.erase(watch);
        return;
    }
    // A look that comes too early is put off, not dropped. The timer returns to this method, which
    // checks the end conditions again before it captures.
    if (watch->lastLook && secondsBetween(*watch->lastLook, now) < scanThrottleSecs) {
        const qint64 wait = now.msecsTo(watch->lastLook->addMSecs(qint64(scanThrottleSecs * 1000)));
        watch->nextLook = m_clock->startTimer(std::chrono::milliseconds(wait), false,
                                              [this, sessionId] { lookAtRolloutScreen(sessionId); });
        return;
    }
    watch->lastLook = now;
    // Set until the result is applied, so a rollout change in the meantime does not start a second
    // capture.
    watch->lookInFlight = true;
    const auto conversation = conversationFor(sessionId);
    const ScanTarget target{sessionId, watch->rolloutPath,
                            conversation ? std::optional(conversation->projectPath) : std::nullopt,
                            knownTTY(sessionId)};
    runInBackground([probes = m_probes, target](const auto& post) {
        post([target, shown = capturePromptScreen(probes, target)](CodexPermissionDetector& self) {
            self.applyRolloutScreenLook(target, shown);
        });
    });
}

// Clears the flag before asking for the next look, which would otherwise return at once and end
// the chain. If this look raised a card, that call finds it and removes the watch.
void CodexPermissionDetector::applyRolloutScreenLook(const ScanTarget& target, const std::optional<Capture>& shown)
{
    if (const auto watch = m_rolloutWatches.find(target.sessionId); watch != m_rolloutWatches.end())
        watch->lookInFlight = false;
    if (shown)
        applyVisibleScanTarget(target, *shown, QStringLiteral("rollout-escalation"));
    lookAtRolloutScreen(target.sessionId);
}

// Shared by the sweep and the rollout watch. The text is tried as an MCP or edit approval first,
// and as a shell prompt only if none was taken.
void CodexPermissionDetector::applyVisibleScanTarget(const ScanTarget& target, const Capture& capture,
                                                     const QString& reason)
{
    storeScreen(target.sessionId, capture);
    const QString& text = capture.snapshot.text;
    const auto approvals = ConversationReader::detectCodexScreenApproval(text, target.sessionId, target.projectPath);
    // The text comes from the screen, so the approvals go in as confirmed and skip the delayed
    // check. If each of them was resolved a moment ago the call returns false, and the shell check
    // still gets its turn.
    if (!approvals.isEmpty() &&
        scheduleCodexMcpPermissionCandidate(approvals, target.sessionId, target.sessionFile, m_clock->now(), true)) {
        debugLog(QStringLiteral("PERM-SET-CODEX-TUI-SCREEN sid=") + target.sessionId + QStringLiteral(" reason=") +
                 reason);
        return;
    }
    // No description or key is passed, as a scan of this kind has only the screen to go by.
    if (checkCodexBashPermissionOnScreen(target.sessionId, target.sessionFile, target.projectPath, text, std::nullopt,
                                         std::nullopt))
        debugLog(QStringLiteral("PERM-SET-CODEX-TUI-BASH-SCREEN sid=") + target.sessionId +
                 QStringLiteral(" reason=") + reason);
}

// Chooses terminals without capturing them. Sessions that already have a card are left out, and a
// limit below 1 gives an empty list.
QList<CodexMcpScreenScanTarget> CodexPermissionDetector::codexMcpScreenScanTargets(int limit)
{
    QList<CodexMcpScreenScanTarget> targets;
    if (limit < 1)
        return targets;
    QList<ConversationInfo> candidates;
    for (const ConversationInfo& c : m_store.published())
        if (isWorking(c) && !containsPermissionForSession(m_board.pendingPermissions(), c.sessionId))
            candidates.append(c);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return latestActivityDate(a) > latestActivityDate(b); });
    const SessionStore& store = m_store;
    // The limit counts targets, not candidates: a session without a usable tty takes no place, and
    // the next one moves up.
    for (const ConversationInfo& c : candidates) {
        if (targets.size() >= limit)
            break;
        // The first source that knows the session decides, even with an empty tty.
        const SessionNotes& notes = store.notes(c.sessionId);
        // The bindings are asked only when both notes are unset. A terminal note that is set but
        // empty stops the search, and the session is then skipped below, even if the execution
        // note or a binding has a tty.
        std::optional<QString> tty = notes.terminal.tty ? notes.terminal.tty : notes.execution.tty;
        if (!tty)
            if (const auto terminal = m_bindings.valid(c.sessionId))
                tty = terminal->tty;
        if (tty && !tty->isEmpty())
            targets.append({c.sessionId, c.sessionFile, c.projectPath, *tty});
    }
    return targets;
}
