/*
 * Publishes the usage map that the shared snapshot coordinator hands out. refreshUsage waits for a
 * snapshot, then publishUsage stores it and signals the change.
 */
#include "usage/UsageDataProvider.h"

#include "usage/UsageSnapshotCoordinator.h"

#include "platform/SoftAssert.h"

#include <QPointer>

UsageDataProvider::UsageDataProvider(UsageSnapshotCoordinator& snapshots, QObject* parent)
    : QObject(parent), m_snapshots(snapshots)
{
}

UsageDataProvider::~UsageDataProvider() = default;

QCoro::Task<> UsageDataProvider::refreshUsage()
{
    // A gathering may outlast the provider that asked for it.
    const QPointer<UsageDataProvider> self(this);
    QMap<QString, AgentUsage> usage = co_await m_snapshots.snapshot(true);
    if (!self)
        co_return;
    publishUsage(std::move(usage));
}

void UsageDataProvider::publishUsage(QMap<QString, AgentUsage> usage)
{
    VB_ASSERT_MAIN_THREAD(return);
    // Both fields are set before the signal, so a slot that reads them back sees the new map with
    // its own time.
    m_usageByAgent = std::move(usage);
    m_lastRefresh = QDateTime::currentDateTimeUtc();
    emit usageByAgentChanged();
}
