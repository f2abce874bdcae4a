/*
 * Maps a path, including one in Claude's encoded project form, to its git repository root, and
 * wraps that mapping in a callback that gives no answer once the mirror is gone.
 */
#include "backend/BackendMirrorPrivate.h"
#include "platform/Paths.h"
#include "transcripts/ProjectIdentity.h"

QString BackendMirror::gitWorktreeInfo(const QString& path)
{
    QString start = Paths::standardized(path);
    if (const auto project = ConversationReader::decodeClaudeProjectPath(start))
        start = Paths::standardized(*project);
    return ConversationReader::gitRepositoryRoot(start).value_or(start);
}

std::function<std::optional<QString>(const QString&)> BackendMirror::projectRootNormaliser() const
{
    // Holds a weak handle instead of `this`, so background work can keep the callback longer than
    // the mirror lives.
    return [alive = std::weak_ptr<const bool>(d->m_alive)](const QString& path) -> std::optional<QString> {
        if (alive.expired())
            return std::nullopt;
        return gitWorktreeInfo(path);
    };
}
