#pragma once

#include <QString>

#include <optional>

/// Where a Codex app server listens, and which of those addresses this app may connect to or send
/// a terminal interface to. Only the user's own may take the phone's prompts: a Unix socket of
/// the private runtime directory (which no other user can enter), or a WebSocket on this computer.
namespace CodexAppServerAddress {

/// The address recorded for a server this app talks to over its standard input and output.
inline constexpr char stdio[] = "stdio://";

/// "unix://" followed by `socketPath`.
[[nodiscard]] QString unixSocket(const QString& socketPath);
/// A fresh path for a server's socket in the private runtime directory, under a random name;
/// absent when the directory is unusable.
[[nodiscard]] std::optional<QString> newOwnSocketPath();
/// The socket path of a "unix://PATH" address naming a server socket (as newOwnSocketPath makes
/// them) directly in this user's private runtime directory.
[[nodiscard]] std::optional<QString> ownSocketPath(const QString& address);
/// Whether `address` is "ws://" on a loopback host.
[[nodiscard]] bool isLoopbackWebSocket(const QString& address);
/// An own socket or a loopback WebSocket.
[[nodiscard]] bool isReachable(const QString& address);

}  // namespace CodexAppServerAddress
