/*
 * Builds the Codex entry from the usage endpoint's answer and the day's token counts in the local
 * transcripts. fetch() reads the auth file and asks the endpoint; on a 401 or 403 it refreshes the
 * token, stores it and asks once more. An endpoint failure does not end the fetch: the entry then
 * carries the local counts, their cost estimate and a plan derived from the auth file. The steps
 * share the gathering, whose "codex" error a failed request sets and a good answer removes. File
 * reads and writes are awaited through inBackground.
 */
#include "usage/CodexUsageSource.h"
#include "usage/UsageGathering.h"
#include "usage/UsageHttp.h"
#include "usage/UsageJson.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/OwnedFile.h"
#include "platform/Paths.h"
#include "transcripts/UsageStats.h"

#include <QJsonDocument>

#include <cmath>

namespace {

// Without usage, authenticationFailed tells fetch() whether a new token could help: it is true
// only after a 401 or 403.
struct CodexAnswer {
    std::optional<AgentUsage> usage;
    bool authenticationFailed = false;
};

// The Codex CLI's public OAuth client.
const char* const kCodexClientId = "app_EMoamEEZ73f0CkXaXp7hrann";
const QString kCodex = QStringLiteral("codex");

void log(const QString& message)
{
    Log::console(lcUsage, "UsageDataProvider", message);
}

// The default of 0.5 has a fraction, so a missing or non-numeric value fails the trunc test and
// gives 0, just as 12.5 does. The bound of 9e15 lies just under 2^53, where a double still holds
// whole numbers exactly, and keeps the cast to qint64 in range.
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

// Rates are per million tokens: 2,000,000 input and 100,000 output tokens give 5.0 + 1.0 = 6.0.
// Cache tokens do not enter the sum, and a day without input or output has no estimate rather than
// a zero one.
std::optional<double> codexCostEstimate(const ConversationReader::UsageStats& stats)
{
    if (stats.inputTokens < 1 && stats.outputTokens < 1)
        return std::nullopt;
    return double(stats.inputTokens) / 1e6 * 2.5 + double(stats.outputTokens) / 1e6 * 10.0;
}

// Stands in for the endpoint's plan when there is no answer. Modes other than "chatgpt" pass
// through unchanged, and an absent mode stays absent.
std::optional<QString> planFromAuthMode(const QJsonObject& auth)
{
    const std::optional<QString> mode = stringIn(auth, "auth_mode");
    if (mode && *mode == QLatin1String("chatgpt"))
        return QStringLiteral("ChatGPT Plus");
    return mode;
}

// The token and account are taken by value because the coroutine's frame must own them across its
// suspensions; `gathering` is only referenced and has to outlive the call.
QCoro::Task<CodexAnswer> fetchCodexAPIUsage(UsageGathering& gathering, QString accessToken,
                                           std::optional<QString> accountId)
{
    // The base URL comes from reading config.toml, hence the background call.
    const QString baseURL = co_await inBackground(&CodexUsageSource::backendBaseURL);
    const QUrl url(baseURL + QStringLiteral("/wham/usage"));
    // The check comes before the Authorization header is built, since config.toml can name a
    // different host. The flag stays false here, so no refresh follows.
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
    const HttpAnswer answer = co_await sendHttp(gathering.network, request);
    if (answer.transportFailed) {
        gathering.errors.insert(kCodex, answer.errorText);
        co_return CodexAnswer{};
    }
    log(QStringLiteral("Codex API status: %1").arg(answer.status));
    log(QStringLiteral("Codex API body: %1").arg(QString::fromUtf8(answer.body).left(500)));
    // Only these two statuses set the flag that leads to a refresh. The error entered here stays
    // if the refresh fails.
    if (answer.status == 401 || answer.status == 403) {
        gathering.errors.insert(kCodex, QStringLiteral("Token expired"));
        co_return CodexAnswer{std::nullopt, true};
    }
    if (answer.status < 200 || answer.status > 299) {
        gathering.errors.insert(kCodex, QStringLiteral("API error %1").arg(answer.status));
        co_return CodexAnswer{};
    }
    const QJsonDocument body = QJsonDocument::fromJson(answer.body);
    if (!body.isObject())
        co_return CodexAnswer{};
    // On the second attempt this clears the "Token expired" that the first one entered.
    gathering.errors.remove(kCodex);
    co_return CodexAnswer{CodexUsageSource::usageFromAnswer(body.object()), false};
}

// Takes the whole auth object, not just its tokens, so that the fields this code does not touch
// survive the rewrite of the file.
QCoro::Task<std::optional<QString>> refreshCodexToken(UsageGathering& gathering, QString refreshToken,
                                                      QString authPath, QJsonObject auth)
{
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(gathering.endpoints.codexAuth + QStringLiteral("/oauth/token"));
    request.timeout = std::chrono::seconds(30);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = QJsonDocument(QJsonObject{{"client_id", QLatin1String(kCodexClientId)},
                                             {"grant_type", "refresh_token"},
                                             {"refresh_token", refreshToken},
                                             {"scope", "openid profile email"}})
                       .toJson(QJsonDocument::Compact);
    const std::optional<RefreshedToken> refreshed = co_await sendTokenRefresh(gathering.network, request);
    if (!refreshed)
        co_return std::nullopt;
    // value() returns a copy, so the changed tokens must be inserted into `auth` again below.
    QJsonObject tokens = auth.value("tokens").toObject();
    tokens.insert("access_token", refreshed->accessToken);
    // An answer may omit these two; the stored value is then kept, so an omitted refresh token
    // does not erase the one needed next time.
    for (const char* key : {"refresh_token", "id_token"}) {
        if (const auto value = stringIn(refreshed->body, key))
            tokens.insert(QLatin1String(key), *value);
    }
    auth.insert("tokens", tokens);
    auth.insert("last_refresh", QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    // Named, not written inside the co_await (GCC 12 destroys a lambda temporary of a co_await
    // expression twice); the write ends with an fsync, which the main thread must not wait for.
    const auto write = [authPath, auth] { return writeAuthFile(authPath, auth); };
    (void)co_await inBackground(write);
    // The result of the write is discarded: the new token serves this gathering even when the file
    // could not be updated.
    co_return refreshed->accessToken;
}

}  // namespace

// The known names match in exact lower case; anything else is lowered and then capitalised word by
// word, so "PRO" still ends as "Pro".
QString CodexUsageSource::planName(const std::optional<QString>& planType)
{
    if (!planType)
        return QStringLiteral("Free");
    static const QMap<QString, QString> known{{"pro", "Pro"}, {"plus", "Plus"}, {"team", "Team"},
                                              {"enterprise", "Enterprise"}};
    if (known.contains(*planType))
        return known.value(*planType);
    QString name = planType->toLower();
    // A letter is raised only at the start or after a character that is neither letter nor digit:
    // "edu_k12" becomes "Edu_K12", while the x of "2x" stays small.
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name.at(i).isLetter() && (i == 0 || !name.at(i - 1).isLetterOrNumber()))
            name[i] = name.at(i).toUpper();
    }
    return name;
}

AgentUsage CodexUsageSource::usageFromAnswer(const QJsonObject& body)
{
    // Read once so that both windows count from the same instant. "reset_at" is in seconds since
    // the epoch: 1,700,003,600 at a `now` of 1,700,000,000 leaves 3600.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject rateLimit = body.value("rate_limit").toObject();
    const QJsonObject primary = rateLimit.value("primary_window").toObject();
    const QJsonObject secondary = rateLimit.value("secondary_window").toObject();
    const QJsonObject credits = body.value("credits").toObject();
    AgentUsage usage;
    usage.agent = kCodex;
    usage.sessionPct = percentInRange(double(wholeNumberIn(primary, "used_percent")));
    usage.sessionResetIn = resetSecondsInRange(wholeNumberIn(primary, "reset_at") - now);
    usage.weeklyPct = percentInRange(double(wholeNumberIn(secondary, "used_percent")));
    usage.weeklyResetIn = resetSecondsInRange(wholeNumberIn(secondary, "reset_at") - now);
    const QJsonValue balance = credits.value("balance");
    // Without "has_credits" the field keeps its default. The balance counts only as a JSON number
    // and loses its fraction, 12.9 becoming 12.
    if (credits.value("has_credits").toBool(false)) {
        const double value = balance.isDouble() ? balance.toDouble() : 0.0;
        usage.creditsRemaining = std::isfinite(value) && std::fabs(value) < 9e15 ? qint64(std::trunc(value)) : 0;
    }
    usage.planName = planName(stringIn(body, "plan_type"));
    return usage;
}

QString CodexUsageSource::backendBaseURL()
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
    // A scan by line rather than a TOML parse; the first matching line with a non-empty value
    // decides.
    for (const QString& rawLine : QString::fromUtf8(*config).split(QLatin1Char('\n'))) {
        const QString line = trimmed(rawLine);
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!line.startsWith(QLatin1String("chatgpt_base_url")) || equals < 0)
            continue;
        QString value = trimmed(line.mid(equals + 1)).remove(QLatin1Char('"'));
        if (value.isEmpty())
            continue;
        // Trailing slashes go first so that the suffix joins with a single one: "host/api//"
        // becomes "host/api/backend-api".
        while (value.endsWith(QLatin1Char('/')))
            value.chop(1);
        return value.contains(QLatin1String("/backend-api")) ? value : value + QStringLiteral("/backend-api");
    }
    return fallback;
}

QCoro::Task<std::optional<AgentUsage>> CodexUsageSource::fetch(UsageGathering& gathering)
{
    const QString authPath = Paths::home(QStringLiteral(".codex/auth.json"));
    const auto read = [authPath] {
        // A missing, unreadable or malformed file ends as an empty object, so all three meet the
        // same access token check below.
        return QJsonDocument::fromJson(OwnedFile::readRegular(authPath, kConfigFileBytes).value_or(QByteArray())).object();
    };
    const QJsonObject auth = co_await inBackground(read);
    const QJsonObject tokens = auth.value("tokens").toObject();
    const std::optional<QString> accessToken = stringIn(tokens, "access_token");
    if (!accessToken) {
        gathering.errors.insert(kCodex, QStringLiteral("~/.codex/auth.json missing or invalid"));
        co_return std::nullopt;
    }
    const std::optional<QString> accountId = stringIn(tokens, "account_id");
    CodexAnswer answer = co_await fetchCodexAPIUsage(gathering, *accessToken, accountId);
    // Only a refused token is worth a refresh; a server or network failure is not.
    const std::optional<QString> refreshToken = stringIn(tokens, "refresh_token");
    // There is no loop: the second answer is taken as it is, even if it is refused again.
    if (!answer.usage && answer.authenticationFailed && refreshToken && !refreshToken->isEmpty()) {
        const auto newToken = co_await refreshCodexToken(gathering, *refreshToken, authPath, auth);
        if (newToken)
            answer = co_await fetchCodexAPIUsage(gathering, *newToken, accountId);
    }
    const ConversationReader::UsageStats stats =
        co_await inBackground([] { return ConversationReader::codexUsageStats(QDateTime::currentDateTime()); });
    AgentUsage usage = answer.usage.value_or(AgentUsage{});
    usage.agent = kCodex;
    // An answered usage already has its plan from usageFromAnswer, which must not be overwritten.
    if (!answer.usage)
        usage.planName = planFromAuthMode(auth);
    // The endpoint's answer carries no token counts, so these are filled in on both paths.
    usage.inputTokens = stats.inputTokens;
    usage.outputTokens = stats.outputTokens;
    usage.cacheTokens = stats.cacheReadTokens;
    usage.estimatedCostToday = codexCostEstimate(stats);
    co_return usage;
}
