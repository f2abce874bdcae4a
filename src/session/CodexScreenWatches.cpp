#include "session/CodexScreenWatches.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/CodexPermissionDetectorPrivate.h"
#include "session/CodexPromptGrammar.h"
#include "session/CodexScreenCards.h"
#include "session/ConversationRecords.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/PermissionRequests.h"
#include "session/PermissionResolutions.h"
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

}  // namespace

CodexScreenWatches::CodexScreenWatches(SessionStore& store, PermissionBoard& board, TerminalBindings& bindings,
                                       CodexScreenCards& cards, CodexPermissionProbes probes,
                                       std::shared_ptr<Clock> clock, ScanDispatch dispatch)
    : m_store(store)
    , m_board(board)
    , m_bindings(bindings)
    , m_cards(cards)
    , m_probes(std::move(probes))
    , m_clock(std::move(clock))
    , m_dispatch(*this, std::move(dispatch))
{
}

CodexScreenWatches::~CodexScreenWatches() = default;

void CodexScreenWatches::lookForRequest(const ImmediateScan& scan)
{
    if (scan.sessionId.isEmpty() || scan.transcriptPath.isEmpty() || scan.expected.isEmpty())
        return;
    const QDateTime now = m_clock->now();
    PermissionRequests& requests = m_board.requests();
    if (const auto last = requests.lastImmediateScreenScan(scan.sessionId, scan.dedupKey);
        last && secondsBetween(*last, now) < CodexPermissionDetector::scanThrottleSecs)
        return;
    requests.noteImmediateScreenScan(scan.sessionId, scan.dedupKey, now);
    const QString watchKey = scan.sessionId + u':' + scan.dedupKey;
    if (!m_screenWatches.contains(watchKey)) {
        // Requests this old are never asked about again.
        m_screenWatches.removeIf(
            [&](const auto& entry) { return secondsBetween(entry.value().startedAt, now) > kStalePermissionSecs; });
        m_screenWatches.insert(watchKey, {now, nullptr});
    }
    const auto conversation = firstRecordOfSession(m_store.published(), scan.sessionId);
    const ScanTarget target{scan.sessionId, scan.transcriptPath,
                            !scan.projectPath.isEmpty() ? std::optional(scan.projectPath)
                            : conversation              ? std::optional(conversation->projectPath)
                                                        : std::nullopt,
                            knownCodexTTY(m_store, scan.sessionId)};
    m_dispatch.run([probes = m_probes, target, scan](const auto& post) {
        const auto capture = CodexPermissionDetector::captureSessionScreen(probes, target, true);
        const auto state = capture ? codexPromptMatchState(capture->snapshot.text, scan.expected) : std::nullopt;
        post([=](CodexScreenWatches& self) { self.applyImmediateScan(scan, target, capture, state); });
    });
}

void CodexScreenWatches::applyImmediateScan(const ImmediateScan& scan, const ScanTarget& target,
                                                 const std::optional<Capture>& capture, std::optional<bool> state)
{
    const QString tail = QStringLiteral(" sid=") + scan.sessionId + QStringLiteral(" reason=") + scan.reason;
    if (!capture) {
        debugLog(QStringLiteral("PERM-CODEX-IMMEDIATE-SCREEN-MISSING") + tail);
    } else if (state == false) {
        debugLog(QStringLiteral("PERM-CODEX-IMMEDIATE-SCREEN-NOT-PENDING") + tail);
    } else {
        keepScreen(m_bindings, scan.sessionId, *capture);
        const bool set = m_cards.checkCodexBashPermissionOnScreen(
            scan.sessionId, target.sessionFile, target.projectPath, capture->snapshot.text,
            scan.description.isEmpty() ? std::nullopt : std::optional(scan.description), scan.dedupKey);
        debugLog(QStringLiteral("PERM-CODEX-IMMEDIATE-BASH-SCREEN") + (set ? QString() : QStringLiteral("-NOMATCH")) +
                 tail);
    }
    keepWatchingScreen(scan);
}

void CodexScreenWatches::keepWatchingScreen(const ImmediateScan& scan)
{
    const QString& sid = scan.sessionId;
    const auto watch = m_screenWatches.find(sid + u':' + scan.dedupKey);
    if (watch == m_screenWatches.end())
        return;
    const auto conversation = firstRecordOfSession(m_store.published(), sid);
    const bool settled =
        containsSessionPermissionKey(m_board.pendingPermissions(), sid, scan.dedupKey) ||
        m_board.hasMatchingPendingBashPermission(sid, scan.expected, scan.description) ||
        m_board.resolutions().wasRecentlyResolved(sid, scan.dedupKey, CodexPermissionDetector::resolvedWindowSecs) ||
        (conversation && !isWorkingCodexSession(*conversation));
    if (settled) {
        m_screenWatches.erase(watch);
        return;
    }
    const QDateTime now = m_clock->now();
    if (secondsBetween(watch->startedAt, now) >= CodexPermissionDetector::screenWatchSecs) {
        watch->nextLook.reset();
        return;
    }
    const QDateTime lastScan = m_board.requests().lastImmediateScreenScan(sid, scan.dedupKey).value_or(now);
    const qint64 wait = std::max<qint64>(0, now.msecsTo(lastScan) + qint64(CodexPermissionDetector::scanThrottleSecs * 1000));
    watch->nextLook = m_clock->startTimer(std::chrono::milliseconds(wait), false, [this, scan] { lookForRequest(scan); });
}

void CodexScreenWatches::sweep(const QString& reason)
{
    // One sweep at a time: a slow terminal must not let sweeps pile up behind it.
    if (m_sweepInFlight)
        return;
    const QDateTime now = m_clock->now();
    if (m_lastSweep && secondsBetween(*m_lastSweep, now) < CodexPermissionDetector::scanThrottleSecs)
        return;
    m_lastSweep = now;

    QList<ConversationInfo> candidates;
    for (const ConversationInfo& c : m_store.published())
        if (isWorkingCodexSession(c) && !m_store.notes(c.sessionId).stop.at.has_value())
            candidates.append(c);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return activityOf(a) > activityOf(b); });
    if (candidates.size() > CodexPermissionDetector::visibleScanTargets)
        candidates.resize(CodexPermissionDetector::visibleScanTargets);
    QList<ScanTarget> targets;
    for (const ConversationInfo& c : candidates)
        targets.append({c.sessionId, c.sessionFile, c.projectPath, knownCodexTTY(m_store, c.sessionId)});
    if (targets.isEmpty())
        return;

    m_sweepInFlight = true;
    m_dispatch.run([probes = m_probes, targets, reason](const auto& post) {
        QList<std::pair<ScanTarget, Capture>> shown;
        for (const ScanTarget& target : targets)
            if (const auto capture = capturePromptScreen(probes, target))
                shown.append({target, *capture});
        post([shown, reason](CodexScreenWatches& self) {
            self.m_sweepInFlight = false;
            for (const auto& [target, capture] : shown)
                self.applySweptScreen(target, capture, reason);
        });
    });
}

std::optional<CodexScreenCapture> CodexScreenWatches::capturePromptScreen(
    const CodexPermissionProbes& probes, const ScanTarget& target)
{
    const auto capture = CodexPermissionDetector::captureSessionScreen(probes, target, false);
    if (!capture || !isCodexApprovalPromptText(capture->snapshot.text))
        return std::nullopt;
    const QString& text = capture->snapshot.text;
    if (ConversationReader::detectCodexScreenApproval(text, target.sessionId, target.projectPath).isEmpty() &&
        !parseCodexPromptScreen(text))
        return std::nullopt;
    return capture;
}

void CodexScreenWatches::watchAfterRolloutChange(const QString& sessionId, const QString& rolloutPath)
{
    const auto conversation = firstRecordOfSession(m_store.published(), sessionId);
    // Desktop and editor sessions draw no prompt on a terminal.
    if (sessionId.isEmpty() || (conversation && isDesktopPermissionSource(conversation->originator)))
        return;
    RolloutWatch& watch = m_rolloutWatches[sessionId];
    watch.rolloutPath = rolloutPath;
    watch.until = m_clock->now().addMSecs(qint64(CodexPermissionDetector::rolloutScreenWatchSecs * 1000));
    lookAtRolloutScreen(sessionId);
}

void CodexScreenWatches::lookAtRolloutScreen(const QString& sessionId)
{
    const auto watch = m_rolloutWatches.find(sessionId);
    if (watch == m_rolloutWatches.end() || watch->lookInFlight)
        return;  // a look under way decides what comes next
    const QDateTime now = m_clock->now();
    if (containsPermissionForSession(m_board.pendingPermissions(), sessionId) || now > watch->until) {
        m_rolloutWatches.erase(watch);
        return;
    }
    if (watch->lastLook && secondsBetween(*watch->lastLook, now) < CodexPermissionDetector::scanThrottleSecs) {
        const qint64 wait = now.msecsTo(watch->lastLook->addMSecs(qint64(CodexPermissionDetector::scanThrottleSecs * 1000)));
        watch->nextLook = m_clock->startTimer(std::chrono::milliseconds(wait), false,
                                              [this, sessionId] { lookAtRolloutScreen(sessionId); });
        return;
    }
    watch->lastLook = now;
    watch->lookInFlight = true;
    const auto conversation = firstRecordOfSession(m_store.published(), sessionId);
    const ScanTarget target{sessionId, watch->rolloutPath,
                            conversation ? std::optional(conversation->projectPath) : std::nullopt,
                            knownCodexTTY(m_store, sessionId)};
    m_dispatch.run([probes = m_probes, target](const auto& post) {
        post([target, shown = capturePromptScreen(probes, target)](CodexScreenWatches& self) {
            self.applyRolloutScreenLook(target, shown);
        });
    });
}

void CodexScreenWatches::applyRolloutScreenLook(const ScanTarget& target, const std::optional<Capture>& shown)
{
    if (const auto watch = m_rolloutWatches.find(target.sessionId); watch != m_rolloutWatches.end())
        watch->lookInFlight = false;
    if (shown)
        applySweptScreen(target, *shown, QStringLiteral("rollout-escalation"));
    lookAtRolloutScreen(target.sessionId);
}

void CodexScreenWatches::applySweptScreen(const ScanTarget& target, const Capture& capture,
                                                     const QString& reason)
{
    keepScreen(m_bindings, target.sessionId, capture);
    const QString& text = capture.snapshot.text;
    const auto approvals = ConversationReader::detectCodexScreenApproval(text, target.sessionId, target.projectPath);
    if (!approvals.isEmpty() &&
        m_cards.scheduleCodexMcpPermissionCandidate(approvals, target.sessionId, target.sessionFile, m_clock->now(), true)) {
        debugLog(QStringLiteral("PERM-SET-CODEX-TUI-SCREEN sid=") + target.sessionId + QStringLiteral(" reason=") +
                 reason);
        return;
    }
    if (m_cards.checkCodexBashPermissionOnScreen(target.sessionId, target.sessionFile, target.projectPath, text, std::nullopt,
                                         std::nullopt))
        debugLog(QStringLiteral("PERM-SET-CODEX-TUI-BASH-SCREEN sid=") + target.sessionId +
                 QStringLiteral(" reason=") + reason);
}
