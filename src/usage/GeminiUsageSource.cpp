/*
 * Builds the Gemini entry from the Gemini CLI's stored credentials and Google's Code Assist
 * service. fetch() reads the credentials, refreshes an expired token with the OAuth client found
 * in the installed CLI's own source, then asks for the project and tier, and last for the quota
 * buckets. The order matters: the refresh precedes both requests, and the quota request carries
 * the project from the first. The buckets are reduced to one figure per model tier, which also
 * fill the session and weekly fields. Unlike the Codex source, a failure that stops the fetch
 * leaves no partial entry, only an error under "gemini".
 */
#include "usage/GeminiUsageSource.h"
#include "usage/UsageGathering.h"
#include "usage/UsageHttp.h"
#include "usage/UsageJson.h"

#include "platform/AtomicFile.h"
#include "platform/DirectoryListing.h"
#include "platform/Log.h"
#include "platform/OwnedFile.h"
#include "platform/Paths.h"
#include "transcripts/JsonScan.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrlQuery>

#include <cmath>
#include <unistd.h>

namespace {

const QString kGemini = QStringLiteral("gemini");

// Far above the few hundred kilobytes of a bundled chunk of the Gemini CLI.
constexpr qint64 kGeminiSourceBytes = 64 * 1024 * 1024;

// Decoding replaces malformed sequences, so text that does not encode back to the same bytes was
// not valid UTF-8 and is refused.
std::optional<QString> readUtf8(const QString& path)
{
    const auto bytes = OwnedFile::readRegular(path, kGeminiSourceBytes);
    if (!bytes)
        return std::nullopt;
    QString text = QString::fromUtf8(*bytes);
    return text.toUtf8() == *bytes ? std::optional(text) : std::nullopt;
}

// The launcher's destination when it is a symlink (relative ones joined to its folder), then
// without its last two components.
QString geminiRoot(const QString& launcher)
{
    QString resolved = launcher;
    char buffer[4096];
    // readlink writes no terminating zero, so the length it returns bounds the copy. For a plain
    // file it returns -1, the target stays empty and the launcher's own path is used. Only one
    // level of link is followed.
    const ssize_t length = ::readlink(QFile::encodeName(launcher).constData(), buffer, sizeof buffer);
    const QString target = length > 0 ? QFile::decodeName(QByteArray(buffer, length)) : QString();
    if (!target.isEmpty())
        resolved = target.startsWith(QLatin1Char('/')) ? target : QFileInfo(launcher).path() + QLatin1Char('/') + target;
    // "/usr/local/bin/gemini" gives "/usr/local". A link to
    // "../lib/node_modules/@google/gemini-cli/dist/index.js" gives
    // "/usr/local/bin/../lib/node_modules/@google/gemini-cli"; the ".." is left for the file
    // system to resolve. The max keeps a path of fewer than two parts from asking for a negative
    // size.
    QStringList parts = resolved.split(QLatin1Char('/'));
    parts.resize(std::max<qsizetype>(0, parts.size() - 2));
    return parts.join(QLatin1Char('/'));
}

// Tries the bundled layout first, where the client sits in one of several chunk files, so each is
// searched for the identifier. A bundle without a match falls through to the separate oauth2.js.
std::optional<QString> geminiSourceUnder(const QString& root)
{
    if (const auto names = DirectoryListing::names(root + QStringLiteral("/bundle"))) {
        for (const QString& name : *names) {
            if (!name.startsWith(QLatin1String("chunk-")) || !name.endsWith(QLatin1String(".js")))
                continue;
            const auto text = readUtf8(root + QStringLiteral("/bundle/") + name);
            if (text && text->contains(QLatin1String("OAUTH_CLIENT_ID")))
                return text;
        }
    }
    const QString core = QStringLiteral("/@google/gemini-cli-core/dist/src/code_assist/oauth2.js");
    // The places under the root where the core package may be installed, tried in this order; the
    // first readable file is returned without looking at its content.
    for (const QString& relative : {QStringLiteral("/libexec/lib/node_modules/@google/gemini-cli/node_modules"),
                                    QStringLiteral("/lib/node_modules/@google/gemini-cli/node_modules"),
                                    QStringLiteral("/node_modules")}) {
        if (const auto text = readUtf8(root + relative + core))
            return text;
    }
    return std::nullopt;
}

// An absent or unreadable time counts as 0. The milliseconds are divided as integers, so 90,500 ms
// left gives 90 seconds.
int secondsUntil(const std::optional<QString>& resetTime, const QDateTime& now)
{
    if (!resetTime)
        return 0;
    const auto atMs = ConversationReader::detail::internetDateMs(resetTime->toUtf8());
    if (!atMs)
        return 0;
    return resetSecondsInRange((*atMs - now.toMSecsSinceEpoch()) / 1000);
}

// Without a reset time there is no text at all. Otherwise 5400 seconds read "Resets in 1h 30m" and
// 3599 read "Resets in 59m", the leftover seconds being dropped.
std::optional<QString> resetDescription(const std::optional<QString>& resetTime, const QDateTime& now)
{
    if (!resetTime)
        return std::nullopt;
    const int seconds = secondsUntil(resetTime, now);
    if (seconds < 1)
        return QStringLiteral("Resets now");
    if (seconds >= 3600)
        return QStringLiteral("Resets in %1h %2m").arg(seconds / 3600).arg(seconds % 3600 / 60);
    return QStringLiteral("Resets in %1m").arg(seconds / 60);
}

// Puts the token into the request without checking the address; fetch() has to pass `base` through
// mayCarryBearerToken before any call reaches this.
HttpRequest codeAssistRequest(const QString& base, const char* method, const QString& token, QByteArray body)
{
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(base + QStringLiteral("/v1internal:") + QLatin1String(method));
    request.headers = {{"Authorization", "Bearer " + token.toUtf8()}, {"Content-Type", "application/json"}};
    request.body = std::move(body);
    return request;
}

/// The OAuth client (identifier, secret) that a Gemini CLI source file declares.
std::optional<std::pair<QString, QString>> extractGeminiOAuthClientCredentials(const QString& source)
{
    // The patterns are static so that they are compiled once. They accept either kind of quote,
    // and group 1 is the text between them; both assignments must be in the same source, since one
    // half of the client is of no use alone.
    static const QRegularExpression clientId(QStringLiteral(R"(OAUTH_CLIENT_ID\s*=\s*["']([^"']+)["'])"));
    static const QRegularExpression clientSecret(QStringLiteral(R"(OAUTH_CLIENT_SECRET\s*=\s*["']([^"']+)["'])"));
    const QRegularExpressionMatch id = clientId.match(source);
    const QRegularExpressionMatch secret = clientSecret.match(source);
    if (!id.hasMatch() || !secret.hasMatch())
        return std::nullopt;
    return std::pair(id.captured(1), secret.captured(1));
}

// Returns the project and the tier's identifier. A failure enters no error and leaves both absent,
// because the fetch can go on: the quota request works without naming a project, and planName
// falls back to the email.
QCoro::Task<std::pair<std::optional<QString>, std::optional<QString>>> loadGeminiCodeAssist(UsageGathering& gathering,
                                                                                            QString token)
{
    const HttpAnswer answer = co_await sendHttp(
        gathering.network, codeAssistRequest(gathering.endpoints.googleCodeAssist, "loadCodeAssist", token,
                                             R"({"metadata":{"ideType":"GEMINI_CLI","pluginType":"GEMINI"}})"));
    const QJsonDocument body = QJsonDocument::fromJson(answer.body);
    if (answer.transportFailed || answer.status != 200 || !body.isObject())
        co_return std::pair(std::nullopt, std::nullopt);
    const QJsonObject tier = body.object().value("currentTier").toObject();
    co_return std::pair(stringIn(body.object(), "cloudaicompanionProject"), stringIn(tier, "id"));
}

// Here a failure is decisive: fetch() gives up when the buckets are absent. An empty array is
// still a good answer and leads to an entry without tiers.
QCoro::Task<std::optional<QJsonArray>> retrieveGeminiUserQuota(UsageGathering& gathering, QString token,
                                                               std::optional<QString> project)
{
    const QByteArray requestBody =
        project ? QJsonDocument(QJsonObject{{"project", *project}}).toJson(QJsonDocument::Compact) : QByteArray("{}");
    const HttpAnswer answer = co_await sendHttp(
        gathering.network,
        codeAssistRequest(gathering.endpoints.googleCodeAssist, "retrieveUserQuota", token, requestBody));
    const QJsonObject body = QJsonDocument::fromJson(answer.body).object();
    const QJsonValue buckets = body.value("buckets");
    if (answer.transportFailed || answer.status != 200 || !buckets.isArray())
        co_return std::nullopt;
    // One element that is not an object voids the whole list, rather than giving figures from part
    // of an answer.
    for (const QJsonValue& bucket : buckets.toArray()) {
        if (!bucket.isObject())
            co_return std::nullopt;
    }
    co_return buckets.toArray();
}

QJsonDocument credentialsDocument(const QString& credsPath)
{
    return QJsonDocument::fromJson(OwnedFile::readRegular(credsPath, kConfigFileBytes).value_or(QByteArray()));
}

// The CLI's credentials file with a refreshed token written in, as the CLI itself would; false
// when the file is gone or could not be written.
bool storeRefreshedCredentials(const QString& credsPath, const QJsonObject& body, const QString& accessToken)
{
    // Read afresh instead of reusing the object fetch() loaded, so that other fields changed in
    // the file meanwhile are kept.
    const QJsonDocument creds = credentialsDocument(credsPath);
    if (!creds.isObject())
        return false;
    QJsonObject updated = creds.object();
    updated.insert("access_token", accessToken);
    // "expires_in" counts seconds from now, while "expiry_date" is in milliseconds since the
    // epoch: 3600 at 1,700,000,000,000 gives 1,700,003,600,000. fetch() compares against this same
    // unit.
    if (body.value("expires_in").isDouble())
        updated.insert("expiry_date", (body.value("expires_in").toDouble()
                                       + double(QDateTime::currentMSecsSinceEpoch()) / 1000.0) * 1000.0);
    // Replaced only when the answer brings one; otherwise the stored token stays, from which
    // fetch() takes the email.
    if (body.contains("id_token"))
        updated.insert("id_token", body.value("id_token"));
    return AtomicFile::write(credsPath, QJsonDocument(updated).toJson(QJsonDocument::Indented));
}

// The CLI's credentials; absent when it keeps none.
std::optional<QJsonObject> readCredentials(const QString& credsPath)
{
    // Tells a missing file from one without usable content: the latter gives an empty object, so
    // fetch() reports a missing access token rather than a missing file.
    if (!QFileInfo::exists(credsPath))
        return std::nullopt;
    return credentialsDocument(credsPath).object();
}

}  // namespace

QStringList GeminiUsageSource::standardLaunchers()
{
    return {QStringLiteral("/opt/homebrew/bin/gemini"), QStringLiteral("/usr/local/bin/gemini")};
}

GeminiUsageSource::GeminiUsageSource(QStringList launchers) : m_launchers(std::move(launchers))
{
}

// The token has the dotted form header.payload.signature, and the email is a field of the JSON in
// the second part, which is encoded in the URL variant of base64. Anything that does not decode to
// such an object gives no email.
std::optional<QString> GeminiUsageSource::emailFromIDToken(const std::optional<QString>& idToken)
{
    if (!idToken)
        return std::nullopt;
    const QStringList parts = idToken->split(QLatin1Char('.'));
    if (parts.size() < 2)
        return std::nullopt;
    const QByteArray payload = QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding);
    return stringIn(QJsonDocument::fromJson(payload).object(), "email");
}

// The order of the launchers is the order of preference. The first one whose root yields a source
// file settles the result, even if no client can be extracted from it. Reads files, so
// refreshAccessToken runs it in the background.
std::optional<std::pair<QString, QString>> GeminiUsageSource::findOAuthClientCredentials(
    const QStringList& launchers)
{
    for (const QString& launcher : launchers) {
        if (const auto source = geminiSourceUnder(geminiRoot(launcher)))
            return extractGeminiOAuthClientCredentials(*source);
    }
    return std::nullopt;
}

// Buckets without a string "modelId" or a numeric "remainingFraction" are skipped, as are models
// that belong to none of the three tiers. `now` is passed in so that the seconds and the text of
// each tier agree.
QList<ModelTierUsage> GeminiUsageSource::modelTiers(const QJsonArray& buckets, const QDateTime& now)
{
    const QString names[] = {QStringLiteral("Pro"), QStringLiteral("Flash"), QStringLiteral("Flash Lite")};
    std::optional<QJsonObject> kept[3];
    for (const QJsonValue& value : buckets) {
        const QJsonObject bucket = value.toObject();
        if (!bucket.value("modelId").isString() || !bucket.value("remainingFraction").isDouble())
            continue;
        const QString model = bucket.value("modelId").toString().toLower();
        // The order of the tests matters: "flash-lite" also contains "flash", so it must be tried
        // first or its buckets would count towards Flash. The results index `names` and `kept`.
        const int tier = model.contains(QLatin1String("flash-lite")) ? 2
                         : model.contains(QLatin1String("flash"))    ? 1
                         : model.contains(QLatin1String("pro"))      ? 0
                                                                     : -1;
        if (tier < 0)
            continue;
        const double fraction = bucket.value("remainingFraction").toDouble();
        // Several models can share a tier; the one with the least left stands for it. Fractions of
        // 0.8 and 0.25 keep the 0.25, shown below as 75 percent used. On a tie the earlier bucket
        // stays.
        if (!kept[tier] || fraction < kept[tier]->value("remainingFraction").toDouble())
            kept[tier] = bucket;
    }
    QList<ModelTierUsage> tiers;
    // Walks the tiers rather than the buckets, so the result runs Pro, Flash, Flash Lite whatever
    // the order of the answer. A tier without a bucket is left out, not shown as unused.
    for (int i = 0; i < 3; ++i) {
        if (!kept[i])
            continue;
        const std::optional<QString> reset = stringIn(*kept[i], "resetTime");
        const double used = (1.0 - kept[i]->value("remainingFraction").toDouble()) * 100.0;
        tiers.append({names[i], percentInRange(used), secondsUntil(reset, now), resetDescription(reset, now)});
    }
    return tiers;
}

// Without a tier the email itself becomes the label. The free tier reads "Free" only for a
// gmail.com address; another address, or none, reads "Workspace". An unknown tier is shown by its
// raw identifier.
std::optional<QString> GeminiUsageSource::planName(const std::optional<QString>& tierId,
                                                   const std::optional<QString>& email)
{
    if (!tierId)
        return email;
    if (*tierId == QLatin1String("standard-tier"))
        return QStringLiteral("Paid");
    if (*tierId == QLatin1String("free-tier"))
        return email && email->contains(QLatin1String("@gmail.com")) ? QStringLiteral("Free") : QStringLiteral("Workspace");
    if (*tierId == QLatin1String("legacy-tier"))
        return QStringLiteral("Legacy");
    return tierId;
}

// Finds the client, exchanges the refresh token and stores the outcome, in that order; absent when
// either of the first two steps fails. The strings are taken by value so that they live in the
// coroutine's frame across its suspensions.
QCoro::Task<std::optional<QString>> GeminiUsageSource::refreshAccessToken(UsageGathering& gathering,
                                                                          QString refreshToken, QString credsPath)
{
    // Named, not written inside the co_await: GCC 12 destroys a lambda temporary of a co_await
    // expression twice, and the list it holds with it.
    const auto find = [launchers = m_launchers] { return findOAuthClientCredentials(launchers); };
    const auto client = co_await inBackground(find);
    if (!client) {
        Log::console(lcUsage, "UsageDataProvider", QStringLiteral("Could not extract Gemini OAuth client credentials"));
        co_return std::nullopt;
    }
    QUrlQuery form;
    // Values pre-encoded, "+" and "&" included, so that the form decodes back to them.
    form.addQueryItem(QStringLiteral("client_id"), QString::fromLatin1(QUrl::toPercentEncoding(client->first)));
    // toPercentEncoding turns "a+b&c" into "a%2Bb%26c"; a bare "&" would end the value early, and
    // a bare "+" would be read as a space in a form.
    form.addQueryItem(QStringLiteral("client_secret"), QString::fromLatin1(QUrl::toPercentEncoding(client->second)));
    form.addQueryItem(QStringLiteral("refresh_token"), QString::fromLatin1(QUrl::toPercentEncoding(refreshToken)));
    form.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(gathering.endpoints.googleOAuth + QStringLiteral("/token"));
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = form.query(QUrl::FullyEncoded).toUtf8();
    const std::optional<RefreshedToken> refreshed = co_await sendTokenRefresh(gathering.network, request);
    if (!refreshed)
        co_return std::nullopt;
    // Named, not written inside the co_await (GCC 12 destroys a lambda temporary of a co_await
    // expression twice); the write ends with an fsync, which the main thread must not wait for.
    const auto store = [credsPath, body = refreshed->body, token = refreshed->accessToken] {
        // Works on copies held by the closure, since it runs away from the main thread.
        return storeRefreshedCredentials(credsPath, body, token);
    };
    (void)co_await inBackground(store);
    // Returned whether or not the file could be written, so this gathering goes on with the new
    // token either way.
    co_return refreshed->accessToken;
}

QCoro::Task<std::optional<AgentUsage>> GeminiUsageSource::fetch(UsageGathering& gathering)
{
    const QString credsPath = Paths::home(QStringLiteral(".gemini/oauth_creds.json"));
    const auto read = [credsPath] { return readCredentials(credsPath); };
    const std::optional<QJsonObject> stored = co_await inBackground(read);
    if (!stored) {
        gathering.errors.insert(kGemini, QStringLiteral("~/.gemini/oauth_creds.json not found"));
        co_return std::nullopt;
    }
    // Refers into `stored`, a local of the coroutine's frame, and so stays valid across the awaits
    // below.
    const QJsonObject& creds = *stored;
    std::optional<QString> token = stringIn(creds, "access_token");
    if (!token || token->isEmpty()) {
        gathering.errors.insert(kGemini, QStringLiteral("No access token in oauth_creds.json"));
        co_return std::nullopt;
    }
    // Checked once for both Code Assist requests, which share this base, and ahead of the refresh,
    // so that no token is renewed for an address that will not be asked.
    const QUrl codeAssist(gathering.endpoints.googleCodeAssist);
    if (!codeAssist.isValid() || !mayCarryBearerToken(codeAssist)) {
        gathering.errors.insert(kGemini, QStringLiteral("Quota API request failed"));
        co_return std::nullopt;
    }
    const std::optional<QString> email = emailFromIDToken(stringIn(creds, "id_token"));
    const QJsonValue expiry = creds.value("expiry_date");
    const std::optional<QString> refreshToken = stringIn(creds, "refresh_token");
    // The refresh is decided by the stored date, not by a refused request. Without a numeric date
    // or a refresh token the stored access token is used as it is.
    if (expiry.isDouble() && expiry.toDouble() / 1000.0 < double(QDateTime::currentMSecsSinceEpoch()) / 1000.0
        && refreshToken) {
        token = co_await refreshAccessToken(gathering, *refreshToken, credsPath);
        if (!token) {
            gathering.errors.insert(kGemini, QStringLiteral("Token refresh failed"));
            co_return std::nullopt;
        }
    }
    // Must come before the quota request, which names the project found here.
    const auto [project, tierId] = co_await loadGeminiCodeAssist(gathering, *token);
    const std::optional<QJsonArray> buckets = co_await retrieveGeminiUserQuota(gathering, *token, project);
    if (!buckets) {
        gathering.errors.insert(kGemini, QStringLiteral("Quota API request failed"));
        co_return std::nullopt;
    }
    AgentUsage usage;
    usage.agent = kGemini;
    usage.modelTiers = modelTiers(*buckets, QDateTime::currentDateTimeUtc());
    // The entry has two general windows, filled here with Pro as the session and Flash as the
    // week. Flash Lite appears only in modelTiers, and a window whose tier is missing keeps its
    // defaults.
    for (const ModelTierUsage& tier : usage.modelTiers) {
        if (tier.name == QLatin1String("Pro"))
            std::tie(usage.sessionPct, usage.sessionResetIn) = std::pair(tier.usedPct, tier.resetIn);
        else if (tier.name == QLatin1String("Flash"))
            std::tie(usage.weeklyPct, usage.weeklyResetIn) = std::pair(tier.usedPct, tier.resetIn);
    }
    usage.planName = planName(tierId, email);
    co_return usage;
}
