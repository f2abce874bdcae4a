/*
 * Works from one process snapshot, so the tests that compare processes see the same moment. It
 * tries the strongest evidence first and stops at the first terminal found: an open transcript,
 * then a command line that names the session, then a matching working directory. A session missing
 * from the list can only be found by its id in a command line.
 */
#include "session/DecisionTTYLookup.h"

#include "platform/ProcessTable.h"

#include <QFileInfo>

#include <unistd.h>

namespace {

// The command line is searched as well as the executable name, so an interpreter running
// "/opt/codex/main.js" counts as an agent although the process has another name.
bool isAgentProcess(const ProcessInfo& process)
{
    const QString line = process.commandLine();
    return line.contains(QLatin1String("/claude")) || line.contains(QLatin1String("/codex")) ||
           line.contains(QLatin1String("/gemini")) ||
           QStringList{QStringLiteral("claude"), QStringLiteral("codex"), QStringLiteral("gemini")}.contains(
               process.executableName());
}

/// The terminal of the Codex process that holds the transcript open.
std::optional<QString> ttyForCodexTranscript(const ConversationReader::ConversationInfo& conversation,
                                             const ProcessSnapshot& snapshot, const ProcessTable& processes)
{
    if (conversation.agentType != ConversationReader::AgentType::codex || conversation.sessionFile.isEmpty())
        return std::nullopt;
    // Other programs can hold the transcript open too, so only a process named codex may supply
    // the terminal. A pid that the snapshot does not hold is passed over.
    for (const pid_t pid : processes.processesWithFileOpen(conversation.sessionFile)) {
        const ProcessInfo* process = snapshot.find(pid);
        if (process && process->executableName().compare(QLatin1String("codex"), Qt::CaseInsensitive) == 0 && process->tty)
            return process->tty;
    }
    return std::nullopt;
}

}  // namespace

std::optional<QString> findSessionTTYForDecision(const QString& sessionId,
                                                 const QList<ConversationReader::ConversationInfo>& conversations,
                                                 ProcessTable& processes)
{
    const auto conversation = std::find_if(conversations.begin(), conversations.end(),
                                           [&](const auto& c) { return c.sessionId == sessionId; });
    const bool known = conversation != conversations.end();
    const auto snapshot = processes.snapshot();
    if (known)
        if (auto tty = ttyForCodexTranscript(*conversation, *snapshot, processes))
            return tty;

    QList<const ProcessInfo*> agents;
    // A grep for an agent's name carries that name in its own arguments and would pass
    // isAgentProcess(), hence its exclusion.
    for (const ProcessInfo& process : snapshot->processes)
        if (process.tty && process.uid == ::getuid() && process.pid != ::getpid() &&
            process.executableName() != QLatin1String("grep") && isAgentProcess(process))
            agents << &process;
    const QString named = known ? QFileInfo(conversation->sessionFile).completeBaseName() : sessionId;
    // Every string contains the empty string, so without the isEmpty() test an empty name would
    // match the first agent.
    for (const ProcessInfo* process : agents)
        if (!named.isEmpty() && process->commandLine().contains(named))
            return process->tty;
    if (!known || conversation->projectPath.isEmpty())
        return std::nullopt;
    // The weakest test: of two agents working in the same folder, the first in the snapshot's
    // order is taken.
    for (const ProcessInfo* process : agents)
        if (processes.workingDirectory(process->pid) == conversation->projectPath)
            return process->tty;
    return std::nullopt;
}
