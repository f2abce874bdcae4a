/*
 * Sends vendor requests through Qt's network manager and turns each reply into a plain value.
 * sendTokenRefresh builds on sendHttp, adding the address check before it and the test for a
 * usable access token after it.
 */
#include "usage/UsageHttp.h"

#include "usage/UsageEndpoints.h"
#include "usage/UsageJson.h"

#include <QCoroNetworkReply>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

QCoro::Task<HttpAnswer> sendHttp(QNetworkAccessManager& network, HttpRequest request)
{
    QNetworkRequest networkRequest(request.url);
    for (const auto& [name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    // Qt expects milliseconds, which is the unit of `timeout`: a request's 30 s arrive here as
    // 30000.
    networkRequest.setTransferTimeout(int(request.timeout.count()));
    std::unique_ptr<QNetworkReply> reply(
        network.sendCustomRequest(networkRequest, request.method, request.body));
    co_await reply.get();
    HttpAnswer answer;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt also reports a 404 or 500 as a reply error, so the presence of a status, not the error
    // code, separates an HTTP answer from a transport failure.
    if (!status.isValid()) {
        answer.transportFailed = true;
        answer.errorText = reply->errorString();
        co_return answer;
    }
    answer.status = status.toInt();
    answer.body = reply->readAll();
    answer.retryAfter = reply->rawHeader("Retry-After");
    co_return answer;
}

QCoro::Task<std::optional<RefreshedToken>> sendTokenRefresh(QNetworkAccessManager& network, HttpRequest request)
{
    if (!mayCarryBearerToken(request.url))
        co_return std::nullopt;
    const HttpAnswer answer = co_await sendHttp(network, std::move(request));
    QJsonObject body = QJsonDocument::fromJson(answer.body).object();
    std::optional<QString> accessToken = stringIn(body, "access_token");
    if (answer.transportFailed || answer.status != 200 || !accessToken)
        co_return std::nullopt;
    co_return RefreshedToken{std::move(body), std::move(*accessToken)};
}
