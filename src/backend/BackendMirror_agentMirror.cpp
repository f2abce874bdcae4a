/*
 * Uploads two kinds of agent rows for the paired account: usage per agent for this device, and the
 * status of single agents. Usage passes a time gate, becomes one array and goes out in one upsert,
 * whose result is left in a runtime file. A status update is upserted as it comes, and its failure
 * goes to the console. Neither retries, so a lost upload is made good only by a later call.
 */
#include "backend/BackendMirrorPrivate.h"

#include "backend/BackendClient.h"
#include "platform/Log.h"

#include <QJsonArray>
#include <QPointer>

namespace {

const QString kUsageReport = QStringLiteral("vestibrook-usage-sync.log");
// The controller's 30 s timer fires a few milliseconds early as often as late: a gate of exactly
// 30 s would skip every other tick.
constexpr qint64 kUsageSyncIntervalMs = 30'000 - 1'000;

// Replaces the whole file, so it holds just the latest outcome; runs stopped by the gate or a
// missing account leave the earlier report standing.
void reportUsage(const QString& report)
{
    Log::overwriteRuntimeFile(kUsageReport, report.toUtf8());
}

}  // namespace

QCoro::Task<> BackendMirror::syncUsage(QMap<QString, AgentUsage> usageByAgent)
{
    if (!d->m_client) {
        reportUsage(QStringLiteral("Usage sync: NO CLIENT"));
        co_return;
    }
    const QDateTime current = d->now();
    auto& last = d->m_lastUsageSyncTime;
    // With the last run at 0 ms, a tick at 28,999 ms is dropped and one at 29,000 ms passes.
    if (last && last->msecsTo(current) < kUsageSyncIntervalMs)
        co_return;
    // Taken before the account check and the upload, so a run that ends early or fails also uses
    // up the interval.
    last = current;
    const std::optional<QString> userId = d->mirrorUserId();
    if (!userId)
        co_return;
    QJsonArray rows;
    for (const AgentUsage& usage : std::as_const(usageByAgent)) {
        AgentUsageRow row = BackendRows::makeAgentUsageRow(usage, d->m_environment.deviceId);
        row.userId = userId;
        rows.append(row.toJson());
    }
    if (rows.isEmpty()) {
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("Usage sync: no rows to upload (usageByAgent has %1 entries)")
                         .arg(usageByAgent.size()));
        co_return;
    }
    const QPointer<BackendMirror> alive(this);
    // The device is part of the key, so two computers of one account keep separate rows for the
    // same agent.
    const BackendClient::Upsert options{.onConflict = QStringLiteral("user_id,device_id,agent")};
    const BackendResponse answer = co_await d->m_client->upsert(QStringLiteral("agent_usage"), rows, options);
    if (!alive)
        co_return;
    reportUsage(answer.ok() ? QStringLiteral("Usage sync OK: %1 rows").arg(rows.size())
                            : QStringLiteral("Usage sync FAILED: ") + answer.error->description());
}

QCoro::Task<> BackendMirror::uploadAgentStatus(StatusUpdate update)
{
    const std::optional<QString> userId = d->mirrorUserId();
    if (!userId)
        co_return;
    AgentStatusRow row = BackendRows::makeAgentStatusRow(update);
    row.userId = userId;
    const BackendClient::Upsert options{.onConflict = QStringLiteral("user_id,agent_name,session_id")};
    const QJsonObject payload = row.toJson();
    const BackendResponse answer = co_await d->m_client->upsert(QStringLiteral("agent_status"), payload, options);
    // Only the coroutine's own row and answer are used after the wait, so no check that the mirror
    // still exists is needed.
    if (answer.error)
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("Upload failed for %1: %2").arg(row.agentName, answer.error->description()));
}
