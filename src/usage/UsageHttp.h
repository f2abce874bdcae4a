#pragma once

#include <QByteArray>
#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QPromise>
#include <QString>
#include <QThreadPool>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

class QNetworkAccessManager;

/// One answer of a vendor endpoint.
struct HttpAnswer {
    bool transportFailed = false;
    QString errorText;  ///< the transport error, when there was one
    int status = 0;
    QByteArray body;
    QByteArray retryAfter;  ///< the "Retry-After" header field, when sent
};

/// One request to a vendor endpoint.
struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    std::chrono::milliseconds timeout{10000};
};

/// Sends `request` and waits for its whole answer (or its time limit).
[[nodiscard]] QCoro::Task<HttpAnswer> sendHttp(QNetworkAccessManager& network, HttpRequest request);

/// A token endpoint's good answer: its JSON body and the new access token in it.
struct RefreshedToken {
    QJsonObject body;
    QString accessToken;
};

/// Sends a token refresh, only to an address that may carry a bearer token; absent when it was
/// not sent, failed, or answered without an "access_token".
[[nodiscard]] QCoro::Task<std::optional<RefreshedToken>> sendTokenRefresh(QNetworkAccessManager& network,
                                                                          HttpRequest request);

/// Runs `work` on the global thread pool and waits for its result without blocking the caller's thread.
template <typename Work> auto inBackground(Work work) -> QCoro::Task<decltype(work())>
{
    using Result = decltype(work());
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
        promise->start();
        promise->addResult(work());
        promise->finish();
    });
    co_return co_await future;
}
