/*
 * Runs the app binary as a child process and watches it through its output and its state. The
 * constructor builds the child's environment from nothing, points the child and the test's Paths
 * at one runtime folder and starts it. The waits then poll until a line shows or the process has
 * ended, and the destructor stops a child that still runs.
 */
#include "AppProcess.h"

#include "platform/Paths.h"

#include "support/EventLoop.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <csignal>

// The app and the test share one runtime folder: the app's socket and logs are where the
// test's own paths look.
QString AppProcess::prepareRuntimeFolder(const TempHome& home)
{
    const QString runtime = home.root() + QStringLiteral("/xdg-runtime");
    QDir().mkpath(runtime);
    // Mode 0700, which the XDG base directory rules ask of a runtime folder.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    Paths::Roots roots = Paths::roots();
    roots.runtime = runtime;
    Paths::setRoots(roots);
    return runtime;
}

AppProcess::AppProcess(const TempHome& home, const QHash<QString, QString>& environment)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("HOME"), home.home());
    env.insert(QStringLiteral("TMPDIR"), home.temp());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path(QStringLiteral(".config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path(QStringLiteral(".local/share")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.path(QStringLiteral(".cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), prepareRuntimeFolder(home));
    // Inserted last, so an entry of the caller replaces a default of the same name, PATH for
    // example.
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        env.insert(it.key(), it.value());
    m_process.setProcessEnvironment(env);
    m_process.setWorkingDirectory(home.home());
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(QStringLiteral(VESTIBROOK_APP_BINARY), {});
    EXPECT_TRUE(m_process.waitForStarted(5000));
}

AppProcess::~AppProcess()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // SIGTERM gets 10 seconds before SIGKILL, and the kill 5 more, so destruction can take about
    // 15 seconds.
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QStringList AppProcess::lines()
{
    // readAll() hands over just the new bytes, so they are gathered, and decoding the whole buffer
    // again keeps a character split between two reads intact.
    m_output += m_process.readAll();
    return QString::fromUtf8(m_output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool AppProcess::waitForLineContaining(const QString& text, std::chrono::milliseconds timeout)
{
    return waitUntil([&] { return !lines().filter(text).isEmpty(); }, timeout);
}

bool AppProcess::waitForExit(std::chrono::milliseconds timeout)
{
    return waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, timeout);
}

void AppProcess::killHard()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_process.processId()), SIGKILL);
    m_process.waitForFinished(5000);
}
