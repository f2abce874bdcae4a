/*
 * Logs a route that cannot run and, for terminal routes, also builds the failure their caller gets
 * back.
 */
#include "backend/RemoteCommandRoutes.h"

#include "backend/BackendMirror.h"

// The class's only non-pure virtual, so defining it here gives the vtable one home.
RemoteCommandRoutes::~RemoteCommandRoutes() = default;

void RemoteCommandRoutes::notAvailable(const char* route, const QString& sessionId)
{
    BackendMirror::realtimeLog(QLatin1String(route) + QStringLiteral(" not available sid=") + sessionId);
}

TerminalCommandResult RemoteCommandRoutes::terminalNotAvailable(const char* route, const QString& sessionId)
{
    notAvailable(route, sessionId);
    // Same text for every route; only the log line names which one.
    return TerminalCommandResult::failure(QStringLiteral("Terminal input failed"));
}
