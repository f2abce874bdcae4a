#pragma once

#include "app/TerminalRemoteCommandRoutes.h"

#include <QHash>

/// The app's terminal routes, with each session's terminal (a test's tmux pane) known to the test.
class PaneRoutes final : public TerminalRemoteCommandRoutes {
public:
    using TerminalRemoteCommandRoutes::TerminalRemoteCommandRoutes;
    QHash<QString, RemoteSessionTerminal> terminals;

    std::optional<RemoteSessionTerminal> resolveSessionTTY(const QString& sessionId, const std::optional<QString>&,
                                                           const std::optional<QString>&) override
    {
        const auto found = terminals.constFind(sessionId);
        return found == terminals.cend() ? std::nullopt : std::optional(*found);
    }
};
