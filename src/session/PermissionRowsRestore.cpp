#include "session/PermissionRowsRestore.h"

#include "session/MergePredicates.h"
#include "session/PermissionBoard.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"

#include <QHash>
#include <QPointer>
#include <QSet>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using MergePredicates::secondsBetween;

namespace {

constexpr double kCodexBatchWindowSecs = 3.0;

/// Session id → the newest creation time among its rows that have one.
QHash<QString, QDateTime> newestCreatedAtBySession(const QList<PendingPermissionRow>& rows)
{
    QHash<QString, QDateTime> newest;
    for (const PendingPermissionRow& row : rows)
        if (row.createdAt && (!newest.contains(row.sessionId) || *row.createdAt > newest.value(row.sessionId)))
            newest.insert(row.sessionId, *row.createdAt);
    return newest;
}

}  // namespace

PermissionRowsRestore::PermissionRowsRestore(const SessionStore& store, PermissionBoardHost& host, QObject* parent)
    : QObject(parent), m_store(store), m_host(host)
{
}

void PermissionRowsRestore::restoreOnce()
{
    if (!m_host.mirror() || m_done)
        return;
    m_done = true;
    m_host.startMirrorTask([self = QPointer<PermissionRowsRestore>(this)](SessionMirror& mirror) {
        mirror.fetchPendingPermissionRows(kMaxAgeSecs, [self](const QList<PendingPermissionRow>& rows) {
            if (self)
                self->keepNewestCodexBatches(rows);
        });
    });
}

void PermissionRowsRestore::keepNewestCodexBatches(const QList<PendingPermissionRow>& rows)
{
    QSet<QString> codexSessions;
    for (const ConversationInfo& conversation : m_store.published())
        if (conversation.agentType == AgentType::codex)
            codexSessions.insert(conversation.sessionId);
    QList<PendingPermissionRow> codexRows;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(codexRows),
                 [&](const PendingPermissionRow& row) { return codexSessions.contains(row.sessionId); });
    const QHash<QString, QDateTime> newest = newestCreatedAtBySession(codexRows);
    for (auto it = newest.cbegin(); it != newest.cend(); ++it)
        m_host.startMirrorTask([sessionId = it.key()](SessionMirror& mirror) {
            mirror.consumeOlderPermissionBatchRows(sessionId, kCodexBatchWindowSecs);
        });
    QList<PendingPermissionRow> kept;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(kept), [&](const PendingPermissionRow& row) {
        return !row.createdAt || !newest.contains(row.sessionId) ||
               secondsBetween(*row.createdAt, newest.value(row.sessionId)) <= kCodexBatchWindowSecs;
    });
    emit rowsFetched(kept);
}
