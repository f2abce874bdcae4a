#include "agents/EventWatcher.h"

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SortedJson.h"
#include "platform/TextUtil.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QThreadPool>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kReadChunk = 4096;
const QString kEventsLog = QStringLiteral("vestibrook-events.log");

}  // namespace

namespace {

void deliver(const QPointer<EventWatcher>& watcher, const EventWatcher::Event& event);

/// Reads one accepted connection on the socket queue without blocking it: until end of
/// stream, until the data ends with a complete line and nothing more is waiting, or until
/// 5 s pass without data. A payload that arrives in several pieces is read whole.
class ConnectionReader final : public QObject {
public:
    ConnectionReader(int fd, QPointer<EventWatcher> delivery, std::chrono::milliseconds idleTimeout, QObject* parent)
        : QObject(parent), m_fd(fd), m_delivery(std::move(delivery)), m_notifier(fd, QSocketNotifier::Read, this)
    {
        m_idle.setSingleShot(true);
        m_idle.setInterval(idleTimeout);
        connect(&m_idle, &QTimer::timeout, this, &ConnectionReader::finish);
        connect(&m_notifier, &QSocketNotifier::activated, this, &ConnectionReader::readAvailable);
        m_idle.start();
    }

    ~ConnectionReader() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    void readAvailable()
    {
        char buffer[kReadChunk];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                m_data.append(buffer, n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            finish();  // end of stream or a read error
            return;
        }
        if (m_data.endsWith('\n')) {
            finish();
            return;
        }
        m_idle.start();
    }

    void finish()
    {
        if (m_fd < 0)
            return;
        m_notifier.setEnabled(false);
        m_idle.stop();
        ::close(m_fd);
        m_fd = -1;
        if (!m_data.isEmpty()) {
            QThreadPool::globalInstance()->start([data = std::move(m_data), delivery = m_delivery] {
                for (const EventWatcher::Event& event : EventWatcher::parseConnection(data)) {
                    Log::console(lcAgents, "EventWatcher", QStringLiteral("event=%1 session=%2")
                                                     .arg(event.event, TextUtil::firstCharacters(event.sessionId, 8)));
                    Log::appendRuntimeLine(kEventsLog, EventWatcher::eventsLogLine(event));
                    deliver(delivery, event);
                }
            });
        }
        deleteLater();
    }

    int m_fd;
    QPointer<EventWatcher> m_delivery;  // only read on the main thread
    QSocketNotifier m_notifier;
    QTimer m_idle;
    QByteArray m_data;
};

// An event posted before the watcher went away is dropped.
void deliver(const QPointer<EventWatcher>& watcher, const EventWatcher::Event& event)
{
    MainQueue::post([watcher, event] {
        // The handlers are read now, on the main thread, not when the line was parsed.
        if (watcher && watcher->onEvent)
            watcher->onEvent(event.event, event.sessionId, event.cwd);
        if (watcher && watcher->onRawEvent)
            watcher->onRawEvent(event.event, event.payload);
    });
}

QString textMember(const QJsonObject& object, const char* key, const char* fallbackKey)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isString())
        return value.toString();
    const QJsonValue fallback = object.value(QLatin1String(fallbackKey));
    return fallback.isString() ? fallback.toString() : QString();
}

}  // namespace

EventWatcher::EventWatcher()
    : EventWatcher(Paths::runtimeFile(QStringLiteral("vestibrook.sock")).value_or(QString()))
{
}

EventWatcher::EventWatcher(QString socketPath)
    : m_socketPath(std::move(socketPath))
{
}

EventWatcher::~EventWatcher()
{
    m_queue.sync([this] {
        delete m_acceptSource;
        m_acceptSource = nullptr;
    });
    if (m_socketFD >= 0)
        ::close(m_socketFD);
    // Connections still being read end with the queue; the socket file stays for the next start.
}

void EventWatcher::startListening()
{
    stopListening();
    if (m_socketPath.isEmpty()) {
        Log::console(lcAgents, "EventWatcher", QStringLiteral("no private runtime directory; not listening"));
        return;
    }
    const QByteArray path = QFile::encodeName(m_socketPath);
    ::unlink(path.constData());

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
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Log::console(lcAgents, "EventWatcher", QStringLiteral("bind() failed: %1").arg(errno));
        ::close(fd);
        return;
    }
    ::chmod(path.constData(), 0700);
    if (::listen(fd, 128) != 0) {
        Log::console(lcAgents, "EventWatcher", QStringLiteral("listen() failed: %1").arg(errno));
        ::close(fd);
        return;
    }
    m_socketFD = fd;
    m_queue.sync([this] {
        m_acceptSource = new QSocketNotifier(m_socketFD, QSocketNotifier::Read, m_queue.context());
        QObject::connect(m_acceptSource, &QSocketNotifier::activated, m_queue.context(), [this] { acceptPending(); });
    });
    Log::console(lcAgents, "EventWatcher", QStringLiteral("listening on %1").arg(m_socketPath));
}

void EventWatcher::stopListening()
{
    m_queue.sync([this] {
        delete m_acceptSource;
        m_acceptSource = nullptr;
    });
    if (m_socketFD >= 0) {
        ::close(m_socketFD);
        m_socketFD = -1;
    }
    if (!m_socketPath.isEmpty())
        ::unlink(QFile::encodeName(m_socketPath).constData());
}

// Runs on the socket queue.
void EventWatcher::acceptPending()
{
    for (;;) {
        const int client = ::accept4(m_socketFD, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;  // nothing pending, or a failure the next readiness retries
        }
        new ConnectionReader(client, QPointer<EventWatcher>(this), m_idleTimeout, m_queue.context());
    }
}

QList<EventWatcher::Event> EventWatcher::parseConnection(const QByteArray& bytes)
{
    QList<Event> events;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError() || text.isEmpty())
        return events;
    for (const QByteArray& line : bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            continue;
        Event event;
        event.payload = document.object();
        const QJsonValue name = event.payload.value(QLatin1String("event"));
        event.event = name.isString() ? name.toString() : QStringLiteral("unknown");
        event.sessionId = textMember(event.payload, "session_id", "session");
        event.cwd = textMember(event.payload, "cwd", "project");
        events.append(std::move(event));
    }
    return events;
}

QString EventWatcher::eventsLogLine(const Event& event)
{
    QString line = event.event + QStringLiteral(" sid=") + TextUtil::firstCharacters(event.sessionId, 8);
    if (event.event == QLatin1String("PermissionRequest"))
        line += QStringLiteral(" data=") + QString::fromUtf8(SortedJson::compact(event.payload));
    return line;
}
