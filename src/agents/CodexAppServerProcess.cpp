/*
 * Starts a Codex app server as a child process and brings it to the point where it answers
 * requests. launchCodexAppServer finds the executable and builds the environment on another
 * thread, then starts the process; the resulting Launch goes to waitForCodexAppServerReady, which
 * connects, lets the connection adopt the process and initializes it. Until that adoption the
 * process is merely a child of the caller's object, which may be deleted during any wait, so
 * pointers are checked again after a co_await. Failed starts and failed handshakes end the server
 * through stopServer, directly or by closing the connection.
 */
#include "agents/CodexAppServerProcess.h"

#include "agents/AgentBinaryLocator.h"
#include "agents/CodexAppServerAddress.h"
#include "agents/CodexAppServerConnection.h"
#include "agents/CodexAppServerTransport.h"
#include "agents/FirstOutcome.h"
#include "agents/OffMainThread.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/ProcessRunner.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <QCoroTimer>

namespace CodexAppServerProcess {

namespace {

/// Whether `process` starts within `limit`, awaited; a failure to start answers at once.
QCoro::Task<bool> hasStarted(QProcess* process, std::chrono::milliseconds limit)
{
    // start() may already have succeeded or failed by now, and then the signals below would not
    // come.
    if (process->state() != QProcess::Starting)
        co_return process->state() == QProcess::Running;
    // Start, error, deletion and timeout race to settle this one object. It is also the context of
    // the connections and the timer, so the losers are dropped when it goes out of scope.
    FirstOutcome outcome;
    QObject::connect(process, &QProcess::started, &outcome, [&outcome] { outcome.resolve(true); });
    QObject::connect(process, &QProcess::errorOccurred, &outcome, [&outcome] { outcome.resolve(false); });
    QObject::connect(process, &QObject::destroyed, &outcome, [&outcome] { outcome.resolve(false); });
    QTimer::singleShot(limit, &outcome, [&outcome] { outcome.resolve(false); });
    auto waiting = outcome.wait();
    co_return co_await std::move(waiting);
}

const QStringList kFallbackDirectories{QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin"),
                                       QStringLiteral("/bin"), QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")};

// Needs the whole environment, not just the key: TERM_PROGRAM and TERM_PROGRAM_VERSION are dropped
// only when the former's value is "Superset", and another terminal's pair is kept.
bool isInheritedCodexKey(const QString& key, const QProcessEnvironment& environment)
{
    static const QStringList exact{QStringLiteral("CODEX_CI"), QStringLiteral("CODEX_MANAGED_BY_NPM"),
                                   QStringLiteral("CODEX_SANDBOX_NETWORK_DISABLED"), QStringLiteral("CODEX_THREAD_ID"),
                                   QStringLiteral("OLDPWD")};
    if (key.startsWith(QLatin1String("SUPERSET_")) || key.startsWith(QLatin1String("CODEX_TUI_")) || exact.contains(key))
        return true;
    const bool supersetTerminal = environment.value(QStringLiteral("TERM_PROGRAM")) == QLatin1String("Superset");
    return supersetTerminal && (key == QLatin1String("TERM_PROGRAM") || key == QLatin1String("TERM_PROGRAM_VERSION"));
}

/// Each attempt of the readiness poll waits this long for the upgrade.
constexpr std::chrono::milliseconds kConnectAttemptLimit{1000};

}  // namespace

QProcessEnvironment codexChildBaseEnvironment(QProcessEnvironment environment)
{
    // Keys are judged against an untouched copy. Were TERM_PROGRAM removed from the environment
    // being consulted, TERM_PROGRAM_VERSION would no longer be recognised as belonging to the same
    // terminal.
    const QProcessEnvironment original = environment;
    for (const QString& key : original.keys()) {
        if (isInheritedCodexKey(key, original))
            environment.remove(key);
    }
    return environment;
}

QProcessEnvironment codexChildEnvironment(const QStringList& extraDirectories,
                                          const std::optional<QString>& workingDirectory,
                                          const QProcessEnvironment& environment)
{
    QProcessEnvironment child = codexChildBaseEnvironment(environment);
    QStringList directories;
    // An empty entry in PATH means the current directory on Unix, so empty names are left out; the
    // launcher passes one when no executable was found.
    for (const QString& directory : extraDirectories) {
        if (!directory.isEmpty())
            directories << directory;
    }
    const QString searchPath = AgentBinaryLocator::loginShellPATH(environment).value_or(child.value(QStringLiteral("PATH")));
    directories << searchPath.split(u':', Qt::SkipEmptyParts) << kFallbackDirectories;
    // The first occurrence stays, so earlier sources take precedence. With the extra folder
    // /opt/codex and a shell PATH of /usr/bin:/opt/codex, the result is
    // /opt/codex:/usr/bin:/usr/local/bin:/bin:/usr/sbin:/sbin.
    directories.removeDuplicates();
    child.insert(QStringLiteral("PATH"), directories.join(u':'));
    // Setting a process's working directory does not change this variable, which would otherwise
    // still name the folder the app was started in.
    if (workingDirectory && !workingDirectory->isEmpty())
        child.insert(QStringLiteral("PWD"), *workingDirectory);
    return child;
}

std::optional<QString> parseCodexCLIVersion(const QByteArray& output)
{
    // At least one dot is required: "codex v1.2.0-beta.1" gives "1.2.0-beta.1", while "codex 5"
    // gives nothing.
    static const QRegularExpression line(QStringLiteral(R"(^codex(?:-cli)?\s+v?(\d+(?:\.\d+)+(?:[-+][0-9A-Za-z.-]+)?)\s*$)"));
    const QRegularExpressionMatch match = line.match(QString::fromUtf8(output).section(u'\n', 0, 0).trimmed());
    return match.hasMatch() ? std::optional(match.captured(1)) : std::nullopt;
}

std::optional<QString> codexCLIVersion(const QString& codexExecutable)
{
    const ProcessResult result = ProcessRunner::run(ProcessRequest(codexExecutable, {QStringLiteral("--version")}));
    return result.succeeded() ? parseCodexCLIVersion(result.standardOutput) : std::nullopt;
}

QCoro::Task<std::optional<Launch>> launchCodexAppServer(QString projectPath, QString codexExecutable, Listen listen,
                                                        QObject* parent)
{
    const QString folder = Paths::standardized(projectPath);
    struct Prepared {
        QString executable;
        QProcessEnvironment environment;
    };
    // Captures copies, because it runs on another thread. A given executable is not checked here,
    // so a wrong path shows up as a failed start; an empty result means the lookup found none. The
    // executable's own folder goes to the front of the child's PATH.
    std::function<Prepared()> prepare = [=] {
        const QString executable =
            codexExecutable.isEmpty() ? AgentBinaryLocator::findCodexBinary().value_or(QString()) : codexExecutable;
        const QString executableFolder = executable.isEmpty() ? QString() : QFileInfo(executable).absolutePath();
        return Prepared{executable,
                        codexChildEnvironment({executableFolder}, folder, QProcessEnvironment::systemEnvironment())};
    };
    const QPointer<QObject> owner(parent);
    const Prepared prepared = co_await offMainThread(std::move(prepare));
    // Going on after the parent died would hand a dangling pointer to the QProcess below.
    if (parent && !owner)
        co_return std::nullopt;
    if (prepared.executable.isEmpty()) {
        Log::realtime(QStringLiteral("failed to launch codex app-server: codex is not installed"));
        co_return std::nullopt;
    }
    QString address = QString::fromLatin1(CodexAppServerAddress::stdio);
    if (listen == Listen::unixSocket) {
        const auto socketPath = CodexAppServerAddress::newOwnSocketPath();
        if (!socketPath) {
            Log::realtime(QStringLiteral("failed to launch codex app-server: no private runtime directory for its socket"));
            co_return std::nullopt;
        }
        address = CodexAppServerAddress::unixSocket(*socketPath);
    }
    auto* process = new QProcess(parent);
    process->setProgram(prepared.executable);
    process->setArguments({QStringLiteral("app-server"), QStringLiteral("--listen"), address});
    process->setWorkingDirectory(folder);
    process->setProcessEnvironment(prepared.environment);
    // Nobody reads the error output, and QProcess would keep piling it up in memory.
    process->setStandardErrorFile(QProcess::nullDevice());
    // A socket server is not spoken to through its standard streams. In stdio mode they must stay
    // pipes, as the transport uses them.
    if (listen == Listen::unixSocket) {
        process->setStandardInputFile(QProcess::nullDevice());
        process->setStandardOutputFile(QProcess::nullDevice());
    }
    process->start();
    const QPointer<QProcess> launched(process);
    auto starting = hasStarted(process, std::chrono::seconds(5));
    const bool started = co_await std::move(starting);
    // The parent may have deleted the process during the wait, so this comes before any use of
    // `process`.
    if (!launched)
        co_return std::nullopt;
    if (!started) {
        Log::realtime(QStringLiteral("failed to launch codex app-server: ") + process->errorString());
        stopServer(process);
        co_return std::nullopt;
    }
    co_return Launch{.address = address, .process = process};
}

QCoro::Task<CodexAppServerConnection*> waitForCodexAppServerReady(Launch launch, ReadinessPolls polls, QObject* parent)
{
    const QPointer<QProcess> process = launch.process;
    if (!process)
        co_return nullptr;
    const auto socketPath = CodexAppServerAddress::ownSocketPath(launch.address);
    QPointer<CodexAppServerConnection> connection;
    // Over standard input and output there is nothing to connect to repeatedly, so the polls
    // become a single wait: 40 attempts of 250 ms make 10 s.
    if (!socketPath) {
        connection = new CodexAppServerConnection(new CodexAppServerStdioTransport(process), parent);
        connection->adoptServer(process);
        // The server answers initialize once it is up: the polls bound that one wait.
        const auto error = co_await connection->initialize(polls.interval * polls.attempts);
        // The connection is checked as well as the error, since its parent may have deleted it
        // during the wait.
        if (connection && !error)
            co_return connection;
        Log::realtime(error && error->code != CodexAppServerError::timedOut
                          ? QStringLiteral("codex app-server not ready: ") + error->description
                          : QStringLiteral("codex app-server not ready after %1 polls").arg(polls.attempts));
    } else {
        QString lastError;
        // Stops early once the process has exited. An attempt may itself use up to
        // kConnectAttemptLimit before the pause, so 40 attempts can last well beyond 10 s.
        for (int attempt = 0; attempt < polls.attempts && process && process->state() == QProcess::Running; ++attempt) {
            // The socket appears once the server listens; a missing one fails at once.
            const auto opened = co_await CodexAppServerConnection::open(launch.address, parent, kConnectAttemptLimit);
            connection = opened.connection;
            lastError = opened.error;
            if (connection)
                break;
            co_await QCoro::sleepFor(polls.interval);
        }
        // Adoption comes before initialize, so that closing the connection after a failed
        // handshake also ends the server.
        if (connection) {
            if (process)
                connection->adoptServer(process, *socketPath);
            const auto error = co_await connection->initialize();
            if (connection && !error)
                co_return connection;
            Log::realtime(QStringLiteral("codex app-server not ready: ") +
                          (error ? error->description : QStringLiteral("connection gone")));
        } else if (!process || process->state() != QProcess::Running) {
            Log::realtime(QStringLiteral("codex app-server not ready: it exited before it listened"));
        } else {
            Log::realtime(QStringLiteral("codex app-server not ready after %1 polls error=%2").arg(polls.attempts).arg(lastError));
        }
    }
    if (connection) {
        // The connection holds the server by now, and closing it ends the server.
        connection->close();
        connection->deleteLater();
    } else {
        stopServer(process);
    }
    // Covers a server that no connection adopted; when the file is already gone this does nothing.
    if (socketPath)
        QFile::remove(*socketPath);
    co_return nullptr;
}

void stopServer(QProcess* process, std::chrono::milliseconds grace)
{
    if (!process)
        return;
    // The process has to live in the application object's thread, as Qt refuses a parent from
    // another one.
    process->setParent(QCoreApplication::instance());
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    // Connected before terminate() so the final change of state cannot be missed. The process is
    // the context here and for the timer, so neither outlives it and a quick exit cancels the
    // kill.
    QObject::connect(process, &QProcess::stateChanged, process, [process](QProcess::ProcessState state) {
        if (state == QProcess::NotRunning)
            process->deleteLater();
    });
    QTimer::singleShot(grace, process, &QProcess::kill);
    process->terminate();
}

QString clientVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("dev") : version;
}

}  // namespace CodexAppServerProcess
