#include "session/TerminalLiveness.h"

#include "platform/Paths.h"
#include "platform/ProcessTable.h"
#include "session/TranscriptNames.h"

#include <algorithm>

namespace TerminalLiveness {

namespace {

QList<QLatin1StringView> agentProcessMarkers(const std::optional<AgentType>& agent)
{
    static const QList<QLatin1StringView> claude{QLatin1StringView("/claude"), QLatin1StringView(" claude")};
    static const QList<QLatin1StringView> codex{QLatin1StringView("/codex"), QLatin1StringView(" codex"),
                                                 QLatin1StringView("@openai/codex")};
    static const QList<QLatin1StringView> opencode{QLatin1StringView("/opencode"), QLatin1StringView(" opencode")};
    static const QList<QLatin1StringView> all = claude + codex + opencode;
    if (agent == AgentType::claude)
        return claude;
    if (agent == AgentType::codex)
        return codex;
    return agent == AgentType::opencode ? opencode : all;
}

bool looksLikeAgent(const QString& commandLine, const QList<QLatin1StringView>& markers)
{
    // A bare program name ("claude --resume") counts like one after a blank.
    const QString lower = QStringLiteral(" ") + commandLine.toLower();
    // The agents' MCP servers carry their names but are no session.
    if (lower.contains(QLatin1String(" mcp serve")))
        return false;
    return std::any_of(markers.begin(), markers.end(), [&](QLatin1StringView marker) { return lower.contains(marker); });
}

/// The live processes on the info's terminal whose command line marks them as its agent.
QList<ProcessInfo> agentProcessesOnTerminal(const TerminalSessionInfo& info, const ProcessSnapshot& processes)
{
    QString device = info.tty;
    device.remove(QLatin1String("/dev/"));
    if (device.isEmpty())
        return {};
    const auto markers = agentProcessMarkers(info.agentType);
    QList<ProcessInfo> found;
    for (const ProcessInfo& process : processes.onTerminal(device))
        if (!process.isZombie && looksLikeAgent(process.commandLine(), markers))
            found << process;
    return found;
}

// Start times come from the boot time, which the kernel gives in whole seconds.
constexpr qint64 kStartTimeSlackSecs = 2;

}  // namespace

bool isRecognisableAgent(const std::optional<AgentType>& agent)
{
    return agent == AgentType::claude || agent == AgentType::codex || agent == AgentType::opencode;
}

bool hasAgentOnTerminal(const TerminalSessionInfo& info, const ProcessSnapshot& processes)
{
    // A terminal number is reused once its terminal closes: an agent started there after the
    // session's last hook is another session's.
    const QList<ProcessInfo> agents = agentProcessesOnTerminal(info, processes);
    return std::any_of(agents.begin(), agents.end(), [&](const ProcessInfo& process) {
        return !info.lastSeen.isValid() || !process.startTime.isValid() ||
               process.startTime <= info.lastSeen.addSecs(kStartTimeSlackSecs);
    });
}

bool processWorkingDirectoryMatches(ProcessTable& processes, pid_t pid, const std::optional<QString>& directory)
{
    if (!directory || directory->isEmpty())
        return true;
    const auto cwd = processes.workingDirectory(pid);
    if (!cwd)
        return false;
    const QString target = Paths::standardized(*directory);
    const QString actual = Paths::standardized(*cwd);
    return actual == target || actual.startsWith(target == u'/' ? target : target + u'/');
}

bool isTerminalProcessAlive(const TerminalSessionInfo& info, ProcessTable& processes)
{
    bool inPane = false;
    for (const ProcessInfo& process : agentProcessesOnTerminal(info, *processes.snapshot())) {
        if (!processWorkingDirectoryMatches(processes, process.pid, info.cwd))
            continue;
        if (!info.processGroup || process.processGroup == *info.processGroup)
            return true;
        inPane = inPane || info.supersetPaneId.has_value();
    }
    return inPane;
}

}  // namespace TerminalLiveness
