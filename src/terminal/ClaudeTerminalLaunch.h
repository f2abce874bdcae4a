#pragma once

#include "platform/TerminalLauncher.h"
#include "transcripts/ConversationInfo.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

/// Opening Claude Code in a terminal the user can see, for a prompt from the phone: a new
/// session, or the resumption of one that no terminal shows. Blocks (the terminal launch and
/// its tty search are bounded): never on the main thread.
namespace ClaudeTerminalLaunch {

struct Options {
    QString executable{};  ///< the claude executable
    QString resumeSessionId{};  ///< handed to "--resume" when `resume`
    QString sessionId{};  ///< the session the request is about (entrypoint and model look-ups, logs)
    std::optional<QString> projectPath{};
    std::optional<QString> model{};
    bool resume = false;
};

/// What the launch needs from outside: the session's entrypoint and latest model, the terminal,
/// and the terminal host to fall back on.
struct Services {
    std::function<std::optional<QString>(const QString& sessionId)> entrypoint;
    std::function<std::optional<QString>(const QString& sessionId, const std::optional<QString>& projectPath)> latestModel;
    std::shared_ptr<TerminalLauncher> launcher;
    /// Runs the shell command line in the terminal host; the tty when it started one.
    std::function<std::optional<std::optional<QString>>(const QString& commandLine, const QString& directory)> hostFallback;
    std::function<void(const QString&)> log;
    /// The Claude conversations' entrypoint, the recent transcripts' models, the real terminals.
    [[nodiscard]] static Services system();
};

/// tty present: Claude was opened there; error present: a message for the phone; neither: a
/// terminal may have opened but its tty is unknown.
struct Result {
    std::optional<QString> tty{};
    std::optional<QString> error{};
    bool operator==(const Result&) const = default;
};

/// The project folder when it exists, else the home folder.
[[nodiscard]] QString workingDirectory(const std::optional<QString>& projectPath);
/// The argument vector and environment that start Claude as asked.
[[nodiscard]] TerminalLauncher::Request launchRequest(const Options& options, const std::optional<QString>& entrypoint,
                                                      const std::optional<QString>& modelAlias);
/// The same launch as one shell command line ("cd <dir> && exec [env ...] <claude> ...").
[[nodiscard]] QString shellCommandLine(const TerminalLauncher::Request& request);
[[nodiscard]] Result openClaudeInTerminal(const Options& options, const Services& services);

/// Conversations of the preferred project first, newest first within each group; stable.
void sortConversationsPreferringMatch(QList<ConversationReader::ConversationInfo>& conversations, const std::optional<QString>& preferredPath);

}  // namespace ClaudeTerminalLaunch
