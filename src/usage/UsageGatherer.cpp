/*
 * Runs one gathering over three agent sources and merges what they return into a map keyed by
 * agent. Each run replaces the shared gathering object, starts the fetches together and then waits
 * for them in turn.
 */
#include "usage/UsageGatherer.h"

#include "usage/UsageGathering.h"

UsageGatherer::UsageGatherer(const SecretVault& secrets, QStringList geminiLaunchers)
    : m_claude(secrets), m_gemini(std::move(geminiLaunchers))
{
}

UsageSnapshotCoordinator::Gather UsageGatherer::gathering(std::shared_ptr<UsageGatherer> gatherer)
{
    // gatherAll takes the pointer by value, so the coroutine's own frame keeps the gatherer alive
    // even if this lambda is destroyed while it waits.
    return [gatherer = std::move(gatherer)] { return gatherAll(gatherer); };
}

QCoro::Task<QMap<QString, AgentUsage>> UsageGatherer::gatherAll(std::shared_ptr<UsageGatherer> gatherer)
{
    // Each gathering starts afresh: the addresses the settings give now, no error of the last
    // one, and no connection or cookie of it.
    gatherer->m_latest = std::make_shared<UsageGathering>();
    const std::shared_ptr<UsageGathering> gathering = gatherer->m_latest;
    // A QCoro task starts running when it is created, so the three fetches overlap here; awaiting
    // each call directly would run them one after another.
    auto claude = gatherer->m_claude.fetch(*gathering);
    auto codex = gatherer->m_codex.fetch(*gathering);
    auto gemini = gatherer->m_gemini.fetch(*gathering);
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
