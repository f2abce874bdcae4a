/*
 * Matches an approval to Codex's rollout data by call id, command text and thread metadata. One
 * rollout's pending requests are parsed and passed to matchCodexPendingApproval, while the thread
 * search walks a directory tree separately; a lookup with no match ends in nullopt.
 */
#include "terminal/CodexApprovalLookup.h"

#include "platform/Paths.h"
#include "terminal/TerminalInjectorSupport.h"

#include "shared/SessionIds.h"

#include <QDirIterator>
#include <QFileInfo>

namespace CodexApprovalLookup {

using ConversationReader::CodexPermissionPending;

std::optional<CodexPermissionPending> matchCodexPendingApproval(const QList<CodexPermissionPending>& requests,
                                                                const QString& description,
                                                                const std::optional<QString>& callId)
{
    // A call id that matches no request falls through to the command comparison.
    if (callId && !callId->isEmpty())
        for (const CodexPermissionPending& request : requests)
            if (request.callId == *callId)
                return request;
    // Skips newline, dollar sign and space: "Run tests\n$ npm test" gives "npm test".
    const qsizetype marker = description.indexOf(QLatin1String("\n$ "));
    const QString command = (marker >= 0 ? description.mid(marker + 3) : description).trimmed();
    // An empty command would otherwise equal any request whose own command is empty.
    if (command.isEmpty())
        return std::nullopt;
    for (const CodexPermissionPending& request : requests)
        if (request.command == command)
            return request;
    return std::nullopt;
}

std::optional<QString> findCodexRolloutPendingCallId(const QString& rolloutPath, const QString& description)
{
    const auto state = ConversationReader::parseCodexMessages(rolloutPath);
    const auto match = matchCodexPendingApproval(state.pendingPermissions, description);
    return match ? std::optional(match->callId) : std::nullopt;
}

std::optional<QString> findCodexThreadIdInRollouts(const QString& sessionId, const QString& workingDirectory,
                                                   const QString& sessionsDirectory)
{
    if (!QFileInfo(sessionsDirectory).isDir())
        return std::nullopt;
    const QString directory = Paths::standardized(workingDirectory);
    std::optional<QString> best;
    QDateTime bestModified;
    QDirIterator files(sessionsDirectory, {QStringLiteral("*.jsonl")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const auto meta = ConversationReader::parseCodexSessionMeta(path);
        if (!meta.fullThreadId || !meta.fullThreadId->contains(u'-'))
            continue;
        if (*meta.fullThreadId != sessionId && SessionIds::compactSessionId(*meta.fullThreadId) != sessionId)
            continue;
        // A rollout that names no working directory stays a candidate.
        if (meta.cwd && Paths::standardized(*meta.cwd) != directory)
            continue;
        QDateTime modified = QFileInfo(path).lastModified();
        // An unreadable time counts as the epoch, so a later-dated rollout beats it, yet it can
        // still win when alone.
        if (!modified.isValid())
            modified = QDateTime::fromMSecsSinceEpoch(0);
        // The comparison is strict, so with equal times the rollout found first is kept.
        if (!best || modified > bestModified) {
            best = meta.fullThreadId;
            bestModified = modified;
        }
    }
    return best;
}

}  // namespace CodexApprovalLookup
