/*
 * Turns a path into its project root in two steps, first undoing a Claude transcript folder's
 * encoding and then looking for the repository root, and wraps that lookup so it stops answering
 * once its owner is gone.
 */
#include "backend/ProjectRoot.h"

#include "platform/Paths.h"
#include "transcripts/ProjectIdentity.h"

namespace ProjectRoot {

QString gitWorktreeInfo(const QString& path)
{
    QString start = Paths::standardized(path);
    if (const auto project = ConversationReader::decodeClaudeProjectPath(start))
        start = Paths::standardized(*project);
    return ConversationReader::gitRepositoryRoot(start).value_or(start);
}

ConversationReader::ProjectRootNormaliser normaliserWhile(std::weak_ptr<const bool> alive)
{
    return [alive = std::move(alive)](const QString& path) -> std::optional<QString> {
        if (alive.expired())
            return std::nullopt;
        return gitWorktreeInfo(path);
    };
}

}  // namespace ProjectRoot
