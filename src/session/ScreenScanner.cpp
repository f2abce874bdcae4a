#include "session/ScreenScanner.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "platform/ProcessTable.h"
#include "platform/SerialQueue.h"
#include "platform/SoftAssert.h"
#include "platform/TextUtil.h"
#include "session/CodexEscalationProbe.h"
#include "session/CodexPromptGrammar.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "terminal/AgentTerminals.h"
#include "terminal/TuiScreenText.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QThreadPool>

#include <algorithm>

ScreenScanProbes ScreenScanProbes::standard()
{
    ScreenScanProbes probes;
    probes.captureVisibleScreen = [](const QString& tty, double maxAge) {
        return TerminalInputInjector::shared().captureVisibleScreen(tty, maxAge);
    };
    probes.findTTYDirect = [](const QString& sessionId, const std::optional<QString>& projectPath,
                              const QString& agentName, const std::optional<QString>& sessionFile) {
        return AgentTerminals::findTTYDirect(*ProcessTable::system(),
                                             {sessionId, projectPath, agentName, sessionFile, true});
    };
    probes.runningAgentTerminals = [] { return AgentTerminals::runningAgentTerminals(*ProcessTable::system(), true); };
    probes.recentSessions = ScreenMatching::standardRecentSessions();
    probes.showsCodexCommandPrompt = [](const QString& text) { return parseCodexPromptScreen(text).has_value(); };
    probes.codexBashEscalationPending = [](const QString& sessionId) {
        const auto pending =
            codexBashEscalationPendingInJSONL(sessionId, [](const QString& line) { Log::realtime(line); });
        return !pending ? EscalationPending::unknown : *pending ? EscalationPending::pending : EscalationPending::notPending;
    };
    probes.codexParentSessionId = [](const QString& sessionFile) {
        return ConversationReader::parseCodexSessionMeta(sessionFile).parentSessionId;
    };
    return probes;
}

ScanDispatch ScanDispatch::standard()
{
    return ScanDispatch{[](std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); },
                        [](std::function<void()> work) { MainQueue::post(std::move(work)); }};
}

ScreenScanner::ScreenScanner(SessionStore& store, TerminalBindings& bindings, const PermissionBoard& board,
                             ScreenScanLinks& links, ScreenScanProbes probes, std::shared_ptr<Clock> clock,
                             ScanDispatch dispatch)
    : m_store(store)
    , m_bindings(bindings)
    , m_board(board)
    , m_links(links)
    , m_probes(std::move(probes))
    , m_clock(std::move(clock))
    , m_dispatch(std::move(dispatch))
{
}

ScreenScanner::~ScreenScanner() = default;

void ScreenScanner::startScreenPolling()
{
    VB_ASSERT_MAIN_THREAD();
    if (m_pollTimer)
        return;
    m_pollTimer = m_clock->startTimer(pollInterval, true, [this] { tick(); });
}

void ScreenScanner::tick()
{
    pruneCodexScreenBookkeeping(m_clock->now());
    pollCodexMcpScreens();
    scanInteractiveTuiScreens();
}

// ── Codex MCP screen check ─────────────────────────────────────────────────────────────────────

void ScreenScanner::pollCodexMcpScreens()
{
    VB_ASSERT_MAIN_THREAD();
    if (m_codexMcpScanInFlight)
        return;
    const QDateTime now = m_clock->now();
    if (m_lastCodexMcpPollAt && m_lastCodexMcpPollAt->msecsTo(now) < codexMcpPassInterval * 1000)
        return;
    m_lastCodexMcpPollAt = now;

    QList<CodexMcpScreenScanTarget> targets = m_links.codexMcpScreenScanTargets(codexMcpTargetsAsked);
    QSet<QString> targetIds;
    for (const auto& target : targets)
        targetIds.insert(target.sessionId);
    m_codexMcpLastScan.removeIf([&](const auto& entry) { return !targetIds.contains(entry.key()); });
    sortCodexMcpTargets(targets, m_codexMcpLastScan);
    if (targets.size() > codexMcpTargetsPerPass)
        targets.resize(codexMcpTargetsPerPass);
    if (targets.isEmpty())
        return;
    for (const auto& target : targets)
        m_codexMcpLastScan.insert(target.sessionId, now);
    m_codexMcpScanInFlight = true;
    m_dispatch.runInBackground([post = m_dispatch.postToMain, weak = std::weak_ptr(m_self), targets, probes = m_probes] {
        post([weak, captures = captureCodexMcpScreens(targets, probes)] {
            if (const auto self = weak.lock())
                (*self)->applyCodexMcpScreenResults(captures);
        });
    });
}

void ScreenScanner::sortCodexMcpTargets(QList<CodexMcpScreenScanTarget>& targets,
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
        if (!groupStart
            || (time != *groupStart && (*groupStart == never || time - *groupStart > codexMcpTieWindow * 1000))) {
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

QList<ScreenScanner::CodexMcpCapture> ScreenScanner::captureCodexMcpScreens(
    const QList<CodexMcpScreenScanTarget>& targets, const ScreenScanProbes& probes)
{
    // Sessions sharing a terminal are captured once; a terminal that gave nothing is asked again.
    QHash<QString, CapturedScreen> cache;
    QList<CodexMcpCapture> captures;
    for (const auto& target : targets) {
        if (!cache.contains(target.tty)) {
            const auto snapshot = probes.captureVisibleScreen ? probes.captureVisibleScreen(target.tty, 60.0)
                                                              : std::nullopt;
            if (!snapshot || snapshot->text.isEmpty())
                continue;
            cache.insert(target.tty, CapturedScreen{snapshot->capturedAt,
                                                    TextUtil::lastCharacters(TuiScreenText::stripAnsiEscapeScalars(
                                                                                 snapshot->text),
                                                                             keptScreenCharacters)});
        }
        const CapturedScreen screen = cache.value(target.tty);
        captures.append(CodexMcpCapture{target, screen.capturedAt, screen.text});
    }
    return captures;
}

void ScreenScanner::applyCodexMcpScreenResults(const QList<CodexMcpCapture>& captures)
{
    m_codexMcpScanInFlight = false;
    for (const auto& capture : captures)
        storeCodexScreen(capture.target.sessionId, capture.target.tty, capture.text, capture.capturedAt);
    for (const auto& capture : captures) {
        const auto& target = capture.target;
        const auto approvals =
            ConversationReader::detectCodexScreenApproval(capture.text, target.sessionId, target.projectPath);
        if (approvals.isEmpty())
            continue;
        if (!m_links.scheduleCodexMcpPermissionCandidate(approvals, target.sessionId, target.sessionFile,
                                                         m_clock->now(), true))
            continue;
        storeCodexScreen(target.sessionId, target.tty, capture.text, capture.capturedAt);
        debugLog(QStringLiteral("PERM-SET-CODEX-MCP-SCREEN sid=%1 tty=%2").arg(target.sessionId, target.tty));
    }
}

void ScreenScanner::storeCodexScreen(const QString& sessionId, const QString& tty, const QString& text,
                                     const QDateTime& capturedAt)
{
    m_bindings.noteScreen(sessionId, {tty, text, capturedAt});
}

void ScreenScanner::pruneCodexScreenBookkeeping(const QDateTime& now)
{
    // The immediate-scan times only throttle scans half a second apart, and a first sighting
    // matters while its session is shown; without this both grew by one entry per request.
    QSet<QString> published;
    for (const auto& conversation : m_store.published())
        published.insert(conversation.sessionId);
    const auto olderThan = [&](double secs) {
        return [&now, secs](const auto& entry) { return entry.value().msecsTo(now) > secs * 1000; };
    };
    m_store.sweep([&](const QString& sessionId, SessionNotes& notes) {
        notes.requests.codexImmediateScreenScans.removeIf(olderThan(60));
        if (!published.contains(sessionId))
            notes.requests.codexPermissionFirstSeen.removeIf(olderThan(recentActivityWindow));
    });
}
