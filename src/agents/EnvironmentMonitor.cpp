/*
 * Finds the application that hosts an agent's process, and sorts the agent's output lines into
 * last line, prompt and response. The host search climbs the parent chain on the global thread
 * pool, using one process snapshot and one list of running applications, and its result is posted
 * back to the main thread. Output lines are handled directly on the main thread and share no state
 * with the search. Results leave through callbacks, and one that is not set is skipped.
 */
#include "agents/EnvironmentMonitor.h"

#include "platform/HostApplications.h"
#include "platform/ProcessTable.h"
#include "platform/SerialQueue.h"
#include "platform/SoftAssert.h"
#include "platform/TextUtil.h"
#include "platform/Workspace.h"

#include <QRegularExpression>
#include <QThreadPool>

namespace {

constexpr qsizetype kLogLineCharacters = 120;
constexpr qsizetype kPromptCharacters = 100;
constexpr qsizetype kResponseCharacters = 150;

// A multiplexer's server is detached from any terminal; the terminal showing the session is
// the one its client runs in. Several clients: the one in its terminal's foreground, newest first.
const ProcessInfo* multiplexerClient(const ProcessSnapshot& snapshot, const ProcessInfo& server)
{
    // The text before ": server" names the multiplexer, so a server called "tmux: server" is
    // matched with processes called "tmux: client".
    const qsizetype colon = server.name.indexOf(QLatin1String(": server"));
    if (colon < 0)
        return nullptr;
    const QString clientName = server.name.left(colon) + QStringLiteral(": client");
    const ProcessInfo* best = nullptr;
    for (const ProcessInfo& p : snapshot.processes) {
        if (p.name != clientName || p.uid != server.uid || !p.tty)
            continue;
        // Pairs compare the foreground flag before the start time: a foreground client started at
        // 100 beats a background one started at 200.
        if (!best || std::pair(p.isInForeground(), p.startTime) > std::pair(best->isInForeground(), best->startTime))
            best = &p;
    }
    return best;
}

std::optional<HostApplications::Host> hostOf(const ProcessInfo& process)
{
    if (auto host = HostApplications::lookup(process.executableName()))
        return host;
    return HostApplications::lookup(process.name);
}

QString searchHost(ProcessTable& table, Workspace& workspace, Agent agent)
{
    const QString fallback = EnvironmentMonitor::defaultTerminalName;
    // Fresh: the agent has usually just started.
    const auto snapshot = table.snapshot(std::chrono::milliseconds(0));
    const QList<ProcessInfo> agents = snapshot->named(Agents::rawValue(agent));
    if (agents.isEmpty())
        return fallback;
    const QList<RunningApplication> applications = workspace.runningApplications();

    // Only the first process of that name is followed, even when several of the same agent are
    // running.
    pid_t pid = agents.first().pid;
    // Holds the pids already stepped on. A client running inside its own server would otherwise
    // lead the walk round in a circle.
    QSet<pid_t> visited{pid};
    for (int step = 0; step < EnvironmentMonitor::maxAncestorSteps; ++step) {
        const ProcessInfo* process = snapshot->find(pid);
        if (!process)
            return fallback;
        const pid_t parent = process->ppid;
        // Pids below 2 are the top of the process tree, where no hosting application can be found.
        if (parent < 2 || visited.contains(parent))
            return fallback;
        visited.insert(parent);
        // The application list is asked before the known host names, so its display name wins; a
        // match without a name ends the search with the fallback.
        for (const RunningApplication& app : applications)
            if (app.processIdentifier == parent)
                return app.localizedName && !app.localizedName->isEmpty() ? *app.localizedName : fallback;
        // Without a window list (no display, Wayland) the known hosts are recognised by name.
        if (const ProcessInfo* parentInfo = snapshot->find(parent)) {
            if (const auto host = hostOf(*parentInfo)) {
                if (host->kind != HostApplications::Kind::multiplexer)
                    return host->displayName;
                const ProcessInfo* client = multiplexerClient(*snapshot, *parentInfo);
                if (!client || visited.contains(client->pid))
                    return host->displayName;
                visited.insert(client->pid);
                // The climb goes on from the client, whose own parent is looked at next. With
                // agent 50, shell 40, server 30, client 70, shell 60 and terminal 20, the steps
                // look at 40, 30, 60 and 20; the jump uses up one of the allowed steps.
                pid = client->pid;
                continue;
            }
        }
        pid = parent;
    }
    return fallback;
}

}  // namespace

EnvironmentMonitor::EnvironmentMonitor(std::shared_ptr<ProcessTable> processTable, std::shared_ptr<Workspace> workspace,
                                       QObject* parent)
    : QObject(parent),
      m_processTable(std::move(processTable)),
      m_workspace(std::move(workspace))
{
    // Null arguments are replaced here because the search dereferences both pointers on the pool
    // without checking them.
    VB_ASSERT(m_processTable, m_processTable = ProcessTable::system());
    VB_ASSERT(m_workspace, m_workspace = Workspace::connectToDisplay({}));
}

EnvironmentMonitor::~EnvironmentMonitor() = default;

void EnvironmentMonitor::detect(Agent agent)
{
    // The guard is only read on the main thread; the search may outlive the monitor.
    const QPointer<EnvironmentMonitor> guard(this);
    // The task holds its own shared pointers, so the table and the workspace outlive a monitor
    // destroyed during the search.
    auto table = m_processTable;
    auto workspace = m_workspace;
    QThreadPool::globalInstance()->start([guard, table, workspace, agent] {
        const QString name = searchHost(*table, *workspace, agent);
        MainQueue::post([guard, agent, name] {
            if (guard && guard->onTerminalApp)
                guard->onTerminalApp(agent, name);
        });
    });
}

void EnvironmentMonitor::recordOutputLine(const QString& line, Agent agent)
{
    VB_ASSERT_MAIN_THREAD(return);
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return;
    if (onLastLogLine)
        onLastLogLine(agent, TextUtil::firstCharacters(trimmed, kLogLineCharacters));

    const QString lower = trimmed.toLower();
    // The space after ">" is required: a bare ">" or ">fix" counts as a response.
    const bool isPrompt = lower.startsWith(QLatin1String("> ")) || lower.startsWith(QLatin1String("human:"))
                          || lower.startsWith(QLatin1String("user:"));
    if (isPrompt) {
        static const QRegularExpression marker(QStringLiteral(R"(^>\s*)"));
        static const QRegularExpression speaker(QStringLiteral(R"(^(human|user):\s*)"),
                                                QRegularExpression::CaseInsensitiveOption);
        QString prompt = trimmed;
        prompt.remove(marker);
        // Runs after the marker is gone, so "> User: fix it" becomes "fix it". A line of just
        // "user:" reports an empty prompt.
        prompt.remove(speaker);
        if (onLastPrompt)
            onLastPrompt(agent, TextUtil::firstCharacters(prompt, kPromptCharacters));
    } else if (onLastResponse) {
        onLastResponse(agent, TextUtil::firstCharacters(trimmed, kResponseCharacters));
    }
}
