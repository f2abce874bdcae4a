// The built app run as a user starts it, in processes of its own over a temporary home:
// one instance per user, and what a first start prints with and without a display.

#include "AppProcess.h"

#include "platform/Paths.h"
#include "support/EventLoop.h"
#include "support/HostileTranscripts.h"
#include "support/TempHome.h"
#include "support/XvfbServer.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <csignal>
#include <cstring>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

QStringList runtimeFileLines(const QString& name)
{
    QFile file(*Paths::runtimeFile(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList eventsLog()
{
    return runtimeFileLines(QStringLiteral("vestibrook-events.log"));
}

// Sends a Stop event through the hook script the app installed, as an agent would, until the
// events log shows it arrived (the app may still be starting). `sessionId` has at most 8 characters.
bool deliverThroughHook(const TempHome& home, const QString& sessionId, std::chrono::milliseconds timeout = 30s)
{
    const QString expected = QStringLiteral("Stop sid=") + sessionId;
    const QString script = home.path(QStringLiteral(".vestibrook/hook.sh"));
    return waitUntil(
        [&] {
            if (!QFile::exists(script))
                return false;
            QProcess hook;
            QProcessEnvironment env;
            env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
            env.insert(QStringLiteral("HOME"), home.home());
            hook.setProcessEnvironment(env);
            hook.start(QStringLiteral("bash"), {script});
            hook.write(R"({"hook_event_name":"Stop","session_id":")" + sessionId.toUtf8() + "\"}");
            hook.closeWriteChannel();
            hook.waitForFinished(10000);
            return waitUntil([&] { return eventsLog().contains(expected); }, 500ms);
        },
        timeout);
}

using AppProcessTest = TempHomeTest;

TEST_F(AppProcessTest, ASecondStartLeavesTheFirstItsSocketAndAKilledHolderIsReplaced)
{
    const QHash<QString, QString> offscreen{{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")}};
    auto first = std::make_unique<AppProcess>(tempHome, offscreen);
    ASSERT_TRUE(deliverThroughHook(tempHome, QStringLiteral("first")));

    {
        AppProcess second(tempHome, offscreen);
        EXPECT_TRUE(second.waitForExit(15s)) << "the second start ends by itself";
        second.killHard();
        EXPECT_EQ(second.exitCode(), 1);
        EXPECT_EQ(second.lines().join(u'\n').toStdString(),
                  QStringLiteral("[Vestibrook] Vestibrook is already running for this user (pid %1); exiting")
                      .arg(first->pid())
                      .toStdString());
    }
    EXPECT_TRUE(deliverThroughHook(tempHome, QStringLiteral("second"), 10s)) << "events still reach the first";

    first->killHard();
    first.reset();
    AppProcess third(tempHome, offscreen);
    EXPECT_TRUE(deliverThroughHook(tempHome, QStringLiteral("third"))) << "a new start takes the socket over";
    EXPECT_TRUE(third.lines().filter(QStringLiteral("already running")).isEmpty());
}

TEST_F(AppProcessTest, ATranscriptLineNestedAMillionDeepIsLeftOutOfTheUsageCountAndTheAppGoesOn)
{
    // Such a line once overflowed the stack of the day's usage count: the app crashed at every start.
    tempHome.write(QStringLiteral(".claude/projects/-home-dev-project/s.jsonl"),
                   claudeReplyNested(1, 5) + claudeReplyNested(1'000'000, 1000) + claudeReplyNested(1000, 7));
    AppProcess app(tempHome, {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")}});
    const auto claudeUsage = [] {
        return runtimeFileLines(QStringLiteral("vestibrook-usage-debug.log")).filter(QStringLiteral("claude:")).join(u'\n');
    };
    ASSERT_TRUE(waitUntil([&] { return !claudeUsage().isEmpty(); }, 30s)) << app.lines().join(u'\n').toStdString();
    EXPECT_TRUE(claudeUsage().endsWith(QStringLiteral(" in=12 out=2"))) << claudeUsage().toStdString();
    EXPECT_TRUE(deliverThroughHook(tempHome, QStringLiteral("after"))) << "the app still takes events";
}

namespace {

// The app's settings of a user past the first-run window, whose session list is then read at start.
void skipOnboarding(const TempHome& home)
{
    home.write(QStringLiteral(".config/vestibrook/com.vestibrook.app.json"),
               R"({"installOnboardingCompleted.v1": {"type": "bool", "value": true}})");
}

// The largest amount of memory the process has held so far, in bytes (VmHWM).
qint64 peakMemory(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// The address sanitizer's shadow memory and its quarantine of freed blocks come on top of the
// app's own.
#ifdef __SANITIZE_ADDRESS__
constexpr qint64 kPeakMemoryBound = qint64(800) << 20;
#else
constexpr qint64 kPeakMemoryBound = qint64(400) << 20;
#endif

}  // namespace

// A FIFO named like a transcript once held the readers in open() for good: the first session list
// never came and SIGTERM no longer ended the app.
TEST_F(AppProcessTest, AFifoNamedLikeATranscriptNeitherHoldsTheFirstListNorTheQuit)
{
    skipOnboarding(tempHome);
    tempHome.write(QStringLiteral(".claude/projects/-home-dev-project/s.jsonl"), claudeReplyNested(1, 5));
    const QStringList places{QStringLiteral(".claude/projects/-home-dev-project/fifo.jsonl"),
                             QStringLiteral(".codex/sessions/") + QDate::currentDate().toString(QStringLiteral("yyyy/MM/dd"))
                                 + QStringLiteral("/rollout-2026-12-13T10-30-00-fifo.jsonl")};
    for (const QString& relative : places) {
        const QString fifo = tempHome.path(relative);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(fifo).path()));
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0) << relative.toStdString();
    }
    AppProcess app(tempHome, {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")}});
    EXPECT_TRUE(app.waitForLineContaining(QStringLiteral("first complete list ready: 1 sessions")))
        << app.lines().join(u'\n').toStdString();
    app.terminate();
    EXPECT_TRUE(app.waitForExit(15s)) << "SIGTERM ends the app";
}

// A Claude transcript of 1 GiB of NUL bytes without a line feed once took the app to 1.5 GB and
// kept it busy: the usage count held the line whole, and read it again at every pass.
TEST_F(AppProcessTest, ALineWithoutEndIsPassedOverWithinBoundedMemory)
{
    skipOnboarding(tempHome);
    const QString transcript
        = tempHome.write(QStringLiteral(".claude/projects/-home-dev-project/s.jsonl"), claudeReplyNested(1, 5));
    ASSERT_TRUE(QFile::resize(transcript, QFileInfo(transcript).size() + (qint64(1) << 30)));  // a hole: no disk
    AppProcess app(tempHome, {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")}});
    const auto claudeUsage = [] {
        return runtimeFileLines(QStringLiteral("vestibrook-usage-debug.log")).filter(QStringLiteral("claude:")).join(u'\n');
    };
    ASSERT_TRUE(waitUntil([&] { return !claudeUsage().isEmpty(); }, 60s)) << app.lines().join(u'\n').toStdString();
    EXPECT_TRUE(claudeUsage().endsWith(QStringLiteral(" in=5 out=1"))) << claudeUsage().toStdString();
    EXPECT_TRUE(app.waitForLineContaining(QStringLiteral("first complete list ready")));
    const qint64 peak = peakMemory(app.pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kPeakMemoryBound) << "peak " << (peak >> 20) << " MiB";
}

TEST_F(AppProcessTest, WithoutADisplayTheFirstLineIsTheAppsOwn)
{
    // No display at all, and one that names a server that is not there.
    for (const QString& display : {QString(), QStringLiteral(":64999")}) {
        SCOPED_TRACE(display.toStdString());
        QHash<QString, QString> environment;
        if (!display.isEmpty())
            environment.insert(QStringLiteral("DISPLAY"), display);
        AppProcess app(tempHome, environment);
        ASSERT_TRUE(app.waitForLineContaining(QStringLiteral("applicationDidFinishLaunching")));
        EXPECT_EQ(app.lines().value(0).toStdString(),
                  "[Vestibrook] No display found; running headless on the offscreen platform");
        EXPECT_TRUE(app.lines().filter(QStringLiteral("xcb")).isEmpty()) << app.lines().join(u'\n').toStdString();
    }
}

TEST_F(AppProcessTest, TheAppRunsUnderItsOwnNameWithTheHeapsThreadCachesOff)
{
    AppProcess app(tempHome, {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")}});
    ASSERT_TRUE(app.waitForLineContaining(QStringLiteral("applicationDidFinishLaunching")));
    const auto procFile = [&](const char* name) {
        QFile file(QStringLiteral("/proc/%1/%2").arg(app.pid()).arg(QLatin1String(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    EXPECT_EQ(procFile("comm").trimmed().toStdString(), "vestibrook");
    // The environment the running program was started with, as the kernel keeps it.
    EXPECT_TRUE(procFile("environ").split('\0').contains("GLIBC_TUNABLES=glibc.malloc.tcache_count=0"));
    EXPECT_EQ(app.lines().filter(QStringLiteral("Could not restart")).join(u'\n').toStdString(), "") << "no restart error";
}

// Takes the system tray selection of the display's first screen, as a panel's tray does.
class TrayHost {
public:
    explicit TrayHost(const QString& display) : m_connection(xcb_connect(display.toLatin1().constData(), nullptr))
    {
        EXPECT_FALSE(xcb_connection_has_error(m_connection));
        if (xcb_connection_has_error(m_connection))
            return;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const xcb_window_t window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        const char* name = "_NET_SYSTEM_TRAY_S0";
        auto* reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        xcb_set_selection_owner(m_connection, window, reply->atom, XCB_CURRENT_TIME);
        std::free(reply);
        // A round trip: the selection is owned before anyone else asks.
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }
    ~TrayHost() { xcb_disconnect(m_connection); }
    Q_DISABLE_COPY_MOVE(TrayHost)

private:
    xcb_connection_t* m_connection;
};

TEST_F(AppProcessTest, UnderAnXServerWithATrayTheIconIsSetBeforeItIsShown)
{
    if (!XvfbServer::isInstalled())
        GTEST_SKIP() << "Xvfb is not installed";
    XvfbServer server;
    ASSERT_TRUE(server.start(QStringLiteral("1280x800x24")));
    const TrayHost tray(server.display());
    AppProcess app(tempHome, {{QStringLiteral("DISPLAY"), server.display()}});
    ASSERT_TRUE(app.waitForLineContaining(QStringLiteral("bootstrapController")));
    const QStringList lines = app.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[Vestibrook] statusItem.button available")));
    EXPECT_EQ(lines.value(0).toStdString(), "[Vestibrook] applicationDidFinishLaunching");
    EXPECT_TRUE(lines.filter(QStringLiteral("No Icon set")).isEmpty()) << lines.join(u'\n').toStdString();
}

}  // namespace
