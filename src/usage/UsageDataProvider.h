#pragma once

#include "usage/AgentUsage.h"
#include "usage/UsageEndpoints.h"

#include <QCoroTask>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class SecretVault;
struct ClaudeOAuthRateLimits;
class QNetworkAccessManager;

/// Publishes token usage and rate limits per agent (agent key → usage). The published state
/// changes on the main thread only; a gathering's fetches run on a provider of their own.
class UsageDataProvider : public QObject {
    Q_OBJECT
public:
    explicit UsageDataProvider(QObject* parent = nullptr);
    ~UsageDataProvider() override;

    // ── Published state ───────────────────────────────────────────────────────────────────
    /// Empty until the first refresh.
    [[nodiscard]] const QMap<QString, AgentUsage>& usageByAgent() const { return m_usageByAgent; }
    [[nodiscard]] std::optional<QDateTime> lastRefresh() const { return m_lastRefresh; }
    /// Agent key → why its last fetch on this provider failed.
    [[nodiscard]] const QMap<QString, QString>& errors() const { return m_errors; }

    /// Takes the shared usage snapshot (Gemini included) and publishes it.
    virtual QCoro::Task<> refreshUsage();

    // ── One gathering: the three agents' fetches, run at the same time ─────────────────────
    [[nodiscard]] static QCoro::Task<QMap<QString, AgentUsage>> gatherAllUsage();

    QCoro::Task<std::optional<AgentUsage>> fetchClaudeUsage();
    QCoro::Task<std::optional<AgentUsage>> fetchCodexUsage();
    QCoro::Task<std::optional<AgentUsage>> fetchGeminiUsage();

    // ── Claude: plan and credentials ──────────────────────────────────────────────────────
    /// The display name of the plan tier Claude Code's credentials name (its file, then the
    /// credential store's item as read at start); empty when none names a tier, so no plan badge
    /// is shown. Reads a file.
    [[nodiscard]] static QString claudePlanNameFromKeychain();
    [[nodiscard]] static QString planDisplayName(const std::optional<QString>& tier);
    /// Forgets the process-wide Claude endpoint cache and back-off (tests).
    static void resetClaudeStateForTesting();
    /// The secrets the Claude credentials are looked up in; the app's by default.
    static void setSecretsForTesting(SecretVault* secrets);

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
    /// The same, from the installed Gemini CLI found through its launchers.
    [[nodiscard]] static std::optional<std::pair<QString, QString>> findGeminiOAuthClientCredentials();
    static void setGeminiLaunchersForTesting(const QStringList& launchers);

signals:
    void usageByAgentChanged();

protected:
    void publishUsage(QMap<QString, AgentUsage> usage);

private:
    struct CodexAnswer;
    void setError(const QString& agent, const QString& message) { m_errors.insert(agent, message); }
    void clearError(const QString& agent) { m_errors.remove(agent); }
    QNetworkAccessManager& network();

    QCoro::Task<std::optional<ClaudeOAuthRateLimits>> fetchClaudeOAuthRateLimits();
    QCoro::Task<CodexAnswer> fetchCodexAPIUsage(QString accessToken, std::optional<QString> accountId);
    QCoro::Task<std::optional<QString>> refreshCodexToken(QString refreshToken, QString authPath, QJsonObject auth);

    QCoro::Task<std::optional<QString>> refreshGeminiAccessToken(QString refreshToken, QString credsPath);
    QCoro::Task<std::pair<std::optional<QString>, std::optional<QString>>> loadGeminiCodeAssist(QString token);
    QCoro::Task<std::optional<QJsonArray>> retrieveGeminiUserQuota(QString token, std::optional<QString> project);

    QMap<QString, AgentUsage> m_usageByAgent;
    std::optional<QDateTime> m_lastRefresh;
    QMap<QString, QString> m_errors;
    UsageEndpoints m_endpoints = UsageEndpoints::fromSettings();
    QNetworkAccessManager* m_network = nullptr;
};
