/*
 * Closes the backend rows of sessions that are no longer live here, as completed or as idle. Both
 * paths write the session row first, drop the local record of it only once the backend accepted
 * the write, and then send the live status. The mirror can be destroyed during a wait, so its
 * members are touched again only after a check.
 */
#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "platform/Log.h"

#include <QPointer>

namespace {

using MirrorSupport::log;

}  // namespace

// Changes just the state and its time, leaving the row's other columns alone; the caller gets the
// response and must handle its error.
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
    // While the record stands, a returning session with the same content counts as stored and is
    // not written again; after a failed update it stays, since the row may be unchanged.
    d->m_sessionRows.forgetCommitted(sessionId);
    d->m_donePushes->forget(sessionId);
    if (liveStatus)
        co_await enqueueCleanupLiveStatus(sessionId, QStringLiteral("completed"));
    // Needs no check after the last wait, as it reads only the coroutine's own copy of the id.
    log(QStringLiteral("no-match-done sid=") + sessionId.left(8));
}

// Rows are handled one after another, each finishing its live status before the next begins.
QCoro::Task<> BackendMirror::markOrphansIdle(QSet<QString> localSessionIds)
{
    if (!d->m_client)
        co_return;
    const QList<SessionRow> orphans = d->m_sessionRows.takeOrphans(localSessionIds);
    const QPointer<BackendMirror> alive(this);
    for (const SessionRow& orphan : std::as_const(orphans)) {
        // The account the row was written for, whoever is paired now.
        const BackendResponse answer = co_await updateSessionState(orphan.userId, orphan.sessionId, QStringLiteral("idle"));
        if (!alive)
            co_return;
        const QString shortId = orphan.sessionId.left(8);
        if (answer.error) {
            log(QStringLiteral("orphan-idle failed sid=%1 err=%2").arg(shortId, answer.error->description()));
            // One failed row does not hold up the rest; it just gets no idle live status.
            continue;
        }
        d->m_sessionRows.forgetCommitted(orphan.sessionId);
        co_await enqueueCleanupLiveStatus(orphan.sessionId, QStringLiteral("idle"));
        if (!alive)
            co_return;
        log(QStringLiteral("orphan-idle sid=") + shortId);
    }
}
