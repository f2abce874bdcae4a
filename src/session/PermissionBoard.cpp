#include "session/PermissionBoard.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/ConversationRecords.h"
#include "session/HookRequestKeys.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/SessionListModels.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"

using ConversationReader::ConversationInfo;

PermissionBoard::PermissionBoard(std::shared_ptr<Clock> clock, SessionStore& store,
                                 PermissionExecutionMonitor& executionMonitor, TerminalBindings& terminalBindings,
                                 PermissionBoardHost& host, QObject* parent)
    : QObject(parent),
      m_clock(std::move(clock)),
      m_store(store),
      m_executionMonitor(executionMonitor),
      m_terminalBindings(terminalBindings),
      m_host(host),
      m_cards(new PermissionListModel(this))
{
    connectExecutionMonitor();
}

PermissionBoard::~PermissionBoard() = default;

const QList<PermissionInfo>& PermissionBoard::pendingPermissions() const
{
    return m_cards->rows();
}

QAbstractListModel* PermissionBoard::pendingPermissionsModel() const
{
    return m_cards;
}

void PermissionBoard::setPendingPermissions(const QList<PermissionInfo>& cards)
{
    if (m_cards->setRows(cards))
        emit pendingPermissionsChanged();
}

void PermissionBoard::appendPendingPermission(const PermissionInfo& permission)
{
    setPendingPermissions(pendingPermissions() + QList<PermissionInfo>{permission});
}

void PermissionBoard::removeSessionPermissions(const QString& sessionId)
{
    setPendingPermissions(withoutPermissions(pendingPermissions(),
                                             [&](const PermissionInfo& card) { return card.sessionId == sessionId; }));
}

std::optional<QString> PermissionBoard::matchingPendingPermission(const QString& sessionId, const QString& event,
                                                                  const QJsonObject& payload) const
{
    const QSet<QString> recorded = m_store.notes(sessionId).permissionRequestKeys;
    for (const QString& key : HookRequestKeys::permissionKeyCandidates(event, payload))
        if (recorded.contains(key))
            return key;
    const HookRequestKeys::ToolAndDescription asked = HookRequestKeys::permissionToolAndDescription(event, payload);
    const QList<PermissionInfo> cards = filterPermissionsBySession(pendingPermissions(), sessionId);
    for (const PermissionInfo& card : cards)
        if (card.tool == asked.tool && card.description == asked.description)
            return card.dedupKey;
    const auto sameTool = [&](const PermissionInfo& card) { return card.tool == asked.tool; };
    if (std::count_if(cards.begin(), cards.end(), sameTool) == 1)
        return std::find_if(cards.begin(), cards.end(), sameTool)->dedupKey;
    return std::nullopt;
}

QList<PermissionInfo> PermissionBoard::sessionPermissions(const QString& sessionId) const
{
    return filterPermissionsBySession(pendingPermissions(), sessionId);
}

bool PermissionBoard::hasPendingPermission(const QString& sessionId) const
{
    return !sessionId.isEmpty() &&
           (m_store.notes(sessionId).permissionShown || containsPermissionForSession(pendingPermissions(), sessionId));
}

void PermissionBoard::removeMatchingPermissions(const QString& sessionId, const QString& dedupKey, const QString& tool,
                                                const QString& description)
{
    setPendingPermissions(
        withoutPermissions(pendingPermissions(), matchingSessionPermissions(sessionId, dedupKey, tool, description)));
}

void PermissionBoard::removeSessionToolPermissions(const QString& sessionId, const QString& tool)
{
    setPendingPermissions(withoutPermissions(pendingPermissions(), [&](const PermissionInfo& card) {
        return card.sessionId == sessionId && card.tool == tool;
    }));
}

void PermissionBoard::removeUnlistedCodexPermissions(const QString& sessionId, const QSet<QString>& listedKeys)
{
    auto keepInGrace = [checks = m_host.codexChecks()](const PermissionInfo& card) {
        return checks && checks->shouldKeepCodexPermissionInGrace(card);
    };
    setPendingPermissions(
        withoutPermissions(pendingPermissions(), unlistedCodexPermissions(sessionId, listedKeys, keepInGrace)));
}

void PermissionBoard::removeCardsWithReason(const QList<PermissionInfo>& cards, const QString& sessionId,
                                            const QString& dedupKey, const QString& tool, const QString& description,
                                            const QString& reason)
{
    if (cards.isEmpty())
        return;
    cancelDeferredPermissionSyncs(cards, reason);
    removeMatchingPermissions(sessionId, dedupKey, tool, description);
}

void PermissionBoard::withdrawSessionPermissions(const QString& sessionId, const QString& reason)
{
    const QList<PermissionInfo> cards = sessionPermissions(sessionId);
    if (!cards.isEmpty()) {
        cancelDeferredPermissionSyncs(cards, reason);
        for (const PermissionInfo& card : cards)
            recordResolvedPermission(card.sessionId, card.dedupKey, m_clock->now());
        removeSessionPermissions(sessionId);
        consumePendingPermission(cards, QStringLiteral("pending"));
    }
    clearSessionPermissionState(sessionId);
}

void PermissionBoard::releaseFinishedTurnCards(const QString& sessionId, const QString& reason)
{
    if (CodexPermissionChecks* checks = m_host.codexChecks())
        checks->cancelCodexMcpPermissionCandidates(sessionId, std::nullopt, reason);
    const QList<PermissionInfo> cards = sessionPermissions(sessionId);
    if (cards.isEmpty())
        return;
    cancelDeferredPermissionSyncs(cards, reason);
    removeSessionPermissions(sessionId);
    consumePendingPermission(cards, QStringLiteral("pending"));
}

bool PermissionBoard::isStaleNonblockingPermission(const PermissionInfo& permission, const QDateTime& now,
                                                   double maxAgeSecs) const
{
    if (permission.agentType == ConversationReader::AgentType::claude)
        return false;
    if (MergePredicates::secondsBetween(permission.receivedAt, now) >= maxAgeSecs)
        return true;
    const auto index = firstIndexOfSession(m_store.published(), permission.sessionId);
    return index && MergePredicates::secondsBetween(m_store.published().at(*index).lastModified, now) >= maxAgeSecs;
}

// Blocking prompts wait on their hook and are never pruned; the others' cards may outlive the
// request they stand for.
void PermissionBoard::pruneStaleNonblockingPermissions(const QDateTime& now, double maxAgeSecs)
{
    QList<PermissionInfo> stale;
    for (const PermissionInfo& card : pendingPermissions())
        if (isStaleNonblockingPermission(card, now, maxAgeSecs))
            stale << card;
    if (stale.isEmpty())
        return;
    QStringList sessions;
    for (const PermissionInfo& card : stale) {
        recordResolvedPermission(card.sessionId, card.dedupKey, m_clock->now());
        cancelDeferredPermissionSync(card.sessionId, card.dedupKey, QStringLiteral("stale-nonblocking"));
        m_store.update(card.sessionId, [&](SessionNotes& notes) { notes.permissionRequestKeys.remove(card.dedupKey); });
        if (!sessions.contains(card.sessionId))
            sessions << card.sessionId;
    }
    setPendingPermissions(withoutPermissions(pendingPermissions(), [&](const PermissionInfo& card) {
        return std::any_of(stale.begin(), stale.end(),
                           [&](const PermissionInfo& old) { return isSamePermissionRequest(card, old); });
    }));
    consumePendingPermission(stale, QStringLiteral("pending"));
    for (const QString& sid : sessions)
        if (!containsPermissionForSession(pendingPermissions(), sid))
            retireStalePermissionSession(sid, now);
}

void PermissionBoard::retireStalePermissionSession(const QString& sessionId, const QDateTime& now)
{
    clearSessionPermissionState(sessionId);
    const QList<ConversationInfo>& published = m_store.published();
    const auto waiting = std::find_if(published.begin(), published.end(), [&](const ConversationInfo& c) {
        return c.sessionId == sessionId && c.state == ConversationReader::SessionState::permission;
    });
    if (waiting != published.end()) {
        ConversationInfo done = completedConversationCopy(*waiting, ConversationReader::SessionState::completed, now, true);
        done.permissionTool.reset();
        done.permissionDescription.reset();
        done.permissionRequestId.reset();
        m_store.replacePublished(waiting - published.begin(), done);
        m_host.startMirrorTask([done](SessionMirror& mirror) { mirror.syncSessionImmediately(done); });
    }
    debugLog(QStringLiteral("PERM-PRUNE-STALE-NONBLOCKING sid=") + sessionId);
}

void PermissionBoard::clearSessionPermissionState(const QString& sessionId)
{
    m_store.update(sessionId, [](SessionNotes& notes) {
        notes.permissionShown = false;
        notes.permissionSetAt.reset();
        notes.permissionToolName.reset();
        notes.permissionRequestKeys.clear();
    });
    if (m_host.mirror())
        m_host.mirror()->stopDecisionPolling(sessionId);
}
