// The calls QML, the views and the controller make on the model, forwarded to the permission board.

#include "session/IslandViewModelPrivate.h"

#include "session/ConversationRecords.h"
#include "session/PermissionBoard.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "transcripts/ProjectIdentity.h"

using ConversationReader::ConversationInfo;

// ---- Cards and questions -----------------------------------------------------------------------

const QList<PermissionInfo>& IslandViewModel::pendingPermissions() const
{
    // A reference to the board's own list and not a copy. Copy it before a loop that adds or
    // removes cards, or the loop walks a list that changes under it.
    return d->m_permissions->pendingPermissions();
}

QAbstractListModel* IslandViewModel::pendingPermissionsModel() const
{
    // The pointer is passed on as the board gives it; no model is created per call.
    return d->m_permissions->pendingPermissionsModel();
}

void IslandViewModel::appendPendingPermission(const PermissionInfo& permission)
{
    d->m_permissions->appendPendingPermission(permission);
}

void IslandViewModel::removeSessionPermissions(const QString& sessionId)
{
    d->m_permissions->removeSessionPermissions(sessionId);
}

void IslandViewModel::removeMatchingPermissions(const QString& sessionId, const QString& dedupKey, const QString& tool,
                                                const QString& description)
{
    // All four arguments are strings, so a swapped pair still compiles. Keep the order session,
    // key, tool, description.
    d->m_permissions->removeMatchingPermissions(sessionId, dedupKey, tool, description);
}

void IslandViewModel::removeSessionToolPermissions(const QString& sessionId, const QString& tool)
{
    d->m_permissions->removeSessionToolPermissions(sessionId, tool);
}

void IslandViewModel::removeUnlistedCodexPermissions(const QString& sessionId, const QSet<QString>& listedKeys)
{
    // An empty set of keys is passed on like any other, with no early return here.
    d->m_permissions->removeUnlistedCodexPermissions(sessionId, listedKeys);
}

const QList<PermissionInfo>& IslandViewModel::pendingQuestions() const
{
    // As with the permissions, this is the board's own list, to be copied before a loop that
    // changes it.
    return d->m_permissions->pendingQuestions();
}

void IslandViewModel::setPendingQuestions(const QList<PermissionInfo>& cards)
{
    d->m_permissions->setPendingQuestions(cards);
}

void IslandViewModel::removeAnsweredQuestion(const PermissionInfo& question)
{
    // No copy is made at this level, unlike in dismissPermission, which takes its card by value.
    d->m_permissions->removeAnsweredQuestion(question);
}

// ---- Requests, decisions and the restore -------------------------------------------------------

void IslandViewModel::handlePermissionRequest(const QString& event, const QJsonObject& payload)
{
    d->m_permissions->handlePermissionRequest(event, payload);
}

void IslandViewModel::dismissPermission(PermissionInfo permission, const std::optional<QString>& decision)
{
    // The card comes by value, so a caller may pass an entry of pendingPermissions(): it has been
    // copied before the board can change that list. The copy is then moved on, not copied again.
    d->m_permissions->dismissPermission(std::move(permission), decision);
}

void IslandViewModel::clearAllowedTranscriptPermission(const QString& sessionId)
{
    d->m_permissions->clearAllowedTranscriptPermission(sessionId);
}

std::optional<qsizetype> IslandViewModel::conversationIndexForSession(const QString& sessionId) const
{
    // Answered from the published conversations, where the other methods here ask the permission
    // board. The result is a position in that list, so it holds only until the list is next
    // replaced; look it up again after any publishing.
    return indexOfSessionByAnyId(d->m_store->published(), sessionId);
}

void IslandViewModel::restoreBackendPermissionsOnce()
{
    // No guard stands here: whether a restore is still due is left to the board, which
    // accountAdopted() tells when an account is adopted.
    d->m_permissions->restoreBackendPermissionsOnce();
}

// ---- Resolutions, deferred syncs and Codex requests --------------------------------------------

void IslandViewModel::recordResolvedPermission(const QString& sessionId, const QString& dedupKey, const QDateTime& at)
{
    // The time is the caller's to give and is not read from a clock here.
    d->m_permissions->recordResolvedPermission(sessionId, dedupKey, at);
}

bool IslandViewModel::wasPermissionRecentlyResolved(const QString& sessionId, const QString& dedupKey,
                                                    double windowSecs)
{
    // wasRequestPermissionRecentlyResolved may ask this twice for one request, with a key that
    // includes the request id and then with one that does not. A change to how keys are built
    // therefore has to reach the code that records them too.
    return d->m_permissions->wasPermissionRecentlyResolved(sessionId, dedupKey, windowSecs);
}

bool IslandViewModel::wasPermissionResolvedSince(const QString& sessionId, const QString& dedupKey,
                                                 const QDateTime& since, double toleranceSecs) const
{
    // Measures from a moment the caller names, while the check above takes a window in seconds.
    return d->m_permissions->wasPermissionResolvedSince(sessionId, dedupKey, since, toleranceSecs);
}

void IslandViewModel::forgetResolvedPermissions(const QString& sessionId)
{
    d->m_permissions->forgetResolvedPermissions(sessionId);
}

void IslandViewModel::cancelDeferredPermissionSync(const QString& sessionId, const QString& dedupKey,
                                                   const QString& reason)
{
    d->m_permissions->cancelDeferredPermissionSync(sessionId, dedupKey, reason);
}

void IslandViewModel::cancelDeferredPermissionSyncs(const QList<PermissionInfo>& cards, const QString& reason)
{
    d->m_permissions->cancelDeferredPermissionSyncs(cards, reason);
}

void IslandViewModel::cancelCodexMcpPermissionCandidates(const QString& sessionId,
                                                         const std::optional<QString>& requestId, const QString& reason)
{
    // An unset request id is passed on as unset and is not turned into an empty string, which
    // would be a different request.
    d->m_permissions->cancelCodexMcpPermissionCandidates(sessionId, requestId, reason);
}

void IslandViewModel::deferPermissionSync(const ConversationInfo& conversation, const PermissionInfo& card,
                                          double delaySecs)
{
    // The delay is a double in seconds, so half a second is 0.5 and not 500.
    d->m_permissions->deferPermissionSync(conversation, card, delaySecs);
}

void IslandViewModel::consumePendingPermission(const QList<PermissionInfo>& cards, const QString& status)
{
    d->m_permissions->consumePendingPermission(cards, status);
}

void IslandViewModel::dismissCodexPermissionUnlessVisible(const QString& sessionId, const QString& dedupKey,
                                                          const QString& reason)
{
    d->m_permissions->dismissCodexPermissionUnlessVisible(sessionId, dedupKey, reason);
}

void IslandViewModel::raisePermissionCard(const ConversationInfo& record, const PermissionInfo& card,
                                          double syncDelaySecs)
{
    d->m_permissions->raisePermissionCard(record, card, syncDelaySecs);
}
