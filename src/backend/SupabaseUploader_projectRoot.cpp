/*
 * Finds the project root of a path by climbing from it to the nearest directory with a .git entry,
 * and wraps that search in a callable that gives nothing once the uploader is gone.
 */
#include "backend/SupabaseUploader.h"

#include "transcripts/ConversationReader.h"

#include <QFileInfo>

QString SupabaseUploader::gitWorktreeInfo(const QString& path)
{
    QString start = ConversationReader::standardizedPath(path);
    if (const auto project = ConversationReader::decodeClaudeProjectPath(start))
        start = ConversationReader::standardizedPath(*project);
    for (QString directory = start; !directory.isEmpty();) {
        // At the root the directory part is dropped, giving "/.git" rather than "//.git".
        const QString git = (directory == QLatin1String("/") ? QString() : directory) + QStringLiteral("/.git");
        const QFileInfo entry(git);
        // exists() follows links, so a .git link whose target is missing is caught by isSymLink().
        if (entry.exists() || entry.isSymLink()) {
            if (const auto main = ConversationReader::detectGitWorktree(directory))
                return ConversationReader::standardizedPath(*main);
            return directory;
        }
        if (directory == QLatin1String("/"))
            break;
        directory = QFileInfo(directory).path();
    }
    return start;
}

std::function<std::optional<QString>(const QString&)> SupabaseUploader::projectRootNormaliser() const
{
    return [alive = std::weak_ptr<const bool>(m_alive)](const QString& path) -> std::optional<QString> {
        if (alive.expired())
            return std::nullopt;
        return gitWorktreeInfo(path);
    };
}
