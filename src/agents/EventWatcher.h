#pragma once

#include "platform/SerialQueue.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QSocketNotifier;

/// The local server through which every installed hook script and plug-in reports agent
/// activity: a Unix-domain stream socket "vestibrook.sock" in the private runtime directory.
/// Clients connect, write newline-terminated JSON objects and close; nothing is answered.
/// Each event is traced in "vestibrook-events.log" and delivered on the main thread.
///
/// Use: create on the main thread, assign `onEvent` / `onRawEvent`, then `startListening()`.
class EventWatcher final : public QObject {
    Q_OBJECT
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

        bool operator==(const Event&) const = default;
    };

    /// Listens on "vestibrook.sock" in the private runtime directory.
    EventWatcher();
    /// Listens on `socketPath`; an empty path means there is no usable place to listen.
    explicit EventWatcher(QString socketPath);
    ~EventWatcher() override;

    /// Removes a left-over socket file and listens anew; failures are logged and leave it not listening.
    void startListening();
    /// Stops accepting and removes the socket file; connections already accepted are still read.
    void stopListening();

    /// How long a connection may stay silent before it is closed and what it sent is
    /// handled (5 s). Set before `startListening`; tests shorten it.
    void setIdleTimeout(std::chrono::milliseconds timeout) { m_idleTimeout = timeout; }

    [[nodiscard]] bool isListening() const { return m_socketFD >= 0; }
    [[nodiscard]] const QString& socketPath() const { return m_socketPath; }

    /// Called on the main thread for every event, then `onRawEvent` with the whole payload.
    EventHandler onEvent;
    RawEventHandler onRawEvent;

    /// The events of one connection's bytes: nothing when they are not UTF-8; lines that
    /// are not JSON objects are skipped.
    [[nodiscard]] static QList<Event> parseConnection(const QByteArray& bytes);
    /// The events-log line of an event (without the line feed).
    [[nodiscard]] static QString eventsLogLine(const Event& event);

private:
    void acceptPending();

    QString m_socketPath;
    int m_socketFD = -1;
    std::chrono::milliseconds m_idleTimeout{5000};
    QSocketNotifier* m_acceptSource = nullptr;  // lives on m_queue
    SerialQueue m_queue{QStringLiteral("vestibrook.socket")};
};
