/*
 * Talks to the Superset terminal host over its Unix socket, with one JSON object per line each
 * way. The free functions find the socket and token paths, read the token and the saved tab
 * layout, and match the host's sessions to terminal devices through a process lookup passed in by
 * the caller. A SupersetConnection opens its socket in the constructor and keeps any failure as
 * state instead of throwing; later requests on it then return nothing. The session listing shows
 * the order of calls: connect, hello with the token, then the actual request. Each request blocks
 * until its reply line arrives or the time-out ends the wait.
 */
#include "terminal/SupersetHost.h"

#include "terminal/TerminalInjectorSupport.h"
#include "terminal/UnixStreamSocket.h"

#include "platform/Paths.h"
#include "platform/TextUtil.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace TerminalInjectorSupport;

namespace {

// A reply larger than this is not a reply of the host.
constexpr qsizetype maxReplyBytes = 32 * 1024 * 1024;

QString yesNo(bool value)
{
    return value ? QStringLiteral("Y") : QStringLiteral("N");
}

// The flag is shared by the whole process, so only the paths of the first call are logged, even if
// a later call passes another environment.
void logPathsOnce(const SupersetHost::Paths& paths, bool fromEnvironment)
{
    static std::once_flag logged;
    std::call_once(logged, [&] {
        log(QStringLiteral("Superset host paths source=%1 sock=%2 (exists=%3) token=%4 (exists=%5)")
                .arg(fromEnvironment ? QStringLiteral("SUPERSET_HOME") : QStringLiteral("home"), paths.socketPath,
                     yesNo(QFileInfo::exists(paths.socketPath)), paths.tokenPath,
                     yesNo(QFileInfo::exists(paths.tokenPath))));
    });
}

SupersetHost::Paths pathsUnder(const QString& base)
{
    return {base + QStringLiteral("/terminal-host.sock"), base + QStringLiteral("/terminal-host.token")};
}

// Uses lstat, which does not follow links, so a symbolic link is refused even when it points to a
// socket of this user. A missing path fails the same test.
bool isUserSocket(const QByteArray& path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

namespace SupersetHost {

Paths hostPaths(const QProcessEnvironment& environment)
{
    QString base = environment.value(QStringLiteral("SUPERSET_HOME"));
    // Only the tilde itself is replaced: for "~/ss" the rest, "/ss", is appended to the home
    // directory. An empty or unset variable falls through to the .superset directory below.
    if (base.startsWith(QLatin1Char('~')))
        base = ::Paths::home() + base.mid(1);
    const SupersetHost::Paths paths = pathsUnder(base.isEmpty() ? ::Paths::home(QStringLiteral(".superset")) : base);
    logPathsOnce(paths, environment.contains(QStringLiteral("SUPERSET_HOME")));
    return paths;
}

// Ignores SUPERSET_HOME and logs nothing, unlike hostPaths.
SupersetHost::Paths homePaths()
{
    return pathsUnder(::Paths::home(QStringLiteral(".superset")));
}

// The token is trimmed so that a line feed at the end of the file does not become part of it. Text
// that fails to decode or is blank counts as no token.
std::optional<QString> readToken(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const auto text = TextUtil::decodeStrict(file.readAll());
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text->trimmed();
}

std::optional<Access> access(const SupersetHost::Paths& paths)
{
    const auto token = readToken(paths.tokenPath);
    // An existing socket file does not prove that a host is listening; that shows only when a
    // SupersetConnection connects.
    if (!QFileInfo::exists(paths.socketPath) || !token)
        return std::nullopt;
    return Access{paths, *token};
}

std::optional<QJsonArray> listSessions(const Access& access, const SessionListRequest& request)
{
    SupersetConnection host(access.paths.socketPath, request.timeout);
    if (request.logConnectFailure)
        host.logFailure();
    // A failed connect needs no check of its own here: without a descriptor, request returns
    // nothing and hello is false. The connection is closed when host goes out of scope.
    if (!host.hello(request.helloId, access.token, newId(request.clientPrefix), QStringLiteral("control")))
        return std::nullopt;
    return host.listSessions(request.listId);
}

std::optional<QJsonObject> layoutTabsState()
{
    QFile file(::Paths::home(QStringLiteral(".superset/app-state.json")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    // Reading from a document that failed to parse gives an undefined value, not an error, so both
    // checks can follow the lookup.
    const QJsonValue tabs = document.object().value(QStringLiteral("tabsState"));
    if (!document.isObject() || !tabs.isObject())
        return std::nullopt;
    return tabs.toObject();
}

std::optional<QString> tabIdForPane(const QString& paneId)
{
    const auto tabs = layoutTabsState();
    if (!tabs)
        return std::nullopt;
    // Each toObject turns a missing or mistyped level into an empty object, so an unknown pane
    // ends as an undefined tabId and is rejected below.
    const QJsonValue tabId = tabs->value(QStringLiteral("panes")).toObject().value(paneId).toObject().value(QStringLiteral("tabId"));
    if (!tabs->value(QStringLiteral("panes")).isObject() || !tabId.isString())
        return std::nullopt;
    return tabId.toString();
}

QString newId(const QString& prefix)
{
    return prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

std::optional<pid_t> pidMember(const QJsonObject& session)
{
    const QJsonValue pid = session.value(QStringLiteral("pid"));
    if (!pid.isDouble())
        return std::nullopt;
    const double value = pid.toDouble();
    // JSON numbers arrive as doubles. 12.5 becomes 12 as an integer and no longer compares equal,
    // so it is refused; 0 and negative numbers fail the lower bound.
    if (value != double(qint64(value)) || value < 1 || value > double(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    return pid_t(value);
}

// Returns the first session whose process runs on the terminal. Both names are shortened before
// comparing, so the two sides may be written differently. Entries without a usable pid or a string
// sessionId are skipped, so a caller can rely on both in the result.
std::optional<QJsonObject> sessionOnTTY(const QJsonArray& sessions, const QString& tty, const TTYOfProcess& ttyOfProcess)
{
    const QString target = shortTTYName(tty);
    for (const QJsonValue& value : sessions) {
        const QJsonObject session = value.toObject();
        const auto pid = pidMember(session);
        if (!pid || !session.value(QStringLiteral("sessionId")).isString())
            continue;
        const auto processTTY = ttyOfProcess(*pid);
        if (processTTY && shortTTYName(*processTTY) == target)
            return session;
    }
    return std::nullopt;
}

std::optional<QString> ttyOfSession(const QJsonArray& sessions, const QString& sessionId, const TTYOfProcess& ttyOfProcess)
{
    for (const QJsonValue& value : sessions) {
        const QJsonObject session = value.toObject();
        if (session.value(QStringLiteral("sessionId")).toString() != sessionId)
            continue;
        const auto pid = pidMember(session);
        // Goes on instead of giving up, because a later entry with the same id may still have a
        // process with a terminal.
        if (!pid)
            continue;
        if (const auto processTTY = ttyOfProcess(*pid); processTTY && !processTTY->isEmpty())
            return normalizedTTY(*processTTY);
    }
    return std::nullopt;
}

}  // namespace SupersetHost

// ---- SupersetConnection -------------------------------------------------------------------

SupersetConnection::SupersetConnection(const QString& socketPath, std::chrono::seconds timeout)
    : m_path(socketPath), m_timeout(timeout)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_failure = Failure::socket;
        m_error = errno;
        return;
    }
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un address {};
    // The second test leaves room for the terminating zero: the address starts zeroed and the
    // copied path is at least one byte shorter than sun_path.
    if (path.size() > maxPathBytes || size_t(path.size()) >= sizeof address.sun_path) {
        ::close(fd);
        m_failure = Failure::pathTooLong;
        return;
    }
    // Checked before connecting, because hello later sends the token over this socket.
    if (!isUserSocket(path)) {
        ::close(fd);
        m_failure = Failure::notUserSocket;
        return;
    }
    // The send time-out also bounds the connect of a Unix socket.
    const timeval limit = toTimeval(m_timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), socklen_t(sizeof address)) != 0) {
        // Saved before close, which may overwrite errno.
        m_error = errno;
        ::close(fd);
        m_failure = Failure::connect;
        return;
    }
    // Set only once connected, so a valid descriptor means a usable connection.
    m_fd = fd;
}

SupersetConnection::~SupersetConnection()
{
    close();
}

void SupersetConnection::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Makes a second close, such as the destructor's, do nothing, and makes later requests return
    // nothing.
    m_fd = -1;
}

void SupersetConnection::logFailure() const
{
    switch (m_failure) {
    case Failure::none: return;
    case Failure::socket: log(QStringLiteral("Superset socket() fd<0 errno=%1").arg(m_error)); return;
    case Failure::pathTooLong:
        log(QStringLiteral("Superset sock path too long len=%1 max=%2 path=%3")
                .arg(QFile::encodeName(m_path).size())
                .arg(maxPathBytes + 1)
                .arg(m_path));
        return;
    case Failure::notUserSocket:
        log(QStringLiteral("Superset socket refused: not a socket of this user path=%1").arg(m_path));
        return;
    case Failure::connect:
        log(QStringLiteral("Superset connect() failed errno=%1 path=%2").arg(m_error).arg(m_path));
        return;
    }
}

// A stream socket may take only part of the data: if 6 of 10 bytes go out, the next round sends
// the remaining 4. MSG_NOSIGNAL turns a write to a closed host into an error return instead of a
// SIGPIPE that could end the process.
bool SupersetConnection::sendAll(const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// Reads until a line feed arrives, the host closes, or the time-out passes for the whole reply.
std::optional<QByteArray> SupersetConnection::readLine(qsizetype chunkSize)
{
    const QDeadlineTimer deadline(m_timeout);
    QByteArray reply;
    QByteArray chunk(chunkSize, Qt::Uninitialized);
    // The size is tested before each read, so the reply can pass the limit by less than one chunk.
    while (!reply.contains('\n') && reply.size() < maxReplyBytes) {
        pollfd waiting{m_fd, POLLIN, 0};
        // Each wait gets only what is left of the deadline, so a host that sends byte by byte
        // cannot extend it. Negative values are raised to 0 because poll would take them as an
        // endless wait.
        const int ready = ::poll(&waiting, 1, int(std::max<qint64>(deadline.remainingTime(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = ::recv(m_fd, chunk.data(), size_t(chunk.size()), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reply.append(chunk.constData(), n);
    }
    // Text cut off by a time-out or a close is returned too; request then drops it if it does not
    // parse. Bytes after the returned line are not kept for the next call.
    for (const QByteArray& line : reply.split('\n'))
        if (!line.isEmpty())
            return line;
    return std::nullopt;
}

// Replies are paired with requests by order alone, so a request must have read its reply before
// the next one is sent.
std::optional<QJsonObject> SupersetConnection::request(const QJsonObject& message, qsizetype chunkSize)
{
    if (m_fd < 0)
        return std::nullopt;
    // The compact form escapes line feeds inside strings, so one message is one line.
    if (!sendAll(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n'))
        return std::nullopt;
    const auto line = readLine(chunkSize);
    if (!line)
        return std::nullopt;
    const QJsonDocument reply = QJsonDocument::fromJson(*line);
    if (!reply.isObject())
        return std::nullopt;
    return reply.object();
}

QJsonObject SupersetConnection::message(const QString& id, const QString& type, const QJsonValue& payload)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("type"), type}, {QStringLiteral("payload"), payload}};
}

// No reply, a missing "ok" and an "ok" that is not a boolean all count as failure.
bool SupersetConnection::isOk(const std::optional<QJsonObject>& reply)
{
    return reply && reply->value(QStringLiteral("ok")).toBool(false);
}

bool SupersetConnection::hello(const QString& requestId, const QString& token, const QString& clientId,
                               const QString& role, qsizetype chunkSize)
{
    const QJsonObject payload{{QStringLiteral("token"), token},
                              {QStringLiteral("clientId"), clientId},
                              {QStringLiteral("protocolVersion"), 2},
                              {QStringLiteral("role"), role}};
    return isOk(request(message(requestId, QStringLiteral("hello"), payload), chunkSize));
}

// Judged by the shape of the payload, not by "ok". An empty array is a valid answer, distinct from
// none, while a single entry that is not an object rejects the whole list.
std::optional<QJsonArray> SupersetConnection::listSessions(const QString& requestId, qsizetype chunkSize)
{
    const auto reply = request(message(requestId, QStringLiteral("listSessions"), QJsonValue::Null), chunkSize);
    if (!reply)
        return std::nullopt;
    const QJsonValue payload = reply->value(QStringLiteral("payload"));
    const QJsonValue sessions = payload.toObject().value(QStringLiteral("sessions"));
    if (!payload.isObject() || !sessions.isArray())
        return std::nullopt;
    for (const QJsonValue& session : sessions.toArray())
        if (!session.isObject())
            return std::nullopt;
    return sessions.toArray();
}

// False does not prove that nothing was written: the reply may have been late or lost after the
// host received the data, so repeating the call could enter the text twice.
bool SupersetConnection::write(const QString& requestId, const QString& sessionId, const QString& data,
                               qsizetype chunkSize)
{
    const QJsonObject payload{{QStringLiteral("sessionId"), sessionId}, {QStringLiteral("data"), data}};
    return isOk(request(message(requestId, QStringLiteral("write"), payload), chunkSize));
}

// The outcome is ignored, but the call still waits for the reply, which also keeps that line from
// being read as the answer to a later request.
void SupersetConnection::detach(const QString& sessionId)
{
    (void)request(message(QStringLiteral("vb_screen_detach"), QStringLiteral("detach"),
                          QJsonObject{{QStringLiteral("sessionId"), sessionId}}));
}
