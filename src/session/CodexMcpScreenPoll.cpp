/*
 * Captures the terminal screens of sessions that may show a Codex MCP approval and schedules what
 * it finds as candidates. A poll picks a limited number of targets, longest unscanned first, and
 * dispatches their capture; the result comes back to applyCaptures, which notes the screens and
 * then searches them. An in-flight mark keeps passes from overlapping, and the scan times per
 * session let those left out of one pass come up in a later one.
 */
#include "session/CodexMcpScreenPoll.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/SoftAssert.h"
#include "platform/TextUtil.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "session/TuiScanPass.h"
#include "terminal/TuiScreenText.h"

#include <algorithm>
#include <limits>

CodexMcpScreenPoll::CodexMcpScreenPoll(TerminalBindings& bindings, CodexScreenApprovals& approvals,
                                       ScreenScanProbes probes, std::shared_ptr<Clock> clock, ScanDispatch dispatch)
    : m_bindings(bindings)
    , m_approvals(approvals)
    , m_probes(std::move(probes))
    , m_clock(std::move(clock))
    , m_dispatch(*this, std::move(dispatch))
{
}

CodexMcpScreenPoll::~CodexMcpScreenPoll() = default;

void CodexMcpScreenPoll::poll()
{
    VB_ASSERT_MAIN_THREAD();
    if (m_inFlight)
        return;
    const QDateTime now = m_clock->now();
    // A poll that comes too early changes nothing. One that passes this check counts as the last
    // poll even if it then finds no target.
    if (m_lastPollAt && m_lastPollAt->msecsTo(now) < passInterval * 1000)
        return;
    m_lastPollAt = now;

    QList<CodexMcpScreenScanTarget> targets = m_approvals.codexMcpScreenScanTargets(targetsAsked);
    QSet<QString> targetIds;
    for (const auto& target : targets)
        targetIds.insert(target.sessionId);
    // Sessions that are no longer targets are forgotten, so one that returns counts as never
    // scanned and goes to the front.
    m_lastScanBySessionId.removeIf([&](const auto& entry) { return !targetIds.contains(entry.key()); });
    // Sorting has to come before the cut, which keeps only the front of the list.
    sortTargets(targets, m_lastScanBySessionId);
    if (targets.size() > targetsPerPass)
        targets.resize(targetsPerPass);
    if (targets.isEmpty())
        return;
    // The time is set before the capture, so a terminal that gives no screen still loses its place
    // at the front.
    for (const auto& target : targets)
        m_lastScanBySessionId.insert(target.sessionId, now);
    // Set only once there is something to dispatch, since applyCaptures alone clears it; a return
    // between here and the dispatch would block all later polls.
    m_inFlight = true;
    m_dispatch.run([targets, probes = m_probes](const auto& post) {
        post([captures = captureScreens(targets, probes)](CodexMcpScreenPoll& self) {
            self.applyCaptures(captures);
        });
    });
}

void CodexMcpScreenPoll::sortTargets(QList<CodexMcpScreenScanTarget>& targets,
                                        const QHash<QString, QDateTime>& lastScanBySessionId)
{
    // Times close together tie and go by session id. "Within the window" is not transitive,
    // so the times are first cut into groups, each opening a window, and the order is by group,
    // then id: a strict weak order whatever the times.
    constexpr qint64 never = std::numeric_limits<qint64>::min();
    const auto timeOf = [&](const CodexMcpScreenScanTarget& target) {
        const QDateTime at = lastScanBySessionId.value(target.sessionId);
        return at.isValid() ? at.toMSecsSinceEpoch() : never;
    };
    QList<qint64> times;
    for (const auto& target : targets)
        times.append(timeOf(target));
    std::sort(times.begin(), times.end());
    QHash<qint64, int> groupOf;
    std::optional<qint64> groupStart;
    int group = -1;
    for (qint64 time : times) {
        // Times are measured from the start of their group, not from their neighbour: with a
        // window of 2 s, the times 0, 1500 and 3000 ms fall into groups 0, 0 and 1. Sessions never
        // scanned form a group of their own, and testing for them first avoids a subtraction that
        // would overflow.
        if (!groupStart
            || (time != *groupStart && (*groupStart == never || time - *groupStart > tieWindow * 1000))) {
            ++group;
            groupStart = time;
        }
        groupOf.insert(time, group);
    }
    std::sort(targets.begin(), targets.end(), [&](const auto& a, const auto& b) {
        const int groupA = groupOf.value(timeOf(a));
        const int groupB = groupOf.value(timeOf(b));
        return groupA != groupB ? groupA < groupB : a.sessionId < b.sessionId;
    });
}

QList<CodexMcpScreenPoll::Capture> CodexMcpScreenPoll::captureScreens(
    const QList<CodexMcpScreenScanTarget>& targets, const ScreenScanProbes& probes)
{
    // Sessions sharing a terminal are captured once; a terminal that gave nothing is asked again.
    QHash<QString, CapturedScreen> cache;
    QList<Capture> captures;
    for (const auto& target : targets) {
        if (!cache.contains(target.tty)) {
            const auto snapshot = probes.captureVisibleScreen ? probes.captureVisibleScreen(target.tty, 60.0)
                                                              : std::nullopt;
            if (!snapshot || snapshot->text.isEmpty())
                continue;
            // Escapes are stripped before the cut, so they neither use up the kept length nor get
            // split by it. The end of the text is what is kept.
            cache.insert(target.tty, CapturedScreen{snapshot->capturedAt,
                                                    TextUtil::lastCharacters(TuiScreenText::stripAnsiEscapeScalars(
                                                                                 snapshot->text),
                                                                             TuiScanPass::keptScreenCharacters)});
        }
        const CapturedScreen screen = cache.value(target.tty);
        captures.append(Capture{target, screen.capturedAt, screen.text});
    }
    return captures;
}

void CodexMcpScreenPoll::applyCaptures(const QList<Capture>& captures)
{
    // Cleared first and even when no capture came back, so the next poll can go ahead.
    m_inFlight = false;
    // All screens are noted before the first approval is scheduled, so scheduling finds the
    // bindings up to date for the whole pass.
    for (const auto& capture : captures)
        m_bindings.noteScreen(capture.target.sessionId, {capture.target.tty, capture.text, capture.capturedAt});
    for (const auto& capture : captures) {
        const auto& target = capture.target;
        const auto approvals =
            ConversationReader::detectCodexScreenApproval(capture.text, target.sessionId, target.projectPath);
        if (approvals.isEmpty())
            continue;
        if (!m_approvals.scheduleCodexMcpPermissionCandidate(approvals, target.sessionId, target.sessionFile,
                                                             m_clock->now(), true))
            continue;
        m_bindings.noteScreen(target.sessionId, {target.tty, capture.text, capture.capturedAt});
        debugLog(QStringLiteral("PERM-SET-CODEX-MCP-SCREEN sid=%1 tty=%2").arg(target.sessionId, target.tty));
    }
}
