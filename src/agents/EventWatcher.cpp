/*
 * Binds the hook socket, accepts and checks its clients, turns received lines into events and
 * passes the app's decisions back to waiting hooks. Starting, stopping and answering belong to the
 * main thread; the accept notifier and the connection readers live on the socket queue. An
 * admitted client becomes a ConnectionReader, which calls parseLine on its lines and sends the
 * events through the log queue to the handlers on the main thread. Shared joins the two sides: it
 * holds the limits, the connection counts and the table of waiting requests, through which a
 * decision finds its connection again.
 */
#include "agents/EventWatcherPrivate.h"

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SoftAssert.h"
#include "platform/SortedJson.h"
#include "platform/TextUtil.h"
#include "shared/PermissionDedup.h"
#include "shared/SessionIds.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A line that holds more numbers a double cannot hold is not worth repairing further.
constexpr int kMaxNumbersKeptAsText = 16;
constexpr qsizetype kEventsLogNameLength = 64;
constexpr qsizetype kEventsLogDataLength = 2048;
constexpr std::chrono::milliseconds kAcceptRetryDelay{200};

bool isNumberCharacter(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The JSON reader refuses a number past a double's range and reports where it ends: the
// number becomes a string of its digits, so the rest of the event is kept.
bool quoteNumberEndingAt(QByteArray& line, qsizetype offset)
{
    qsizetype begin = std::min(offset, line.size());
    // Walking back and then forward finds the whole number wherever in it the offset falls. In
    // {"a":1e999} each offset from 5 to 10 gives begin 5 and end 10.
    while (begin > 0 && isNumberCharacter(line.at(begin - 1)))
        --begin;
    qsizetype end = begin;
    while (end < line.size() && isNumberCharacter(line.at(end)))
        ++end;
    // Nothing numeric touches the offset, so the line stays as it is and parseLine stops retrying.
    if (end == begin)
        return false;
    // The closing quote goes in first, since inserting at `begin` would shift `end` by one. The
    // example becomes {"a":"1e999"}.
    line.insert(end, '"');
    line.insert(begin, '"');
    return true;
}

// Expects a text longer than `length` and a `length` of at least 1. The marker comes on top of
// `length`, so the result can be longer than the limit, and it names the original size in UTF-16
// units.
QString cutText(const QString& text, qsizetype length)
{
    qsizetype kept = length;
    // A cut between the two halves of a surrogate pair would leave an invalid character, so the
    // first half goes too: with a length of 2048 such a text keeps 2047 units.
    if (text.at(kept - 1).isHighSurrogate())
        --kept;
    return text.left(kept) + QStringLiteral("…[cut from %1 characters]").arg(text.size());
}

QString cutForLog(const QString& text)
{
    return text.size() > kEventsLogDataLength ? cutText(text, kEventsLogDataLength) : text;
}

// Whether anything was cut. Qt's reader limits the nesting, so the recursion is bounded.
bool cutLongTexts(QJsonValue& value)
{
    if (value.isString()) {
        const QString text = value.toString();
        if (text.size() <= EventWatcher::maxTextLength)
            return false;
        value = cutText(text, EventWatcher::maxTextLength);
        return true;
    }
    bool cut = false;
    if (value.isObject()) {
        // Qt hands out the object by value, so changes reach `value` only when the copy is
        // assigned back below. That happens only if something inside was cut. Member names are
        // left at their full length.
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            QJsonValue member = it.value();
            if (cutLongTexts(member)) {
                it.value() = member;
                cut = true;
            }
        }
        if (cut)
            value = object;
    } else if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            QJsonValue element = array.at(i);
            if (cutLongTexts(element)) {
                array.replace(i, element);
                cut = true;
            }
        }
        if (cut)
            value = array;
    }
    return cut;
}

// The fallback counts only when the first key is missing or not a string. An empty string under
// the first key is returned as it is, while {"session_id":7,"session":"x"} gives "x".
QString textMember(const QJsonObject& object, const char* key, const char* fallbackKey)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isString())
        return value.toString();
    const QJsonValue fallback = object.value(QLatin1String(fallbackKey));
    return fallback.isString() ? fallback.toString() : QString();
}

}  // namespace

// Without a runtime directory the path becomes empty, which startListening logs and treats as
// nowhere to listen.
EventWatcher::EventWatcher(const Limits& limits, std::function<void()> releaseFreedMemory)
    : EventWatcher(Paths::runtimeFile(QStringLiteral("vestibrook.sock")).value_or(QString()), limits,
                   std::move(releaseFreedMemory))
{
}

EventWatcher::EventWatcher(QString socketPath, const Limits& limits, std::function<void()> releaseFreedMemory)
    : m_socketPath(std::move(socketPath)),
      m_lineTimeout(limits.lineTimeout),
      m_releaseFreedMemory(std::move(releaseFreedMemory)),
      m_shared(std::make_shared<Shared>())
{
    // Shared::releaseNow calls this without testing it, and calling an empty std::function throws,
    // so a missing callback is replaced by one that does nothing.
    VB_ASSERT(m_releaseFreedMemory, m_releaseFreedMemory = [] {});
    m_shared->watcher = this;
    m_shared->queue = &m_queue;
    m_shared->logQueue = &m_logQueue;
    // With a limit of 0 the table would count as full with no connection open, and accepting
    // resumes only when one closes.
    m_shared->maxConnections = std::max(limits.maxConnections, 1);
    m_shared->maxConnectionsPerPeer = std::max(limits.maxConnectionsPerPeer, 1);
    m_shared->lineBufferBudget = std::max<qsizetype>(limits.lineBufferBudget, 1);
    m_quietRelease = std::make_unique<QTimer>();
    m_quietRelease->setSingleShot(true);
    m_quietRelease->setInterval(limits.quietReleaseDelay);
    // The raw pointer is enough here: the timer is declared after m_shared and is therefore
    // destroyed before it.
    QObject::connect(m_quietRelease.get(), &QTimer::timeout, [shared = m_shared.get()] { shared->releaseAfterQuietTime(); });
}

EventWatcher::~EventWatcher()
{
    // Cleared first, so that deliveries already posted to the main thread find no watcher and drop
    // their events.
    m_shared->watcher = nullptr;
    // The notifier must go on the queue it lives on, and before its descriptor is closed. Waiting
    // here also lets earlier queued work that captured `this` finish while the members still
    // exist.
    m_queue.sync([this] {
        delete m_acceptSource;
        m_acceptSource = nullptr;
    });
    if (m_socketFD >= 0)
        ::close(m_socketFD);
    removeOwnSocketFile();
    // Connections still open end with the queue; a waiting hook then sees its connection close.
}

void EventWatcher::startListening()
{
    // Lets a repeated call start afresh. The old notifier is deleted before the new one is made,
    // because both steps run in order on the socket queue.
    stopListening();
    if (m_socketPath.isEmpty()) {
        Log::console(lcAgents, "EventWatcher", QStringLiteral("no private runtime directory; not listening"));
        return;
    }
    const QByteArray path = QFile::encodeName(m_socketPath);
    ::unlink(path.constData());

    // Non-blocking, so that the accept loop ends with an error once no client is pending instead
    // of holding up the socket queue. Close-on-exec keeps the descriptor out of programs the app
    // starts.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        Log::console(lcAgents, "EventWatcher", QStringLiteral("socket() failed: %1").arg(errno));
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that does not fit is refused rather than cut, which would bind somewhere else.
    if (size_t(path.size()) >= sizeof address.sun_path) {
        Log::console(lcAgents, "EventWatcher", QStringLiteral("bind() failed: %1").arg(ENAMETOOLONG));
        ::close(fd);
        return;
    }
    // The zeroed address supplies the terminating null, which is why the check above refuses a
    // path that fills the array. With Linux's 108 bytes, 107 is the longest path that fits.
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Log::console(lcAgents, "EventWatcher", QStringLiteral("bind() failed: %1").arg(errno));
        ::close(fd);
        return;
    }
    ::chmod(path.constData(), 0700);
    // Device and inode identify the bound file for removeOwnSocketFile. They are taken before
    // listen(), so the destructor can remove the file even when listen() fails.
    struct stat st {};
    if (::stat(path.constData(), &st) == 0)
        m_socketFile = std::pair(st.st_dev, st.st_ino);
    if (::listen(fd, 128) != 0) {
        Log::console(lcAgents, "EventWatcher", QStringLiteral("listen() failed: %1").arg(errno));
        ::close(fd);
        return;
    }
    // isListening() is true from here on, though the notifier may not exist yet. Clients that
    // connect in between wait in the kernel's listen queue.
    m_socketFD = fd;
    // The socket queue takes the descriptor up in its own time: the main thread never waits for it.
    m_queue.async([this, fd] {
        m_acceptSource = new QSocketNotifier(fd, QSocketNotifier::Read, m_queue.context());
        m_shared->acceptSource = m_acceptSource;
        QObject::connect(m_acceptSource, &QSocketNotifier::activated, m_queue.context(), [this, fd] { acceptPending(fd); });
    });
    Log::console(lcAgents, "EventWatcher", QStringLiteral("listening on %1").arg(m_socketPath));
}

void EventWatcher::stopListening()
{
    // The descriptor is closed on the socket queue once nothing there watches it, so no
    // notifier ever watches a number the process has handed out again.
    m_queue.async([this, fd = std::exchange(m_socketFD, -1)] {
        // Readers are children of the queue's context, not of this notifier, so accepted
        // connections read on.
        delete m_acceptSource;
        m_acceptSource = nullptr;
        m_shared->acceptSource = nullptr;
        if (fd >= 0)
            ::close(fd);
    });
    if (!m_socketPath.isEmpty())
        ::unlink(QFile::encodeName(m_socketPath).constData());
    m_socketFile.reset();
}

// Only the file this watcher bound: another instance may have replaced it meanwhile.
void EventWatcher::removeOwnSocketFile()
{
    if (!m_socketFile)
        return;
    const QByteArray path = QFile::encodeName(m_socketPath);
    struct stat st {};
    if (::lstat(path.constData(), &st) == 0 && std::pair(st.st_dev, st.st_ino) == *m_socketFile)
        ::unlink(path.constData());
    m_socketFile.reset();
}

// Only the user's own processes may report events: the socket folder is private, but a
// socket passed down to another user's process would still reach us.
std::optional<pid_t> EventWatcher::ownUsersPeer(int client)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid())
        return peer.pid;
    Log::console(lcAgents, "EventWatcher",
                 QStringLiteral("refused a connection from uid %1").arg(length == sizeof peer ? qint64(peer.uid) : -1));
    return std::nullopt;
}

qsizetype EventWatcher::bufferedLineBytes() const
{
    return m_shared->bufferedLineBytes;
}

// Runs on the socket queue.
void EventWatcher::acceptPending(int listenFD)
{
    // Checked before each accept: a client beyond the limit stays in the listen queue rather than
    // being accepted and closed.
    while (!m_shared->pauseAcceptingWhenFull()) {
        const int client = ::accept4(listenFD, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            // Only this one attempt failed; other clients may still be pending.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE)
                pauseAcceptingForLackOfFiles();
            return;  // nothing pending, or a failure the next readiness retries
        }
        const auto peer = ownUsersPeer(client);
        // The user check comes first, so a foreign process never enters the per-process counts. A
        // refused client was not counted as open, so closing its descriptor is all the cleanup it
        // needs.
        if (!peer || !m_shared->admitPeer(*peer)) {
            ::close(client);
            continue;
        }
        // The reader counts itself as open in its constructor, which the next pass of the loop
        // relies on. It deletes itself after closing, or goes with the queue's context.
        m_shared->readInAcceptOrder(new ConnectionReader(client, *peer, m_shared, m_lineTimeout, m_queue.context()));
    }
}

// The listening socket stays readable while the process has no descriptor to spare, so
// accepting waits a moment instead of spinning.
void EventWatcher::pauseAcceptingForLackOfFiles()
{
    Log::console(lcAgents, "EventWatcher",
                 QStringLiteral("cannot accept: %1 (%2 connections open); retrying shortly")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)))
                     .arg(m_shared->openConnections));
    m_acceptSource->setEnabled(false);
    // The notifier is the timer's context, so stopListening deleting it also cancels the retry.
    // Turning it on while the table is full does no harm, as acceptPending checks that again
    // first.
    QTimer::singleShot(kAcceptRetryDelay, m_acceptSource, [source = m_acceptSource] { source->setEnabled(true); });
}

EventWatcher::ParsedLine EventWatcher::parseLine(QByteArray line)
{
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(line, &error);
    // Each pass quotes one number and parses anew, since the reader stops at the first it refuses.
    // A line with 16 such numbers is still kept; a 17th leaves the error standing and the line is
    // dropped.
    for (int kept = 0; error.error == QJsonParseError::IllegalNumber && kept < kMaxNumbersKeptAsText; ++kept) {
        if (!quoteNumberEndingAt(line, error.offset))
            break;
        document = QJsonDocument::fromJson(line, &error);
    }
    // The JSON reader checks the encoding of every text it reads; bytes outside a text make
    // the line no JSON at all.
    if (error.error == QJsonParseError::IllegalUTF8String)
        return {.event = std::nullopt, .dropReason = QStringLiteral("not UTF-8")};
    if (error.error != QJsonParseError::NoError)
        return {.event = std::nullopt, .dropReason = QStringLiteral("not JSON (%1)").arg(error.errorString())};
    if (!document.isObject())
        return {.event = std::nullopt, .dropReason = QStringLiteral("not a JSON object")};
    Event event;
    QJsonValue payload = document.object();
    // Done before the fields are read, so the name, ids and directory below come from the
    // shortened payload too.
    cutLongTexts(payload);
    event.payload = payload.toObject();
    const QJsonValue name = event.payload.value(QLatin1String("event"));
    // Only the field falls back to "unknown"; the payload keeps whatever the client sent.
    event.event = name.isString() ? name.toString() : QStringLiteral("unknown");
    event.sessionId = textMember(event.payload, "session_id", "session");
    event.cwd = textMember(event.payload, "cwd", "project");
    event.requestId = PermissionDedup::hookRequestId(event.payload);
    return {.event = std::move(event), .dropReason = {}};
}

QString EventWatcher::eventsLogLine(const Event& event)
{
    QString line = TextUtil::firstCharacters(event.event, kEventsLogNameLength) + QStringLiteral(" sid=") +
                   SessionIds::logId(event.sessionId);
    // Only this event logs its payload, cut to 2048 units plus the marker, because a single text
    // in it may still hold 262144.
    if (event.event == QLatin1String("PermissionRequest"))
        line += QStringLiteral(" data=") + cutForLog(QString::fromUtf8(SortedJson::compact(event.payload)));
    return line;
}

// ---- Answers to waiting hooks ----------------------------------------------------------

bool EventWatcher::deliverDecision(const QString& requestId, const QString& decision, const QString& reason)
{
    if (decision != QLatin1String("allow") && decision != QLatin1String("deny")) {
        Log::console(lcAgents, "EventWatcher", QStringLiteral("request %1: not a decision: %2").arg(requestId, decision));
        return false;
    }
    // True means the reply was queued, not that the hook read it. If the hook leaves before the
    // socket queue runs, Shared::reply finds no reader and writes nothing.
    if (!isWaiting(requestId))
        return false;
    QJsonObject reply{{QStringLiteral("hook_request_id"), requestId}, {QStringLiteral("decision"), decision}};
    if (!reason.isEmpty())
        reply.insert(QStringLiteral("reason"), reason);
    Log::console(lcAgents, "EventWatcher", QStringLiteral("request %1 answered decision=%2").arg(requestId, decision));
    // Compact JSON contains no line feed of its own, so the one added here ends the reply. The
    // final `true` closes the connection after it, which also takes the id out of the waiting
    // table.
    m_shared->reply(requestId, QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n', true);
    return true;
}

bool EventWatcher::endRequest(const QString& requestId)
{
    if (!isWaiting(requestId))
        return false;
    Log::console(lcAgents, "EventWatcher", QStringLiteral("request %1 ended").arg(requestId));
    m_shared->reply(requestId, requestStatusLine(requestId, "ended"), true);
    return true;
}

qsizetype EventWatcher::queuedCapacityForTesting() const
{
    return m_shared->queuedCapacity();
}

bool EventWatcher::isWaiting(const QString& requestId) const
{
    return m_shared->isWaiting(requestId);
}
