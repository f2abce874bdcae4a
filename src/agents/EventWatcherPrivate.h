#pragma once

// Shared by the EventWatcher topic files; not for other callers.

#include "agents/EventWatcher.h"

#include <QHash>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <mutex>

class ConnectionReader;

// Held by queued work and by open connections, so that work posted before the watcher went
// away is dropped, and so that a waiting hook's connection can be found by its request id.
struct EventWatcher::Shared {
    EventWatcher* watcher = nullptr;  // read on the main thread; cleared when the watcher goes
    SerialQueue* queue = nullptr;     // the socket queue; used only while `watcher` is set
    SerialQueue* logQueue = nullptr;  // logs and hands over events in arrival order, off the socket queue
    bool eventsLogFailing = false;    // log queue only: the last events-log line could not be written

    // Open connections and the accepting notifier: socket queue only.
    int openConnections = 0;
    int maxConnections = 0;         // from the watcher's limits, as are the other bounds
    int maxConnectionsPerPeer = 0;
    QPointer<QSocketNotifier> acceptSource;
    /// Stops accepting while `maxConnections` are open (logged when it starts).
    [[nodiscard]] bool pauseAcceptingWhenFull();
    /// Counts a new connection of process `peer`; false (logged once while it lasts) when that
    /// process already holds its most.
    [[nodiscard]] bool admitPeer(pid_t peer);
    void connectionClosed(pid_t peer);

    // The bytes of lines still arriving, over every connection. Written on the socket queue.
    std::atomic<qsizetype> bufferedLineBytes{0};
    qsizetype lineBufferBudget = 0;
    /// Makes room within the budget for `bytes` more of the line `receiving` holds, by dropping
    /// longer lines of other connections; false when its own line is the one to drop.
    [[nodiscard]] bool makeRoomForLine(const ConnectionReader& receiving, qsizetype bytes);

    /// Queues `event` for the main thread, after the events before it.
    static void deliver(const std::shared_ptr<Shared>& shared, const Event& event);
    /// Queues the answer to the waiting request of `event` for the main thread, ahead of every
    /// event still to be delivered.
    static void acknowledge(const std::shared_ptr<Shared>& shared, const Event& event);
    /// Posts to the main thread that the hook waiting under `requestId` went away unanswered.
    static void abandon(const std::shared_ptr<Shared>& shared, const QString& requestId);
    /// Writes `line` to the hook waiting under `requestId`, on the socket queue; `last` closes
    /// its connection. Main thread, while the watcher exists.
    void reply(const QString& requestId, const QByteArray& line, bool last);

    /// Reads a newly accepted connection, after the earlier ones still reading: a hook that
    /// wrote and closed before the next one connected is then handled first. Socket queue only.
    void readInAcceptOrder(ConnectionReader* accepted);

    // The connections of waiting hooks, by request id. Only the socket queue touches the readers.
    bool addWaiting(const QString& requestId, ConnectionReader* reader);
    void removeWaiting(const QString& requestId, const ConnectionReader* reader);
    [[nodiscard]] bool isWaiting(const QString& requestId);
    /// Events the queues have room for, delivered or not.
    [[nodiscard]] qsizetype queuedCapacity();
    /// The quiet time after the last events passed (main thread): gives their memory back
    /// unless more wait.
    void releaseAfterQuietTime();

private:
    void enqueue(const std::shared_ptr<Shared>& self, const Event& event, bool isAcknowledgement);
    static void postDrain(const std::shared_ptr<Shared>& self);
    void drainOnMainThread(const std::shared_ptr<Shared>& self);
    void answerWaiting(const Event& event);
    void handOver(const Event& event);
    /// After many events, once none wait, has their freed memory given back to the system;
    /// after fewer, waits for a quiet time first.
    void releaseHandedOverPayloads();
    void releaseNow();
    [[nodiscard]] ConnectionReader* waitingReader(const QString& requestId);

    std::mutex m_mutex;
    QHash<QString, ConnectionReader*> m_waiting;
    // Waiting requests to answer and events to deliver, taken by the main thread in slices;
    // answers go first. A drain is posted while `m_drainPosted`.
    QList<Event> m_acknowledgements;
    QList<Event> m_events;
    bool m_drainPosted = false;
    int m_handedOverSinceRelease = 0;  // main thread only
    QList<QPointer<ConnectionReader>> m_reading;  // accepted, payload not complete; socket queue only
    struct PeerConnections {
        int open = 0;
        bool refusalLogged = false;
    };
    QHash<pid_t, PeerConnections> m_peers;  // socket queue only
};

/// The line that tells a waiting hook how its request stands ("waiting", "refused", "ended").
[[nodiscard]] QByteArray requestStatusLine(const QString& requestId, const char* status);

/// Reads one accepted connection on the socket queue line by line and, for a hook that waits,
/// keeps it open until the app answers or the hook goes away.
class ConnectionReader final : public QObject {
public:
    ConnectionReader(int fd, pid_t peer, std::shared_ptr<EventWatcher::Shared> shared,
                     std::chrono::milliseconds lineTimeout, QObject* parent);
    ~ConnectionReader() override;

    /// Reads what the hook has sent so far; hands the events over once the payload is complete.
    void readAvailable();
    /// Still waiting for the rest of its payload.
    [[nodiscard]] bool isReading() const { return m_fd >= 0 && m_requestId.isEmpty(); }

    /// Writes a reply to the waiting hook; `last` closes the connection after it.
    void send(const QByteArray& line, bool last);

    /// The bytes of the line being received that it holds.
    [[nodiscard]] qsizetype heldLineBytes() const { return m_line.size(); }
    /// Lets go of the line being received; the rest of it is skipped and it is logged with
    /// `reason` when it ends.
    void dropHeldLine(const QString& reason);

private:
    void receive(const char* bytes, qsizetype size);
    [[nodiscard]] QByteArray takeLine();
    void endLine();
    void dropLine(qsizetype size, const QString& reason) const;
    void finish();
    void handOver();
    void close();

    int m_fd;
    pid_t m_peer;
    std::shared_ptr<EventWatcher::Shared> m_shared;
    QSocketNotifier m_notifier;
    QTimer m_lineDeadline;
    QByteArray m_line;                    // the line being received
    qsizetype m_skipped = -1;             // bytes so far of a line not kept, else -1
    QString m_skipReason;                 // why that line is not kept
    bool m_lineEnded = false;             // a whole line came in since the last hand-over
    QList<EventWatcher::Event> m_events;  // read, not yet handed over
    bool m_peerClosed = false;
    QString m_requestId;  // set while the hook waits
};
