#include "session/IslandViewModelPrivate.h"

#include "session/PermissionExecutionMonitor.h"
#include "session/TerminalBindings.h"

void IslandViewModel::recordTerminalSession(const QString& sessionId, const QJsonObject& payload,
                                            const std::optional<ConversationReader::AgentType>& agent)
{
    d->m_terminalBindings->record(sessionId, payload, agent);
}

std::optional<TerminalSessionInfo> IslandViewModel::validTerminalSession(const QString& sessionId)
{
    return d->m_terminalBindings->valid(sessionId);
}

void IslandViewModel::forgetTerminalSession(const QString& sessionId)
{
    d->m_terminalBindings->forget(sessionId);
}

QHash<QString, TerminalSessionInfo> IslandViewModel::terminalSessionsSnapshot() const
{
    return d->m_terminalBindings->snapshot();
}

void IslandViewModel::setSessionTerminals(SessionTerminals* terminals)
{
    d->m_terminals = terminals;
    d->m_terminalBindings->setSessionTerminals(terminals);
    d->m_executionMonitor->setSessionTerminals(terminals);
}

void IslandViewModel::setTtyDevice(std::shared_ptr<TtyDevice> device)
{
    d->m_terminalBindings->setTtyDevice(std::move(device));
}
