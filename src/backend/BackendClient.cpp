/*
 * Turns table, procedure and function calls into HTTP requests and their replies into
 * BackendResponse values. The public operations build a Request with write() and hand it to
 * send(), which first gets the bearer token and then lets sendAs() go to the network. A token
 * close to its expiry is renewed on the way, and m_renewing keeps a second renewal from starting
 * meanwhile. Failures come back as values, which the two free functions at the end turn into
 * absent results for callers that may be gone by then.
 */
#include "backend/BackendClient.h"

#include "backend/BackendCredential.h"
#include "platform/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <QCoroNetworkReply>

using namespace std::chrono_literals;
using BackendEncoding::encodeComponent;

namespace {

// Qt restarts this limit whenever bytes move, so it ends stalled transfers rather than long ones.
constexpr auto kTransferTimeout = 30s;
constexpr qint64 kRenewBeforeSeconds = 7 * 24 * 3600;
constexpr qsizetype kMaxErrorText = 500;

// A QJsonDocument has an array or an object at its top, so whatever is not an array goes out as an
// object; a scalar or null would become {}.
QByteArray jsonBytes(const QJsonValue& value)
{
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

// Tells an empty body (Null) from one that cannot be parsed (Undefined). The body true is parsed
// as [true], and its first element is the result.
QJsonValue parseBody(const QByteArray& body)
{
    if (body.trimmed().isEmpty())
        return QJsonValue::Null;
    // Scalars (a procedure's Boolean or integer) are not documents on their own.
    const auto wrapped = QJsonDocument::fromJson("[" + body + "]");
    return wrapped.isArray() ? wrapped.array().at(0) : QJsonValue(QJsonValue::Undefined);
}

BackendError errorOf(int status, const QByteArray& body, const QString& transportError)
{
    BackendError error{.httpStatus = status};
    const QJsonObject json = QJsonDocument::fromJson(body).object();
    error.code = json.value(QLatin1String("code")).toString();
    error.message = json.value(QLatin1String("message")).toString();
    error.details = json.value(QLatin1String("details")).toString();
    error.hint = json.value(QLatin1String("hint")).toString();
    // An HTML error page has no JSON message, so its first 500 bytes become the text; without an
    // answer or a body the transport's own words do.
    if (error.message.isEmpty())
        error.message = status == 0 || body.isEmpty() ? transportError : QString::fromUtf8(body.left(kMaxErrorText));
    return error;
}

std::optional<qint64> countOf(const QNetworkReply& reply)
{
    // "0-9/42", or "*/42" for no rows.
    const QByteArray range = reply.rawHeader("Content-Range");
    const qsizetype slash = range.lastIndexOf('/');
    bool ok = false;
    // In "0-9/42" the slash is at 3 and the rest reads 42. With no header, or with "*" as the
    // total, ok is false and there is no count.
    const qint64 total = slash < 0 ? 0 : range.mid(slash + 1).toLongLong(&ok);
    return ok ? std::optional<qint64>(total) : std::nullopt;
}

}  // namespace

QString BackendError::description() const
{
    return QStringLiteral("%1 (code %2, HTTP %3)").arg(message, code.isEmpty() ? QStringLiteral("none") : code).arg(httpStatus);
}

std::optional<QString> BackendResponse::rowsProblem() const
{
    // The error goes first: a failed response also has a null value, which would otherwise be
    // reported as a wrong shape.
    if (error)
        return error->description();
    if (!value.isArray())
        return QStringLiteral("the answer is not a list of rows");
    return std::nullopt;
}

BackendClient::BackendClient(QUrl baseAddress, QString publicKey, std::shared_ptr<BackendCredential> credential,
                             QObject* parent)
    : QObject(parent),
      m_baseAddress(std::move(baseAddress)),
      m_publicKey(std::move(publicKey)),
      m_credential(std::move(credential)),
      m_network(new QNetworkAccessManager(this))
{
}

BackendClient::~BackendClient() = default;

QString BackendClient::tablePath(const QString& table)
{
    return QStringLiteral("/rest/v1/") + encodeComponent(table);
}

QByteArray BackendClient::preferHeader(Returning returning, const QByteArray& extra)
{
    QByteArray prefer = returning == Returning::representation ? "return=representation" : "return=minimal";
    if (!extra.isEmpty())
        prefer += "," + extra;
    return prefer;
}

BackendClient::Request BackendClient::write(QByteArray verb, QString path, QString query, QByteArray prefer,
                                            QByteArray body)
{
    Request request;
    request.verb = std::move(verb);
    request.path = std::move(path);
    request.query = std::move(query);
    if (!prefer.isEmpty())
        request.headers.append(Header("Prefer", prefer));
    request.body = std::move(body);
    return request;
}

QCoro::Task<BackendResponse> BackendClient::select(BackendQuery query, bool countExact)
{
    Request request = write("GET", tablePath(query.table()), query.encodedQuery(), countExact ? "count=exact" : "", {});
    // With this media type PostgREST answers one bare object and fails unless exactly one row
    // matches. Such an answer is no list, so rowsProblem() would object to it.
    if (query.isSingle())
        request.headers.append(Header("Accept", "application/vnd.pgrst.object+json"));
    request.headers.append(query.headers());
    return send(std::move(request));
}

QCoro::Task<BackendResponse> BackendClient::insert(QString table, QJsonValue rows, Returning returning)
{
    return send(write("POST", tablePath(table), {}, preferHeader(returning), jsonBytes(rows)));
}

QCoro::Task<BackendResponse> BackendClient::upsert(QString table, QJsonValue rows, Upsert options)
{
    const QByteArray resolution = options.ignoreDuplicates ? "resolution=ignore-duplicates"
                                                           : "resolution=merge-duplicates";
    const QString query = options.onConflict.isEmpty()
                              ? QString()
                              : QStringLiteral("on_conflict=") + encodeComponent(options.onConflict);
    return send(write("POST", tablePath(table), query, preferHeader(options.returning, resolution), jsonBytes(rows)));
}

QCoro::Task<BackendResponse> BackendClient::update(BackendQuery filters, QJsonObject values, Returning returning)
{
    // The filters travel in the URL and the new values in the body, so a query without filters
    // reaches every row the token may change.
    return send(write("PATCH", tablePath(filters.table()), filters.encodedQuery(), preferHeader(returning),
                      jsonBytes(values)));
}

QCoro::Task<BackendResponse> BackendClient::remove(BackendQuery filters, Returning returning)
{
    return send(write("DELETE", tablePath(filters.table()), filters.encodedQuery(), preferHeader(returning), {}));
}

QCoro::Task<BackendResponse> BackendClient::rpc(QString procedure, QJsonObject params)
{
    return send(write("POST", QStringLiteral("/rest/v1/rpc/") + encodeComponent(procedure), {}, {}, jsonBytes(params)));
}

QCoro::Task<BackendResponse> BackendClient::invoke(QString function, QJsonObject body)
{
    return send(write("POST", QStringLiteral("/functions/v1/") + encodeComponent(function), {}, {}, jsonBytes(body)));
}

QCoro::Task<std::optional<QString>> BackendClient::bearerToken()
{
    const auto token = m_credential ? m_credential->token() : std::nullopt;
    if (!token)
        co_return std::nullopt;
    // A token whose expiry cannot be read is used as it stands. With 6 days left, 518400 seconds
    // are below the limit of 604800 and renewal runs; with 8 days, 691200 are not.
    const auto expiry = BackendTokens::expiry(*token);
    // Requests that arrive during a renewal skip this and go out with the current token instead of
    // waiting.
    if (expiry && !m_renewing && QDateTime::currentDateTimeUtc().secsTo(*expiry) < kRenewBeforeSeconds)
        co_await renewToken(*token);
    // Read again, since the renewal may have replaced it; after a failed one this is still the old
    // token.
    co_return m_credential->token();
}

QCoro::Task<> BackendClient::renewToken(QString token)
{
    m_renewing = true;
    // Goes to sendAs() directly, because send() would ask bearerToken() again for the very token
    // being renewed.
    const BackendResponse renewed =
        co_await sendAs(write("POST", QStringLiteral("/rest/v1/rpc/renew_device_token"), {}, {}, "{}"), token);
    m_renewing = false;
    // The answer is a bare JSON string. Anything else leaves the old token in place, and a later
    // request can try again because the flag is already cleared.
    if (renewed.ok() && renewed.value.isString() && !renewed.value.toString().isEmpty()) {
        m_credential->replace(renewed.value.toString());
        emit bearerTokenRenewed();
    } else {
        Log::console(lcBackend, "SupabaseUploader",
                     QStringLiteral("Device token renewal failed: ")
                         + (renewed.error ? renewed.error->description() : QStringLiteral("no token in the answer")));
    }
}

QCoro::Task<BackendResponse> BackendClient::send(Request request)
{
    const auto token = co_await bearerToken();
    co_return co_await sendAs(std::move(request), token);
}

QCoro::Task<BackendResponse> BackendClient::sendAs(Request request, std::optional<QString> token)
{
    QUrl url = m_baseAddress;
    // Both parts are already percent-encoded, and strict mode keeps their escapes. A base path of
    // /api and a request path of /rest/v1/items give /api/rest/v1/items.
    url.setPath(url.path(QUrl::FullyEncoded) + request.path, QUrl::StrictMode);
    if (!request.query.isEmpty())
        url.setQuery(request.query, QUrl::StrictMode);

    QNetworkRequest networkRequest(url);
    networkRequest.setTransferTimeout(static_cast<int>(std::chrono::milliseconds(kTransferTimeout).count()));
    networkRequest.setRawHeader("apikey", m_publicKey.toUtf8());
    networkRequest.setRawHeader("Authorization", "Bearer " + token.value_or(m_publicKey).toUtf8());
    networkRequest.setRawHeader("Content-Type", "application/json");
    for (const auto& [name, value] : request.headers)
        networkRequest.setRawHeader(name, value);

    // The reply belongs to this coroutine and is freed when it ends, so the status, body and texts
    // are copied out first.
    std::unique_ptr<QNetworkReply> reply(m_network->sendCustomRequest(networkRequest, request.verb, request.body));
    co_await reply.get();
    // Without an HTTP answer the attribute is unset, which reads as 0 and falls into the failure
    // branch below.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    if (status < 200 || status >= 300)
        co_return BackendResponse{.error = errorOf(status, body, reply->errorString())};
    co_return BackendResponse{.value = parseBody(body), .count = countOf(*reply)};
}

QCoro::Task<std::optional<BackendResponse>> answered(QCoro::Task<BackendResponse> request,
                                                     std::weak_ptr<const bool> asker,
                                                     std::function<void(const QString& why)> failed)
{
    BackendResponse answer = co_await std::move(request);
    // Checked before `failed` is called, as the callback may use the object that has gone.
    if (asker.expired())
        co_return std::nullopt;
    if (answer.error) {
        failed(answer.error->description());
        co_return std::nullopt;
    }
    co_return answer;
}

QCoro::Task<std::optional<QJsonArray>> answeredRows(QCoro::Task<BackendResponse> request,
                                                    std::weak_ptr<const bool> asker,
                                                    std::function<void(const QString& problem)> failed)
{
    const BackendResponse answer = co_await std::move(request);
    if (asker.expired())
        co_return std::nullopt;
    // Covers a failed request and an answer of another shape. An empty list is neither: the caller
    // gets an empty array, not an absent one.
    if (const std::optional<QString> problem = answer.rowsProblem()) {
        failed(*problem);
        co_return std::nullopt;
    }
    co_return answer.value.toArray();
}
