/*
 * Writes the stages of a phone command into its `remote_commands` row, one update request per
 * stage, and a model or effort change into a `sessions` row. A command is first claimed through
 * markRunning, whose answer tells the caller whether the row is its to run; complete and fail then
 * share one closing write. Each write copies the client pointer first and returns quietly when it
 * is null. After their await the coroutines use only their own parameters and locals, so none of
 * them reads a member of this object on resuming.
 */
#include "backend/RemoteCommandRows.h"

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/BackendQuery.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "terminal/ModelSelection.h"

#include <QJsonArray>

namespace {

const QString kCommandsTable = QStringLiteral("remote_commands");

// Matches a row by its id alone; markRunning narrows this further, the other writes to the table
// take it as it is.
BackendQuery commandRow(const QString& commandId)
{
    BackendQuery filters(kCommandsTable);
    filters.eq(QStringLiteral("id"), commandId);
    return filters;
}

QString isoNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

}  // namespace

RemoteCommandRows::RemoteCommandRows(const MirrorParts& parts)
    : m_client(parts.client), m_account(parts.account), m_clock(parts.clock)
{
}

QCoro::Task<bool> RemoteCommandRows::markRunning(QString commandId)
{
    const QPointer<BackendClient> client = m_client;
    if (!client)
        co_return false;
    BackendQuery filters = commandRow(commandId);
    // The status is tested by the update itself, not read beforehand: when two devices try, the
    // second finds no pending row and changes nothing.
    filters.eq(QStringLiteral("status"), QStringLiteral("pending")).select(QStringLiteral("id"));
    const QJsonObject running{{QStringLiteral("status"), QStringLiteral("running")}};
    const BackendResponse answer = co_await client->update(filters, running, BackendClient::Returning::representation);
    if (!answer.ok()) {
        Log::realtime(QStringLiteral("Failed to mark command running: ") + answer.error->description());
        co_return false;
    }
    // An update that matches no row is no error, so the returned rows decide: one id means
    // claimed, an empty array means the row was not pending.
    const bool marked = !answer.value.toArray().isEmpty();
    Log::realtime((marked ? QStringLiteral("marked running OK id=") : QStringLiteral("marked running SKIP id=")) +
                  commandId);
    co_return marked;
}

QCoro::Task<> RemoteCommandRows::complete(QString commandId, QString result, std::optional<qint64> durationMs)
{
    // Not a coroutine itself: the strings are moved on into finish, whose by-value parameters keep
    // them alive across its await.
    return finish(std::move(commandId), QStringLiteral("completed"), QStringLiteral("result"), std::move(result),
                  durationMs);
}

QCoro::Task<> RemoteCommandRows::fail(QString commandId, QString error, std::optional<qint64> durationMs)
{
    return finish(std::move(commandId), QStringLiteral("failed"), QStringLiteral("error"), std::move(error),
                  durationMs);
}

QCoro::Task<> RemoteCommandRows::finish(QString commandId, QString status, QString textColumn, QString text,
                                        std::optional<qint64> durationMs)
{
    const QPointer<BackendClient> client = m_client;
    if (!client)
        co_return;
    QJsonObject values{{QStringLiteral("status"), status}, {textColumn, text}, {QStringLiteral("completed_at"), isoNow()}};
    // Without a duration the column is left out of the update, so whatever it holds stays.
    if (durationMs)
        values.insert(QStringLiteral("duration_ms"), *durationMs);
    co_await client->update(commandRow(commandId), values);
}

QCoro::Task<> RemoteCommandRows::recordExecutionMode(QString commandId, QString mode)
{
    const QPointer<BackendClient> client = m_client;
    if (!client)
        co_return;
    const QJsonObject values{{QStringLiteral("execution_mode"), mode}};
    co_await client->update(commandRow(commandId), values);
}

QCoro::Task<> RemoteCommandRows::finishCancellation(QString commandId, QString result)
{
    const QPointer<BackendClient> client = m_client;
    if (!client)
        co_return;
    // The status is not among the values, so the row keeps the one it has.
    const QJsonObject values{{QStringLiteral("completed_at"), isoNow()}, {QStringLiteral("result"), result}};
    co_await client->update(commandRow(commandId), values);
}

QCoro::Task<> RemoteCommandRows::updateSessionModel(QString sessionId, std::optional<QString> confirmation)
{
    const QPointer<BackendClient> client = m_client;
    if (!client)
        co_return;
    const std::optional<QJsonObject> patch = ModelSelection::parseModelEffortChange(confirmation, m_clock.now());
    const std::optional<QString> userId = m_account.userId();
    // A line that names no change leaves nothing to write, and an empty user id counts as no user.
    if (!patch || !userId || userId->isEmpty())
        co_return;
    BackendQuery filters(QStringLiteral("sessions"));
    filters.eq(QStringLiteral("user_id"), *userId).eq(QStringLiteral("session_id"), sessionId);
    const BackendResponse answer = co_await client->update(filters, *patch);
    if (answer.ok())
        Log::realtime(QStringLiteral("updated session model from terminal result sid=") + sessionId);
    else
        Log::realtime(QStringLiteral("failed to update session model sid=") + sessionId + QStringLiteral(" error=") +
                      answer.error->description());
}
