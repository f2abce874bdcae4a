/*
 * Passes session records on to the lifecycle object for publishing, and switches a published
 * conversation to waiting for a permission.
 */
#include "session/RefreshMerge.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/TextUtil.h"
#include "session/ConversationRecords.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/ScreenText.h"
#include "session/SessionHelpers.h"
#include "session/SessionInternal.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"

#include <QJsonObject>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;

void IslandViewModel::publishSessionRecord(const ConversationInfo& record, const QString& reason)
{
    d->m_lifecycle->publishSessionRecord(record, reason);
}

// Each optional argument that is absent leaves the record's earlier value in place. A call with
// just the tool "Bash" therefore changes the state and the tool but keeps the description and
// request id already there.
void IslandViewModelPrivate::markConversationPermission(const QString& sessionId, const std::optional<QString>& tool,
                                                 const std::optional<QString>& description,
                                                 const std::optional<QString>& requestId)
{
    m_store->editPublished(sessionId, [&](ConversationInfo& c) {
        c.state = SessionState::permission;
        if (tool)
            c.permissionTool = tool;
        if (description)
            c.permissionDescription = description;
        if (requestId)
            c.permissionRequestId = requestId;
        // Reset whichever details were passed, like the state.
        c.isProgrammaticallySpawned = false;
    });
}

