/*
 * Talks to Codex Desktop over a Unix socket in length-prefixed JSON frames. startFollowerTurn and
 * sendApprovalDecision each build their own Connection, call open() for the hello that yields a
 * client id, send their requests and drop the socket on return, so no connection state outlives a
 * call. The exchange blocks: one request is written, then frames are read until its response or an
 * error arrives. A turn may try both steering and starting, while an approval first waits for a
 * thread snapshot to learn which request to answer. Failures travel back as CodexDesktopIPCError
 * values.
 */
#include "terminal/CodexDesktopIPCClient.h"

#include "terminal/TerminalInjectorSupport.h"
#include "terminal/UnixStreamSocket.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>
#include <QUuid>

#include <algorithm>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using IPCError = CodexDesktopIPCError;
using IPCErrorKind = CodexDesktopIPCError::Kind;
// Holds either a value or an error. Callers test for IPCError with get_if first, because std::get
// throws when the other alternative is held.
template <typename T>
using IPCOutcome = std::variant<T, IPCError>;

// Sent as the source client id in the hello, and doubles as the mark that no id has been assigned
// yet: request() compares against it.
const QString initializingClient = QStringLiteral("initializing-client");

// Translates a socket status into the client's error kinds. An oversized read becomes
// invalidFrame, the same kind readFrame gives for a bad length prefix. The path is used only for
// pathTooLong; the fallback after the switch carries the socket's own error text.
IPCError ipcErrorFrom(UnixStreamSocket::Status status, const UnixStreamSocket& socket, const QString& path)
{
    switch (status) {
    case UnixStreamSocket::Status::pathTooLong: return {IPCErrorKind::socketPathTooLong, path};
    case UnixStreamSocket::Status::notUserSocket:
        return {IPCErrorKind::connectFailed, QStringLiteral("not a socket of this user in a private folder")};
    case UnixStreamSocket::Status::timedOut: return {IPCErrorKind::responseTimeout};
    case UnixStreamSocket::Status::closed: return {IPCErrorKind::connectionClosed};
    case UnixStreamSocket::Status::tooLarge: return {IPCErrorKind::invalidFrame};
    case UnixStreamSocket::Status::ok:
    case UnixStreamSocket::Status::failed: break;
    }
    return {IPCErrorKind::connectFailed, socket.errorText()};
}

/// One connection to the app: hello, then requests, closed when it goes.
class Connection {
public:
    // Failures are stored instead of thrown, and open() reports them. When the path is missing
    // m_socket stays null, so nothing may touch the socket before open() has succeeded.
    Connection(const QString& path, QString clientType, int timeoutSeconds) : m_path(path), m_clientType(std::move(clientType))
    {
        // Checking the path first lets a missing socket be told apart from a refused connection.
        // lstat looks at the entry itself, so a symbolic link passes here whatever it points to.
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            m_openError = IPCError{IPCErrorKind::socketMissing, path};
            return;
        }
        const std::chrono::seconds idle(timeoutSeconds);
        // Both limits derive from the one timeout: 5 seconds gives the socket 5 and 20 seconds.
        m_socket = std::make_unique<UnixStreamSocket>(path, UnixStreamSocket::Options{idle, idle * 4, true});
        if (m_socket->openStatus() != UnixStreamSocket::Status::ok)
            m_openError = ipcErrorFrom(m_socket->openStatus(), *m_socket, path);
    }

    // Must succeed before any other call on the connection. It returns the constructor's stored
    // error if there is one, otherwise performs the hello, the one request allowed to go out under
    // the placeholder client id.
    [[nodiscard]] std::optional<IPCError> open()
    {
        if (m_openError)
            return m_openError;
        const auto result = request(QStringLiteral("initialize"), {{QStringLiteral("clientType"), m_clientType}}, true);
        if (const auto* error = std::get_if<IPCError>(&result))
            return *error;
        const QJsonValue clientId = std::get<QJsonValue>(result).toObject().value(QStringLiteral("clientId"));
        // An unusable id leaves the placeholder in place, so later requests on this connection
        // would be turned down as notInitialized.
        if (!clientId.isString() || clientId.toString().isEmpty())
            return IPCError{IPCErrorKind::invalidResponse, QStringLiteral("initialize result missing clientId")};
        m_clientId = clientId.toString();
        return std::nullopt;
    }

    /// The "result" of the app's answer (undefined when it has none).
    [[nodiscard]] IPCOutcome<QJsonValue> request(const QString& method, const QJsonObject& params, bool allowUninitialized = false)
    {
        // Returns before the socket is used, which also covers a connection whose socket was never
        // created.
        if (m_clientId == initializingClient && !allowUninitialized)
            return IPCError{IPCErrorKind::notInitialized};
        // The answer is matched by exact string comparison, so the app has to echo this upper-case
        // form unchanged.
        const QString requestId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        const QJsonObject envelope{{QStringLiteral("type"), QStringLiteral("request")},
                                   {QStringLiteral("requestId"), requestId},
                                   {QStringLiteral("sourceClientId"), m_clientId},
                                   {QStringLiteral("version"), CodexDesktopIPCClient::ipcMethodVersion(method)},
                                   {QStringLiteral("method"), method},
                                   {QStringLiteral("params"), params}};
        if (auto error = writeFrame(QJsonDocument(envelope).toJson(QJsonDocument::Compact)))
            return *error;
        // The app can send broadcasts at any time on the same stream, so frames that are not the
        // response to this request id are read and dropped. The loop ends with the matching
        // response or with a read error such as a timeout.
        for (;;) {
            auto frame = readFrame();
            if (const auto* error = std::get_if<IPCError>(&frame))
                return *error;
            const QJsonObject answer = std::get<QJsonValue>(frame).toObject();
            const QJsonValue answerId = answer.value(QStringLiteral("requestId"));
            if (answer.value(QStringLiteral("type")).toString() != u"response" || !answerId.isString()
                || answerId.toString() != requestId)
                continue;
            // Only an explicit "success" counts. A response with another or no resultType becomes
            // requestFailed, the kind that refusalMentions and isCodexIPCClientUnavailableError
            // look for.
            if (answer.value(QStringLiteral("resultType")).toString() == u"success")
                return answer.value(QStringLiteral("result"));
            return IPCError{IPCErrorKind::requestFailed, CodexDesktopIPCClient::ipcErrorMessage(answer.value(QStringLiteral("error")))};
        }
    }

    /// The id of the item's pending request in the first snapshot of the thread the app broadcasts.
    [[nodiscard]] IPCOutcome<std::optional<QJsonValue>> pendingApprovalRequestId(const QString& threadId, const QString& itemId,
                                                                            const QString& requestMethod)
    {
        // Reads on until a usable snapshot of this thread arrives; that first snapshot decides. If
        // it lacks the item the result is an empty optional, which is a valid answer and distinct
        // from an IPCError.
        for (;;) {
            auto frame = readFrame();
            if (const auto* error = std::get_if<IPCError>(&frame))
                return *error;
            const auto requests = snapshotRequests(std::get<QJsonValue>(frame).toObject(), threadId);
            if (!requests)
                continue;
            // Method and item id must both match, so a file approval is not mistaken for a command
            // approval on the same item. The id is kept as a raw JSON value so that a number goes
            // back as a number and a string as a string.
            for (const QJsonValue& value : *requests) {
                const QJsonObject request = value.toObject();
                if (request.value(QStringLiteral("method")).toString() == requestMethod
                    && request.value(QStringLiteral("params")).toObject().value(QStringLiteral("itemId")).toString() == itemId
                    && request.contains(QStringLiteral("id")))
                    return std::optional(request.value(QStringLiteral("id")));
            }
            return std::optional<QJsonValue>();
        }
    }

private:
    // nullopt means the frame is not a usable snapshot and the caller keeps reading; an empty
    // array is a real snapshot with nothing pending and ends the search. Absent keys turn into
    // empty objects along the chain, so frames of other shapes simply fail the comparisons.
    static std::optional<QJsonArray> snapshotRequests(const QJsonObject& frame, const QString& threadId)
    {
        const QJsonObject params = frame.value(QStringLiteral("params")).toObject();
        const QJsonObject change = params.value(QStringLiteral("change")).toObject();
        const QJsonValue requests = change.value(QStringLiteral("conversationState")).toObject().value(QStringLiteral("requests"));
        if (frame.value(QStringLiteral("type")).toString() != u"broadcast"
            || frame.value(QStringLiteral("method")).toString() != u"thread-stream-state-changed"
            || params.value(QStringLiteral("conversationId")).toString() != threadId
            || change.value(QStringLiteral("type")).toString() != u"snapshot" || !requests.isArray())
            return std::nullopt;
        // One entry that is not an object disqualifies the whole snapshot, rather than being
        // skipped.
        for (const QJsonValue& request : requests.toArray())
            if (!request.isObject())
                return std::nullopt;
        return requests.toArray();
    }

    // Prefixes the body with its byte count as four little-endian bytes: a body of 300 bytes is
    // preceded by 2C 01 00 00. The buffer can start uninitialized because the conversion
    // overwrites all four bytes.
    std::optional<IPCError> writeFrame(const QByteArray& body)
    {
        QByteArray frame(4, Qt::Uninitialized);
        qToLittleEndian(quint32(body.size()), frame.data());
        const auto status = m_socket->writeAll(frame + body);
        if (status == UnixStreamSocket::Status::ok)
            return std::nullopt;
        return ipcErrorFrom(status, *m_socket, m_path);
    }

    // Mirrors writeFrame: four length bytes, then exactly that many bytes of JSON. After an error
    // the position in the stream can no longer be relied on, so callers return the error and end
    // the exchange.
    IPCOutcome<QJsonValue> readFrame()
    {
        QByteArray bytes;
        if (const auto status = m_socket->readExactly(4, bytes); status != UnixStreamSocket::Status::ok)
            return ipcErrorFrom(status, *m_socket, m_path);
        const quint32 length = qFromLittleEndian<quint32>(bytes.constData());
        // Checked before the body is read, so a corrupt prefix cannot ask for an arbitrarily large
        // read. Zero is refused because no JSON document is empty.
        if (length < 1 || length > CodexDesktopIPCClient::maxFrameBytes)
            return IPCError{IPCErrorKind::invalidFrame};
        if (const auto status = m_socket->readExactly(length, bytes); status != UnixStreamSocket::Status::ok)
            return ipcErrorFrom(status, *m_socket, m_path);
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
        if (document.isNull())
            return IPCError{IPCErrorKind::malformedJson, parseError.errorString()};
        // A top-level array is passed on as valid JSON, but both reading loops convert the frame
        // with toObject(), get an empty object and skip it.
        return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    }

    QString m_path;
    QString m_clientType;
    // Holds the placeholder until open() stores the id assigned by the app; from then on that id
    // is sent with each request.
    QString m_clientId = initializingClient;
    // Null when the constructor found no socket path; otherwise owned here and released with the
    // connection.
    std::unique_ptr<UnixStreamSocket> m_socket;
    std::optional<IPCError> m_openError;
};

// Only the app's own refusal can mean the thread is in the other state: after a transport
// failure the stream is out of step and the call ends.
bool refusalMentions(const IPCError* error, std::initializer_list<const char*> words)
{
    // Accepts null so that callers can pass the result of get_if directly; a success then counts
    // as no refusal.
    if (!error || error->kind != IPCErrorKind::requestFailed)
        return false;
    // Only the message is lowered, so the words passed in must be lower case. They match as
    // substrings: "in-progress" is found in "Turn In-Progress".
    const QString lower = error->description().toLower();
    return std::any_of(words.begin(), words.end(), [&](const char* word) { return lower.contains(QLatin1String(word)); });
}

// Tags a successful answer with the route that produced it. The turn id stays empty when the
// answer carries none, and that still counts as success.
CodexDesktopIPCClient::TurnOutcome asTurn(const IPCOutcome<QJsonValue>& result, const QString& mode)
{
    if (const auto* error = std::get_if<IPCError>(&result))
        return *error;
    return CodexDesktopIPCClient::FollowerTurn{mode, CodexDesktopIPCClient::extractTurnId(std::get<QJsonValue>(result))};
}

}  // namespace

// For requestFailed this is the app's message without a prefix, so the word search in
// refusalMentions sees only what the app said and not wording added here.
QString CodexDesktopIPCError::description() const
{
    switch (kind) {
    case IPCErrorKind::socketMissing: return QStringLiteral("Codex Desktop IPC socket not found at ") + detail;
    case IPCErrorKind::socketPathTooLong: return QStringLiteral("Codex Desktop IPC socket path is too long: ") + detail;
    case IPCErrorKind::connectFailed: return QStringLiteral("Codex Desktop IPC connect failed: ") + detail;
    case IPCErrorKind::invalidResponse: return QStringLiteral("Codex Desktop IPC returned an invalid response: ") + detail;
    case IPCErrorKind::requestFailed: return detail;
    case IPCErrorKind::notInitialized: return QStringLiteral("Codex Desktop IPC client is not initialized");
    case IPCErrorKind::responseTimeout: return QStringLiteral("Codex Desktop IPC response timed out");
    case IPCErrorKind::connectionClosed: return QStringLiteral("Codex Desktop IPC connection closed");
    case IPCErrorKind::invalidFrame: return QStringLiteral("Codex Desktop IPC returned an invalid frame");
    case IPCErrorKind::malformedJson: return QStringLiteral("Codex Desktop IPC returned malformed JSON: ") + detail;
    }
    return detail;
}

CodexDesktopIPCClient::CodexDesktopIPCClient(QString socketPath, QString clientType, int timeoutSeconds)
    : m_socketPath(std::move(socketPath)), m_clientType(std::move(clientType)), m_timeoutSeconds(timeoutSeconds)
{
}

// The user id is part of the name except for uid 0: uid 501 gives codex-ipc/ipc-501.sock under the
// temp folder, uid 0 gives codex-ipc/ipc.sock.
QString CodexDesktopIPCClient::socketPathFor(const QString& tempFolder, uid_t uid)
{
    const QString name = uid == 0 ? QStringLiteral("ipc.sock") : QStringLiteral("ipc-%1.sock").arg(uid);
    return QDir(tempFolder).filePath(QStringLiteral("codex-ipc/") + name);
}

QString CodexDesktopIPCClient::defaultCodexIPCSocketPath()
{
    return socketPathFor(Paths::temp(), ::getuid());
}

// True when the app answered but reported that no client could take the request. Transport
// failures do not count, and the codes are matched case-sensitively anywhere in the detail.
bool CodexDesktopIPCClient::isCodexIPCClientUnavailableError(const CodexDesktopIPCError& error)
{
    return error.kind == IPCErrorKind::requestFailed
        && (error.detail.contains(u"no-client-found") || error.detail.contains(u"client-not-found")
            || error.detail.contains(u"client-cannot-handle-request"));
}

// The list is never empty: blank text without usable images still yields one text item. Blank text
// with one image yields only the image item. Trimming serves the test alone; the text is sent with
// its whitespace intact.
QJsonArray CodexDesktopIPCClient::buildTurnInputItems(const QString& text, const QStringList& imageUrls)
{
    const auto textItem = [&] {
        return QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                           {QStringLiteral("text"), text},
                           {QStringLiteral("text_elements"), QJsonArray()}};
    };
    QJsonArray items;
    if (!text.trimmed().isEmpty())
        items.append(textItem());
    for (const QString& url : imageUrls) {
        if (!url.trimmed().isEmpty())
            items.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("image")},
                                     {QStringLiteral("image_url"), QJsonObject{{QStringLiteral("url"), url}}}});
    }
    if (items.isEmpty())
        items.append(textItem());
    return items;
}

// Tries four places in order, the nested "result" object before the root and "turn.id" before
// "turnId". For {"turnId": "t1"} the first three candidates are undefined and the fourth gives
// "t1". Values that are not strings are passed over.
std::optional<QString> CodexDesktopIPCClient::extractTurnId(const QJsonValue& result)
{
    const QJsonObject root = result.toObject();
    const QJsonObject inner = root.value(QStringLiteral("result")).toObject();
    for (const QJsonValue& candidate : {inner.value(QStringLiteral("turn")).toObject().value(QStringLiteral("id")),
                                        inner.value(QStringLiteral("turnId")),
                                        root.value(QStringLiteral("turn")).toObject().value(QStringLiteral("id")),
                                        root.value(QStringLiteral("turnId"))}) {
        if (candidate.isString())
            return candidate.toString();
    }
    return std::nullopt;
}

// Reduces an error of whatever JSON type to text. Objects and arrays are kept as compact JSON so
// that codes inside them can still be found by substring; an absent error becomes "ipc-error", and
// a number such as 404 becomes "404".
QString CodexDesktopIPCClient::ipcErrorMessage(const QJsonValue& error)
{
    if (error.isString() && !error.toString().isEmpty())
        return error.toString();
    if (error.isObject())
        return QString::fromUtf8(QJsonDocument(error.toObject()).toJson(QJsonDocument::Compact));
    if (error.isArray())
        return QString::fromUtf8(QJsonDocument(error.toArray()).toJson(QJsonDocument::Compact));
    if (error.isUndefined())
        return QStringLiteral("ipc-error");
    return error.toVariant().toString();
}

int CodexDesktopIPCClient::ipcMethodVersion(const QString& method)
{
    // Built once, on the first call. Methods not listed get version 0, which is what the
    // "initialize" hello carries.
    static const QHash<QString, int> versions{
        {QStringLiteral("thread-stream-state-changed"), 6},
        {QStringLiteral("thread-archived"), 2},
        {QStringLiteral("thread-read-state-changed"), 1},
        {QStringLiteral("thread-unarchived"), 1},
        {QStringLiteral("thread-queued-followups-changed"), 1},
        {QStringLiteral("thread-follower-start-turn"), 1},
        {QStringLiteral("thread-follower-compact-thread"), 1},
        {QStringLiteral("thread-follower-steer-turn"), 1},
        {QStringLiteral("thread-follower-interrupt-turn"), 1},
        {QStringLiteral("thread-follower-set-model-and-reasoning"), 1},
        {QStringLiteral("thread-follower-set-collaboration-mode"), 1},
        {QStringLiteral("thread-follower-edit-last-user-turn"), 1},
        {QStringLiteral("thread-follower-command-approval-decision"), 1},
        {QStringLiteral("thread-follower-file-approval-decision"), 1},
        {QStringLiteral("thread-follower-permissions-request-approval-response"), 1},
        {QStringLiteral("thread-follower-submit-user-input"), 1},
        {QStringLiteral("thread-follower-submit-mcp-server-elicitation-response"), 1},
        {QStringLiteral("thread-follower-set-queued-follow-ups-state"), 1},
    };
    return versions.value(method, 0);
}

// Both attempts share one connection and therefore one hello. At most two requests for the turn
// are sent, since the outcome of the second attempt is returned as it is.
CodexDesktopIPCClient::TurnOutcome CodexDesktopIPCClient::startFollowerTurn(const TurnRequest& turn) const
{
    Connection connection(m_socketPath, m_clientType, m_timeoutSeconds);
    if (auto error = connection.open())
        return *error;
    // Built once and captured by both lambdas, so a retry by the other route sends the same input.
    const QJsonArray input = buildTurnInputItems(turn.text, turn.imageUrls);
    const auto start = [&] {
        QJsonObject startParams{{QStringLiteral("threadId"), turn.threadId}, {QStringLiteral("input"), input}};
        // A blank model is left out instead of being sent as an empty string.
        if (const QString model = TerminalInjectorSupport::trimmedText(turn.model); !model.isEmpty())
            startParams.insert(QStringLiteral("model"), model);
        // The efforts "max" and "notsupported" are also left out; the turn is then started without
        // an effort field.
        if (const QString effort = TerminalInjectorSupport::trimmedText(turn.effort); !effort.isEmpty() && effort != u"max" && effort != u"notsupported")
            startParams.insert(QStringLiteral("effort"), effort);
        return asTurn(connection.request(QStringLiteral("thread-follower-start-turn"),
                                         {{QStringLiteral("conversationId"), turn.threadId},
                                          {QStringLiteral("turnStartParams"), startParams}}),
                      QStringLiteral("start"));
    };
    // Adds to the running turn, so model and effort are not part of this request. The image URLs
    // travel in the input items and again as attachments.
    const auto steer = [&] {
        QJsonArray attachments;
        for (const QString& url : turn.imageUrls)
            attachments.append(QJsonObject{{QStringLiteral("url"), url}});
        return asTurn(connection.request(QStringLiteral("thread-follower-steer-turn"),
                                         {{QStringLiteral("conversationId"), turn.threadId},
                                          {QStringLiteral("input"), input},
                                          {QStringLiteral("attachments"), attachments},
                                          {QStringLiteral("restoreMessage"), QJsonValue::Null}}),
                      QStringLiteral("steer"));
    };
    // The caller's flag only picks which route goes first, as the thread may have changed state
    // since it was read. A refusal such as "turn already active" switches from starting to
    // steering.
    if (!turn.turnInProgress) {
        TurnOutcome started = start();
        const auto* error = std::get_if<IPCError>(&started);
        if (refusalMentions(error, {"stream", "active", "in-progress", "in_progress", "turn"}))
            return steer();
        return started;
    }
    TurnOutcome steered = steer();
    const auto* error = std::get_if<IPCError>(&steered);
    // The unavailable check has to come first: "no-client-found" contains "no" and would otherwise
    // pass for an idle thread, causing a start that has no client to serve it.
    if (error && !isCodexIPCClientUnavailableError(*error) && refusalMentions(error, {"no", "idle", "turn"}))
        return start();
    return steered;
}

// Returns nullopt on success. It runs in three steps on one connection: the hello, the search for
// the pending request by item id, then the decision addressed to that request's id.
std::optional<CodexDesktopIPCError> CodexDesktopIPCClient::sendApprovalDecision(const QString& threadId, const QString& itemId,
                                                                               const QString& decision, bool fileChange) const
{
    Connection connection(m_socketPath, m_clientType, m_timeoutSeconds);
    if (auto error = connection.open())
        return error;
    // The kind of approval selects two names that must agree: the method searched for in the
    // snapshot here, and the follower method that carries the decision below.
    const QString requestMethod = fileChange ? QStringLiteral("item/fileChange/requestApproval")
                                             : QStringLiteral("item/commandExecution/requestApproval");
    auto found = connection.pendingApprovalRequestId(threadId, itemId, requestMethod);
    if (const auto* error = std::get_if<IPCError>(&found))
        return *error;
    const auto& requestId = std::get<std::optional<QJsonValue>>(found);
    // The snapshot was read but holds no matching request, for instance because it was already
    // answered. Nothing is sent in that case.
    if (!requestId)
        return IPCError{IPCErrorKind::invalidResponse, (fileChange ? QStringLiteral("file") : QStringLiteral("command"))
                                                + QStringLiteral(" approval request not found for item ") + itemId};
    const QString method = fileChange ? QStringLiteral("thread-follower-file-approval-decision")
                                      : QStringLiteral("thread-follower-command-approval-decision");
    // The decision text is forwarded without checking it here; a value the app does not accept
    // comes back as requestFailed.
    auto sent = connection.request(method, {{QStringLiteral("conversationId"), threadId},
                                            {QStringLiteral("requestId"), *requestId},
                                            {QStringLiteral("decision"), decision}});
    // Only the error side matters; the content of a successful answer is dropped.
    if (const auto* error = std::get_if<IPCError>(&sent))
        return *error;
    return std::nullopt;
}

std::optional<CodexDesktopIPCError> CodexDesktopIPCClient::sendCommandApprovalDecision(const QString& threadId, const QString& itemId,
                                                                                      const QString& decision) const
{
    // False selects the commandExecution request and the command decision method.
    return sendApprovalDecision(threadId, itemId, decision, false);
}

std::optional<CodexDesktopIPCError> CodexDesktopIPCClient::sendFileApprovalDecision(const QString& threadId, const QString& itemId,
                                                                                   const QString& decision) const
{
    // True selects the fileChange request and the file decision method, so a command approval with
    // the same item id is not found.
    return sendApprovalDecision(threadId, itemId, decision, true);
}
