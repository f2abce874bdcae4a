#pragma once

#include "terminal/SupersetHost.h"
#include "terminal/TerminalInjectionResult.h"
#include "terminal/TerminalKeys.h"

#include <QMap>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <sys/types.h>

class CommandRunner;
class KeyboardInput;
class SupersetConnection;
class TerminalEnvironment;
class TtyDevice;
class TtyOwnership;

/// Superset panes: sessions of its terminal host found by tty and back, text written into a
/// session as if typed, the focused pane of its layout, the screen of a session, and commands
/// started in new sessions. Every call opens its own connections to the host.
class SupersetPanes final {
public:
    struct RawWriteResult {
        enum class Kind { written, writeFailed, unavailable, noMatchingSession };
        Kind kind = Kind::unavailable;
        int bytes = 0;
        bool operator==(const RawWriteResult&) const = default;
    };

    struct LaunchResult {
        QString sessionId;
        QString tty;
        int pid = 0;
        bool operator==(const LaunchResult&) const = default;
    };

    using Pause = std::function<void(std::chrono::milliseconds)>;

    /// `environment` is the application's own (SUPERSET_HOME, SHELL).
    SupersetPanes(QProcessEnvironment environment, TtyDevice& ttys, CommandRunner& commands, TtyOwnership& ownership,
                  TerminalEnvironment& terminals, KeyboardInput& keyboard, Pause pause);

    [[nodiscard]] std::optional<QString> sessionIdForTTY(const QString& tty);
    [[nodiscard]] std::optional<QString> ttyForSession(const QString& sessionId);
    [[nodiscard]] RawWriteResult rawWrite(const QString& tty, const QString& text, bool allowFocusedKey,
                                          bool perKeystroke);
    [[nodiscard]] bool isPaneFocused(const QString& paneId);
    /// A question answer written key by key into the tty's session.
    [[nodiscard]] TerminalInjectionResult injectTargetedTuiInput(const QString& text, const QString& tty);
    /// A question answer typed as key events, while the tty's pane has the focus.
    [[nodiscard]] TerminalInjectionResult injectFocusedTuiInput(const QString& text, const QString& tty);
    /// The session's screen, read through an attach made for the read and undone after it.
    [[nodiscard]] std::optional<QString> captureScreen(const QString& tty);
    [[nodiscard]] std::optional<LaunchResult> launch(const QString& command, const QString& directory,
                                                     const QMap<QString, QString>& environment, int columns, int rows);

private:
    [[nodiscard]] SupersetHost::TTYOfProcess ttyLookup();
    [[nodiscard]] bool sendFocusedKey(TerminalKeys::ControlKey key, const QString& sessionId);
    [[nodiscard]] std::optional<TerminalInjectionResult> answerWithoutTyping(const QString& text, const QString& path);
    [[nodiscard]] bool sendWrite(SupersetConnection& host, const QString& sessionId, const QString& text,
                                 const QString& tty);
    [[nodiscard]] RawWriteResult writeKeystrokes(SupersetConnection& host, const QString& sessionId,
                                                 const QString& text, const QString& tty);
    [[nodiscard]] RawWriteResult writeLiteralAndKey(SupersetConnection& host, const QString& sessionId,
                                                    const QString& text, const QString& tty, bool allowFocusedKey);

    const QProcessEnvironment m_environment;
    TtyDevice& m_ttys;
    CommandRunner& m_commands;
    TtyOwnership& m_ownership;
    TerminalEnvironment& m_terminals;
    KeyboardInput& m_keyboard;
    const Pause m_pause;
};
