/*
 * Looks at Codex terminals in three ways and hands what it finds to the cards: for one known
 * request, for one session after a rollout change, and in a sweep over the working sessions. Each
 * look picks its target on the calling thread, captures and parses the screen inside a dispatched
 * task, and posts the result back to `Private`, where the state is changed. The request and
 * rollout looks then decide for themselves whether to start a timer for another look. The
 * throttle, the in-flight flags and the watch deadlines keep these loops from overlapping or
 * running on without end.
 */
#include "session/CodexScreenWatches.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/CodexPermissionDetectorPrivate.h"
#include "session/CodexPromptGrammar.h"
#include "session/CodexScreenCards.h"
#include "session/ConversationRecords.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/PermissionRequests.h"
#include "session/PermissionResolutions.h"
#include "session/SessionHelpers.h"
#include "session/SessionInternal.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "session/TranscriptNames.h"

#include <QHash>

#include <algorithm>

using SessionInternal::secondsBetween;
using SessionInternal::kStalePermissionSecs;

namespace {

/// Newest user turn first; a session without one by its last change.
QDateTime activityOf(const ConversationInfo& c)
{
    return c.lastUserMessageTime.value_or(c.lastModified);
}

/// The session's captured screen when it shows an approval prompt.
std::optional<CodexScreenCapture> capturePromptScreen(const CodexPermissionProbes& probes,
                                                      const CodexScanTarget& target)
{
    // Runs inside the dispatched task, so it works from the probes and the target alone and
    // touches no watch state.
    const auto capture = CodexPermissionDetector::captureSessionScreen(probes, target, false);
    if (!capture || !isCodexApprovalPromptText(capture->snapshot.text))
        return std::nullopt;
    const QString& text = capture->snapshot.text;
    // Prompt wording alone is not enough: either the structured parser or the shell prompt parser
    // must also make sense of the text, or the screen counts as showing nothing.
    if (ConversationReader::detectCodexScreenApproval(text, target.sessionId, target.projectPath).isEmpty() &&
        !parseCodexPromptScreen(text))
        return std::nullopt;
    return capture;
}

}  // namespace

/// The watches and the steps of each look.
struct CodexScreenWatches::Private {
    Private(CodexScreenWatches& q, const CodexDetectionParts& parts, CodexScreenCards& cards, ScanDispatch dispatch)
        : q(q), m_parts(parts), m_cards(cards), m_dispatch(*this, std::move(dispatch))
    {
    }

    // `startedAt` is set once, at the first look, and the watch length is measured from it;
    // repeated looks do not extend it.
    struct ScreenWatch {
        QDateTime startedAt;
        std::shared_ptr<ClockTimer> nextLook;
    };
    // `until` moves forward with each rollout change, while `lastLook` and `lookInFlight` carry
    // over, so frequent writes lengthen the watch without adding looks.
    struct RolloutWatch {
        QString rolloutPath;
        QDateTime until;
        std::optional<QDateTime> lastLook;
        bool lookInFlight = false;
        std::shared_ptr<ClockTimer> nextLook;
    };

    void applyImmediateScan(const ImmediateScan& scan, const CodexScanTarget& target,
                            const std::optional<CodexScreenCapture>& capture, std::optional<bool> state);
    /// After a look: the next one once the throttle allows, while the request is in its watch
    /// and neither shown nor settled.
    void keepWatchingScreen(const ImmediateScan& scan);
    void applySweptScreen(const CodexScanTarget& target, const CodexScreenCapture& capture,
                          const QString& reason);
    void lookAtRolloutScreen(const QString& sessionId);
    void applyRolloutScreenLook(const CodexScanTarget& target,
                                const std::optional<CodexScreenCapture>& shown);

    CodexScreenWatches& q;
    const CodexDetectionParts m_parts;
    CodexScreenCards& m_cards;
    OwnedScanDispatch<Private> m_dispatch;
    /// Requests looked for on their screens, by "<session id>:<dedup key>"; a request keeps its
    /// entry after its watch ended, so that its watch runs once.
    QHash<QString, ScreenWatch> m_screenWatches;
    /// Sessions whose screens are looked at after an escalation in their rollouts.
    QHash<QString, RolloutWatch> m_rolloutWatches;
    // Set just before a sweep is dispatched and cleared by its posted result, which is posted even
    // when no screen showed a prompt.
    bool m_sweepInFlight = false;
    /// Start of the last sweep over every working Codex screen.
    std::optional<QDateTime> m_lastSweep;
};

CodexScreenWatches::CodexScreenWatches(const CodexDetectionParts& parts, CodexScreenCards& cards,
                                       ScanDispatch dispatch)
    : d(std::make_unique<Private>(*this, parts, cards, std::move(dispatch)))
{
}

CodexScreenWatches::~CodexScreenWatches() = default;

void CodexScreenWatches::lookForRequest(const ImmediateScan& scan)
{
    // Without a command there is nothing to compare the screen with, and without a session or
    // transcript there is no target.
    if (scan.sessionId.isEmpty() || scan.transcriptPath.isEmpty() || scan.expected.isEmpty())
        return;
    const QDateTime now = d->m_parts.clock->now();
    PermissionRequests& requests = d->m_parts.board.requests();
    // The throttle counts per session and dedup key, so two requests of one session do not hold
    // each other back. The watch's own timer comes through here too, which is why it waits until
    // the throttle has passed.
    if (const auto last = requests.lastImmediateScreenScan(scan.sessionId, scan.dedupKey);
        last && secondsBetween(*last, now) < CodexPermissionDetector::scanThrottleSecs)
        return;
    // Noted before the capture starts, so a second call while a slow capture is still running is
    // throttled as well.
    requests.noteImmediateScreenScan(scan.sessionId, scan.dedupKey, now);
    const QString watchKey = scan.sessionId + u':' + scan.dedupKey;
    if (!d->m_screenWatches.contains(watchKey)) {
        // Requests this old are never asked about again.
        d->m_screenWatches.removeIf(
            [&](const auto& entry) { return secondsBetween(entry.value().startedAt, now) > kStalePermissionSecs; });
        // An existing entry is left untouched; inserting again would renew `startedAt`, and a
        // request asked for repeatedly would be watched forever.
        d->m_screenWatches.insert(watchKey, {now, nullptr});
    }
    const auto conversation = firstRecordOfSession(d->m_parts.store.published(), scan.sessionId);
    // The project path comes from the request, else from the published record, else it stays
    // empty.
    const CodexScanTarget target{scan.sessionId, scan.transcriptPath,
                            !scan.projectPath.isEmpty() ? std::optional(scan.projectPath)
                            : conversation              ? std::optional(conversation->projectPath)
                                                        : std::nullopt,
                            knownCodexTTY(d->m_parts.store, scan.sessionId)};
    // The task gets copies of the probes, target and scan; the state of `Private` is reached again
    // only in the posted function.
    d->m_dispatch.run([probes = d->m_parts.probes, target, scan](const auto& post) {
        const auto capture = CodexPermissionDetector::captureSessionScreen(probes, target, true);
        const auto state = capture ? codexPromptMatchState(capture->snapshot.text, scan.expected) : std::nullopt;
        post([=](Private& self) { self.applyImmediateScan(scan, target, capture, state); });
    });
}

void CodexScreenWatches::Private::applyImmediateScan(const ImmediateScan& scan, const CodexScanTarget& target,
                                                     const std::optional<CodexScreenCapture>& capture,
                                                     std::optional<bool> state)
{
    const QString tail = QStringLiteral(" sid=") + scan.sessionId + QStringLiteral(" reason=") + scan.reason;
    if (!capture) {
        debugLog(QStringLiteral("PERM-CODEX-IMMEDIATE-SCREEN-MISSING") + tail);
    } else if (state == false) {
        debugLog(QStringLiteral("PERM-CODEX-IMMEDIATE-SCREEN-NOT-PENDING") + tail);
    } else {
        // An undecided state gets here as well, since an empty optional does not equal false: the
        // card code then judges the text itself. The screen is kept before that, whether or not a
        // card comes of it.
        keepScreen(m_parts.bindings, scan.sessionId, *capture);
        const bool set = m_cards.checkCodexBashPermissionOnScreen(
            scan.sessionId, target.sessionFile, target.projectPath, capture->snapshot.text,
            scan.description.isEmpty() ? std::nullopt : std::optional(scan.description), scan.dedupKey);
        debugLog(QStringLiteral("PERM-CODEX-IMMEDIATE-BASH-SCREEN") + (set ? QString() : QStringLiteral("-NOMATCH")) +
                 tail);
    }
    // Runs after all three outcomes, a missing capture included, because the prompt may be drawn a
    // moment after the request was written.
    keepWatchingScreen(scan);
}

void CodexScreenWatches::Private::keepWatchingScreen(const ImmediateScan& scan)
{
    const QString& sid = scan.sessionId;
    const auto watch = m_screenWatches.find(sid + u':' + scan.dedupKey);
    if (watch == m_screenWatches.end())
        return;
    const auto conversation = firstRecordOfSession(m_parts.store.published(), sid);
    // Any one of these ends the watch: a card with this key, a pending shell card for the same
    // command, a recent resolution of the key, or a record whose session no longer works. A
    // session without a record is not settled by that last test.
    const bool settled =
        containsSessionPermissionKey(m_parts.board.cards().rows(), sid, scan.dedupKey) ||
        m_parts.board.hasMatchingPendingBashPermission(sid, scan.expected, scan.description) ||
        m_parts.board.resolutions().wasRecentlyResolved(sid, scan.dedupKey,
                                                        CodexPermissionDetector::resolvedWindowSecs) ||
        (conversation && !isWorkingCodexSession(*conversation));
    if (settled) {
        // Erasing the entry also lets go of its timer. A later look for the same key would start a
        // new watch.
        m_screenWatches.erase(watch);
        return;
    }
    const QDateTime now = m_parts.clock->now();
    if (secondsBetween(watch->startedAt, now) >= CodexPermissionDetector::screenWatchSecs) {
        // The entry stays without a timer. A later direct call may still look once, but it finds
        // the old `startedAt` and starts no further looks.
        watch->nextLook.reset();
        return;
    }
    const QDateTime lastScan = m_parts.board.requests().lastImmediateScreenScan(sid, scan.dedupKey).value_or(now);
    // The time to the last scan is negative: for a scan 400 ms ago it is -400, so the wait is the
    // throttle less 400 ms. A capture that took longer than the throttle gives zero, not a
    // negative wait.
    const qint64 wait =
        std::max<qint64>(0, now.msecsTo(lastScan) + qint64(CodexPermissionDetector::scanThrottleSecs * 1000));
    // The timer goes through the public entry point, so the next look passes the same checks and
    // notes its own scan time. Storing it replaces the previous timer.
    watch->nextLook =
        m_parts.clock->startTimer(std::chrono::milliseconds(wait), false, [this, scan] { q.lookForRequest(scan); });
}

void CodexScreenWatches::sweep(const QString& reason)
{
    // One sweep at a time: a slow terminal must not let sweeps pile up behind it.
    if (d->m_sweepInFlight)
        return;
    const QDateTime now = d->m_parts.clock->now();
    if (d->m_lastSweep && secondsBetween(*d->m_lastSweep, now) < CodexPermissionDetector::scanThrottleSecs)
        return;
    // Noted before the candidates are gathered, so a sweep that finds no session to look at is
    // throttled like any other.
    d->m_lastSweep = now;

    QList<ConversationInfo> candidates;
    // Sessions with a stop time in their notes are left out even if their record still counts as
    // working.
    for (const ConversationInfo& c : d->m_parts.store.published())
        if (isWorkingCodexSession(c) && !d->m_parts.store.notes(c.sessionId).stop.at.has_value())
            candidates.append(c);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return activityOf(a) > activityOf(b); });
    // The cut follows the sort, so the sessions with the latest activity are kept. Sessions of
    // equal activity keep their published order.
    if (candidates.size() > CodexPermissionDetector::visibleScanTargets)
        candidates.resize(CodexPermissionDetector::visibleScanTargets);
    QList<CodexScanTarget> targets;
    for (const ConversationInfo& c : candidates)
        targets.append({c.sessionId, c.sessionFile, c.projectPath, knownCodexTTY(d->m_parts.store, c.sessionId)});
    // Must return before the flag is set: no task would run to clear it, and every later sweep
    // would be refused.
    if (targets.isEmpty())
        return;

    d->m_sweepInFlight = true;
    d->m_dispatch.run([probes = d->m_parts.probes, targets, reason](const auto& post) {
        QList<std::pair<CodexScanTarget, CodexScreenCapture>> shown;
        // The screens are captured one after another in a single task, and their results are
        // applied together once the last one is done.
        for (const CodexScanTarget& target : targets)
            if (const auto capture = capturePromptScreen(probes, target))
                shown.append({target, *capture});
        post([shown, reason](Private& self) {
            // Cleared before the results are applied, so the flag covers the captures and not the
            // card work.
            self.m_sweepInFlight = false;
            for (const auto& [target, capture] : shown)
                self.applySweptScreen(target, capture, reason);
        });
    });
}

void CodexScreenWatches::watchAfterRolloutChange(const QString& sessionId, const QString& rolloutPath)
{
    const auto conversation = firstRecordOfSession(d->m_parts.store.published(), sessionId);
    // Desktop and editor sessions draw no prompt on a terminal.
    if (sessionId.isEmpty() || (conversation && isDesktopPermissionSource(conversation->originator)))
        return;
    // Creates the watch or takes up the running one; the newest rollout path replaces the earlier
    // one for the following looks.
    Private::RolloutWatch& watch = d->m_rolloutWatches[sessionId];
    watch.rolloutPath = rolloutPath;
    watch.until = d->m_parts.clock->now().addMSecs(qint64(CodexPermissionDetector::rolloutScreenWatchSecs * 1000));
    d->lookAtRolloutScreen(sessionId);
}

// One step of the loop: end the watch, wait for the throttle, or dispatch a look whose result
// leads back here. At most one look per session is under way.
void CodexScreenWatches::Private::lookAtRolloutScreen(const QString& sessionId)
{
    const auto watch = m_rolloutWatches.find(sessionId);
    if (watch == m_rolloutWatches.end() || watch->lookInFlight)
        return;  // a look under way decides what comes next
    const QDateTime now = m_parts.clock->now();
    // Any card of the session ends the watch, whichever request it belongs to. The deadline is
    // tested when a look is due, so a timer that fires after it only removes the entry.
    if (containsPermissionForSession(m_parts.board.cards().rows(), sessionId) || now > watch->until) {
        m_rolloutWatches.erase(watch);
        return;
    }
    if (watch->lastLook && secondsBetween(*watch->lastLook, now) < CodexPermissionDetector::scanThrottleSecs) {
        // If the last look was 300 ms ago, the wait is the throttle less 300 ms; the timer then
        // repeats all the checks above.
        const qint64 wait = now.msecsTo(watch->lastLook->addMSecs(qint64(CodexPermissionDetector::scanThrottleSecs * 1000)));
        watch->nextLook = m_parts.clock->startTimer(std::chrono::milliseconds(wait), false,
                                                    [this, sessionId] { lookAtRolloutScreen(sessionId); });
        return;
    }
    // Both are set before dispatching, so a rollout change during the capture extends the deadline
    // but starts no second look.
    watch->lastLook = now;
    watch->lookInFlight = true;
    const auto conversation = firstRecordOfSession(m_parts.store.published(), sessionId);
    const CodexScanTarget target{sessionId, watch->rolloutPath,
                            conversation ? std::optional(conversation->projectPath) : std::nullopt,
                            knownCodexTTY(m_parts.store, sessionId)};
    m_dispatch.run([probes = m_parts.probes, target](const auto& post) {
        post([target, shown = capturePromptScreen(probes, target)](Private& self) {
            self.applyRolloutScreenLook(target, shown);
        });
    });
}

void CodexScreenWatches::Private::applyRolloutScreenLook(const CodexScanTarget& target,
                                                         const std::optional<CodexScreenCapture>& shown)
{
    // Must be cleared before the call at the end, which would otherwise return at once and leave
    // the watch stuck.
    if (const auto watch = m_rolloutWatches.find(target.sessionId); watch != m_rolloutWatches.end())
        watch->lookInFlight = false;
    if (shown)
        applySweptScreen(target, *shown, QStringLiteral("rollout-escalation"));
    // Follows the card work on purpose: if that raised a card the watch ends here, otherwise the
    // next look is planned.
    lookAtRolloutScreen(target.sessionId);
}

void CodexScreenWatches::Private::applySweptScreen(const CodexScanTarget& target, const CodexScreenCapture& capture,
                                                   const QString& reason)
{
    // The capture is kept even when neither kind of approval below leads to a card.
    keepScreen(m_parts.bindings, target.sessionId, capture);
    const QString& text = capture.snapshot.text;
    const auto approvals = ConversationReader::detectCodexScreenApproval(text, target.sessionId, target.projectPath);
    // MCP and edit approvals are tried first. The final argument marks them as confirmed by the
    // screen, since they were just read from it.
    if (!approvals.isEmpty() && m_cards.scheduleCodexMcpPermissionCandidate(approvals, target.sessionId,
                                                                            target.sessionFile, m_parts.clock->now(),
                                                                            true)) {
        debugLog(QStringLiteral("PERM-SET-CODEX-TUI-SCREEN sid=") + target.sessionId + QStringLiteral(" reason=") +
                 reason);
        return;
    }
    // Reached when nothing structured was found or none of it got a card. No request is known
    // here, so description and key are left for the card code to take from the screen.
    if (m_cards.checkCodexBashPermissionOnScreen(target.sessionId, target.sessionFile, target.projectPath, text,
                                                 std::nullopt, std::nullopt))
        debugLog(QStringLiteral("PERM-SET-CODEX-TUI-BASH-SCREEN sid=") + target.sessionId +
                 QStringLiteral(" reason=") + reason);
}
