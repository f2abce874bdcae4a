#pragma once

#include <QString>

#include <optional>

/// Programs that host agents' terminals (terminal emulators, editors with a built-in terminal,
/// terminal multiplexers), known by their process or executable names on Linux and macOS,
/// with the name each one shows to the user.
namespace HostApplications {

enum class Kind { terminal, editor, multiplexer };

struct Host {
    QString displayName;
    Kind kind = Kind::terminal;

    bool operator==(const Host&) const = default;
};

/// The host a process name belongs to. Matches the kernel's command name (cut to 15 bytes)
/// as well as the full executable name, case-sensitively.
[[nodiscard]] std::optional<Host> lookup(const QString& processName);

}  // namespace HostApplications
