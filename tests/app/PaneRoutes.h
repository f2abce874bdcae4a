/*
 * Replaces the lookup from session to terminal with a table that the tests fill, while typing and
 * reading stay with the base class's real code.
 */
#pragma once

#include "app/TerminalRemoteCommandRoutes.h"
#include "support/FakeTerminalLauncher.h"
#include "support/FakeWorkspace.h"

#include <QHash>

/// The app's terminal routes, with each session's terminal (a test's tmux pane) known to the test
/// and no other record of the sessions.
class PaneRoutes final : public TerminalRemoteCommandRoutes {
public:
    // The lookup and session list handed to the base class are empty, which leaves `terminals` as
    // the source of a session's terminal.
    PaneRoutes(TerminalInputInjector& injector, std::shared_ptr<TerminalInputDriver> driver)
        : TerminalRemoteCommandRoutes(
              injector, std::move(driver),
              [](const QString&, const std::optional<QString>&, const std::optional<QString>&) { return std::nullopt; },
              [] { return QList<SessionRow>(); },
              OtherRemoteRoutes{.launcher = std::make_shared<FakeTerminalLauncher>(),
                                .workspace = std::make_shared<FakeWorkspace>()})
    {
    }
    QHash<QString, RemoteSessionTerminal> terminals;

    // Goes by the session id alone; the folder and agent are ignored, and an id missing from the
    // table gives no terminal.
    std::optional<RemoteSessionTerminal> resolveSessionTTY(const QString& sessionId, const std::optional<QString>&,
                                                           const std::optional<QString>&) override
    {
        const auto found = terminals.constFind(sessionId);
        return found == terminals.cend() ? std::nullopt : std::optional(*found);
    }
};
