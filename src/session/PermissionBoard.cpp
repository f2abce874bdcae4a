#include "session/PermissionBoard.h"

#include "platform/Clock.h"
#include "session/HookRequestKeys.h"
#include "session/PendingPermissions.h"
#include "session/SessionListModels.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"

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
