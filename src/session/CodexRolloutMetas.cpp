/*
 * Adds late parent links to the stored rollout metadata, creating an entry where none exists, and
 * answers parent lookups from it.
 */
#include "session/CodexRolloutMetas.h"

#include "session/CodexParents.h"

void CodexRolloutMetas::noteParent(const QString& sessionFile, const QString& parentId)
{
    m_metas[sessionFile].parentSessionId = parentId;
}

std::optional<QString> CodexRolloutMetas::parentOf(const ConversationReader::ConversationInfo& conversation) const
{
    return CodexParents(m_metas).namedParentOf(conversation);
}
