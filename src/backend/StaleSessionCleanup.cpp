/*
 * A single-shot timer drives passes of four steps in order: working sessions, working live
 * statuses, then completed rows of the same two tables. A step first updates by state and age in
 * one request, then takes each held state in turn: it selects the old rows, asks the host which
 * sessions are still in that state and updates the rest by id. Errors travel back as optional text
 * to the step, which logs one line and lets the pass go on. After a wait, a weak flag is checked
 * before members are touched again.
 */
#include "backend/StaleSessionCleanup.h"

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/BackendQuery.h"
#include "backend/BackendRows.h"
#include "backend/MirrorHost.h"
#include "platform/Log.h"

namespace {

// The cut-off is the current time less this many seconds: a pass at 12:00:00 uses 11:55:00, so a
// working row stamped 11:54:00 goes idle and one stamped 11:56:00 is left alone.
constexpr qint64 kWorkingStaleSeconds = 300;
constexpr qint64 kCompletedStaleSeconds = 7200;

const QStringList kWorkingSessionStates{QStringLiteral("active")};
// Live status rows are matched on two more states than session rows. Both lists leave out the held
// states, which an update by age alone must not reach.
const QStringList kWorkingLiveStates{QStringLiteral("active"), QStringLiteral("permission"),
                                     QStringLiteral("tool_use")};
// Rows left "compacting" or "question" by a session that died there would otherwise stay so
// forever; but a session the model still holds so is waiting on its user, however long.
const QStringList kHeldStates{QStringLiteral("compacting"), QStringLiteral("question")};
const QStringList kCompletedStates{QStringLiteral("completed")};

}  // namespace

StaleSessionCleanup::StaleSessionCleanup(const MirrorParts& parts, const std::shared_ptr<MirrorHost>& appHost,
                                         std::chrono::milliseconds interval)
    : m_client(parts.client), m_deviceId(parts.deviceId), m_account(parts.account), m_appHost(appHost)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(interval);
}

StaleSessionCleanup::~StaleSessionCleanup() = default;

void StaleSessionCleanup::start()
{
    // The timer waits for the pass before it starts again, so passes never overlap.
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
        // A pass that returns early also ends its task, so the timer starts again and an account
        // paired later is picked up by a later pass.
        QCoro::connect(run(), &m_timer, [this] { m_timer.start(); });
    });
    m_timer.start();
}

QCoro::Task<> StaleSessionCleanup::run()
{
    if (!m_client || !m_account.writableAccount())
        co_return;
    // This copy lives in the coroutine frame, so it can still be asked after the object and its
    // members are gone.
    const std::weak_ptr<const bool> alive(m_alive);
    const QDateTime workingCutOff = QDateTime::currentDateTimeUtc().addSecs(-kWorkingStaleSeconds);
    co_await step(QStringLiteral("sessions"), kWorkingSessionStates, kHeldStates, QStringLiteral("last_modified"),
                       workingCutOff, QStringLiteral("Stale session cleanup failed: "));
    if (alive.expired())
        co_return;
    co_await step(QStringLiteral("session_live_status"), kWorkingLiveStates, kHeldStates,
                       QStringLiteral("updated_at"), workingCutOff, QStringLiteral("Stale live_status cleanup failed: "));
    if (alive.expired())
        co_return;
    // Taken afresh because the two steps before may have waited on the network: the two hours
    // count back from now, not from the start of the pass.
    const QDateTime completedCutOff = QDateTime::currentDateTimeUtc().addSecs(-kCompletedStaleSeconds);
    co_await step(QStringLiteral("sessions"), kCompletedStates, QStringList(), QStringLiteral("updated_at"), completedCutOff,
                       QStringLiteral("Stale completed\u2192idle failed: "));
    if (alive.expired())
        co_return;
    co_await step(QStringLiteral("session_live_status"), kCompletedStates, QStringList(), QStringLiteral("updated_at"),
                       completedCutOff, QStringLiteral("Stale live_status completed\u2192idle failed: "));
}

QCoro::Task<> StaleSessionCleanup::step(QString table, QStringList states, QStringList heldStates, QString ageColumn,
                                          QDateTime cutOff, QString failureMessage)
{
    const std::weak_ptr<const bool> alive(m_alive);
    std::optional<QString> error = co_await idleRows(table, states, QStringList(), ageColumn, cutOff);
    for (const QString& state : heldStates) {
        // The first error ends the step, so an outage gives one log line per step instead of one
        // per state.
        if (error || alive.expired())
            break;
        error = co_await idleRowsNotHeld(table, state, ageColumn, cutOff);
    }
    if (error)
        Log::console(lcBackend, "Vestibrook", failureMessage + *error);
}

QCoro::Task<std::optional<QString>> StaleSessionCleanup::idleRowsNotHeld(QString table, QString state,
                                                                                QString ageColumn, QDateTime cutOff)
{
    // Named, not braced in the calls: a braced list held across a suspension trips GCC 12.
    const QStringList states{state};
    BackendQuery rows = staleRows(table, states, ageColumn, cutOff);
    rows.select(QStringLiteral("session_id"));
    const std::weak_ptr<const bool> alive(m_alive);
    const BackendResponse answer = co_await m_client->select(rows);
    std::optional<QString> failure;
    if (alive.expired() || answer.error) {
        if (answer.error)
            failure = answer.error->description();
        co_return failure;
    }
    QStringList sessionIds;
    for (const QJsonValue& row : answer.value.toArray()) {
        const QString sessionId = row[QLatin1String("session_id")].toString();
        if (!sessionId.isEmpty() && !m_appHost->holdsSessionInRowState(sessionId, state))
            sessionIds.append(sessionId);
    }
    // To idleRows an empty list means no session filter, so calling it with none would also idle
    // the sessions the host still holds. The state and age filters apply again there, so a row
    // that has left the state or become recent since the select is not touched.
    if (!sessionIds.isEmpty())
        failure = co_await idleRows(table, states, sessionIds, ageColumn, cutOff);
    co_return failure;
}

BackendQuery StaleSessionCleanup::staleRows(const QString& table, const QStringList& states, const QString& ageColumn,
                                         const QDateTime& cutOff) const
{
    BackendQuery rows(table);
    rows.eq(QStringLiteral("user_id"), m_account.userId().value_or(QString()))
        .eq(QStringLiteral("device_id"), m_deviceId)
        .in(QStringLiteral("state"), states)
        .lt(ageColumn, BackendRows::timestampText(cutOff));
    return rows;
}

QCoro::Task<std::optional<QString>> StaleSessionCleanup::idleRows(QString table, QStringList states,
                                                                         QStringList sessionIds, QString ageColumn,
                                                                         QDateTime cutOff)
{
    BackendQuery rows = staleRows(table, states, ageColumn, cutOff);
    if (!sessionIds.isEmpty())
        rows.in(QStringLiteral("session_id"), sessionIds);
    const QJsonObject idle{{QStringLiteral("state"), QStringLiteral("idle")}};
    const BackendResponse answer = co_await m_client->update(rows, idle);
    std::optional<QString> failure;
    if (answer.error)
        failure = answer.error->description();
    co_return failure;
}
