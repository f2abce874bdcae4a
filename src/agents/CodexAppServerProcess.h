#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <optional>

class CodexAppServerConnection;
class QObject;
class QProcess;

/// Starting a Codex app server of this app's own: the child's environment, the process, and the
/// wait until it answers.
namespace CodexAppServerProcess {

/// `environment` without the variables that would make the child think it runs inside another
/// Codex or host terminal.
[[nodiscard]] QProcessEnvironment codexChildBaseEnvironment(QProcessEnvironment environment);
/// The base environment with PATH made of `extraDirectories`, the login shell's PATH (or the
/// app's own) and the usual system folders, without repeats, and PWD set to `workingDirectory`.
/// Blocking: it runs the login shell.
[[nodiscard]] QProcessEnvironment codexChildEnvironment(const QStringList& extraDirectories,
                                                        const std::optional<QString>& workingDirectory,
                                                        const QProcessEnvironment& environment);

/// The version "codex --version" prints ("codex-cli 0.171.0" gives "0.171.0"); none when it
/// fails, prints something else or takes more than two seconds. Blocking.
[[nodiscard]] std::optional<QString> codexCLIVersion(const QString& codexExecutable);
/// The version in the first line of "codex --version" output.
[[nodiscard]] std::optional<QString> parseCodexCLIVersion(const QByteArray& output);

/// How the server takes its connections: on its standard input and output, which only this app
/// holds, or on a WebSocket at a Unix socket of the private runtime directory, which a terminal
/// interface can attach to and no other user can reach.
enum class Listen { stdio, unixSocket };

/// A started server: its address ("stdio://" or "unix://" and the socket path) and its process.
struct Launch {
    QString address;
    QProcess* process = nullptr;
};

/// Starts "codex app-server" in `projectPath` (tilde, "." and ".." resolved); absent, with a
/// realtime log line, when it cannot start. An empty `codexExecutable` is looked up. The lookup
/// and the environment are done off the main thread. The process is a child of `parent`.
QCoro::Task<std::optional<Launch>> launchCodexAppServer(QString projectPath, QString codexExecutable, Listen listen,
                                                        QObject* parent);

/// How often and how far apart readiness is checked.
struct ReadinessPolls {
    int attempts = 40;
    std::chrono::milliseconds interval{250};
};
/// Waits until the launched server answers - connecting to its socket until the upgrade
/// succeeds, then initializing - and gives the connection, which holds the server from then
/// on. Null, with a realtime log line and the server ended, when it exits or the polls run out.
QCoro::Task<CodexAppServerConnection*> waitForCodexAppServerReady(Launch launch, ReadinessPolls polls, QObject* parent);

/// Ends a server without waiting for it: asks it to stop, kills it after `grace`, and deletes
/// its object once it has ended. Its parent lets go of it meanwhile, since deleting a running
/// process would wait for its end on the main thread.
void stopServer(QProcess* process, std::chrono::milliseconds grace = std::chrono::seconds(2));

/// The client version sent in "initialize": the app's version, or "dev" without one.
[[nodiscard]] QString clientVersion();

}  // namespace CodexAppServerProcess
