/*
 * Keeps a set of executable names for the agents believed running, and calls back when an agent
 * enters or leaves it. Two paths feed the set: workspace notices change it one name at a time, and
 * scanRunningAgents compares it with the whole application list. Because both paths update the
 * same set, a scan stays silent about a change that a notice has already recorded. Names that
 * match no agent never reach the set.
 */
#include "agents/ProcessMonitor.h"

#include "platform/Clock.h"
#include "platform/SoftAssert.h"

ProcessMonitor::ProcessMonitor(std::shared_ptr<Workspace> workspace, std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent),
      m_workspace(std::move(workspace)),
      m_clock(std::move(clock))
{
    VB_ASSERT(m_workspace, return);
}

ProcessMonitor::~ProcessMonitor()
{
    stopMonitoring();
}

std::optional<Agent> ProcessMonitor::agentForExecutable(const std::optional<QString>& executableName)
{
    if (!executableName)
        return std::nullopt;
    for (Agent agent : Agents::allCases)
        if (Agents::rawValue(agent) == *executableName)
            return agent;
    return std::nullopt;
}

void ProcessMonitor::startMonitoring()
{
    VB_ASSERT_MAIN_THREAD(return);
    // Drops earlier observers and the timer first; otherwise a second start would leave two sets
    // of observers reporting each notice twice.
    stopMonitoring();
    // A notice already on its way when the monitor goes finds it gone.
    const QPointer<ProcessMonitor> self(this);
    m_launchObserver = m_workspace->addLaunchObserver([self](const RunningApplication& app) {
        if (self)
            self->handleApplicationLaunch(app);
    });
    m_terminateObserver = m_workspace->addTerminateObserver([self](const RunningApplication& app) {
        if (self)
            self->handleApplicationTerminate(app);
    });
    // Runs once the observers are in place, so an agent launched in between is not missed. After a
    // restart it reports only differences, since stopMonitoring keeps the tracked names.
    scanRunningAgents();
    m_fallbackTimer = m_clock->startTimer(rescanInterval, true, [self] {
        if (self)
            self->scanRunningAgents();
    });
}

// May be called before any start or twice in a row: empty tokens are skipped, and the resets leave
// nothing to remove again.
void ProcessMonitor::stopMonitoring()
{
    if (m_launchObserver)
        m_workspace->removeObserver(*m_launchObserver);
    if (m_terminateObserver)
        m_workspace->removeObserver(*m_terminateObserver);
    m_launchObserver.reset();
    m_terminateObserver.reset();
    m_fallbackTimer.reset();
}

// Every notice is reported, even for an agent already tracked (a second launch is a second start).
void ProcessMonitor::handleApplicationLaunch(const RunningApplication& application)
{
    const auto name = application.executableName();
    const auto agent = agentForExecutable(name);
    if (!agent)
        return;
    m_trackedProcessNames.insert(*name);
    if (onAgentStarted)
        onAgentStarted(*agent);
}

void ProcessMonitor::handleApplicationTerminate(const RunningApplication& application)
{
    const auto name = application.executableName();
    const auto agent = agentForExecutable(name);
    if (!agent)
        return;
    m_trackedProcessNames.remove(*name);
    if (onAgentStopped)
        onAgentStopped(*agent);
}

void ProcessMonitor::scanRunningAgents()
{
    VB_ASSERT_MAIN_THREAD(return);
    const QList<RunningApplication> applications = m_workspace->runningApplications();
    // An empty list says more about the workspace than about the agents: keep what is tracked.
    if (applications.isEmpty())
        return;
    QSet<QString> names;
    for (const RunningApplication& app : applications)
        if (const auto name = app.executableName())
            names.insert(*name);

    QList<Agent> started, stopped;
    // An agent that is both running and tracked, or neither, lands in no list and causes no
    // callback.
    for (Agent agent : Agents::allCases) {
        const QString raw = Agents::rawValue(agent);
        const bool running = names.contains(raw);
        const bool tracked = m_trackedProcessNames.contains(raw);
        if (running && !tracked)
            started.append(agent);
        else if (tracked && !running)
            stopped.append(agent);
    }
    // The set is brought up to date before the first callback, so a callback that reads
    // trackedProcessNames or scans again sees the new state.
    for (Agent agent : started)
        m_trackedProcessNames.insert(Agents::rawValue(agent));
    for (Agent agent : stopped)
        m_trackedProcessNames.remove(Agents::rawValue(agent));
    for (Agent agent : started)
        if (onAgentStarted)
            onAgentStarted(agent);
    for (Agent agent : stopped)
        if (onAgentStopped)
            onAgentStopped(agent);
}
