// The Codex entry: the vendor's usage endpoint with the Codex CLI's tokens, and the day's
// tokens from the rollouts.
#include "usage/UsageGatherer.h"
#include "usage/UsageHttp.h"
#include "usage/UsageJson.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/OwnedFile.h"
#include "platform/Paths.h"
#include "transcripts/UsageStats.h"

#include <QJsonDocument>

#include <cmath>

// The outcome of one call to the usage endpoint. authenticationFailed is set for a 401 or 403
// alone and is what lets fetchCodexUsage try a token refresh; after other failures both fields
// keep their defaults.
struct UsageGatherer::CodexAnswer {
    std::optional<AgentUsage> usage;
    bool authenticationFailed = false;
};

namespace {

// The Codex CLI's public OAuth client.
const char* const kCodexClientId = "app_EMoamEEZ73f0CkXaXp7hrann";
const QString kCodex = QStringLiteral("codex");

void log(const QString& message)
{
    Log::console(lcUsage, "UsageDataProvider", message);
}

// A missing or non-numeric member reads as 0.5, which the whole-number test turns into 0, as it
// does a real fraction such as 41.5. The bound of 9e15 lies below 2^53, so an accepted value
// converts to qint64 exactly.
qint64 wholeNumberIn(const QJsonObject& object, const char* key)
{
    const double value = object.value(QLatin1String(key)).toDouble(0.5);
    return std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9e15 ? qint64(value) : 0;
}

// Sorted keys and pretty printing: QJsonDocument writes object keys in sorted order.
bool writeAuthFile(const QString& path, const QJsonObject& auth)
{
    return AtomicFile::write(path, QJsonDocument(auth).toJson(QJsonDocument::Indented));
}

// Charges 2.5 per million input tokens and 10 per million output tokens: 2,000,000 in and 100,000
// out give 5.0 + 1.0 = 6.0. Cache tokens do not count, and a day without tokens has no estimate
// rather than one of zero.
std::optional<double> codexCostEstimate(const ConversationReader::UsageStats& stats)
{
    if (stats.inputTokens < 1 && stats.outputTokens < 1)
        return std::nullopt;
    return double(stats.inputTokens) / 1e6 * 2.5 + double(stats.outputTokens) / 1e6 * 10.0;
}

// The plan shown when the endpoint gave no usage. A mode other than "chatgpt" passes through
// unchanged, and a missing one stays absent.
std::optional<QString> planFromAuthMode(const QJsonObject& auth)
{
    const std::optional<QString> mode = stringIn(auth, "auth_mode");
    if (mode && *mode == QLatin1String("chatgpt"))
        return QStringLiteral("ChatGPT Plus");
    return mode;
}

}  // namespace

QString UsageGatherer::codexPlanName(const std::optional<QString>& planType)
{
    if (!planType)
        return QStringLiteral("Free");
    static const QMap<QString, QString> known{{"pro", "Pro"}, {"plus", "Plus"}, {"team", "Team"},
                                              {"enterprise", "Enterprise"}};
    // The lookup is case-sensitive; "PRO" misses it and still becomes "Pro" through the loop
    // below.
    if (known.contains(*planType))
        return known.value(*planType);
    // Lower-cases the whole name, then raises each letter that starts it or follows a character
    // that is neither letter nor digit: "new_PLAN" becomes "New_Plan", while the x in "2x" stays
    // small.
    QString name = planType->toLower();
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name.at(i).isLetter() && (i == 0 || !name.at(i - 1).isLetterOrNumber()))
            name[i] = name.at(i).toUpper();
    }
    return name;
}

// Tolerates a partial answer: a missing window reads as an empty object, whose figures all come
// out as 0.
AgentUsage UsageGatherer::codexUsageFromAnswer(const QJsonObject& body)
{
    // Read once, so that both windows count down from the same instant.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject rateLimit = body.value("rate_limit").toObject();
    const QJsonObject primary = rateLimit.value("primary_window").toObject();
    const QJsonObject secondary = rateLimit.value("secondary_window").toObject();
    const QJsonObject credits = body.value("credits").toObject();
    AgentUsage usage;
    usage.agent = kCodex;
    usage.sessionPct = percentInRange(double(wholeNumberIn(primary, "used_percent")));
    // reset_at is a point in time in epoch seconds, and the difference is what remains: now + 3600
    // gives 3600. A past or missing time gives a negative difference, which is clamped to 0.
    usage.sessionResetIn = resetSecondsInRange(wholeNumberIn(primary, "reset_at") - now);
    usage.weeklyPct = percentInRange(double(wholeNumberIn(secondary, "used_percent")));
    usage.weeklyResetIn = resetSecondsInRange(wholeNumberIn(secondary, "reset_at") - now);
    const QJsonValue balance = credits.value("balance");
    // creditsRemaining is touched only when the account has credits. A balance that is not a JSON
    // number then counts as 0, and 12.9 is cut to 12.
    if (credits.value("has_credits").toBool(false)) {
        const double value = balance.isDouble() ? balance.toDouble() : 0.0;
        usage.creditsRemaining = std::isfinite(value) && std::fabs(value) < 9e15 ? qint64(std::trunc(value)) : 0;
    }
    usage.planName = codexPlanName(stringIn(body, "plan_type"));
    return usage;
}

// Scans the configuration line by line instead of parsing it as TOML, and takes the first matching
// line with a non-empty value. It reads a file, so fetchCodexAPIUsage runs it on the thread pool.
QString UsageGatherer::codexBackendBaseURL()
{
    const QString fallback = UsageEndpoints::fromSettings().codexBackend;
    const auto config = OwnedFile::readRegular(Paths::home(QStringLiteral(".codex/config.toml")), kConfigFileBytes);
    if (!config)
        return fallback;
    const auto trimmed = [](QString text) {
        while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove(0, 1);
        while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
            text.chop(1);
        return text;
    };
    for (const QString& rawLine : QString::fromUtf8(*config).split(QLatin1Char('\n'))) {
        const QString line = trimmed(rawLine);
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!line.startsWith(QLatin1String("chatgpt_base_url")) || equals < 0)
            continue;
        QString value = trimmed(line.mid(equals + 1)).remove(QLatin1Char('"'));
        if (value.isEmpty())
            continue;
        // Trailing slashes go first so that the appended path does not start with a double one: a
        // value ending in "/x//" becomes "/x/backend-api". A value that already contains
        // "/backend-api" gets nothing appended.
        while (value.endsWith(QLatin1Char('/')))
            value.chop(1);
        return value.contains(QLatin1String("/backend-api")) ? value : value + QStringLiteral("/backend-api");
    }
    return fallback;
}

// Arguments are taken by value because the coroutine suspends and may outlive the caller's own
// strings.
QCoro::Task<UsageGatherer::CodexAnswer> UsageGatherer::fetchCodexAPIUsage(QString accessToken,
                                                                          std::optional<QString> accountId)
{
    const QString baseURL = co_await inBackground(&codexBackendBaseURL);
    const QUrl url(baseURL + QStringLiteral("/wham/usage"));
    // The base address can come from the user's configuration file, so it is checked before the
    // token is put into a request. A refusal does not count as an authentication failure and so
    // triggers no refresh.
    if (!mayCarryBearerToken(url)) {
        log(QStringLiteral("Codex API: refusing to send the token to %1").arg(url.toDisplayString()));
        co_return CodexAnswer{};
    }
    HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(30);
    request.headers = {{"Authorization", "Bearer " + accessToken.toUtf8()},
                       {"User-Agent", "Vestibrook"},
                       {"Accept", "application/json"}};
    if (accountId && !accountId->isEmpty())
        request.headers.append({"ChatGPT-Account-Id", accountId->toUtf8()});
    log(QStringLiteral("Codex API: %1").arg(url.toDisplayString()));
    const HttpAnswer answer = co_await sendHttp(network(), request);
    // No HTTP status arrived at all; answers with an error status are handled further down.
    if (answer.transportFailed) {
        setError(kCodex, answer.errorText);
        co_return CodexAnswer{};
    }
    log(QStringLiteral("Codex API status: %1").arg(answer.status));
    log(QStringLiteral("Codex API body: %1").arg(QString::fromUtf8(answer.body).left(500)));
    if (answer.status == 401 || answer.status == 403) {
        setError(kCodex, QStringLiteral("Token expired"));
        co_return CodexAnswer{std::nullopt, true};
    }
    if (answer.status < 200 || answer.status > 299) {
        setError(kCodex, QStringLiteral("API error %1").arg(answer.status));
        co_return CodexAnswer{};
    }
    const QJsonDocument body = QJsonDocument::fromJson(answer.body);
    if (!body.isObject())
        co_return CodexAnswer{};
    // On the retry after a refresh, this removes the "Token expired" that the first attempt
    // recorded.
    clearError(kCodex);
    co_return CodexAnswer{codexUsageFromAnswer(body.object()), false};
}

// Trades the refresh token for a new access token and writes the result back to auth.json. `auth`
// is the whole file as read earlier, so members that this code does not know survive the rewrite.
QCoro::Task<std::optional<QString>> UsageGatherer::refreshCodexToken(QString refreshToken, QString authPath,
                                                                     QJsonObject auth)
{
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(m_endpoints.codexAuth + QStringLiteral("/oauth/token"));
    request.timeout = std::chrono::seconds(30);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = QJsonDocument(QJsonObject{{"client_id", QLatin1String(kCodexClientId)},
                                             {"grant_type", "refresh_token"},
                                             {"refresh_token", refreshToken},
                                             {"scope", "openid profile email"}})
                       .toJson(QJsonDocument::Compact);
    const std::optional<RefreshedToken> refreshed = co_await sendTokenRefresh(network(), request);
    if (!refreshed)
        co_return std::nullopt;
    QJsonObject tokens = auth.value("tokens").toObject();
    tokens.insert("access_token", refreshed->accessToken);
    // The endpoint may leave these two out; the stored values then stay in place, so the next
    // refresh still has a token to send.
    for (const char* key : {"refresh_token", "id_token"}) {
        if (const auto value = stringIn(refreshed->body, key))
            tokens.insert(QLatin1String(key), *value);
    }
    // `tokens` is a copy, so the changes reach `auth` only through this insert.
    auth.insert("tokens", tokens);
    auth.insert("last_refresh", QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    (void)writeAuthFile(authPath, auth);
    co_return refreshed->accessToken;
}

// Without an access token there is no entry. With one there is always an entry: if the endpoint
// fails, it still carries the local token counts, the cost estimate and the plan from the auth
// mode.
QCoro::Task<std::optional<AgentUsage>> UsageGatherer::fetchCodexUsage()
{
    const QString authPath = Paths::home(QStringLiteral(".codex/auth.json"));
    // A file that cannot be read or parsed ends as an empty object, which the access token check
    // below turns into an error.
    const QJsonObject auth
        = QJsonDocument::fromJson(OwnedFile::readRegular(authPath, kConfigFileBytes).value_or(QByteArray())).object();
    const QJsonObject tokens = auth.value("tokens").toObject();
    const std::optional<QString> accessToken = stringIn(tokens, "access_token");
    if (!accessToken) {
        setError(kCodex, QStringLiteral("~/.codex/auth.json missing or invalid"));
        co_return std::nullopt;
    }
    const std::optional<QString> accountId = stringIn(tokens, "account_id");
    CodexAnswer answer = co_await fetchCodexAPIUsage(*accessToken, accountId);
    // Only a refused token is worth a refresh; a server or network failure is not.
    const std::optional<QString> refreshToken = stringIn(tokens, "refresh_token");
    // At most one refresh and one retry. If the refresh fails, the refused answer and its "Token
    // expired" error stand.
    if (!answer.usage && answer.authenticationFailed && refreshToken && !refreshToken->isEmpty()) {
        const auto newToken = co_await refreshCodexToken(*refreshToken, authPath, auth);
        if (newToken)
            answer = co_await fetchCodexAPIUsage(*newToken, accountId);
    }
    // Reading the rollouts would block the main thread, so it runs on the thread pool, whether or
    // not the endpoint answered.
    const ConversationReader::UsageStats stats =
        co_await inBackground([] { return ConversationReader::codexUsageStats(QDateTime::currentDateTime()); });
    AgentUsage usage = answer.usage.value_or(AgentUsage{});
    usage.agent = kCodex;
    // The plan name from the endpoint wins; the auth mode is just a stand-by.
    if (!answer.usage)
        usage.planName = planFromAuthMode(auth);
    usage.inputTokens = stats.inputTokens;
    usage.outputTokens = stats.outputTokens;
    usage.cacheTokens = stats.cacheReadTokens;
    usage.estimatedCostToday = codexCostEstimate(stats);
    co_return usage;
}
