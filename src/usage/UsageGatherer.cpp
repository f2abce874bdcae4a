#include "usage/UsageGatherer.h"

#include <QNetworkAccessManager>

UsageGatherer::UsageGatherer(const SecretVault& secrets, QStringList geminiLaunchers)
    : m_secrets(secrets), m_geminiLaunchers(std::move(geminiLaunchers))
{
}

UsageGatherer::~UsageGatherer() = default;

QNetworkAccessManager& UsageGatherer::network()
{
    if (!m_network)
        m_network = std::make_unique<QNetworkAccessManager>();
    return *m_network;
}

UsageSnapshotCoordinator::Gather UsageGatherer::gathering(std::shared_ptr<UsageGatherer> gatherer)
{
    return [gatherer = std::move(gatherer)] { return gatherAll(gatherer); };
}

QCoro::Task<QMap<QString, AgentUsage>> UsageGatherer::gatherAll(std::shared_ptr<UsageGatherer> gatherer)
{
    // Each gathering starts afresh: the addresses the settings give now, no error of the last
    // one, and no connection or cookie of it.
    gatherer->m_endpoints = UsageEndpoints::fromSettings();
    gatherer->m_errors.clear();
    gatherer->m_network.reset();
    // The fetches interleave on this thread while they wait for the network and the
    // background reads, so each writes its own key of `errors` without a lock.
    auto claude = gatherer->fetchClaudeUsage();
    auto codex = gatherer->fetchCodexUsage();
    auto gemini = gatherer->fetchGeminiUsage();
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
