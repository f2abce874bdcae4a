#pragma once

#include "backend/BackendQuery.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class BackendCredential;
class QNetworkAccessManager;

/// A failed request: the HTTP status (0 when no answer came) and the database's or the
/// interface's own error code with its texts.
struct BackendError {
    int httpStatus = 0;
    QString code{};  ///< a PostgreSQL SQLSTATE such as "23505", or an interface code such as "PGRST116"
    QString message{};
    QString details{};
    QString hint{};

    /// "<message> (code <code>, HTTP <status>)": the text failure lines append.
    [[nodiscard]] QString description() const;
};

/// The answer of one request: its JSON body (null when empty) or its error.
struct BackendResponse {
    QJsonValue value{};
    std::optional<qint64> count{};  ///< the exact row count, when asked for
    std::optional<BackendError> error{};

    [[nodiscard]] bool ok() const { return !error.has_value(); }
    /// Why the answer is no list of rows: the request's error, or else its shape; none when it is one.
    [[nodiscard]] std::optional<QString> rowsProblem() const;
};

/// Client of the hosted backend's REST, remote-procedure and function interfaces. Requests speak
/// with the public key and, once the device is paired, with its bearer token, renewed a week
/// before it expires. Main thread only; every call is a coroutine that never throws.
class BackendClient : public QObject {
    Q_OBJECT

public:
    enum class Returning { minimal, representation };
    struct Upsert {
        QString onConflict;  ///< the conflict target's columns; empty for the primary key
        bool ignoreDuplicates = false;
        Returning returning = Returning::minimal;
    };

    /// Without a `credential`, or while it holds no token, requests speak with the public key
    /// alone (the pairing requests do).
    BackendClient(QUrl baseAddress, QString publicKey, std::shared_ptr<BackendCredential> credential,
                  QObject* parent = nullptr);
    ~BackendClient() override;

    [[nodiscard]] const QUrl& baseAddress() const { return m_baseAddress; }
    [[nodiscard]] const QString& publicKey() const { return m_publicKey; }

    QCoro::Task<BackendResponse> select(BackendQuery query, bool countExact = false);
    QCoro::Task<BackendResponse> insert(QString table, QJsonValue rows, Returning returning = Returning::minimal);
    QCoro::Task<BackendResponse> upsert(QString table, QJsonValue rows, Upsert options);
    /// Updates the rows the query's filters pick.
    QCoro::Task<BackendResponse> update(BackendQuery filters, QJsonObject values,
                                        Returning returning = Returning::minimal);
    /// Deletes the rows the query's filters pick.
    QCoro::Task<BackendResponse> remove(BackendQuery filters, Returning returning = Returning::minimal);
    QCoro::Task<BackendResponse> rpc(QString procedure, QJsonObject params = {});
    /// Calls an edge function with a JSON body.
    QCoro::Task<BackendResponse> invoke(QString function, QJsonObject body);

    /// The token requests and realtime joins speak with, renewed first when it expires soon;
    /// absent before pairing.
    QCoro::Task<std::optional<QString>> bearerToken();

signals:
    /// The credential now holds a renewed token.
    void bearerTokenRenewed();

private:
    using Header = std::pair<QByteArray, QByteArray>;
    struct Request {
        QByteArray verb{};
        QString path{};   ///< below the base address, already encoded
        QString query{};  ///< encoded
        QList<Header> headers{};
        QByteArray body{};
    };

    [[nodiscard]] static Request write(QByteArray verb, QString path, QString query, QByteArray prefer,
                                       QByteArray body);
    QCoro::Task<BackendResponse> send(Request request);
    QCoro::Task<BackendResponse> sendAs(Request request, std::optional<QString> token);
    QCoro::Task<> renewToken(QString token);
    [[nodiscard]] static QString tablePath(const QString& table);
    [[nodiscard]] static QByteArray preferHeader(Returning returning, const QByteArray& extra = {});

    QUrl m_baseAddress;
    QString m_publicKey;
    std::shared_ptr<BackendCredential> m_credential;
    QNetworkAccessManager* m_network;
    bool m_renewing = false;
};

/// The answer `request` gives, read by a coroutine whose object may be gone by then: none once
/// `asker` has expired (nothing is said for a gone object), and none when the request failed,
/// after `failed` heard why.
QCoro::Task<std::optional<BackendResponse>> answered(QCoro::Task<BackendResponse> request,
                                                     std::weak_ptr<const bool> asker,
                                                     std::function<void(const QString& why)> failed);
/// The rows `request` answers, read the same way: also none when the answer is no list of rows,
/// after `failed` heard why.
QCoro::Task<std::optional<QJsonArray>> answeredRows(QCoro::Task<BackendResponse> request,
                                                    std::weak_ptr<const bool> asker,
                                                    std::function<void(const QString& problem)> failed);
