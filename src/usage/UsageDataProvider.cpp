#include "usage/UsageDataProvider.h"

UsageDataProvider::UsageDataProvider(QObject* parent) : QObject(parent) {}

QCoro::Task<> UsageDataProvider::refreshUsage()
{
    // No snapshot source exists yet (the vendors' usage readers and their shared cache), so
    // there is nothing newer to publish and the map keeps what it holds.
    co_return;
}

void UsageDataProvider::publishUsage(QMap<QString, AgentUsage> usage)
{
    m_usageByAgent = std::move(usage);
    emit usageByAgentChanged();
}
