#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "platform/Log.h"

#include <QPointer>

namespace {

using MirrorSupport::log;

constexpr int kOrphanMisses = 3;

/// States in which the phone shows a session as working: one the Mac lost must not stay there.
bool isWorkingState(const QString& state)
{
    static const QStringList working{QStringLiteral("active"), QStringLiteral("permission"),
                                     QStringLiteral("question"), QStringLiteral("compacting")};
    return working.contains(state);
}

}  // namespace

QCoro::Task<BackendResponse> BackendMirror::updateSessionState(QString userId, QString sessionId, QString state)
{
    BackendQuery row(QStringLiteral("sessions"));
    row.eq(QStringLiteral("user_id"), userId).eq(QStringLiteral("session_id"), sessionId);
    const QJsonObject values{{QStringLiteral("state"), state},
                             {QStringLiteral("updated_at"), BackendRows::timestampText(now())}};
    co_return co_await d->m_client->update(row, values);
}

QCoro::Task<> BackendMirror::enqueueCleanupLiveStatus(QString sessionId, QString state)
{
    LiveStatusUpdate update{.sessionId = sessionId, .state = state, .force = true};
    co_await enqueueLiveStatus(std::move(update));
}

QCoro::Task<> BackendMirror::markNoMatchDone(QString sessionId, bool liveStatus)
{
    const QString userId = cachedUserId().value_or(QString());
    if (!d->m_client || userId.isEmpty())
        co_return;
    const QPointer<BackendMirror> alive(this);
    const BackendResponse answer = co_await updateSessionState(userId, sessionId, QStringLiteral("completed"));
    if (!alive)
        co_return;
    if (answer.error) {
        log(QStringLiteral("no-match-done failed sid=%1 err=%2").arg(sessionId.left(8), answer.error->description()));
        co_return;
    }
    {
        StateGuard guard(d->m_stateLock);
        d->m_state.lastUploadedSessions.remove(sessionId);
        d->m_state.pendingDonePushSessions.remove(sessionId);
        d->m_state.lastDonePushSignatures.remove(sessionId);
    }
    if (liveStatus)
        co_await enqueueCleanupLiveStatus(sessionId, QStringLiteral("completed"));
    log(QStringLiteral("no-match-done sid=") + sessionId.left(8));
}

QCoro::Task<> BackendMirror::markOrphansIdle(QSet<QString> localSessionIds)
{
    if (!d->m_client)
        co_return;
    QList<SessionRow> orphans;
    {
        StateGuard guard(d->m_stateLock);
        QList<SessionRow> candidates;
        for (const SessionRow& row : std::as_const(d->m_state.lastUploadedSessions)) {
            if (isWorkingState(row.state) && !localSessionIds.contains(row.sessionId)) {
                candidates.append(row);
                ++d->m_state.orphanMissCounts[row.sessionId];
            }
        }
        d->m_state.orphanMissCounts.removeIf([&](const auto& entry) { return localSessionIds.contains(entry.key()); });
        for (const SessionRow& row : std::as_const(candidates)) {
            if (d->m_state.orphanMissCounts.value(row.sessionId) >= kOrphanMisses) {
                d->m_state.orphanMissCounts.remove(row.sessionId);
                orphans.append(row);
            }
        }
    }
    const QPointer<BackendMirror> alive(this);
    for (const SessionRow& orphan : std::as_const(orphans)) {
        // The account the row was written for, whoever is paired now.
        const BackendResponse answer = co_await updateSessionState(orphan.userId, orphan.sessionId, QStringLiteral("idle"));
        if (!alive)
            co_return;
        const QString shortId = orphan.sessionId.left(8);
        if (answer.error) {
            log(QStringLiteral("orphan-idle failed sid=%1 err=%2").arg(shortId, answer.error->description()));
            continue;
        }
        {
            StateGuard guard(d->m_stateLock);
            d->m_state.lastUploadedSessions.remove(orphan.sessionId);
        }
        co_await enqueueCleanupLiveStatus(orphan.sessionId, QStringLiteral("idle"));
        if (!alive)
            co_return;
        log(QStringLiteral("orphan-idle sid=") + shortId);
    }
}
