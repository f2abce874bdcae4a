/*
 * Drives a private tmux server through its command line: each call runs a tmux client against the
 * same socket path, and newSession returns the pane id that capture and waitForScreen take.
 */
#include "support/TmuxServer.h"

#include <QDir>
#include <QFile>

#include <thread>
#include <unistd.h>

TmuxServer::TmuxServer()
{
    // tmux looks for sockets in a folder named after the user id under TMUX_TMPDIR, such as
    // tmux-1000, and rejects one that others can access, so it is made for the owner alone.
    QDir().mkpath(QFileInfo(socketPath()).path());
    QFile::setPermissions(QFileInfo(socketPath()).path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Runs while the temporary folder still exists, since members are destroyed after this body; the
// command needs the socket in it.
TmuxServer::~TmuxServer()
{
    (void)tmux({QStringLiteral("kill-server")});
}

QProcessEnvironment TmuxServer::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMUX_TMPDIR"), m_dir.path());
    // TMUX is set when the tests themselves run inside tmux, and would point programs at that
    // outer server.
    environment.remove(QStringLiteral("TMUX"));
    return environment;
}

QString TmuxServer::socketPath() const
{
    return m_dir.path() + QStringLiteral("/tmux-") + QString::number(::geteuid()) + QStringLiteral("/test");
}

ProcessResult TmuxServer::tmux(const QStringList& arguments) const
{
    ProcessRequest request(QStringLiteral("tmux"), QStringList{QStringLiteral("-S"), socketPath()} + arguments);
    request.environment = environment();
    request.timeout = std::chrono::seconds(60);  // ends with the command; only bounds a very loaded machine
    return ProcessRunner::run(request);
}

std::optional<TmuxServer::Pane> TmuxServer::newSession(const QStringList& command, int columns, int rows,
                                                       const QStringList& environment)
{
    // The session is detached because there is no terminal to attach, so its size is given
    // explicitly. Names count up as s0, s1, and -P with -F prints the new pane's details.
    QStringList arguments{QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-s"),
                          QStringLiteral("s%1").arg(m_sessions++), QStringLiteral("-x"), QString::number(columns),
                          QStringLiteral("-y"), QString::number(rows), QStringLiteral("-P"), QStringLiteral("-F"),
                          QStringLiteral("#{pane_id}\t#{pane_tty}\t#{pane_pid}")};
    for (const QString& variable : environment)
        arguments += {QStringLiteral("-e"), variable};
    // The command comes last, since tmux takes what follows its options as the program to run.
    const ProcessResult result = tmux(arguments + command);
    const QStringList fields = QString::fromUtf8(result.standardOutput).trimmed().split(QLatin1Char('\t'));
    if (!result.succeeded() || fields.size() != 3)
        return std::nullopt;
    return Pane{fields[0], fields[1], pid_t(fields[2].toInt())};
}

QString TmuxServer::capture(const QString& paneId) const
{
    return QString::fromUtf8(tmux({QStringLiteral("capture-pane"), QStringLiteral("-p"), QStringLiteral("-t"), paneId}).standardOutput);
}

QString TmuxServer::waitForScreen(const QString& paneId, const std::function<bool(const QString&)>& condition,
                                  std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The screen is read once even with a zero timeout. Running out of time is not reported, so
    // callers check the returned text.
    QString screen = capture(paneId);
    while (!condition(screen) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        screen = capture(paneId);
    }
    return screen;
}
