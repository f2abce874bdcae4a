/*
 * Turns the agents' usage and status into table rows and upserts them for the paired account. Both
 * paths stop when there is no writable account, and usage is also held to a minimum interval. The
 * result of a usage upload goes to a report file, while a failed status upload is logged to the
 * console.
 */
#include "backend/AgentMirrorSync.h"

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/BackendRows.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "shared/Agent.h"
#include "usage/AgentUsage.h"

#include <QJsonArray>

namespace {

const QString kUsageReport = QStringLiteral("vestibrook-usage-sync.log");
// The controller's 30 s timer fires a few milliseconds early as often as late: a gate of exactly
// 30 s would skip every other tick.
constexpr qint64 kUsageSyncIntervalMs = 30'000 - 1'000;

void reportUsage(const QString& report)
{
    Log::overwriteRuntimeFile(kUsageReport, report.toUtf8());
}

}  // namespace

AgentMirrorSync::AgentMirrorSync(const MirrorParts& parts)
    : m_client(parts.client), m_deviceId(parts.deviceId), m_clock(parts.clock), m_account(parts.account)
{
}

AgentMirrorSync::~AgentMirrorSync() = default;

QCoro::Task<> AgentMirrorSync::syncUsage(QMap<QString, AgentUsage> usageByAgent)
{
    if (!m_client) {
        reportUsage(QStringLiteral("Usage sync: NO CLIENT"));
        co_return;
    }
    const QDateTime current = m_clock.now();
    // A tick after 29990 ms passes, and one after 28999 ms is dropped.
    if (m_lastUsageSync && m_lastUsageSync->msecsTo(current) < kUsageSyncIntervalMs)
        co_return;
    // Set before the account check and the upload, so a second call during the wait is turned
    // away. An attempt that fails or finds no account uses up the interval too.
    m_lastUsageSync = current;
    const std::optional<QString> userId = m_account.writableAccount();
    if (!userId)
        co_return;
    QJsonArray rows;
    // as_const keeps the loop from detaching the implicitly shared map.
    for (const AgentUsage& usage : std::as_const(usageByAgent)) {
        AgentUsageRow row = BackendRows::makeAgentUsageRow(usage, m_deviceId);
        // The account is part of the conflict key below, so it has to be set on each row.
        row.userId = userId;
        rows.append(row.toJson());
    }
    if (rows.isEmpty()) {
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("Usage sync: no rows to upload (usageByAgent has %1 entries)")
                         .arg(usageByAgent.size()));
        co_return;
    }
    const std::weak_ptr<const bool> alive(m_alive);
    // One row per account, device and agent: a repeated sync updates it instead of adding another.
    const BackendClient::Upsert options{.onConflict = QStringLiteral("user_id,device_id,agent")};
    const BackendResponse answer = co_await m_client->upsert(QStringLiteral("agent_usage"), rows, options);
    if (alive.expired())
        co_return;
    reportUsage(answer.ok() ? QStringLiteral("Usage sync OK: %1 rows").arg(rows.size())
                            : QStringLiteral("Usage sync FAILED: ") + answer.error->description());
}

QCoro::Task<> AgentMirrorSync::uploadStatus(StatusUpdate update)
{
    const std::optional<QString> userId = m_account.writableAccount();
    if (!userId)
        co_return;
    AgentStatusRow row = BackendRows::makeAgentStatusRow(update);
    row.userId = userId;
    // Here the session is part of the key, so two sessions of one agent keep separate rows.
    const BackendClient::Upsert options{.onConflict = QStringLiteral("user_id,agent_name,session_id")};
    const QJsonObject payload = row.toJson();
    const BackendResponse answer = co_await m_client->upsert(QStringLiteral("agent_status"), payload, options);
    if (answer.error)
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("Upload failed for %1: %2").arg(row.agentName, answer.error->description()));
}
