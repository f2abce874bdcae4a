#include "agents/CodexAppServerConnection.h"

#include "platform/Log.h"

#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QProcess>

namespace {

/// The server's error object as "key=value" pairs, for a log line.
QString errorText(const QJsonObject& error)
{
    return QString::fromUtf8(QJsonDocument(error).toJson(QJsonDocument::Compact));
}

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

CodexAppServerConnection::CodexAppServerConnection(QProcess* process, QObject* parent)
    : QObject(parent), m_process(process)
{
    m_process->setParent(this);
    connect(m_process, &QProcess::readyReadStandardOutput, this, &CodexAppServerConnection::readLines);
    connect(m_process, &QProcess::finished, this, [this] {
        readLines();  // the last answers may arrive together with the end
        markClosed();
    });
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart || error == QProcess::Crashed)
            markClosed();
    });
    if (m_process->state() == QProcess::NotRunning)
        markClosed();
}

CodexAppServerConnection::~CodexAppServerConnection()
{
    close();
}

void CodexAppServerConnection::close()
{
    if (m_process->state() != QProcess::NotRunning) {
        m_process->closeWriteChannel();
        m_process->terminate();
        if (!m_process->waitForFinished(2000))
            m_process->kill();
    }
    markClosed();
}

std::optional<CodexAppServerError> CodexAppServerConnection::send(const QJsonObject& message)
{
    if (m_closed || m_process->state() != QProcess::Running)
        return CodexAppServerError{CodexAppServerError::sendFailed,
                                   QStringLiteral("Codex app-server is not running")};
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line.append('\n');
    if (m_process->write(line) != line.size())
        return CodexAppServerError{CodexAppServerError::sendFailed, m_process->errorString()};
    return std::nullopt;
}

QCoro::Task<CodexAppServerReply> CodexAppServerConnection::request(QString method, QJsonObject params,
                                                                  std::chrono::milliseconds limit)
{
    const qint64 id = takeRequestId();
    if (auto error = send({{QStringLiteral("id"), id}, {QStringLiteral("method"), method},
                           {QStringLiteral("params"), params}}))
        co_return CodexAppServerReply{.result = std::nullopt, .error = std::move(error)};
    co_return co_await waitForResponse(id, limit);
}

QCoro::Task<CodexAppServerReply> CodexAppServerConnection::waitForResponse(qint64 requestId,
                                                                          std::chrono::milliseconds limit)
{
    m_awaitedIds.insert(requestId);
    const QDeadlineTimer deadline(limit);
    while (!m_responses.contains(requestId) && !m_closed && !deadline.hasExpired()) {
        const std::chrono::milliseconds remaining(deadline.remainingTime());
        co_await qCoro(this, &CodexAppServerConnection::responseArrived, remaining);
    }
    m_awaitedIds.remove(requestId);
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

void CodexAppServerConnection::readLines()
{
    m_partialLine.append(m_process->readAllStandardOutput());
    qsizetype end = 0;
    while ((end = m_partialLine.indexOf('\n')) >= 0) {
        const QByteArray line = m_partialLine.left(end).trimmed();
        m_partialLine.remove(0, end + 1);
        if (!line.isEmpty())
            dispatch(line);
    }
}

void CodexAppServerConnection::dispatch(const QByteArray& line)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (!document.isObject()) {
        Log::console(lcAgents, "CodexAppServer", QStringLiteral("ignoring a line that is not a JSON object"));
        return;
    }
    const QJsonObject message = document.object();
    const auto id = integerId(message.value(QLatin1String("id")));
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
    m_closed = true;
    emit closed();
    emit responseArrived();
}
