#pragma once

#include "platform/SerialQueue.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <utility>

class QSocketNotifier;
class QTimer;

/// The local server through which every installed hook script and plug-in reports agent
/// activity: a Unix-domain stream socket "vestibrook.sock" in the private runtime directory.
/// Clients connect, write newline-terminated JSON objects and close. Each event is traced
/// in "vestibrook-events.log" and delivered on the main thread. A line that cannot be read
/// (too long, not UTF-8, not a JSON object) is logged by size and reason and loses only itself;
/// what the app keeps of a very long text is cut, with a marker saying so.
///
/// A hook that waits for the user's answer (the blocking permission hook) names its request
/// with a random "hook_request_id" and keeps its connection open. The watcher answers at
/// once whether the app takes the request up, and later writes the decision, or the end of
/// the request, on that same connection; one JSON line each, naming the request id:
///   {"hook_request_id":ID,"status":"waiting"|"refused"|"ended"}
///   {"hook_request_id":ID,"decision":"allow"|"deny","reason":TEXT?}
/// A hook that is not taken up exits at once and its agent asks the user itself.
///
/// Use: create on the main thread, assign the handlers, then `startListening()`.
class EventWatcher final {
public:
    /// (event name, session id, working directory)
    using EventHandler = std::function<void(const QString&, const QString&, const QString&)>;
    /// (event name, the whole JSON object as received)
    using RawEventHandler = std::function<void(const QString&, const QJsonObject&)>;

    /// One parsed line of a connection.
    struct Event {
        QString event;      ///< "event", else "unknown"
        QString sessionId;  ///< "session_id", else "session", else empty
        QString cwd;        ///< "cwd", else "project", else empty
        QJsonObject payload;
        /// "hook_request_id" when it is a usable id: the hook waits on its connection for an answer.
        QString requestId;

        bool operator==(const Event&) const = default;
    };

    /// Whether the app takes up a request whose hook waits for an answer (shows a card for it).
    using WaitingRequestHandler = std::function<bool(const Event&)>;

    /// How much the clients may hold of the watcher; counts below 1 count as 1.
    struct Limits {
        /// How long each line of a connection may take to arrive, counted from the accept or from
        /// the line before it however slowly its bytes trickle in; then the connection is closed
        /// and what it sent is handled.
        std::chrono::milliseconds lineTimeout{5000};
        /// How many connections may be open at once; further clients wait in the listen queue
        /// until one closes.
        int maxConnections = 256;
        /// How many connections one process may hold open; a further one is closed at once, so
        /// that no client fills the table that the hooks of the agents need.
        int maxConnectionsPerPeer = 16;
        /// How many bytes of lines still arriving all connections may hold together; past it the
        /// longest held line is dropped.
        qsizetype lineBufferBudget = 64 * 1024 * 1024;
        /// How long the socket stays quiet before the memory of fewer than
        /// `eventsBetweenMemoryReleases` events is given back: long enough for the refresh
        /// passes and reads a burst's last events start to end.
        std::chrono::milliseconds quietReleaseDelay{10000};
    };

    /// Listens on "vestibrook.sock" in the private runtime directory. `releaseFreedMemory`
    /// gives the heap's freed memory back to the system (`releaseFreedHeap`): it is called on
    /// the main thread after `eventsBetweenMemoryReleases` events were handed over, once none
    /// wait, or after fewer once no event came for the quiet time, because their payloads were
    /// parsed off the main thread and freed on it, and that memory, with what the work they
    /// started freed since, stays with the heap until it is given back.
    EventWatcher(const Limits& limits, std::function<void()> releaseFreedMemory);
    /// Listens on `socketPath`; an empty path means there is no usable place to listen.
    EventWatcher(QString socketPath, const Limits& limits, std::function<void()> releaseFreedMemory);
    ~EventWatcher();

    Q_DISABLE_COPY_MOVE(EventWatcher)

    /// Removes a left-over socket file and listens anew; failures are logged and leave it not listening.
    void startListening();
    /// Stops accepting and removes the socket file; connections already accepted are still read.
    /// The destructor also removes the socket file (when it is still this watcher's), so that
    /// hooks of an app that quit find no socket and return at once.
    void stopListening();

    /// The bytes of lines still arriving that the connections hold now.
    [[nodiscard]] qsizetype bufferedLineBytes() const;

    /// A longer line is dropped whole.
    static constexpr qsizetype maxLineBytes = 16 * 1024 * 1024;
    /// A longer text of a payload is cut to this many UTF-16 units plus a marker.
    static constexpr qsizetype maxTextLength = 256 * 1024;

    [[nodiscard]] bool isListening() const { return m_socketFD >= 0; }
    [[nodiscard]] const QString& socketPath() const { return m_socketPath; }

    /// Called on the main thread for every event, then `onRawEvent` with the whole payload.
    EventHandler onEvent;
    RawEventHandler onRawEvent;
    /// Called on the main thread for an event whose hook waits, as soon as it arrives: ahead
    /// of every event still to be delivered, so that the hook hears within its short limit even
    /// during a burst. Unset, permission requests are taken up while some handler receives them.
    WaitingRequestHandler onWaitingRequest;
    /// Called on the main thread with the request id of a hook that stopped waiting before the
    /// app answered or ended its request (its wait ran out, or its agent stopped it).
    std::function<void(const QString& requestId)> onWaitAbandoned;
    static constexpr int eventsBetweenMemoryReleases = 1000;
    /// Events the delivery queues have room for, delivered or not.
    [[nodiscard]] qsizetype queuedCapacityForTesting() const;

    // ---- Answers to waiting hooks (main thread) --------------------------------------------

    /// Hands "allow" or "deny" to the hook waiting under `requestId`, with a reason the agent
    /// shows for a denial; the hook then exits. False when no hook waits under that id (it
    /// was answered or ended, or went away) or the decision is neither.
    bool deliverDecision(const QString& requestId, const QString& decision, const QString& reason = {});
    /// Ends the wait without a decision: the agent asks its user itself. False when no hook waits.
    bool endRequest(const QString& requestId);
    [[nodiscard]] bool isWaiting(const QString& requestId) const;

    /// One line of a connection (without its line feed): its event, or why it was dropped.
    struct ParsedLine {
        std::optional<Event> event;
        QString dropReason;
    };
    /// A number too large for a double is kept as its text; over-long texts are cut.
    [[nodiscard]] static ParsedLine parseLine(QByteArray line);
    /// The events-log line of an event (without the line feed); a request's data is cut short.
    [[nodiscard]] static QString eventsLogLine(const Event& event);

    /// Internal: what queued work and open connections hold of the watcher.
    struct Shared;

private:
    void acceptPending(int listenFD);
    void pauseAcceptingForLackOfFiles();
    /// The process at the other end when it is one of the user's own.
    [[nodiscard]] static std::optional<pid_t> ownUsersPeer(int client);
    void removeOwnSocketFile();

    QString m_socketPath;
    int m_socketFD = -1;
    std::optional<std::pair<dev_t, ino_t>> m_socketFile;  // the file this watcher bound
    std::chrono::milliseconds m_lineTimeout;
    std::function<void()> m_releaseFreedMemory;
    QSocketNotifier* m_acceptSource = nullptr;  // lives on m_queue
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<QTimer> m_quietRelease;  // main thread
    // Declared before the socket queue so that it outlives the connections that write to it.
    SerialQueue m_logQueue{QStringLiteral("vestibrook.events-log")};
    SerialQueue m_queue{QStringLiteral("vestibrook.socket")};
};
