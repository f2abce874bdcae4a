#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

/// Opens a terminal the user can see running one command: a new window of the user's running
/// tmux server when there is one, else a new window of the desktop's terminal program. The
/// command is an argument vector; it never passes through a shell string built from its parts
/// except through `ShellQuoting`. Every call blocks for a bounded time: never on the main thread.
class TerminalLauncher {
public:
    struct Request {
        QStringList command;  ///< program and arguments
        QString workingDirectory;
        QStringList environment{};  ///< "NAME=value" entries set for the command only
    };
    struct Result {
        bool opened = false;
        /// The new terminal's device ("/dev/pts/N"); absent when it was not found in time.
        std::optional<QString> tty{};
        QString route{};  ///< "tmux", "x-terminal-emulator", "kitty" or "wezterm"
        QString error{};  ///< why nothing was opened
        bool operator==(const Result&) const = default;
    };

    virtual ~TerminalLauncher() = default;
    [[nodiscard]] virtual Result open(const Request& request) = 0;

    /// The Linux implementation over the given environment (PATH, DISPLAY, TMUX_TMPDIR); the new
    /// terminal's tty (a tmux window's, a desktop terminal's) is waited for at most `ttyWait`.
    [[nodiscard]] static std::shared_ptr<TerminalLauncher> system(
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment(),
        std::chrono::milliseconds ttyWait = std::chrono::seconds(5));
};

/// The one way a command line for a POSIX shell is built from separate arguments.
namespace ShellQuoting {
/// '' for an empty text; else the text in single quotes, each ' in it written as '"'"'.
[[nodiscard]] QString singleQuoted(const QString& text);
/// Each argument quoted, joined by single blanks.
[[nodiscard]] QString commandLine(const QStringList& arguments);
}  // namespace ShellQuoting
