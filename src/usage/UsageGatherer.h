#pragma once

#include "usage/AgentUsage.h"
#include "usage/UsageEndpoints.h"
#include "usage/UsageSnapshotCoordinator.h"

#include <QCoroTask>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class SecretVault;
class QNetworkAccessManager;

/// The rate-limit windows and plan the Claude usage endpoint answered.
struct ClaudeOAuthRateLimits {
    int fiveHourPct = 0;
    int fiveHourResetIn = 0;
    int sevenDayPct = 0;
    int sevenDayResetIn = 0;
    std::optional<QString> planName;
};

/// Fetches every agent's token usage and rate limits from the agents' files and the vendors'
/// endpoints (at the addresses the settings give when a gathering begins). Keeps what outlives
/// one gathering: the Claude endpoint's last answer and its back-off. Main thread only; the
/// fetches do their file reads in the background.
class UsageGatherer {
public:
    /// Where the Gemini CLI's launcher lies when a package manager installed it.
    [[nodiscard]] static QStringList standardGeminiLaunchers();

    /// Claude Code's credentials are looked up in its file, then in `secrets`; the Gemini CLI,
    /// whose OAuth client refreshes its tokens, is found through `geminiLaunchers`.
    explicit UsageGatherer(const SecretVault& secrets, QStringList geminiLaunchers = standardGeminiLaunchers());
    ~UsageGatherer();
    Q_DISABLE_COPY_MOVE(UsageGatherer)

    /// What the usage snapshot runs: each call is one gathering over `gatherer`, the three agents'
    /// fetches run at the same time; `gatherer` is kept until the last one ends.
    [[nodiscard]] static UsageSnapshotCoordinator::Gather gathering(std::shared_ptr<UsageGatherer> gatherer);

    QCoro::Task<std::optional<AgentUsage>> fetchClaudeUsage();
    QCoro::Task<std::optional<AgentUsage>> fetchCodexUsage();
    QCoro::Task<std::optional<AgentUsage>> fetchGeminiUsage();
    /// Agent key → why its fetch failed, since the latest gathering began.
    [[nodiscard]] const QMap<QString, QString>& errors() const { return m_errors; }

    // ── Claude: plan and credentials ──────────────────────────────────────────────────────
    /// The display name of the plan tier Claude Code's credentials name (its file, then the
    /// item of `secrets`); empty when none names a tier, so no plan badge is shown. Reads a
    /// file; any thread.
    [[nodiscard]] static QString claudePlanName(const SecretVault& secrets);
    [[nodiscard]] static QString planDisplayName(const std::optional<QString>& tier);

    // ── Codex helpers ─────────────────────────────────────────────────────────────────────
    /// config.toml's "chatgpt_base_url" ending in "/backend-api", else the configured default.
    [[nodiscard]] static QString codexBackendBaseURL();
    [[nodiscard]] static QString codexPlanName(const std::optional<QString>& planType);
    /// The figures of a usage endpoint's answer, taken at the current time.
    [[nodiscard]] static AgentUsage codexUsageFromAnswer(const QJsonObject& body);

    // ── Gemini helpers ────────────────────────────────────────────────────────────────────
    /// "Pro", "Flash" and "Flash Lite", each from its bucket with the least quota left.
    [[nodiscard]] static QList<ModelTierUsage> geminiModelTiers(const QJsonArray& buckets, const QDateTime& now);
    [[nodiscard]] static std::optional<QString> geminiPlanName(const std::optional<QString>& tierId,
                                                               const std::optional<QString>& email);
    /// The unverified "email" claim of a JSON Web Token.
    [[nodiscard]] static std::optional<QString> emailFromIDToken(const std::optional<QString>& idToken);
    /// The OAuth client (identifier, secret) that a Gemini CLI source file declares.
    [[nodiscard]] static std::optional<std::pair<QString, QString>> extractGeminiOAuthClientCredentials(
        const QString& source);
    /// The same, from the installed Gemini CLI found through the first of `launchers` that leads to one.
    [[nodiscard]] static std::optional<std::pair<QString, QString>> findGeminiOAuthClientCredentials(
        const QStringList& launchers);

private:
    struct CodexAnswer;
    static QCoro::Task<QMap<QString, AgentUsage>> gatherAll(std::shared_ptr<UsageGatherer> gatherer);
    void setError(const QString& agent, const QString& message) { m_errors.insert(agent, message); }
    void clearError(const QString& agent) { m_errors.remove(agent); }
    QNetworkAccessManager& network();

    QCoro::Task<std::optional<ClaudeOAuthRateLimits>> fetchClaudeOAuthRateLimits();
    QCoro::Task<CodexAnswer> fetchCodexAPIUsage(QString accessToken, std::optional<QString> accountId);
    QCoro::Task<std::optional<QString>> refreshCodexToken(QString refreshToken, QString authPath, QJsonObject auth);

    QCoro::Task<std::optional<QString>> refreshGeminiAccessToken(QString refreshToken, QString credsPath);
    QCoro::Task<std::pair<std::optional<QString>, std::optional<QString>>> loadGeminiCodeAssist(QString token);
    QCoro::Task<std::optional<QJsonArray>> retrieveGeminiUserQuota(QString token, std::optional<QString> project);

    const SecretVault& m_secrets;
    const QStringList m_geminiLaunchers;
    /// The Claude endpoint's last good answer (at first, the disk cache's) and the time before
    /// which it is not asked again.
    std::optional<ClaudeOAuthRateLimits> m_claudeLastAnswer;
    std::optional<QDateTime> m_claudeBackoffUntil;
    QMap<QString, QString> m_errors;
    UsageEndpoints m_endpoints = UsageEndpoints::fromSettings();
    std::unique_ptr<QNetworkAccessManager> m_network;
};
