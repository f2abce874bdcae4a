#include "usage/UsageDataProvider.h"

#include "platform/SoftAssert.h"

UsageDataProvider::UsageDataProvider(QObject* parent) : QObject(parent) {}

QCoro::Task<> UsageDataProvider::refreshUsage()
{
    // later: take the snapshot of the vendors' usage readers through their shared cache;
    // until then there is nothing newer to publish and the map keeps what it holds.
    co_return;
}

void UsageDataProvider::publishUsage(QMap<QString, AgentUsage> usage)
{
    VB_ASSERT_MAIN_THREAD(return);
    m_usageByAgent = std::move(usage);
    emit usageByAgentChanged();
}
