#include "session/IslandViewModel.h"

#include "session/PermissionExecutionMonitor.h"
#include "session/TerminalBindings.h"

void IslandViewModel::recordTerminalSession(const QString& sessionId, const QJsonObject& payload,
                                            const std::optional<ConversationReader::AgentType>& agent)
{
    m_terminalBindings->record(sessionId, payload, agent);
}

std::optional<TerminalSessionInfo> IslandViewModel::validTerminalSession(const QString& sessionId)
{
    return m_terminalBindings->valid(sessionId);
}

void IslandViewModel::forgetTerminalSession(const QString& sessionId)
{
    m_terminalBindings->forget(sessionId);
}

QHash<QString, TerminalSessionInfo> IslandViewModel::terminalSessionsSnapshot() const
{
    return m_terminalBindings->snapshot();
}

void IslandViewModel::setSessionTerminals(SessionTerminals* terminals)
{
    m_terminals = terminals;
    m_terminalBindings->setSessionTerminals(terminals);
    m_executionMonitor->setSessionTerminals(terminals);
}

void IslandViewModel::setTtyDevice(std::shared_ptr<TtyDevice> device)
{
    m_terminalBindings->setTtyDevice(std::move(device));
}
