#pragma once

#include "usage/ClaudeUsageSource.h"
#include "usage/CodexUsageSource.h"
#include "usage/GeminiUsageSource.h"
#include "usage/UsageSnapshotCoordinator.h"

#include <QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

class SecretVault;
struct UsageGathering;

/// Fetches every agent's token usage and rate limits for the shared snapshot: one source per
/// agent, each over the gathering it is handed (the addresses the settings give when it
/// begins). Main thread only.
class UsageGatherer {
public:
    /// Claude Code's credentials are looked up in its file, then in `secrets`; the Gemini CLI,
    /// whose OAuth client refreshes its tokens, is found through `geminiLaunchers`.
    explicit UsageGatherer(const SecretVault& secrets,
                           QStringList geminiLaunchers = GeminiUsageSource::standardLaunchers());
    Q_DISABLE_COPY_MOVE(UsageGatherer)

    /// What the usage snapshot runs: each call is one gathering over `gatherer`, the three agents'
    /// fetches run at the same time; `gatherer` is kept until the last one ends.
    [[nodiscard]] static UsageSnapshotCoordinator::Gather gathering(std::shared_ptr<UsageGatherer> gatherer);

    /// The island's plan badge: see ClaudeUsageSource::planName.
    [[nodiscard]] static QString claudePlanName(const SecretVault& secrets)
    {
        return ClaudeUsageSource::planName(secrets);
    }

private:
    static QCoro::Task<QMap<QString, AgentUsage>> gatherAll(std::shared_ptr<UsageGatherer> gatherer);

    ClaudeUsageSource m_claude;
    CodexUsageSource m_codex;
    GeminiUsageSource m_gemini;
    /// The latest gathering, kept until the next one starts: when it ends, its network manager
    /// may still be delivering the signal of its last reply.
    std::shared_ptr<UsageGathering> m_latest;
};
