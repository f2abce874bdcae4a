/*
 * Opens Claude in a visible terminal, with a callback to fall back on when the launcher cannot.
 * openClaudeInTerminal gathers the entrypoint and model alias, builds one request and hands it to
 * the launcher; the fallback gets that same request as a quoted shell line, so both routes start
 * the same command. Look-ups, launching and logging go through Services, whose members other than
 * hostFallback are used without a check and must be set.
 */
#include "terminal/ClaudeTerminalLaunch.h"

#include "platform/Log.h"
#include "platform/Paths.h"
#include "terminal/ModelSelection.h"
#include "terminal/SessionFiles.h"
#include "transcripts/RecentConversations.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace ClaudeTerminalLaunch {

using ConversationReader::ConversationInfo;

namespace {

constexpr int recentConversationMinutes = 24 * 60;

QString resumeFlag(bool resume)
{
    return resume ? QStringLiteral("1") : QStringLiteral("0");
}

std::optional<QString> latestClaudeModel(const QString& sessionId, const std::optional<QString>& projectPath)
{
    QList<ConversationInfo> conversations;
    // The prefix test also accepts a shortened session id. An empty id would match every Claude
    // conversation.
    for (const ConversationInfo& conversation : ConversationReader::readRecentConversations(recentConversationMinutes, std::nullopt, 0))
        if (conversation.agentType == ConversationReader::AgentType::claude && conversation.sessionId.startsWith(sessionId))
            conversations << conversation;
    sortConversationsPreferringMatch(conversations, projectPath);
    // Only the first conversation after sorting is asked; if it has no model, the others are not
    // tried.
    return conversations.isEmpty() ? std::nullopt : conversations.first().modelName;
}

}  // namespace

Services Services::system()
{
    // hostFallback stays unset here, so a failed launch ends in an error unless the caller
    // supplies one.
    Services services;
    services.entrypoint = [](const QString& sessionId) {
        return SessionFiles::claudeNativeEntrypoint(sessionId, QStringLiteral("Claude"));
    };
    services.latestModel = latestClaudeModel;
    services.launcher = TerminalLauncher::system();
    services.log = [](const QString& line) { Log::realtime(line); };
    return services;
}

QString workingDirectory(const std::optional<QString>& projectPath)
{
    // A relative path is resolved against this process's current directory, and "." and ".." parts
    // are folded away: "/srv/a/../b" becomes "/srv/b".
    if (projectPath && !projectPath->isEmpty() && QFileInfo::exists(*projectPath))
        return QDir::cleanPath(QFileInfo(*projectPath).absoluteFilePath());
    return Paths::home();
}

TerminalLauncher::Request launchRequest(const Options& options, const std::optional<QString>& entrypoint,
                                        const std::optional<QString>& modelAlias)
{
    TerminalLauncher::Request request{.command = {options.executable},
                                      .workingDirectory = workingDirectory(options.projectPath)};
    if (options.resume) {
        request.command << QStringLiteral("--resume") << options.resumeSessionId;
        // A resumed desktop or editor session keeps the entrypoint it was started with.
        if (entrypoint)
            request.environment << QStringLiteral("CLAUDE_CODE_ENTRYPOINT=") + *entrypoint;
    }
    // Without an alias the flag is left out and Claude picks the model itself.
    if (modelAlias)
        request.command << QStringLiteral("--model") << *modelAlias;
    return request;
}

QString shellCommandLine(const TerminalLauncher::Request& request)
{
    // exec replaces the shell with Claude, so no shell remains once Claude exits. The "&&" below
    // stops the launch when the folder cannot be entered.
    QStringList launch{QStringLiteral("exec")};
    // env is needed because exec would take a leading "NAME=value" word for the program to run.
    if (!request.environment.isEmpty())
        launch << QStringLiteral("env") << ShellQuoting::commandLine(request.environment);
    launch << ShellQuoting::commandLine(request.command);
    return QStringLiteral("cd ") + ShellQuoting::singleQuoted(request.workingDirectory) + QStringLiteral(" && ") +
           launch.join(u' ');
}

Result openClaudeInTerminal(const Options& options, const Services& services)
{
    // Only a resumed session has an earlier entrypoint to look up.
    const std::optional<QString> entrypoint = options.resume ? services.entrypoint(options.sessionId) : std::nullopt;
    std::optional<QString> alias = ModelSelection::claudeModelAlias(options.model);
    // The transcripts are searched only when the requested model gives no alias.
    if (!alias)
        alias = ModelSelection::claudeModelAlias(services.latestModel(options.sessionId, options.projectPath));
    const TerminalLauncher::Request request = launchRequest(options, entrypoint, alias);
    const QString tail = QStringLiteral(" resume=") + resumeFlag(options.resume);
    const TerminalLauncher::Result opened = services.launcher->open(request);
    if (opened.opened) {
        services.log(QStringLiteral("opened Claude interactive terminal sid=") + options.sessionId + QStringLiteral(" tty=") +
                     opened.tty.value_or(QStringLiteral("nil")) + QStringLiteral(" via=") + opened.route + tail);
        return {.tty = opened.tty};
    }
    services.log(QStringLiteral("Terminal launch failed sid=") + options.sessionId + QStringLiteral(": ") + opened.error);
    // The outer optional says whether the host started a terminal, the inner one whether its tty
    // is known. Keep them apart: an empty inner value is still a success.
    const auto hosted = services.hostFallback ? services.hostFallback(shellCommandLine(request), request.workingDirectory)
                                              : std::nullopt;
    if (!hosted)
        return {.error = QStringLiteral("Failed to open Terminal for Claude: ") + opened.error};
    services.log(QStringLiteral("opened Claude interactive terminal via Superset fallback sid=") + options.sessionId +
                 QStringLiteral(" tty=") + hosted->value_or(QStringLiteral("nil")) + tail);
    return {.tty = *hosted};
}

void sortConversationsPreferringMatch(QList<ConversationInfo>& conversations, const std::optional<QString>& preferredPath)
{
    // An empty path means no preference; otherwise conversations without a project would move to
    // the front.
    const bool prefer = preferredPath && !preferredPath->isEmpty();
    const auto before = [&](const ConversationInfo& a, const ConversationInfo& b) {
        if (prefer) {
            const bool aMatches = a.projectPath == *preferredPath;
            // Time decides only when both or neither match. With P preferred, P at 10, Q at 30 and
            // P at 20 sort as P 20, P 10, Q 30.
            if (aMatches != (b.projectPath == *preferredPath))
                return aMatches;
        }
        return a.lastModified > b.lastModified;
    };
    std::stable_sort(conversations.begin(), conversations.end(), before);
}

}  // namespace ClaudeTerminalLaunch
