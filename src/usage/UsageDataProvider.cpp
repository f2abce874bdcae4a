#include "usage/UsageDataProvider.h"

#include "usage/UsageSnapshotCoordinator.h"

#include "platform/SoftAssert.h"

#include <QNetworkAccessManager>
#include <QPointer>

UsageDataProvider::UsageDataProvider(QObject* parent) : QObject(parent) {}

UsageDataProvider::~UsageDataProvider() = default;

QNetworkAccessManager& UsageDataProvider::network()
{
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    return *m_network;
}

QCoro::Task<> UsageDataProvider::refreshUsage()
{
    // A gathering may outlast the provider that asked for it.
    const QPointer<UsageDataProvider> self(this);
    QMap<QString, AgentUsage> usage = co_await UsageSnapshotCoordinator::shared().snapshot(true);
    if (!self)
        co_return;
    publishUsage(std::move(usage));
}

void UsageDataProvider::publishUsage(QMap<QString, AgentUsage> usage)
{
    VB_ASSERT_MAIN_THREAD(return);
    m_usageByAgent = std::move(usage);
    m_lastRefresh = QDateTime::currentDateTimeUtc();
    emit usageByAgentChanged();
}

QCoro::Task<QMap<QString, AgentUsage>> UsageDataProvider::gatherAllUsage()
{
    // The fetches interleave on this thread while they wait for the network and the
    // background reads, so each writes its own key of `errors` without a lock.
    UsageDataProvider provider;
    auto claude = provider.fetchClaudeUsage();
    auto codex = provider.fetchCodexUsage();
    auto gemini = provider.fetchGeminiUsage();
    std::optional<AgentUsage> claudeUsage = co_await claude;
    std::optional<AgentUsage> codexUsage = co_await codex;
    std::optional<AgentUsage> geminiUsage = co_await gemini;
    const std::optional<AgentUsage> results[] = {std::move(claudeUsage), std::move(codexUsage), std::move(geminiUsage)};
    QMap<QString, AgentUsage> usage;
    for (const std::optional<AgentUsage>& entry : results) {
        if (entry)
            usage.insert(entry->agent, *entry);
    }
    co_return usage;
}
