/*
 * Pairs JSON-RPC requests with their answers over one transport. A request takes an id, goes out
 * through send and then sleeps in waitForResponse; an incoming JSON object passes through
 * dispatch, which announces it and stores it only when it answers an id that is being awaited. The
 * set of awaited ids, the stored answers and the closed flag are what the two sides share. Closing
 * sets the flag and wakes the waiters, so they return an error instead of sitting out their limit.
 */
#include "agents/CodexAppServerConnection.h"

#include "agents/CodexAppServerAddress.h"
#include "agents/CodexAppServerProcess.h"
#include "agents/CodexAppServerTransport.h"
#include "platform/Log.h"

#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

namespace {

/// The server's error object as "key=value" pairs, for a log line.
QString errorText(const QJsonObject& error)
{
    return QString::fromUtf8(QJsonDocument(error).toJson(QJsonDocument::Compact));
}

// JSON numbers arrive as doubles, so an id counts only when turning it into a whole number and
// back changes nothing: 7.0 gives 7, while 7.5 becomes 7 and is refused. String ids give none.
std::optional<qint64> integerId(const QJsonValue& id)
{
    if (!id.isDouble())
        return std::nullopt;
    const double value = id.toDouble();
    const auto whole = static_cast<qint64>(value);
    return static_cast<double>(whole) == value ? std::optional(whole) : std::nullopt;
}

}  // namespace

CodexAppServerError CodexAppServerError::closedWithoutResponse()
{
    return {closed, QStringLiteral("Codex app-server connection closed without a response")};
}

CodexAppServerError CodexAppServerError::responseTimedOut(qint64 requestId)
{
    return {timedOut, QStringLiteral("Timed out waiting for Codex app-server response id=%1").arg(requestId)};
}

CodexAppServerConnection::CodexAppServerConnection(CodexAppServerTransport* transport, QObject* parent)
    : QObject(parent), m_transport(transport)
{
    m_transport->setParent(this);
    connect(m_transport, &CodexAppServerTransport::messageReceived, this, &CodexAppServerConnection::dispatch);
    connect(m_transport, &CodexAppServerTransport::closed, this, &CodexAppServerConnection::markClosed);
    // Covers a transport that closed before the connects above, whose signal was missed. Nobody
    // can be connected to this object yet, so its maker learns of it from isOpen().
    if (!m_transport->isOpen())
        markClosed();
}

CodexAppServerConnection::~CodexAppServerConnection()
{
    // Has to run before QObject deletes the children: close() hands a running server over to the
    // application object, so its QProcess is not destroyed, and waited for, along with this one.
    close();
}

QCoro::Task<CodexAppServerConnection::Opened> CodexAppServerConnection::open(QString address, QObject* parent,
                                                                              std::chrono::milliseconds limit)
{
    if (!CodexAppServerAddress::isReachable(address))
        co_return Opened{.connection = nullptr, .error = QStringLiteral("not an address of this user's own")};
    const QPointer<QObject> owner(parent);
    auto opened = co_await CodexAppServerWebSocketTransport::open(address, limit);
    if (!opened.transport)
        co_return Opened{.connection = nullptr, .error = opened.error};
    // A null parent is allowed; only one that was given and died during the wait stops here, since
    // the raw pointer would dangle. The new transport is then destroyed with `opened`.
    if (parent && !owner)
        co_return Opened{.connection = nullptr, .error = QStringLiteral("gone")};
    co_return Opened{.connection = new CodexAppServerConnection(opened.transport.release(), parent), .error = {}};
}

void CodexAppServerConnection::adoptServer(QProcess* process, const QString& socketPath)
{
    m_server = process;
    m_socketPath = socketPath;
    process->setParent(this);
    if (!socketPath.isEmpty())
        connect(process, &QProcess::finished, this, [socketPath] { QFile::remove(socketPath); });
}

QProcess* CodexAppServerConnection::process() const
{
    return m_server;
}

void CodexAppServerConnection::close()
{
    m_transport->close();
    CodexAppServerProcess::stopServer(m_server);
    // Forgetting the process lets close() run a second time, as it does in the destructor after an
    // explicit close, without stopping the server twice.
    m_server = nullptr;
    // A server killed before it could tidy up leaves its socket behind.
    if (!m_socketPath.isEmpty())
        QFile::remove(m_socketPath);
    markClosed();
}

std::optional<CodexAppServerError> CodexAppServerConnection::send(const QJsonObject& message)
{
    if (m_closed)
        return CodexAppServerError{CodexAppServerError::sendFailed, QStringLiteral("Codex app-server is not running")};
    if (auto error = m_transport->send(QJsonDocument(message).toJson(QJsonDocument::Compact)))
        return CodexAppServerError{CodexAppServerError::sendFailed, *error};
    return std::nullopt;
}

QCoro::Task<std::optional<CodexAppServerError>> CodexAppServerConnection::initialize(std::chrono::milliseconds limit)
{
    const QJsonObject clientInfo{{QStringLiteral("name"), QStringLiteral("Vestibrook")},
                                 {QStringLiteral("version"), CodexAppServerProcess::clientVersion()}};
    const QJsonObject params{{QStringLiteral("clientInfo"), clientInfo}};
    const QString method = QStringLiteral("initialize");
    const CodexAppServerReply reply = co_await request(method, params, limit);
    if (reply.error)
        co_return reply.error;
    // A notification: it carries no id and gets no answer, so the handshake ends with the outcome
    // of this send.
    const QJsonObject initialized{{QStringLiteral("method"), QStringLiteral("initialized")}};
    co_return send(initialized);
}

QCoro::Task<CodexAppServerReply> CodexAppServerConnection::request(QString method, QJsonObject params,
                                                                  std::chrono::milliseconds limit)
{
    const qint64 id = takeRequestId();
    // The id is spent even when sending fails. Nothing suspends between a successful send and the
    // registration in waitForResponse, so an answer read later by the event loop finds its id
    // awaited.
    if (auto error = send({{QStringLiteral("id"), id}, {QStringLiteral("method"), method},
                           {QStringLiteral("params"), params}}))
        co_return CodexAppServerReply{.result = std::nullopt, .error = std::move(error)};
    co_return co_await waitForResponse(id, limit);
}

QCoro::Task<CodexAppServerReply> CodexAppServerConnection::waitForResponse(qint64 requestId,
                                                                          std::chrono::milliseconds limit)
{
    // dispatch stores answers to registered ids only; one that arrived before this line reached
    // messageReceived but cannot be picked up here.
    m_awaitedIds.insert(requestId);
    const QDeadlineTimer deadline(limit);
    while (!m_responses.contains(requestId) && !m_closed && !deadline.hasExpired()) {
        // Any answer wakes every waiter, so each goes back to sleep for what is left of its own
        // limit: with 15000 ms, a wake-up after 4000 ms for another id leaves 11000 ms.
        const std::chrono::milliseconds remaining(deadline.remainingTime());
        co_await qCoro(this, &CodexAppServerConnection::responseArrived, remaining);
    }
    // From here on a late answer is no longer stored, which keeps m_responses from filling with
    // entries nobody takes.
    m_awaitedIds.remove(requestId);
    // The stored answer is looked for before the closed flag, so one that came in just before the
    // connection closed still counts.
    if (!m_responses.contains(requestId))
        co_return CodexAppServerReply{.result = std::nullopt,
                                      .error = m_closed ? CodexAppServerError::closedWithoutResponse()
                                                        : CodexAppServerError::responseTimedOut(requestId)};
    const QJsonObject response = m_responses.take(requestId);
    if (response.value(QLatin1String("result")).isObject())
        co_return CodexAppServerReply{.result = response.value(QLatin1String("result")).toObject(), .error = std::nullopt};
    co_return CodexAppServerReply{
        .result = std::nullopt,
        .error = CodexAppServerError{CodexAppServerError::serverError,
                                     errorText(response.value(QLatin1String("error")).toObject())}};
}

void CodexAppServerConnection::dispatch(const QByteArray& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject()) {
        Log::console(lcAgents, "CodexAppServer", QStringLiteral("ignoring a message that is not a JSON object"));
        return;
    }
    const QJsonObject message = document.object();
    const auto id = integerId(message.value(QLatin1String("id")));
    // Requests made by the server carry ids too, and theirs may equal one of ours; the "method"
    // key tells them apart from answers.
    const bool isResponse = !message.contains(QLatin1String("method")) &&
                            (message.value(QLatin1String("result")).isObject() ||
                             message.value(QLatin1String("error")).isObject());
    emit messageReceived(message);
    if (isResponse && id && m_awaitedIds.contains(*id)) {
        m_responses.insert(*id, message);
        emit responseArrived();
    }
}

void CodexAppServerConnection::markClosed()
{
    if (m_closed)
        return;
    // Set before the signals, so that a handler that sends gets an error and a woken waiter sees
    // the closure and leaves its loop.
    m_closed = true;
    emit closed();
    emit responseArrived();
}
