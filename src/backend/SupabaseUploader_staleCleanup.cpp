/*
 * Repeats a pass of four updates by age that set this device's abandoned rows idle: working
 * sessions, working live statuses, then completed rows of the same two tables. The timer starts a
 * pass, the pass works out the cut-offs, and one shared method turns table, states and age column
 * into a single request. A failed update is logged and the pass goes on to the next.
 */
#include "backend/SupabaseUploader.h"

#include "backend/BackendClient.h"
#include "backend/BackendRows.h"
#include "platform/Log.h"

#include <QTimer>

namespace {

constexpr qint64 kWorkingStaleSeconds = 300;
// Two hours: at 12:00 a completed row last updated at 09:50 goes idle, while one updated at 10:10
// stays completed.
constexpr qint64 kCompletedStaleSeconds = 7200;

// Rows left "compacting" or "question" by a session that died there would otherwise stay so forever.
const QStringList kWorkingSessionStates{QStringLiteral("active"), QStringLiteral("compacting"),
                                        QStringLiteral("question")};
const QStringList kWorkingLiveStates{QStringLiteral("active"), QStringLiteral("permission"),
                                     QStringLiteral("tool_use"), QStringLiteral("question"),
                                     QStringLiteral("compacting")};
const QStringList kCompletedStates{QStringLiteral("completed")};

}  // namespace

void SupabaseUploader::startStaleCleanupLoop()
{
    // A timer owned by the uploader: it ends with it, and a pass never overlaps the next one
    // because the timer waits for the pass before it starts again.
    m_staleCleanupTimer = new QTimer(this);
    m_staleCleanupTimer->setSingleShot(true);
    m_staleCleanupTimer->setInterval(m_environment.staleCleanupInterval);
    connect(m_staleCleanupTimer, &QTimer::timeout, this, [this] {
        // The restart runs when the pass's task ends, early returns included, so an unpaired
        // uploader tries again after each interval.
        QCoro::connect(cleanupStaleSessions(), this, [this] { m_staleCleanupTimer->start(); });
    });
    m_staleCleanupTimer->start();
}

QCoro::Task<> SupabaseUploader::cleanupStaleSessions()
{
    const std::optional<QString> userId = cachedUserId();
    if (!m_client || m_environment.deviceId.isEmpty() || !userId || userId->isEmpty())
        co_return;
    // Turns null if the uploader is destroyed during a wait, so it is tested before members are
    // used for the next update.
    const QPointer<SupabaseUploader> alive(this);
    const QDateTime workingCutOff = QDateTime::currentDateTimeUtc().addSecs(-kWorkingStaleSeconds);
    // Working sessions are aged by last_modified, the other three updates by updated_at.
    co_await staleUpdate(QStringLiteral("sessions"), kWorkingSessionStates, QStringLiteral("last_modified"),
                         workingCutOff, QStringLiteral("Stale session cleanup failed: "));
    if (!alive)
        co_return;
    co_await staleUpdate(QStringLiteral("session_live_status"), kWorkingLiveStates, QStringLiteral("updated_at"),
                         workingCutOff, QStringLiteral("Stale live_status cleanup failed: "));
    if (!alive)
        co_return;
    const QDateTime completedCutOff = QDateTime::currentDateTimeUtc().addSecs(-kCompletedStaleSeconds);
    co_await staleUpdate(QStringLiteral("sessions"), kCompletedStates, QStringLiteral("updated_at"),
                         completedCutOff, QStringLiteral("Stale completed\u2192idle failed: "));
    if (!alive)
        co_return;
    co_await staleUpdate(QStringLiteral("session_live_status"), kCompletedStates,
                         QStringLiteral("updated_at"), completedCutOff,
                         QStringLiteral("Stale live_status completed\u2192idle failed: "));
}

QCoro::Task<> SupabaseUploader::staleUpdate(QString table, QStringList states, QString ageColumn, QDateTime cutOff,
                                            QString failureMessage)
{
    // The user id is read for each update, since it may change while an earlier one waits.
    const QString userId = cachedUserId().value_or(QString());
    BackendQuery rows(table);
    rows.eq(QStringLiteral("user_id"), userId)
        .eq(QStringLiteral("device_id"), m_environment.deviceId)
        .in(QStringLiteral("state"), states)
        .lt(ageColumn, BackendRows::timestampText(cutOff));
    const QJsonObject idle{{QStringLiteral("state"), QStringLiteral("idle")}};
    const BackendResponse answer = co_await m_client->update(rows, idle);
    // Only values held by the coroutine itself are used after the wait, so this method needs no
    // check that the uploader still exists.
    if (answer.error)
        Log::console(lcBackend, "Vestibrook", failureMessage + answer.error->description());
}
