#include "ui/RunningSessions.h"

#include "session/DisplayState.h"
#include "session/IslandViewModel.h"
#include "session/SessionStore.h"

#include <algorithm>

namespace RunningSessions {

bool isCounted(const IslandViewModel& model, const ConversationReader::ConversationInfo& conversation)
{
    const bool codexSubagent = conversation.agentType == ConversationReader::AgentType::codex &&
                               (conversation.codexParentSessionId ||
                                model.codexSubagentSessionIds().contains(conversation.sessionId));
    return !codexSubagent && !model.display().checkProjectMuted(conversation.projectName);
}

int count(const IslandViewModel& model)
{
    using ConversationReader::SessionState;
    const SessionStore& store = model.sessionStore();
    const auto& conversations = model.conversations();
    return int(std::count_if(conversations.begin(), conversations.end(), [&](const auto& c) {
        return isCounted(model, c) && (c.state == SessionState::active || c.state == SessionState::permission ||
                                       store.isCompacting(c.sessionId));
    }));
}

}  // namespace RunningSessions
