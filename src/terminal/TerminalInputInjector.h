#pragma once

#include "terminal/TerminalInjectionResult.h"

#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AccessibilityTrust;
class Clock;
class CommandRunner;
class DirectTtyInput;
class KeyboardEvents;
class KeyboardInput;
class Pasteboard;
class ProcessTable;
class SupersetPanes;
class TerminalAppTargets;
class TerminalEnvironment;
class TerminalScreenReader;
class TtyDevice;
class TtyOwnership;
class Workspace;
namespace ConversationReader {
enum class AgentType;
}

/// The one component that types text and keys into the terminal of a session, known only by
/// its tty, and reads that terminal's visible text. It picks among the terminal's own control
/// interface (tmux, kitty, WezTerm, the Superset host, the AppleScript of macOS terminals),
/// direct tty input and synthetic keyboard events, and refuses whatever could reach another
/// window. The routes are its parts, each with the state it owns; it keeps the order in which
/// they are tried. Every operation blocks its thread and is called off the main thread. Each
/// cache has its own lock, never nested and never held while another program runs. The app
/// makes one, where it is composed, and hands it to whoever types or reads screens.
class TerminalInputInjector final {
public:
    /// The caller's choices for one delivery.
    struct InjectionOptions {
        /// When set, a tty whose foreground process group differs is refused as stale.
        std::optional<int> expectedForegroundPgrp;
        bool tryAppSpecificFirst = false;
        bool allowSupersetTargets = false;
        bool directInputDisabled = false;
        bool allowSupersetFocusedKeyFallback = false;
        bool allowFocusedKeyboard = false;
        bool allowActivation = false;
    };

    /// Everything outside the process that the injector reaches, so that tests can replace it.
    struct Dependencies {
        std::shared_ptr<ProcessTable> processes;
        std::shared_ptr<CommandRunner> commands;
        std::shared_ptr<TtyDevice> ttys;
        std::shared_ptr<KeyboardEvents> keyboard;
        std::shared_ptr<Pasteboard> pasteboard;
        std::shared_ptr<Workspace> workspace;
        std::shared_ptr<AccessibilityTrust> trust;
        std::shared_ptr<Clock> clock;
        /// The application's own environment (PATH, SUPERSET_HOME, TMUX_TMPDIR).
        QProcessEnvironment environment;
        /// Blocks the calling thread.
        std::function<void(std::chrono::milliseconds)> pause;
        /// Runs work on the main thread after a delay.
        std::function<void(std::chrono::milliseconds, std::function<void()>)> onMainAfter;
        std::function<bool()> isMainThread;

        /// The machine's own, over the app's `workspace`.
        [[nodiscard]] static Dependencies system(std::shared_ptr<Workspace> workspace);
    };

    explicit TerminalInputInjector(Dependencies dependencies);
    ~TerminalInputInjector();
    Q_DISABLE_COPY_MOVE(TerminalInputInjector)

    [[nodiscard]] TerminalInjectionResult deliverInput(const QString& text, const QString& tty,
                                                       const InjectionOptions& options);
    /// A permission decision typed into an agent's terminal, with the options its agent needs.
    [[nodiscard]] TerminalInjectionResult injectTerminalInput(const QString& text, const QString& tty,
                                                              ConversationReader::AgentType agent,
                                                              std::optional<int> expectedProcessGroup);

    // The routes and facts the delivery is made of.
    [[nodiscard]] TtyOwnership& ownership();
    [[nodiscard]] TerminalEnvironment& terminals();
    [[nodiscard]] TerminalScreenReader& screen();
    [[nodiscard]] DirectTtyInput& direct();
    [[nodiscard]] KeyboardInput& keyboard();
    [[nodiscard]] TerminalAppTargets& apps();
    [[nodiscard]] SupersetPanes& superset();

private:
    class Private;
    std::unique_ptr<Private> d;
};
