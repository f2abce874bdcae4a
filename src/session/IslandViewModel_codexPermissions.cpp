// The model's side of the Codex permission detection: storing a session's permission record,
// raising its card and the look-ups the detection asks before it does.

#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "session/CodexApprovalText.h"
#include "session/ConversationRecords.h"
#include "session/PendingPermissions.h"
#include "session/ScreenText.h"
#include "session/SessionStore.h"
#include "session/PermissionExecutionMonitor.h"

using ConversationReader::ConversationInfo;

// Stores the record in the list and makes it the last active conversation. The index is looked up
// on the spot and is empty for a session not yet listed.
void IslandViewModel::publishSessionRecord(const ConversationInfo& record, const QString& reason)
{
    storeTranscriptRecord(firstIndexOfSession(conversations(), record.sessionId), record, reason);
    m_lastActiveConv = record;
}

// Writes the notes before the card is appended, so code that reacts to the card already finds the
// permission marked as shown and its key registered.
void IslandViewModel::raisePermissionCard(const ConversationInfo& record, const PermissionInfo& card,
                                          double syncDelaySecs)
{
    const QString& sid = card.sessionId;
    const QString firstSeenPrefix = codexFirstSeenKeyPrefix(sid, card.dedupKey);
    m_store->update(sid, [&](SessionNotes& notes) {
        // Removes each first-seen entry of this session and request, whatever follows the common
        // prefix in its key.
        notes.codexPermissionFirstSeen.removeIf(
            [&](const auto& entry) { return entry.key().startsWith(firstSeenPrefix); });
        notes.permissionResolved = false;
        notes.permissionShown = true;
        notes.permissionSetAt = m_clock->now();
        notes.permissionToolName = card.tool;
        notes.permissionRequestKeys.insert(card.dedupKey);
    });
    appendPendingPermission(card);
    // The mirror hears of the card after a delay; the two resolving methods below cancel that sync
    // if the request is settled sooner.
    deferPermissionSync(record, card, syncDelaySecs);
    m_executionMonitor->ensureScheduled();
}

// One match is enough: the card's normalized command against the given command, or the two
// descriptions against each other.
bool IslandViewModel::hasMatchingPendingBashPermission(const QString& sessionId, const QString& command,
                                                       const QString& description) const
{
    const QList<PermissionInfo>& cards = pendingPermissions();
    return std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
        return card.sessionId == sessionId && card.tool == QLatin1String("Bash") &&
               (bashCommandsMatch(normalizedPermissionCommand(card.description), command) ||
                bashCommandsMatch(card.description, description));
    });
}

// Settles approvals whose outcome was read from the rollout: the cards and their keys go first,
// then the record returns to work with the rollout's modification time. One timestamp is used for
// the whole batch.
void IslandViewModel::resolveCodexMcpPermissions(const QString& sessionId, const QList<PermissionInfo>& resolved,
                                                 const QString& rolloutPath, const QDateTime& modifiedAt)
{
    const QDateTime now = m_clock->now();
    for (const PermissionInfo& card : resolved) {
        removeMatchingPermissions(sessionId, card.dedupKey, card.tool, card.description);
        // Recorded so that areCodexPermissionCandidatesHandled can still count the request as
        // handled once its card is gone.
        recordResolvedPermission(sessionId, card.dedupKey, now);
        m_store->update(sessionId, [&](SessionNotes& notes) { notes.permissionRequestKeys.remove(card.dedupKey); });
    }
    // Keeps a delayed sync from announcing a card that has already been answered.
    cancelDeferredPermissionSyncs(resolved, QStringLiteral("codex-mcp-jsonl-resolved"));
    consumePendingPermission(resolved, QStringLiteral("pending"));
    // The notes are shared by the session's requests, so they are cleared only after its last card
    // has left.
    if (!containsPermissionForSession(pendingPermissions(), sessionId))
        clearSessionPermissionState(sessionId);
    QList<ConversationInfo> list = conversations();
    for (ConversationInfo& c : list) {
        // A record that has left the permission state in the meantime keeps its newer state.
        if (c.sessionId != sessionId || c.state != ConversationReader::SessionState::permission)
            continue;
        c = conversationWithoutPermission(c);
        c.lastMsgType = QStringLiteral("working");
        // Fills in a missing transcript path; an existing one is not replaced.
        if (c.sessionFile.isEmpty())
            c.sessionFile = rolloutPath;
        c.lastModified = modifiedAt;
        c.completedAt.reset();
        c.isProgrammaticallySpawned = false;
        m_store->set(sessionId, &SessionNotes::activatedAt, now);
        m_lastActiveConv = c;
        // The task gets its own copy of the record. The turn start falls back to the present
        // moment when no user message time is known.
        startMirrorTask([c, at = c.lastUserMessageTime.value_or(now)](SessionMirror& mirror) {
            mirror.syncActiveSession(c, at);
        });
    }
    setConversations(list);
}

// Only the cards proven resolved leave: an MCP or edit approval raised meanwhile keeps the
// session waiting.
void IslandViewModel::settleResolvedCodexEscalation(const QString& sessionId, const QList<PermissionInfo>& resolved,
                                                    const QString& reason)
{
    cancelDeferredPermissionSyncs(resolved, reason);
    for (const PermissionInfo& card : resolved)
        removeMatchingPermissions(sessionId, card.dedupKey, card.tool, card.description);
    if (!containsPermissionForSession(pendingPermissions(), sessionId)) {
        // With no particular card to settle, the whole permission state and the stored screen are
        // cleared. Otherwise each key is dismissed by itself below, which takes into account
        // whether the request is still visible.
        if (resolved.isEmpty()) {
            clearSessionPermissionState(sessionId);
            m_store->reset(sessionId, &SessionNotes::codexVisibleScreen);
        }
        for (const PermissionInfo& card : resolved)
            dismissCodexPermissionUnlessVisible(sessionId, card.dedupKey, reason);
        editPublished(sessionId, [](ConversationInfo& c) {
            // Leaves a record alone that is no longer waiting for a permission.
            if (c.state == ConversationReader::SessionState::permission)
                c = conversationWithoutPermission(c);
        });
    }
    // Stands outside the test above, so the mirror learns of the consumed cards even while another
    // one keeps the session waiting.
    startMirrorTask([resolved, sessionId](SessionMirror& mirror) {
        for (const PermissionInfo& card : resolved)
            mirror.markSinglePermissionConsumedByDedup(card.sessionId, card.tool, card.description,
                                                       QStringLiteral("pending"));
        mirror.pushLiveActivityActive(sessionId);
    });
}
