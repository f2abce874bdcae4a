/*
 * Passes the session terminals to the model, its terminal bindings and its execution monitor in
 * one call.
 */
#include "session/IslandViewModelPrivate.h"

#include "session/PermissionExecutionMonitor.h"
#include "session/TerminalBindings.h"

void IslandViewModel::setSessionTerminals(SessionTerminals* terminals)
{
    d->m_terminals = terminals;
    d->m_terminalBindings->setSessionTerminals(terminals);
    d->m_executionMonitor->setSessionTerminals(terminals);
}
