// One connection of the hook socket: reading it, and holding it open for a hook that waits
// for the app's answer.

#include "agents/EventWatcherPrivate.h"

#include "platform/Log.h"
#include "platform/TextUtil.h"

#include <QJsonDocument>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kReadChunk = 4096;
const QString kEventsLog = QStringLiteral("vestibrook-events.log");

}  // namespace

QByteArray requestStatusLine(const QString& requestId, const char* status)
{
    const QJsonObject reply{{QStringLiteral("hook_request_id"), requestId},
                            {QStringLiteral("status"), QLatin1String(status)}};
    return QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
}

// ---- The shared part -------------------------------------------------------------------

void EventWatcher::Shared::deliver(const std::shared_ptr<Shared>& shared, const Event& event)
{
    MainQueue::post([weak = std::weak_ptr<Shared>(shared), event] {
        const auto alive = weak.lock();
        if (!alive || !alive->watcher)
            return;
        if (!event.requestId.isEmpty())
            alive->answerWaiting(event);
        // The handlers are read now, on the main thread, not when the line was parsed.
        if (alive->watcher && alive->watcher->onEvent)
            alive->watcher->onEvent(event.event, event.sessionId, event.cwd);
        if (alive->watcher && alive->watcher->onRawEvent)
            alive->watcher->onRawEvent(event.event, event.payload);
    });
}

void EventWatcher::Shared::abandon(const std::shared_ptr<Shared>& shared, const QString& requestId)
{
    MainQueue::post([weak = std::weak_ptr<Shared>(shared), requestId] {
        const auto alive = weak.lock();
        if (alive && alive->watcher && alive->watcher->onWaitAbandoned)
            alive->watcher->onWaitAbandoned(requestId);
    });
}

// The hook waits for this answer with a short time limit, so it is given before anything else.
void EventWatcher::Shared::answerWaiting(const Event& event)
{
    const EventWatcher& owner = *watcher;
    const bool takenUp = owner.onWaitingRequest
                             ? owner.onWaitingRequest(event)
                             : event.event == QLatin1String("PermissionRequest") && (owner.onEvent || owner.onRawEvent);
    if (!watcher)
        return;  // the handler let the watcher go
    const QString outcome = takenUp ? QStringLiteral("taken up") : QStringLiteral("refused");
    Log::console(lcAgents, "EventWatcher", QStringLiteral("request %1 %2").arg(event.requestId, outcome));
    reply(event.requestId, requestStatusLine(event.requestId, takenUp ? "waiting" : "refused"), !takenUp);
}

void EventWatcher::Shared::reply(const QString& requestId, const QByteArray& line, bool last)
{
    queue->async([self = watcher->m_shared, requestId, line, last] {
        if (ConnectionReader* reader = self->waitingReader(requestId))
            reader->send(line, last);
    });
}

void EventWatcher::Shared::readInAcceptOrder(ConnectionReader* accepted)
{
    m_reading.removeIf([](const QPointer<ConnectionReader>& reader) { return !reader || !reader->isReading(); });
    for (const QPointer<ConnectionReader>& earlier : std::as_const(m_reading))
        if (earlier)
            earlier->readAvailable();
    accepted->readAvailable();
    if (accepted->isReading())
        m_reading.append(accepted);
}

bool EventWatcher::Shared::addWaiting(const QString& requestId, ConnectionReader* reader)
{
    const std::lock_guard lock(m_mutex);
    if (m_waiting.contains(requestId))
        return false;
    m_waiting.insert(requestId, reader);
    return true;
}

void EventWatcher::Shared::removeWaiting(const QString& requestId, const ConnectionReader* reader)
{
    const std::lock_guard lock(m_mutex);
    if (m_waiting.value(requestId) == reader)
        m_waiting.remove(requestId);
}

bool EventWatcher::Shared::isWaiting(const QString& requestId)
{
    const std::lock_guard lock(m_mutex);
    return m_waiting.contains(requestId);
}

ConnectionReader* EventWatcher::Shared::waitingReader(const QString& requestId)
{
    const std::lock_guard lock(m_mutex);
    return m_waiting.value(requestId);
}

// ---- The connection --------------------------------------------------------------------

ConnectionReader::ConnectionReader(int fd, std::shared_ptr<EventWatcher::Shared> shared,
                                   std::chrono::milliseconds idleTimeout, QObject* parent)
    : QObject(parent), m_fd(fd), m_shared(std::move(shared)), m_notifier(fd, QSocketNotifier::Read, this)
{
    m_idle.setSingleShot(true);
    m_idle.setInterval(idleTimeout);
    connect(&m_idle, &QTimer::timeout, this, &ConnectionReader::finish);
    connect(&m_notifier, &QSocketNotifier::activated, this, &ConnectionReader::readAvailable);
    m_idle.start();
}

ConnectionReader::~ConnectionReader()
{
    if (!m_requestId.isEmpty())
        m_shared->removeWaiting(m_requestId, this);
    if (m_fd >= 0)
        ::close(m_fd);
}

// Until end of stream, until the data ends with a complete line and nothing more is waiting,
// or until the idle time passes without data; a payload that arrives in pieces is read whole.
// While the hook waits, reading only notices it going away.
void ConnectionReader::readAvailable()
{
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n > 0) {
            if (m_requestId.isEmpty())
                m_data.append(buffer, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // End of stream or a read error.
        if (!m_requestId.isEmpty()) {
            Log::console(lcAgents, "EventWatcher", QStringLiteral("request %1: the hook went away").arg(m_requestId));
            EventWatcher::Shared::abandon(m_shared, m_requestId);
            close();
            return;
        }
        m_peerClosed = true;
        finish();
        return;
    }
    if (!m_requestId.isEmpty())
        return;
    if (m_data.endsWith('\n')) {
        finish();
        return;
    }
    m_idle.start();
}

void ConnectionReader::finish()
{
    if (m_fd < 0 || !m_requestId.isEmpty())
        return;
    m_idle.stop();
    QList<EventWatcher::Event> events = EventWatcher::parseConnection(m_data);
    m_data.clear();
    // The first request of a connection is the one its hook waits for; a hook that already
    // closed its end waits for nothing.
    for (EventWatcher::Event& event : events) {
        if (event.requestId.isEmpty())
            continue;
        if (m_requestId.isEmpty() && !m_peerClosed && m_shared->addWaiting(event.requestId, this)) {
            m_requestId = event.requestId;
            continue;
        }
        if (m_requestId.isEmpty() && !m_peerClosed) {
            const QByteArray refusal = requestStatusLine(event.requestId, "refused");
            (void)!::send(m_fd, refusal.constData(), size_t(refusal.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        event.requestId.clear();
    }
    // One serial queue logs and hands over every connection's events, so the main thread sees
    // them in arrival order, each after its log line, and the socket queue never waits on a file.
    if (!events.isEmpty()) {
        m_shared->logQueue->async([events = std::move(events), shared = m_shared] {
            for (const EventWatcher::Event& event : events) {
                Log::console(lcAgents, "EventWatcher",
                             QStringLiteral("event=%1 session=%2")
                                 .arg(event.event, TextUtil::firstCharacters(event.sessionId, 8)));
                Log::appendRuntimeLine(kEventsLog, EventWatcher::eventsLogLine(event));
                EventWatcher::Shared::deliver(shared, event);
            }
        });
    }
    if (m_requestId.isEmpty())
        close();
}

void ConnectionReader::send(const QByteArray& line, bool last)
{
    if (m_fd >= 0 && ::send(m_fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT) != line.size())
        Log::console(lcAgents, "EventWatcher",
                     QStringLiteral("request %1: the reply did not reach the hook").arg(m_requestId));
    if (last)
        close();
}

void ConnectionReader::close()
{
    if (m_fd < 0)
        return;
    if (!m_requestId.isEmpty())
        m_shared->removeWaiting(m_requestId, this);
    m_requestId.clear();
    m_notifier.setEnabled(false);
    m_idle.stop();
    ::close(m_fd);
    m_fd = -1;
    deleteLater();
}
