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

}  // namespace ProjectRoot
