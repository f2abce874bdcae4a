// The model's side of the Codex permission detection: storing a session's permission record,
// raising its card and the look-ups the detection asks before it does.

#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "session/CodexApprovalText.h"
#include "session/ConversationRecords.h"
#include "session/PendingPermissions.h"
#include "session/ScreenText.h"

using ConversationReader::ConversationInfo;

void IslandViewModel::publishSessionRecord(const ConversationInfo& record, const QString& reason)
{
    storeTranscriptRecord(firstIndexOfSession(conversations(), record.sessionId), record, reason);
    m_lastActiveConv = record;
}

void IslandViewModel::raisePermissionCard(const ConversationInfo& record, const PermissionInfo& card,
                                          double syncDelaySecs)
{
    const QString& sid = card.sessionId;
    m_book.codexPermissionFirstSeen = dropDateEntriesForSessionKey(m_book.codexPermissionFirstSeen, sid, card.dedupKey);
    m_book.resolvedPermissionIds.remove(sid);
    m_book.permissionSessionIds.insert(sid);
    m_book.permissionSetTime.insert(sid, m_clock->now());
    m_book.permissionToolNames.insert(sid, card.tool);
    m_book.permissionRequestKeys[sid].insert(card.dedupKey);
    appendPendingPermission(card);
    deferPermissionSync(record, card, syncDelaySecs);
    ensureExecutionMonitorScheduled();
}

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

void IslandViewModel::resolveCodexMcpPermissions(const QString& sessionId, const QList<PermissionInfo>& resolved,
                                                 const QString& rolloutPath, const QDateTime& modifiedAt)
{
    const QDateTime now = m_clock->now();
    for (const PermissionInfo& card : resolved) {
        removeMatchingPermissions(sessionId, card.dedupKey, card.tool, card.description);
        recordResolvedPermission(sessionId, card.dedupKey, now);
        if (const auto keys = m_book.permissionRequestKeys.find(sessionId); keys != m_book.permissionRequestKeys.end())
            keys->remove(card.dedupKey);
    }
    cancelDeferredPermissionSyncs(resolved, QStringLiteral("codex-mcp-jsonl-resolved"));
    consumePendingPermission(resolved, QStringLiteral("pending"));
    if (!containsPermissionForSession(pendingPermissions(), sessionId))
        clearSessionPermissionState(sessionId);
    QList<ConversationInfo> list = conversations();
    for (ConversationInfo& c : list) {
        if (c.sessionId != sessionId || c.state != ConversationReader::SessionState::permission)
            continue;
        c = conversationWithoutPermission(c);
        c.lastMsgType = QStringLiteral("working");
        if (c.sessionFile.isEmpty())
            c.sessionFile = rolloutPath;
        c.lastModified = modifiedAt;
        c.completedAt.reset();
        c.isProgrammaticallySpawned = false;
        m_book.recentlyActivatedIds.insert(sessionId, now);
        m_lastActiveConv = c;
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
        if (resolved.isEmpty()) {
            clearSessionPermissionState(sessionId);
            m_book.codexVisibleScreenSnapshots.remove(sessionId);
        }
        for (const PermissionInfo& card : resolved)
            dismissCodexPermissionUnlessVisible(sessionId, card.dedupKey, reason);
        editPublished(sessionId, [](ConversationInfo& c) {
            if (c.state == ConversationReader::SessionState::permission)
                c = conversationWithoutPermission(c);
        });
    }
    startMirrorTask([resolved, sessionId](SessionMirror& mirror) {
        for (const PermissionInfo& card : resolved)
            mirror.markSinglePermissionConsumedByDedup(card.sessionId, card.tool, card.description,
                                                       QStringLiteral("pending"));
        mirror.pushLiveActivityActive(sessionId);
    });
}
