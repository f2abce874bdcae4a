#include "support/BackendStandin.h"

#include "support/EventLoop.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QUuid>

#include <cstdio>
#include <cstdlib>

using namespace std::chrono_literals;

namespace {

// A function-local static gives shared() and stopShared() the same slot. Stopping before anything
// was started only resets an empty pointer.
std::unique_ptr<BackendStandin>& sharedSlot()
{
    static std::unique_ptr<BackendStandin> standin;
    return standin;
}

// JWT segments use the URL-safe alphabet without padding: the single byte 0xFF becomes "_w", where
// plain Base64 gives "/w==".
QByteArray base64Url(const QByteArray& data)
{
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace

BackendStandin& BackendStandin::shared()
{
    auto& slot = sharedSlot();
    if (!slot) {
        // The constructor is private, so std::make_unique could not call it.
        slot.reset(new BackendStandin);
        QString failure;
        if (!slot->start(&failure)) {
            std::fprintf(stderr, "backend stand-in did not start: %s\n", qPrintable(failure));
            // std::exit destroys statics, so the slot's destructor still closes down a child that
            // had begun to run.
            std::exit(1);
        }
    }
    return *slot;
}

void BackendStandin::stopShared()
{
    sharedSlot().reset();
}

bool BackendStandin::start(QString* failure)
{
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral(VESTIBROOK_NODE), {QStringLiteral(VESTIBROOK_BACKEND_STANDIN),
                                                       QStringLiteral("--until-stdin-closes")});
    if (!m_process->waitForStarted(10'000)) {
        *failure = m_process->errorString();
        return false;
    }
    // New output may hold only part of a line, so the wait repeats until a whole one is there. The
    // two minutes apply to each wait, not to the loop as a whole.
    while (!m_process->canReadLine()) {
        if (!m_process->waitForReadyRead(120'000)) {
            *failure = QStringLiteral("no address line");
            return false;
        }
    }
    // A line that is not a JSON object parses to an empty one, which leaves the URL and keys empty
    // for the check below to catch.
    const QJsonObject ready = QJsonDocument::fromJson(m_process->readLine()).object();
    m_url = QUrl(ready.value(QLatin1String("url")).toString());
    m_anonKey = ready.value(QLatin1String("anonKey")).toString();
    m_serviceRoleKey = ready.value(QLatin1String("serviceRoleKey")).toString();
    m_jwtSecret = ready.value(QLatin1String("jwtSecret")).toString().toUtf8();
    if (!m_url.isValid() || m_anonKey.isEmpty() || m_jwtSecret.isEmpty()) {
        *failure = QStringLiteral("unreadable address line");
        return false;
    }
    return true;
}

BackendStandin::~BackendStandin()
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    m_process->closeWriteChannel();  // the stand-in stops its database and removes its folder
    // The child gets 30 seconds to finish its own cleanup before it is killed.
    if (!m_process->waitForFinished(30'000))
        m_process->kill();
}

QString BackendStandin::sign(const QJsonObject& claims) const
{
    // The signature covers exactly this text, header and claims joined by a dot, so the same bytes
    // must go into the token unchanged.
    const QByteArray input = base64Url(compact({{"alg", "HS256"}, {"typ", "JWT"}})) + '.' + base64Url(compact(claims));
    const QByteArray signature = QMessageAuthenticationCode::hash(input, m_jwtSecret, QCryptographicHash::Sha256);
    return QString::fromLatin1(input + '.' + base64Url(signature));
}

QString BackendStandin::accountToken(const QString& account) const
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return sign({{"role", "authenticated"}, {"aud", "authenticated"}, {"sub", account},
                 {"iat", now}, {"exp", now + 3600}});
}

QString BackendStandin::pairDevice(const QString& account, const QString& deviceId, qint64 lifetimeSeconds)
{
    const QString tokenId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Pairing the same account and device again updates the existing row with the new token id
    // instead of failing on the duplicate.
    service("POST", QStringLiteral("paired_devices?on_conflict=user_id,device_id"),
            QJsonObject{{"user_id", account}, {"device_id", deviceId}, {"device_name", QString(QStringLiteral("Desk ") + deviceId)},
                        {"token_id", tokenId}},
            "return=minimal,resolution=merge-duplicates");
    // The token carries the id just stored in the row, which ties the two together. A negative
    // lifetime, such as -60, gives a token that expired a minute ago.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return sign({{"iss", "vestibrook"}, {"role", "authenticated"}, {"aud", "authenticated"}, {"sub", account},
                 {"device_id", deviceId}, {"device_token_id", tokenId}, {"iat", now}, {"exp", now + lifetimeSeconds}});
}

BackendStandin::Answer BackendStandin::service(const QByteArray& verb, const QString& pathAndQuery,
                                               const QJsonValue& body, const QByteArray& prefer)
{
    return request(m_serviceRoleKey, verb, pathAndQuery, body, prefer);
}

BackendStandin::Answer BackendStandin::phone(const QString& account, const QByteArray& verb,
                                             const QString& pathAndQuery, const QJsonValue& body)
{
    return request(accountToken(account), verb, pathAndQuery, body, "return=representation");
}

BackendStandin::Answer BackendStandin::request(const QString& bearer, const QByteArray& verb,
                                               const QString& pathAndQuery, const QJsonValue& body,
                                               const QByteArray& prefer)
{
    QNetworkAccessManager network;
    // Strict mode does not repair bad characters, so callers pass a path and query that are
    // already percent-encoded.
    QNetworkRequest request(QUrl(m_url.toString() + QStringLiteral("/rest/v1/") + pathAndQuery, QUrl::StrictMode));
    request.setRawHeader("apikey", m_anonKey.toUtf8());
    request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Prefer", prefer);
    // A body that is neither array nor object, such as the default null, is sent as no bytes at
    // all.
    const QByteArray bytes = body.isArray()    ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                             : body.isObject() ? compact(body.toObject())
                                               : QByteArray();
    // Declared after the manager, so the reply is destroyed first, while its parent still exists.
    std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, verb, bytes));
    // The reply only progresses while events are processed, so this wait must run the event loop
    // rather than block.
    waitUntil([&] { return reply->isFinished(); }, 30s);
    const QByteArray text = reply->readAll();
    const auto document = QJsonDocument::fromJson(text);
    // With no HTTP answer the status attribute is unset and the status reads 0. Text that is not
    // JSON comes back as an empty object.
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object())};
}

void BackendStandin::dropRealtime()
{
    m_process->write("drop-realtime\n");
    // Pushes the buffered command out now, without relying on the caller to run the event loop.
    m_process->waitForBytesWritten(5'000);
}

