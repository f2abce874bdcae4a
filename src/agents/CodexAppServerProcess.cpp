#include "agents/CodexAppServerProcess.h"

#include "agents/AgentBinaryLocator.h"
#include "agents/CodexAppServerConnection.h"
#include "agents/OffMainThread.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/ProcessRunner.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <QCoroTimer>

namespace CodexAppServerProcess {

namespace {

const QStringList kFallbackDirectories{QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin"),
                                       QStringLiteral("/bin"), QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")};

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

}  // namespace

QProcessEnvironment codexChildBaseEnvironment(QProcessEnvironment environment)
{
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
    for (const QString& directory : extraDirectories) {
        if (!directory.isEmpty())
            directories << directory;
    }
    const QString searchPath = AgentBinaryLocator::loginShellPATH(environment).value_or(child.value(QStringLiteral("PATH")));
    directories << searchPath.split(u':', Qt::SkipEmptyParts) << kFallbackDirectories;
    directories.removeDuplicates();
    child.insert(QStringLiteral("PATH"), directories.join(u':'));
    if (workingDirectory && !workingDirectory->isEmpty())
        child.insert(QStringLiteral("PWD"), *workingDirectory);
    return child;
}

std::optional<QString> parseCodexCLIVersion(const QByteArray& output)
{
    static const QRegularExpression line(QStringLiteral(R"(^codex(?:-cli)?\s+v?(\d+(?:\.\d+)+(?:[-+][0-9A-Za-z.-]+)?)\s*$)"));
    const QRegularExpressionMatch match = line.match(QString::fromUtf8(output).section(u'\n', 0, 0).trimmed());
    return match.hasMatch() ? std::optional(match.captured(1)) : std::nullopt;
}

std::optional<QString> codexCLIVersion(const QString& codexExecutable)
{
    const ProcessResult result = ProcessRunner::run(ProcessRequest(codexExecutable, {QStringLiteral("--version")}));
    return result.succeeded() ? parseCodexCLIVersion(result.standardOutput) : std::nullopt;
}

QCoro::Task<CodexAppServerConnection*> launchCodexAppServer(QString projectPath, QString codexExecutable,
                                                            QObject* parent)
{
    const QString folder = Paths::standardized(projectPath);
    struct Launch {
        QString executable;
        QProcessEnvironment environment;
    };
    std::function<Launch()> prepare = [=] {
        const QString executable =
            codexExecutable.isEmpty() ? AgentBinaryLocator::findCodexBinary().value_or(QString()) : codexExecutable;
        const QString executableFolder = executable.isEmpty() ? QString() : QFileInfo(executable).absolutePath();
        return Launch{executable,
                      codexChildEnvironment({executableFolder}, folder, QProcessEnvironment::systemEnvironment())};
    };
    const Launch launch = co_await offMainThread(std::move(prepare));
    if (launch.executable.isEmpty()) {
        Log::realtime(QStringLiteral("failed to launch codex app-server: codex is not installed"));
        co_return nullptr;
    }
    auto* process = new QProcess;
    process->setProgram(launch.executable);
    process->setArguments({QStringLiteral("app-server"), QStringLiteral("--listen"), QString::fromLatin1(stdioAddress)});
    process->setWorkingDirectory(folder);
    process->setProcessEnvironment(launch.environment);
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    if (!process->waitForStarted(5000)) {
        Log::realtime(QStringLiteral("failed to launch codex app-server: ") + process->errorString());
        delete process;
        co_return nullptr;
    }
    co_return new CodexAppServerConnection(process, parent);
}

QCoro::Task<bool> waitForCodexAppServerReady(CodexAppServerConnection& connection, ReadinessPolls polls)
{
    const qint64 id = connection.takeRequestId();
    const QJsonObject clientInfo{{QStringLiteral("name"), QStringLiteral("Vestibrook")},
                                 {QStringLiteral("version"), clientVersion()}};
    if (connection.send({{QStringLiteral("id"), id},
                         {QStringLiteral("method"), QStringLiteral("initialize")},
                         {QStringLiteral("params"), QJsonObject{{QStringLiteral("clientInfo"), clientInfo}}}})) {
        Log::realtime(QStringLiteral("codex app-server not ready: initialize could not be sent"));
        co_return false;
    }
    for (int attempt = 0; attempt < polls.attempts; ++attempt) {
        const CodexAppServerReply reply = co_await connection.waitForResponse(id, polls.interval);
        if (reply.result) {
            connection.send({{QStringLiteral("method"), QStringLiteral("initialized")}});
            co_return true;
        }
        if (reply.error && reply.error->code != CodexAppServerError::timedOut) {
            Log::realtime(QStringLiteral("codex app-server not ready: ") + reply.error->description);
            co_return false;
        }
    }
    Log::realtime(QStringLiteral("codex app-server not ready after %1 polls").arg(polls.attempts));
    co_return false;
}

QString clientVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("dev") : version;
}

}  // namespace CodexAppServerProcess
