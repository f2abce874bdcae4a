/*
 * Counts the published sessions that are at work, leaving out muted projects and Codex sub-agents.
 */
#include "ui/RunningSessions.h"

#include "session/DisplayState.h"
#include "session/SessionListSources.h"
#include "session/SessionStore.h"
#include "session/SubagentIndex.h"

#include <algorithm>

namespace RunningSessions {

bool isCounted(const SessionListSources& sources, const ConversationReader::ConversationInfo& conversation)
{
    // Either sign is enough: a parent id in the record itself or an entry in the sub-agent index.
    // Sessions of other agents are not checked against the index.
    const bool codexSubagent = conversation.agentType == ConversationReader::AgentType::codex &&
                               (conversation.codexParentSessionId ||
                                sources.subagents.codexSubagentIds().contains(conversation.sessionId));
    return !codexSubagent && !sources.display.checkProjectMuted(conversation.projectName);
}

int count(const SessionListSources& sources)
{
    using ConversationReader::SessionState;
    const SessionStore& store = sources.store;
    const auto& conversations = store.published();
    // Compacting is asked of the store, apart from the state, so an idle session that compacts
    // counts, and one that is both active and compacting counts once.
    return int(std::count_if(conversations.begin(), conversations.end(), [&](const auto& c) {
        return isCounted(sources, c) && (c.state == SessionState::active || c.state == SessionState::permission ||
                                       store.isCompacting(c.sessionId));
    }));
}

}  // namespace RunningSessions
