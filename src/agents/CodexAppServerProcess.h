#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <optional>

class CodexAppServerConnection;
class QObject;

/// Starting a Codex app server of this app's own: the child's environment, the process on
/// standard input and output, and the wait until it answers.
namespace CodexAppServerProcess {

/// The address recorded for a server this app talks to over its standard input and output.
inline constexpr char stdioAddress[] = "stdio://";

/// `environment` without the variables that would make the child think it runs inside another
/// Codex or host terminal.
[[nodiscard]] QProcessEnvironment codexChildBaseEnvironment(QProcessEnvironment environment);
/// The base environment with PATH made of `extraDirectories`, the login shell's PATH (or the
/// app's own) and the usual system folders, without repeats, and PWD set to `workingDirectory`.
/// Blocking: it runs the login shell.
[[nodiscard]] QProcessEnvironment codexChildEnvironment(const QStringList& extraDirectories,
                                                        const std::optional<QString>& workingDirectory,
                                                        const QProcessEnvironment& environment);

/// Starts "codex app-server" in `projectPath` (tilde, "." and ".." resolved) on standard input
/// and output; null, with a realtime log line, when it cannot start. An empty `codexExecutable`
/// is looked up. The lookup and the environment are done off the main thread.
QCoro::Task<CodexAppServerConnection*> launchCodexAppServer(QString projectPath, QString codexExecutable,
                                                            QObject* parent);

/// How often and how far apart readiness is checked.
struct ReadinessPolls {
    int attempts = 40;
    std::chrono::milliseconds interval{250};
};
/// Initializes the connection and polls until the server answered; false, with a realtime log
/// line, when it exits or the polls run out first.
QCoro::Task<bool> waitForCodexAppServerReady(CodexAppServerConnection& connection, ReadinessPolls polls = {});

/// The client version sent in "initialize": the app's version, or "dev" without one.
[[nodiscard]] QString clientVersion();

}  // namespace CodexAppServerProcess
