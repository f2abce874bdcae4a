// One connection of the hook socket: reading it, and holding it open for a hook that waits
// for the app's answer.

#include "agents/EventWatcherPrivate.h"

#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "shared/SessionIds.h"

#include <QElapsedTimer>
#include <QJsonDocument>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kReadChunk = 16 * 1024;
constexpr int kChunksPerTurn = 64;
constexpr qsizetype kMaxHeldEvents = 256;
// How long one turn of the main thread hands over events before it lets other work run.
constexpr qint64 kMainThreadSliceMs = 20;
const QString kEventsLog = QStringLiteral("vestibrook-events.log");
// The debug trace's cap: the events log grows with every hook of every agent.
constexpr qint64 kEventsLogCap = 8 * 1024 * 1024;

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
    shared->enqueue(shared, event, false);
}

void EventWatcher::Shared::acknowledge(const std::shared_ptr<Shared>& shared, const Event& event)
{
    shared->enqueue(shared, event, true);
}

void EventWatcher::Shared::enqueue(const std::shared_ptr<Shared>& self, const Event& event, bool isAcknowledgement)
{
    {
        const std::lock_guard lock(m_mutex);
        (isAcknowledgement ? m_acknowledgements : m_events).append(event);
        if (std::exchange(m_drainPosted, true))
            return;
    }
    postDrain(self);
}

void EventWatcher::Shared::postDrain(const std::shared_ptr<Shared>& self)
{
    MainQueue::post([weak = std::weak_ptr<Shared>(self)] {
        if (const auto alive = weak.lock())
            alive->drainOnMainThread(alive);
    });
}

// One posted call delivers events for a short slice, then yields to the rest of the main
// loop; the waiting hooks' answers are taken before every event, so a burst never holds them up.
void EventWatcher::Shared::drainOnMainThread(const std::shared_ptr<Shared>& self)
{
    QElapsedTimer slice;
    slice.start();
    bool sliceOver = false;
    for (;;) {
        Event event;
        bool isAcknowledgement = false;
        {
            const std::lock_guard lock(m_mutex);
            if (!m_acknowledgements.isEmpty()) {
                event = m_acknowledgements.takeFirst();
                isAcknowledgement = true;
            } else if (m_events.isEmpty()) {
                m_drainPosted = false;
                break;
            } else if (slice.hasExpired(kMainThreadSliceMs)) {
                sliceOver = true;
                break;
            } else {
                event = m_events.takeFirst();
            }
        }
        if (!watcher)
            return;
        if (isAcknowledgement)
            answerWaiting(event);
        else
            handOver(event);
    }
    if (sliceOver)
        postDrain(self);
    else
        releaseHandedOverPayloads();
}

void EventWatcher::Shared::releaseHandedOverPayloads()
{
    if (m_handedOverSinceRelease >= eventsBetweenMemoryReleases)
        releaseNow();
    else if (m_handedOverSinceRelease > 0 && watcher)
        watcher->m_quietRelease->start();
}

void EventWatcher::Shared::releaseAfterQuietTime()
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_drainPosted)
            return;  // the drain releases when it ends
    }
    if (m_handedOverSinceRelease > 0)
        releaseNow();
}

void EventWatcher::Shared::releaseNow()
{
    m_handedOverSinceRelease = 0;
    {
        // A burst leaves the queues' storage at their longest; emptied, they give it back.
        const std::lock_guard lock(m_mutex);
        if (m_events.isEmpty())
            m_events = QList<Event>();
        if (m_acknowledgements.isEmpty())
            m_acknowledgements = QList<Event>();
    }
    if (watcher)
        watcher->m_releaseFreedMemory();
}

qsizetype EventWatcher::Shared::queuedCapacity()
{
    const std::lock_guard lock(m_mutex);
    return m_events.capacity() + m_acknowledgements.capacity();
}

void EventWatcher::Shared::handOver(const Event& event)
{
    ++m_handedOverSinceRelease;
    // The handlers are read now, on the main thread, not when the line was parsed.
    if (watcher && watcher->onEvent)
        watcher->onEvent(event.event, event.sessionId, event.cwd);
    if (watcher && watcher->onRawEvent)
        watcher->onRawEvent(event.event, event.payload);
}

void EventWatcher::Shared::abandon(const std::shared_ptr<Shared>& shared, const QString& requestId)
{
    MainQueue::post([weak = std::weak_ptr<Shared>(shared), requestId] {
        const auto alive = weak.lock();
        if (alive && alive->watcher && alive->watcher->onWaitAbandoned)
            alive->watcher->onWaitAbandoned(requestId);
    });
}

// The hook waits for this answer with a short time limit.
void EventWatcher::Shared::answerWaiting(const Event& event)
{
    const EventWatcher& owner = *watcher;
    const bool takenUp = owner.onWaitingRequest
                             ? owner.onWaitingRequest(event)
                             : event.event == QLatin1String("PermissionRequest") && (owner.onEvent || owner.onRawEvent);
    if (!watcher)
        return;  // the handler let the watcher go
    if (!isWaiting(event.requestId))
        return;  // the hook went away meanwhile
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

bool EventWatcher::Shared::pauseAcceptingWhenFull()
{
    if (openConnections < maxConnections)
        return false;
    if (acceptSource && acceptSource->isEnabled()) {
        acceptSource->setEnabled(false);
        Log::console(lcAgents, "EventWatcher",
                     QStringLiteral("%1 connections open, the most allowed; new ones wait").arg(openConnections));
    }
    return true;
}

bool EventWatcher::Shared::admitPeer(pid_t peer)
{
    PeerConnections& connections = m_peers[peer];
    if (connections.open < maxConnectionsPerPeer) {
        ++connections.open;
        return true;
    }
    if (!std::exchange(connections.refusalLogged, true))
        Log::console(lcAgents, "EventWatcher",
                     QStringLiteral("process %1 holds %2 connections, the most allowed; its further ones are closed")
                         .arg(peer)
                         .arg(connections.open));
    return false;
}

void EventWatcher::Shared::connectionClosed(pid_t peer)
{
    const auto it = m_peers.find(peer);
    if (it != m_peers.end() && --it->open <= 0)
        m_peers.erase(it);
    else if (it != m_peers.end())
        it->refusalLogged = false;
    --openConnections;
    if (acceptSource && !acceptSource->isEnabled() && openConnections < maxConnections)
        acceptSource->setEnabled(true);
}

// The longest lines go first: a client that sends much without a line feed loses its own
// line, not the short ones of the hooks that arrive meanwhile.
bool EventWatcher::Shared::makeRoomForLine(const ConnectionReader& receiving, qsizetype bytes)
{
    while (bufferedLineBytes + bytes > lineBufferBudget) {
        ConnectionReader* longest = nullptr;
        for (const QPointer<ConnectionReader>& reader : std::as_const(m_reading)) {
            if (reader && reader != &receiving && (!longest || reader->heldLineBytes() > longest->heldLineBytes()))
                longest = reader;
        }
        if (!longest || longest->heldLineBytes() <= receiving.heldLineBytes())
            return false;
        longest->dropHeldLine(QStringLiteral("the lines being received passed %1 bytes together").arg(lineBufferBudget));
    }
    return true;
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

ConnectionReader::ConnectionReader(int fd, pid_t peer, std::shared_ptr<EventWatcher::Shared> shared,
                                   std::chrono::milliseconds lineTimeout, QObject* parent)
    : QObject(parent), m_fd(fd), m_peer(peer), m_shared(std::move(shared)), m_notifier(fd, QSocketNotifier::Read, this)
{
    ++m_shared->openConnections;
    m_lineDeadline.setSingleShot(true);
    m_lineDeadline.setInterval(lineTimeout);
    connect(&m_lineDeadline, &QTimer::timeout, this, &ConnectionReader::finish);
    connect(&m_notifier, &QSocketNotifier::activated, this, &ConnectionReader::readAvailable);
    m_lineDeadline.start();
}

ConnectionReader::~ConnectionReader()
{
    if (!m_requestId.isEmpty())
        m_shared->removeWaiting(m_requestId, this);
    (void)takeLine();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_shared->connectionClosed(m_peer);
    }
}

// Until end of stream, until the data ends with a complete line and nothing more is waiting,
// or until a line takes longer than its time to arrive, however its bytes trickle in; a payload
// that arrives in pieces is read whole. While the hook waits, reading only notices it going away. One turn reads a bounded
// amount, so that a client that never pauses cannot hold the queue.
void ConnectionReader::readAvailable()
{
    char buffer[kReadChunk];
    for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n > 0) {
            if (m_requestId.isEmpty())
                receive(buffer, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (m_requestId.isEmpty() && m_lineEnded && m_line.isEmpty() && m_skipped < 0)
                finish();
            return;
        }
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
}

// Once the hook waits, the rest of what it sent is not read, as nothing after it would be.
void ConnectionReader::receive(const char* bytes, qsizetype size)
{
    while (size > 0 && m_requestId.isEmpty()) {
        const auto* feed = static_cast<const char*>(std::memchr(bytes, '\n', size_t(size)));
        const qsizetype length = feed ? feed - bytes : size;
        if (m_skipped < 0 && m_line.size() + length > EventWatcher::maxLineBytes)
            dropHeldLine(QStringLiteral("longer than %1 bytes").arg(EventWatcher::maxLineBytes));
        else if (m_skipped < 0 && !m_shared->makeRoomForLine(*this, length))
            dropHeldLine(QStringLiteral("the lines being received passed %1 bytes together").arg(m_shared->lineBufferBudget));
        if (m_skipped >= 0) {
            m_skipped += length;
        } else {
            m_line.append(bytes, length);
            m_shared->bufferedLineBytes += length;
        }
        if (!feed)
            return;
        endLine();
        bytes += length + 1;
        size -= length + 1;
    }
}

void ConnectionReader::dropHeldLine(const QString& reason)
{
    m_skipped = takeLine().size();
    m_skipReason = reason;
}

QByteArray ConnectionReader::takeLine()
{
    m_shared->bufferedLineBytes -= m_line.size();
    return std::exchange(m_line, QByteArray());
}

void ConnectionReader::endLine()
{
    m_lineEnded = true;
    if (m_skipped >= 0) {
        dropLine(std::exchange(m_skipped, -1), m_skipReason);
        return;
    }
    const QByteArray line = takeLine();
    if (line.trimmed().isEmpty())
        return;
    EventWatcher::ParsedLine parsed = EventWatcher::parseLine(line);
    if (!parsed.event) {
        dropLine(line.size(), parsed.dropReason);
        return;
    }
    m_events.append(std::move(*parsed.event));
    // Only a line that carries an event earns the next one its time: blank or broken lines
    // sent slowly would otherwise hold the connection open for ever.
    m_lineDeadline.start();
    // A client that streams without a pause is handed over in parts.
    if (m_events.size() >= kMaxHeldEvents)
        handOver();
}

// Only the size and the reason: the content is the client's and may be anything.
void ConnectionReader::dropLine(qsizetype size, const QString& reason) const
{
    Log::console(lcAgents, "EventWatcher", QStringLiteral("dropped a line of %1 bytes: %2").arg(size).arg(reason));
}

void ConnectionReader::finish()
{
    if (m_fd < 0 || !m_requestId.isEmpty())
        return;
    m_lineDeadline.stop();
    if (!m_line.isEmpty() || m_skipped >= 0)
        endLine();  // a last line without its line feed still counts
    handOver();
    if (m_requestId.isEmpty())
        close();
}

// The first request of a connection is the one its hook waits for; a hook that already
// closed its end waits for nothing.
void ConnectionReader::handOver()
{
    m_lineEnded = false;
    QList<EventWatcher::Event> events = std::exchange(m_events, {});
    for (EventWatcher::Event& event : events) {
        if (event.requestId.isEmpty())
            continue;
        if (m_requestId.isEmpty() && !m_peerClosed && m_shared->addWaiting(event.requestId, this)) {
            m_requestId = event.requestId;
            m_lineDeadline.stop();
            EventWatcher::Shared::acknowledge(m_shared, event);
        } else if (m_requestId.isEmpty() && !m_peerClosed) {
            const QByteArray refusal = requestStatusLine(event.requestId, "refused");
            (void)!::send(m_fd, refusal.constData(), size_t(refusal.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        event.requestId.clear();
    }
    // One serial queue logs and hands over every connection's events, so the main thread sees
    // them in arrival order, each after its log line, and the socket queue never waits on a file.
    if (events.isEmpty())
        return;
    m_shared->logQueue->async([events = std::move(events), shared = m_shared] {
        for (const EventWatcher::Event& event : events) {
            Log::console(lcAgents, "EventWatcher",
                         QStringLiteral("event=%1 session=%2")
                             .arg(TextUtil::firstCharacters(event.event, 64), SessionIds::logId(event.sessionId)));
            const bool logged = Log::appendRuntimeLineRotating(kEventsLog, EventWatcher::eventsLogLine(event), kEventsLogCap);
            if (logged == shared->eventsLogFailing)
                Log::console(lcAgents, "EventWatcher",
                             logged ? QStringLiteral("%1 is written again").arg(kEventsLog)
                                    : QStringLiteral("cannot write %1; events are still handled").arg(kEventsLog));
            shared->eventsLogFailing = !logged;
            EventWatcher::Shared::deliver(shared, event);
        }
    });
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
    m_lineDeadline.stop();
    (void)takeLine();
    ::close(m_fd);
    m_fd = -1;
    m_shared->connectionClosed(m_peer);
    deleteLater();
}
