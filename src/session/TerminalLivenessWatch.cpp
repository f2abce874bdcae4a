#include "session/TerminalLivenessWatch.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/ProcessTable.h"
#include "platform/SoftAssert.h"
#include "session/BackgroundSteps.h"
#include "session/TerminalLiveness.h"

namespace {

// A listing this young answers; the checks of one interval share it with the other probes.
constexpr std::chrono::milliseconds kListingMaxAge{1000};

}  // namespace

TerminalLivenessWatch::TerminalLivenessWatch(std::shared_ptr<Clock> clock, std::shared_ptr<ProcessTable> processes,
                                             Host host, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_processes(std::move(processes)), m_host(std::move(host))
{
    VB_ASSERT(m_host.runningSessions && m_host.agentGone, return);
}

TerminalLivenessWatch::~TerminalLivenessWatch() = default;

void TerminalLivenessWatch::start(std::chrono::milliseconds interval)
{
    if (!m_timer)
        m_timer = m_clock->startTimer(interval, true, [this] { check(); });
}

void TerminalLivenessWatch::check()
{
    VB_ASSERT_MAIN_THREAD(return);
    if (m_checking)
        return;
    QList<TerminalSessionInfo> sessions = m_host.runningSessions();
    // Nothing shown running costs no listing.
    if (sessions.isEmpty()) {
        m_goneAtLastLook.clear();
        return;
    }
    m_checking = true;
    runInBackgroundFor<TerminalLivenessWatch>(this, [sessions = std::move(sessions),
                                                     processes = m_processes](const auto& post) {
        const auto listing = processes->snapshot(kListingMaxAge);
        QList<TerminalSessionInfo> gone;
        for (const TerminalSessionInfo& info : sessions)
            if (!TerminalLiveness::hasAgentOnTerminal(info, *listing))
                gone << info;
        post([gone](TerminalLivenessWatch& watch) { watch.reportGone(gone); });
    });
}

// A session that moved on meanwhile (a hook bound it anew, its turn ended) is left to what moved it.
// An agent that quits right after its last hook leaves that hook a look's time to land: a session
// is reported when two looks in a row find its agent gone.
void TerminalLivenessWatch::reportGone(const QList<TerminalSessionInfo>& gone)
{
    m_checking = false;
    const QList<TerminalSessionInfo> running = m_host.runningSessions();
    QList<TerminalSessionInfo> suspects;
    for (const TerminalSessionInfo& info : gone) {
        if (!running.contains(info))
            continue;
        if (!m_goneAtLastLook.contains(info)) {
            suspects << info;
            continue;
        }
        debugLog(QStringLiteral("AGENT-GONE sid=") + info.sessionId + QStringLiteral(" tty=") + info.tty);
        m_host.agentGone(info);
    }
    m_goneAtLastLook = suspects;
}
