#pragma once

// Live pieces for the hook tests: a real EventWatcher on the temporary runtime folder that
// records what it delivers, and the installed scripts run as an agent runs them.

#include "agents/EventWatcher.h"
#include "platform/HeapTrim.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

struct DeliveredEvent {
    QString event;
    QString sessionId;
    QString cwd;
    QJsonObject payload;  ///< from onRawEvent, right after onEvent
};

/// An EventWatcher listening on "vestibrook.sock" of the current runtime folder.
class LiveWatcher {
public:
    explicit LiveWatcher(const EventWatcher::Limits& limits = {},
                         std::function<void()> releaseFreedMemory = releaseFreedHeap);
    EventWatcher watcher;
    QList<DeliveredEvent> events;
    /// onEvent without its onRawEvent, or the reverse: both must come in pairs.
    int unpairedCalls = 0;

    /// Runs the event loop until `count` events arrived (or 10 s passed).
    bool waitForEvents(qsizetype count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

struct ScriptRun {
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};

/// How a script is started.
struct ScriptOptions {
    QHash<QString, QString> environment;  ///< set on top of a clean environment
    QString workingDirectory;             ///< the temporary home when empty
    /// Runs in the child before exec (for example to give it a controlling terminal).
    std::function<void()> childSetup;
};

/// Starts the executable `script` as an agent runs its hook command, with `input` on
/// standard input, in its own session without a controlling terminal unless `childSetup`
/// gives it one.
std::unique_ptr<QProcess> startScript(const QString& script, const QByteArray& input, const ScriptOptions& options = {});

/// Runs a script to its end (at most 30 s) while the event loop keeps turning.
ScriptRun runScript(const QString& script, const QByteArray& input, const ScriptOptions& options = {});

/// Waits, turning the event loop, for a started script to end.
ScriptRun finishScript(QProcess& process, std::chrono::milliseconds timeout = std::chrono::seconds(30));

/// The hook helper program built with the app.
QString builtHookHelper();
/// Points the programs folder that the hook installer takes its helper from at `folder` (the
/// test home's end puts it back).
void useProgramsFolder(const QString& folder);
/// The same at the tests' build.
void useBuiltHookHelper();
/// The same at a folder without a helper: the installed scripts run their Python code.
void useNoHookHelper();

/// A socket file that nothing listens on, as a crashed app leaves it; the descriptor keeps it bound.
int bindWithoutListening(const QString& path);

/// A raw client of the hook socket that reads the app's replies.
class SocketClient {
public:
    explicit SocketClient(const QString& socketPath);
    ~SocketClient();
    Q_DISABLE_COPY_MOVE(SocketClient)

    [[nodiscard]] bool isConnected() const { return m_fd >= 0; }
    void send(const QByteArray& bytes);
    /// The next reply line parsed as JSON; empty when the connection closed or nothing came in time.
    QJsonObject readReply(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Whether the app closed the connection (after any replies still unread).
    bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    int m_fd = -1;
    QByteArray m_buffer;
    bool m_closed = false;
    void readAvailable();
};

/// One payload of the recorded agent sessions ("claude" or "codex", then the event name).
QJsonObject fixturePayload(const QString& agent, const QString& event);
/// The events recorded for an agent.
QStringList fixtureEvents(const QString& agent);
/// A file of the recorded hook fixtures (payloads and a Codex rollout).
QString fixturePath(const QString& relative);
