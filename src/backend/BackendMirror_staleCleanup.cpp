/*
 * Sets backend rows to idle when a session stopped updating them. A timer starts a pass, which
 * goes through the sessions and session_live_status tables twice: first for working states with a
 * short age limit, then for completed ones with a long limit. States a session may rightly hold
 * for a long time are looked up first and changed only where the host no longer holds them. Each
 * step logs its own failure, and the pass then goes on to the next step.
 */
#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "backend/BackendRows.h"
#include "platform/Log.h"

#include <QTimer>

namespace {

// Five minutes for working and held states, two hours for completed ones.
constexpr qint64 kWorkingStaleSeconds = 300;
constexpr qint64 kCompletedStaleSeconds = 7200;

const QStringList kWorkingSessionStates{QStringLiteral("active")};
const QStringList kWorkingLiveStates{QStringLiteral("active"), QStringLiteral("permission"),
                                     QStringLiteral("tool_use")};
// Rows left "compacting" or "question" by a session that died there would otherwise stay so
// forever; but a session the model still holds so is waiting on its user, however long.
const QStringList kHeldStates{QStringLiteral("compacting"), QStringLiteral("question")};
const QStringList kCompletedStates{QStringLiteral("completed")};

}  // namespace

void BackendMirror::startStaleCleanupLoop()
{
    // A timer owned by the uploader: it ends with it, and a pass never overlaps the next one
    // because the timer waits for the pass before it starts again.
    d->m_staleCleanupTimer = new QTimer(this);
    d->m_staleCleanupTimer->setSingleShot(true);
    d->m_staleCleanupTimer->setInterval(d->m_environment.staleCleanupInterval);
    connect(d->m_staleCleanupTimer, &QTimer::timeout, this, [this] {
        QCoro::connect(cleanupStaleSessions(), this, [this] { d->m_staleCleanupTimer->start(); });
    });
    // The first pass comes one full interval after the start, not at once.
    d->m_staleCleanupTimer->start();
}

QCoro::Task<> BackendMirror::cleanupStaleSessions()
{
    // The queries below filter by user and device, so a pass without either id, or without a
    // client, does nothing.
    const std::optional<QString> userId = cachedUserId();
    if (!d->m_client || d->m_environment.deviceId.isEmpty() || !userId || userId->isEmpty())
        co_return;
    const QPointer<BackendMirror> alive(this);
    // One cut-off serves both tables: in a pass at 12:00:00 it is 11:55:00, and a row dated
    // exactly 11:55:00 is left alone, because the comparison is strictly "less than".
    const QDateTime workingCutOff = QDateTime::currentDateTimeUtc().addSecs(-kWorkingStaleSeconds);
    co_await staleStep(QStringLiteral("sessions"), kWorkingSessionStates, kHeldStates, QStringLiteral("last_modified"),
                       workingCutOff, QStringLiteral("Stale session cleanup failed: "));
    if (!alive)
        co_return;
    co_await staleStep(QStringLiteral("session_live_status"), kWorkingLiveStates, kHeldStates,
                       QStringLiteral("updated_at"), workingCutOff, QStringLiteral("Stale live_status cleanup failed: "));
    if (!alive)
        co_return;
    // Taken anew, since the steps above may have waited on the network. At 12:00:00 it gives
    // 10:00:00.
    const QDateTime completedCutOff = QDateTime::currentDateTimeUtc().addSecs(-kCompletedStaleSeconds);
    co_await staleStep(QStringLiteral("sessions"), kCompletedStates, QStringList(), QStringLiteral("updated_at"), completedCutOff,
                       QStringLiteral("Stale completed\u2192idle failed: "));
    if (!alive)
        co_return;
    co_await staleStep(QStringLiteral("session_live_status"), kCompletedStates, QStringList(), QStringLiteral("updated_at"),
                       completedCutOff, QStringLiteral("Stale live_status completed\u2192idle failed: "));
}

// Runs one table's cleanup: the plain states in a single update, then each held state by itself,
// because the host is asked about one state at a time. The first error ends the step, so at most
// one message is logged.
QCoro::Task<> BackendMirror::staleStep(QString table, QStringList states, QStringList heldStates, QString ageColumn,
                                          QDateTime cutOff, QString failureMessage)
{
    const QPointer<BackendMirror> alive(this);
    std::optional<QString> error = co_await idleStaleRows(table, states, QStringList(), ageColumn, cutOff);
    for (const QString& state : heldStates) {
        if (error || !alive)
            break;
        error = co_await idleStaleRowsNotHeld(table, state, ageColumn, cutOff);
    }
    // Uses only the coroutine's own values, so it may run even after the mirror is gone.
    if (error)
        Log::console(lcBackend, "Vestibrook", failureMessage + *error);
}

// Idles stale rows in one held state in two requests: a select for the candidates, then an update
// naming those the host does not hold. The result is empty on success and also when there was
// nothing to change.
QCoro::Task<std::optional<QString>> BackendMirror::idleStaleRowsNotHeld(QString table, QString state,
                                                                                QString ageColumn, QDateTime cutOff)
{
    // Named, not braced in the calls: a braced list held across a suspension trips GCC 12.
    const QStringList states{state};
    BackendQuery rows = staleRows(table, states, ageColumn, cutOff);
    rows.select(QStringLiteral("session_id"));
    const QPointer<BackendMirror> alive(this);
    const BackendResponse answer = co_await d->m_client->select(rows);
    std::optional<QString> failure;
    // If the mirror went away, the host can no longer be asked, so the update is dropped; an error
    // is still passed on if there was one.
    if (!alive || answer.error) {
        if (answer.error)
            failure = answer.error->description();
        co_return failure;
    }
    QStringList sessionIds;
    for (const QJsonValue& row : answer.value.toArray()) {
        const QString sessionId = row[QLatin1String("session_id")].toString();
        if (!sessionId.isEmpty() && !d->m_host->holdsSessionInRowState(sessionId, state))
            sessionIds.append(sessionId);
    }
    // This check is essential: idleStaleRows takes an empty list to mean no session filter, so
    // calling it with none would also idle the sessions the host still holds. The update repeats
    // the state and age conditions, so a row that was refreshed after the select is left alone.
    if (!sessionIds.isEmpty())
        failure = co_await idleStaleRows(table, states, sessionIds, ageColumn, cutOff);
    co_return failure;
}

// The select and the update share this filter, so both apply the same conditions. It confines them
// to this user's rows from this device, leaving those of other devices untouched.
BackendQuery BackendMirror::staleRows(const QString& table, const QStringList& states, const QString& ageColumn,
                                         const QDateTime& cutOff) const
{
    BackendQuery rows(table);
    rows.eq(QStringLiteral("user_id"), cachedUserId().value_or(QString()))
        .eq(QStringLiteral("device_id"), d->m_environment.deviceId)
        .in(QStringLiteral("state"), states)
        .lt(ageColumn, BackendRows::timestampText(cutOff));
    return rows;
}

QCoro::Task<std::optional<QString>> BackendMirror::idleStaleRows(QString table, QStringList states,
                                                                         QStringList sessionIds, QString ageColumn,
                                                                         QDateTime cutOff)
{
    BackendQuery rows = staleRows(table, states, ageColumn, cutOff);
    // An empty list adds no condition, and the update then reaches every row that matches the
    // filter.
    if (!sessionIds.isEmpty())
        rows.in(QStringLiteral("session_id"), sessionIds);
    const QJsonObject idle{{QStringLiteral("state"), QStringLiteral("idle")}};
    const BackendResponse answer = co_await d->m_client->update(rows, idle);
    std::optional<QString> failure;
    if (answer.error)
        failure = answer.error->description();
    co_return failure;
}
