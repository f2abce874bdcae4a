#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

class Pasteboard;
class UserNotifications;

/// Finds the agents' command-line executables for launching them on the user's behalf: the one
/// already running on the session's terminal, a path the user set, the usual Linux install
/// folders (version managers, npm prefixes, the native installers), then the login shell's
/// `which -a`. Nothing is cached, so an agent installed since the last lookup is found. Every
/// call blocks (folder listings, /proc, the login shell for at most two seconds): never on the
/// main thread.
namespace AgentBinaryLocator {

struct AgentBinaryTraits {
    QString executableName;  ///< the last path component an executable must have
    QStringList candidatePaths;
    /// Running processes whose command line holds one of these are servers, not the user's agent.
    QStringList excludedArgumentMarkers;
    QString lookupContext;  ///< leads every log line of the lookup
};

/// The candidate lists, user override first.
[[nodiscard]] AgentBinaryTraits claudeBinaryTraits();
[[nodiscard]] AgentBinaryTraits codexBinaryTraits();

/// The executable's path, or none when it is not installed. `tty` ("/dev/pts/3" or "pts/3") is
/// the session's terminal when the caller knows it.
[[nodiscard]] std::optional<QString> findClaudeBinary(const std::optional<QString>& tty = std::nullopt,
                                                      const QProcessEnvironment& environment =
                                                          QProcessEnvironment::systemEnvironment());
[[nodiscard]] std::optional<QString> findCodexBinary(const std::optional<QString>& tty = std::nullopt,
                                                     const QProcessEnvironment& environment =
                                                         QProcessEnvironment::systemEnvironment());
/// The running agent on the tty, else the first executable candidate, else the login shell's.
[[nodiscard]] std::optional<QString> resolveAgentExecutable(const AgentBinaryTraits& traits, const std::optional<QString>& tty,
                                                            const QProcessEnvironment& environment);

/// Hits of patterns with one "*" standing for one folder level, newest file first (equal
/// dates by path); the patterns share one time budget.
[[nodiscard]] QStringList expandBinaryGlobs(const QStringList& patterns, std::chrono::milliseconds timeout);
/// The first path, in order, that is an executable file.
[[nodiscard]] std::optional<QString> firstExecutablePath(const QStringList& paths);
/// Absolute executables named `executableName` in the command lines of the tty's processes.
[[nodiscard]] QStringList runningAgentExecutableCandidates(const AgentBinaryTraits& traits, const QString& tty);
/// What the login shell's `which -a` prints for the name.
[[nodiscard]] QStringList loginShellExecutableCandidates(const AgentBinaryTraits& traits,
                                                         const QProcessEnvironment& environment);
/// The PATH the user's login shell prints; none when it fails, prints nothing or takes more
/// than two seconds.
[[nodiscard]] std::optional<QString> loginShellPATH(const QProcessEnvironment& environment);
/// Without empty texts and repeats, order kept.
[[nodiscard]] QStringList uniqueNonEmptyPaths(const QStringList& paths);

/// Puts `installCommand` on the clipboard and tells the user that codex is missing and how to
/// install it; the notice says it was copied only when it was. Failures go to the realtime log.
/// Main thread.
void showCodexMissingNotification(const QString& installCommand, Pasteboard& pasteboard,
                                  UserNotifications& notifications);

}  // namespace AgentBinaryLocator
