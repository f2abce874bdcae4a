#include "usage/ClaudeUsageSource.h"
#include "usage/UsageGathering.h"
#include "usage/UsageHttp.h"
#include "usage/UsageJson.h"

#include "platform/AtomicFile.h"
#include "platform/OwnedFile.h"
#include "platform/Paths.h"
#include "platform/SecretVault.h"
#include "transcripts/RateLimits.h"
#include "transcripts/UsageStats.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <tuple>

namespace {

using OAuthRateLimits = ClaudeUsageSource::OAuthRateLimits;

const char* const kAccessTokenPrefix = "sk-ant-oat";
constexpr qint64 kMinimumBackoffSeconds = 300;

struct ClaudeCredentials {
    std::optional<QString> accessToken;
    std::optional<QString> tier;
};

std::optional<QString> quotedAfter(const QByteArray& text, QByteArrayView marker)
{
    const qsizetype at = text.indexOf(marker);
    if (at < 0)
        return std::nullopt;
    const qsizetype start = at + marker.size();
    const qsizetype end = text.indexOf('"', start);
    if (end < 0)
        return std::nullopt;
    return QString::fromUtf8(text.mid(start, end - start));
}

bool expired(const QByteArray& text)
{
    const QByteArrayView marker = "\"expiresAt\":";
    const qsizetype at = text.indexOf(marker);
    if (at < 0)
        return false;
    qsizetype end = at + marker.size();
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
        ++end;
    bool ok = false;
    double expiry = text.mid(at + marker.size(), end - at - marker.size()).toDouble(&ok);
    if (!ok)
        return false;
    if (expiry > 1e12)
        expiry /= 1000.0;
    return expiry < double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// Where Claude Code keeps its credentials on this system: its own file, else the desktop's
// credential store under this user's account name (as the app's secrets read it at start).
QList<QByteArray> claudeCredentialTexts(const SecretVault& secrets)
{
    QList<QByteArray> texts;
    if (auto text = OwnedFile::readRegular(Paths::home(QStringLiteral(".claude/.credentials.json")), kConfigFileBytes))
        texts << std::move(*text);
    if (const auto secret = secrets.value(AppSecrets::claudeCredentials()))
        texts << secret->toUtf8();
    return texts;
}

ClaudeCredentials readClaudeCredentials(const SecretVault& secrets)
{
    for (const QByteArray& text : claudeCredentialTexts(secrets)) {
        const std::optional<QString> token = quotedAfter(text, "\"accessToken\":\"");
        if (!token || !token->startsWith(QLatin1String(kAccessTokenPrefix)) || expired(text))
            continue;
        return {token, quotedAfter(text, "\"rateLimitTier\":\"")};
    }
    return {};
}

QCoro::Task<ClaudeCredentials> readClaudeCredentialsInBackground(const SecretVault& secrets)
{
    co_return co_await inBackground([&secrets] { return readClaudeCredentials(secrets); });
}

QString claudeOAuthDiskCachePath()
{
    return Paths::home(QStringLiteral(".cache/Vestibrook/claude-oauth-usage.json"));
}

std::optional<OAuthRateLimits> loadClaudeOAuthDiskCache()
{
    QFile file(claudeOAuthDiskCachePath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject payload = QJsonDocument::fromJson(file.readAll()).object();
    for (const char* key : {"fetchedAt", "fiveHourPct", "fiveHourResetIn", "sevenDayPct", "sevenDayResetIn"}) {
        if (!payload.value(QLatin1String(key)).isDouble())
            return std::nullopt;
    }
    const double age = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - payload.value("fetchedAt").toDouble();
    if (age >= 86400)
        return std::nullopt;
    const int elapsed = age < 0 ? 0 : int(age);
    const int five = payload.value("fiveHourResetIn").toInt() - elapsed;
    const int seven = payload.value("sevenDayResetIn").toInt() - elapsed;
    if (five <= 0 && seven <= 0)
        return std::nullopt;
    OAuthRateLimits limits{payload.value("fiveHourPct").toInt(), std::max(0, five),
                                 payload.value("sevenDayPct").toInt(), std::max(0, seven), std::nullopt};
    if (payload.value("planName").isString())
        limits.planName = payload.value("planName").toString();
    return limits;
}

bool saveClaudeOAuthDiskCache(const OAuthRateLimits& limits)
{
    const QString path = claudeOAuthDiskCachePath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QJsonObject payload{{"fetchedAt", double(QDateTime::currentMSecsSinceEpoch()) / 1000.0},
                        {"fiveHourPct", limits.fiveHourPct},
                        {"fiveHourResetIn", limits.fiveHourResetIn},
                        {"sevenDayPct", limits.sevenDayPct},
                        {"sevenDayResetIn", limits.sevenDayResetIn}};
    if (limits.planName)
        payload.insert("planName", *limits.planName);
    return AtomicFile::write(path, QJsonDocument(payload).toJson(QJsonDocument::Compact), 0600);
}

// The whole text a decimal number in the C locale; anything else 0.
double retryAfterSeconds(const QByteArray& field)
{
    if (field.isEmpty() || std::isspace(static_cast<unsigned char>(field.front())))
        return 0;
    bool ok = false;
    const double seconds = field.toDouble(&ok);
    return ok && std::isfinite(seconds) ? seconds : 0;
}

/// The plan's display name only where the credentials told a tier; no plan is guessed.
std::optional<QString> knownPlanName(const std::optional<QString>& tier)
{
    return tier && !tier->isEmpty() ? std::optional(ClaudeUsageSource::planDisplayName(tier)) : std::nullopt;
}

double claudeCostEstimate(const ConversationReader::UsageStats& stats)
{
    return double(stats.inputTokens) / 1e6 * 3.0 + double(stats.outputTokens) / 1e6 * 15.0
           + double(stats.cacheReadTokens) / 1e6 * 0.3 + double(stats.cacheWriteTokens) / 1e6 * 3.0;
}

}  // namespace

ClaudeUsageSource::ClaudeUsageSource(const SecretVault& secrets) : m_secrets(secrets)
{
}

QString ClaudeUsageSource::planDisplayName(const std::optional<QString>& tier)
{
    if (!tier)
        return QStringLiteral("Pro");
    const QString lower = tier->toLower();
    if (lower.contains(QLatin1String("max_20x")))
        return QStringLiteral("Max 20x");
    if (lower.contains(QLatin1String("max")))
        return QStringLiteral("Max 5x");
    if (lower.contains(QLatin1String("team")))
        return QStringLiteral("Team");
    if (lower.contains(QLatin1String("enterprise")))
        return QStringLiteral("Enterprise");
    return QStringLiteral("Pro");
}

QString ClaudeUsageSource::planName(const SecretVault& secrets)
{
    for (const QByteArray& text : claudeCredentialTexts(secrets)) {
        if (const auto plan = knownPlanName(quotedAfter(text, "\"rateLimitTier\":\"")))
            return *plan;
    }
    return {};
}

QCoro::Task<std::optional<OAuthRateLimits>> ClaudeUsageSource::fetchOAuthRateLimits(UsageGathering& gathering)
{
    if (!m_lastAnswer)
        m_lastAnswer = co_await inBackground(&loadClaudeOAuthDiskCache);
    const std::optional<OAuthRateLimits> fallback = m_lastAnswer;
    if (m_backoffUntil && QDateTime::currentDateTimeUtc() < *m_backoffUntil)
        co_return fallback;
    const ClaudeCredentials credentials = co_await readClaudeCredentialsInBackground(m_secrets);
    const QUrl url(gathering.endpoints.claudeApi + QStringLiteral("/api/oauth/usage"));
    if (!credentials.accessToken || !mayCarryBearerToken(url))
        co_return fallback;
    HttpRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + credentials.accessToken->toUtf8()},
                       {"anthropic-beta", "oauth-2025-04-20"}};
    const HttpAnswer answer = co_await sendHttp(gathering.network, request);
    if (answer.transportFailed)
        co_return fallback;
    if (answer.status == 429) {
        const double wait = std::max(retryAfterSeconds(answer.retryAfter), double(kMinimumBackoffSeconds));
        m_backoffUntil = QDateTime::currentDateTimeUtc().addMSecs(qint64(wait * 1000));
        co_return fallback;
    }
    const QJsonDocument body = QJsonDocument::fromJson(answer.body);
    if (answer.status < 200 || answer.status > 299 || !body.isObject())
        co_return fallback;
    const ClaudeUsageRateLimitSnapshot values =
        ClaudeUsageRateLimitParser::parse(body.object(), QDateTime::currentDateTimeUtc());
    const OAuthRateLimits result{values.fiveHourPct, values.fiveHourResetIn, values.sevenDayPct,
                                 values.sevenDayResetIn, knownPlanName(credentials.tier)};
    m_lastAnswer = result;
    m_backoffUntil.reset();
    // Named, not written inside the co_await: GCC 12 destroys a lambda temporary of a co_await
    // expression twice. The write ends with an fsync, which the main thread must not wait for.
    const auto save = [result] { return saveClaudeOAuthDiskCache(result); };
    (void)co_await inBackground(save);
    co_return result;
}

QCoro::Task<std::optional<AgentUsage>> ClaudeUsageSource::fetch(UsageGathering& gathering)
{
    const auto [present, stats, fileLimits] = co_await inBackground([] {
        using Read = std::tuple<bool, ConversationReader::UsageStats, std::optional<ConversationReader::RateLimitInfo>>;
        if (!QFileInfo::exists(Paths::home(QStringLiteral(".claude"))))
            return Read{};
        return Read{true, ConversationReader::claudeDailyUsageStats(QDateTime::currentDateTime()),
                    ConversationReader::readRateLimits()};
    });
    if (!present) {
        gathering.errors.insert(QStringLiteral("claude"), QStringLiteral("~/.claude not found"));
        co_return std::nullopt;
    }
    const std::optional<OAuthRateLimits> endpoint = co_await fetchOAuthRateLimits(gathering);
    std::optional<QString> plan = endpoint ? endpoint->planName : std::nullopt;
    if (!plan && (fileLimits || !endpoint)) {
        const ClaudeCredentials credentials = co_await readClaudeCredentialsInBackground(m_secrets);
        plan = knownPlanName(credentials.tier);
    }

    AgentUsage usage;
    usage.agent = QStringLiteral("claude");
    usage.planName = plan;
    if (fileLimits) {
        usage.sessionPct = fileLimits->fiveHourPct;
        usage.weeklyPct = fileLimits->sevenDayPct;
        usage.sessionResetIn = fileLimits->fiveHourResetIn > 0 ? fileLimits->fiveHourResetIn
                               : endpoint                      ? endpoint->fiveHourResetIn
                                                               : 0;
        usage.weeklyResetIn = fileLimits->sevenDayResetIn > 0 ? fileLimits->sevenDayResetIn
                              : endpoint                      ? endpoint->sevenDayResetIn
                                                              : 0;
    } else if (endpoint) {
        usage.sessionPct = endpoint->fiveHourPct;
        usage.sessionResetIn = endpoint->fiveHourResetIn;
        usage.weeklyPct = endpoint->sevenDayPct;
        usage.weeklyResetIn = endpoint->sevenDayResetIn;
    }
    usage.inputTokens = stats.inputTokens;
    usage.outputTokens = stats.outputTokens;
    usage.cacheTokens = stats.cacheReadTokens + stats.cacheWriteTokens;
    usage.estimatedCostToday = claudeCostEstimate(stats);
    co_return usage;
}
