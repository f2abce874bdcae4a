#pragma once

#include "terminal/TmuxPanes.h"
#include "terminal/TtyOwnership.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <sys/types.h>

class CommandRunner;
class KeyboardInput;
class TerminalEnvironment;

/// Terminal applications addressed exactly: the tab, pane or window that shows a tty, reached
/// through the terminal's own control interface (tmux, kitty, WezTerm, the scripting of
/// Ghostty, iTerm2 and Terminal), to type into it or read what it shows.
class TerminalAppTargets final {
public:
    /// A terminal application target's answer.
    enum class Answer { delivered = 0, notApplicable = 1, failed = 2 };
    using Pause = std::function<void(std::chrono::milliseconds)>;

    /// `environment` is the application's own (TMUX_TMPDIR, and the one WezTerm's tool runs in).
    TerminalAppTargets(CommandRunner& commands, TtyOwnership& ownership, TerminalEnvironment& terminals,
                       KeyboardInput& keyboard, QProcessEnvironment environment, Pause pause);

    /// Types the text through the route of the tty's owner; a host no route addresses fails.
    [[nodiscard]] Answer inject(const QString& tty, const QString& text);
    /// What the owner's terminal shows on the tty; none for a blank screen or an owner without a route.
    [[nodiscard]] std::optional<QString> captureScreen(const TtyOwnership::OwnerApplication& owner,
                                                       const QString& tty);

    [[nodiscard]] Answer injectViaITerm(const QString& tty, const QString& text);
    [[nodiscard]] Answer injectViaTerminalApp(const QString& tty, const QString& text);
    [[nodiscard]] Answer injectViaWezTerm(const QString& tty, const QString& text);
    [[nodiscard]] Answer injectViaKitty(const QString& tty, const QString& text);
    [[nodiscard]] Answer injectViaGhostty(const QString& tty, const QString& text, pid_t owner);
    [[nodiscard]] Answer injectViaTmux(const QString& tty, const QString& text);

private:
    [[nodiscard]] std::optional<QString> ghosttyTerminalID(const QString& tty, pid_t owner);
    [[nodiscard]] std::optional<QString> captureByScript(const QString& script, const QString& tty);
    [[nodiscard]] std::optional<QString> captureTmuxScreen(const QString& tty) const;
    [[nodiscard]] std::optional<QString> captureKittyScreen(const QString& tty);
    [[nodiscard]] std::optional<QString> captureWezTermScreen(const QString& tty);
    [[nodiscard]] QStringList kittyRemoteArguments(const QString& tty, const QStringList& command);
    [[nodiscard]] QProcessEnvironment wezTermEnvironment(const QString& tty);

    const QProcessEnvironment m_environment;
    const TmuxPanes m_tmux;
    CommandRunner& m_commands;
    TtyOwnership& m_ownership;
    TerminalEnvironment& m_terminals;
    KeyboardInput& m_keyboard;
    const Pause m_pause;
};
