#include "ui/TerminalFocus.h"

#include "platform/Log.h"
#include "platform/SoftAssert.h"
#include "session/AgentStatusTable.h"

#include <QThreadPool>

namespace {

std::optional<RunningApplication> runningNamed(const QList<RunningApplication>& running, const QString& name)
{
    for (const RunningApplication& application : running)
        if (application.localizedName == name)
            return application;
    return std::nullopt;
}

}  // namespace

TerminalFocus::TerminalFocus(const AgentStatusTable& agents, std::shared_ptr<Workspace> workspace,
                             OpenRemoteTerminal openRemoteTerminal)
    : m_agents(agents), m_workspace(std::move(workspace)), m_openRemoteTerminal(std::move(openRemoteTerminal))
{
    VB_ASSERT(m_openRemoteTerminal, m_openRemoteTerminal = [](const QString&) { return false; });
}

std::optional<RunningApplication> TerminalFocus::pick(ConversationReader::AgentType agentType,
                                                      const std::map<Agent, QString>& terminalApps,
                                                      const QList<RunningApplication>& running)
{
    const Agent agent = agentType == ConversationReader::AgentType::codex ? Agent::codex : Agent::claude;
    if (const auto recorded = terminalApps.find(agent); recorded != terminalApps.end())
        if (auto application = runningNamed(running, recorded->second))
            return application;
    for (const QString& name : knownTerminals)
        if (auto application = runningNamed(running, name))
            return application;
    return std::nullopt;
}

void TerminalFocus::focusSessionTerminal(const ConversationReader::ConversationInfo& conversation) const
{
    // The desktop's list reads /proc and the X server: not on the main thread.
    QThreadPool::globalInstance()->start(
        [workspace = m_workspace, agentType = conversation.agentType, terminalApps = m_agents.terminalApps(),
         sessionId = conversation.sessionId, openRemote = m_openRemoteTerminal] {
            if (agentType == ConversationReader::AgentType::codex && openRemote(sessionId))
                return;
            const auto application = pick(agentType, terminalApps, workspace->runningApplications());
            if (!application) {
                Log::console(lcApp, "Focus", QStringLiteral("no terminal application runs for session ") + sessionId);
                return;
            }
            if (!workspace->activate(application->processIdentifier))
                Log::console(lcApp, "Focus", QStringLiteral("could not raise pid %1").arg(application->processIdentifier));
        });
}
