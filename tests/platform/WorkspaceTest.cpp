/*
 * Tests how running applications are derived from the windows on an X server, how launches and
 * terminations are announced, and on which thread URLs are opened. Two tests connect to a display
 * that is not there; the last starts a private Xvfb server and plays the window manager. Its
 * fixture writes the client list and the active window to the root window over one connection,
 * while the workspace reads them over another. That is why writes end with a round trip to the
 * server, and why events are processed before a notice is expected.
 */
#include "platform/Workspace.h"

#include "support/EventLoop.h"
#include "support/XvfbServer.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QThread>
#include <QProcess>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

// A failed connection still gives an object that can be used: queries come back empty, and
// observers can be added and removed.
TEST(WorkspaceTest, WithoutADisplayEverythingIsEmptyAndQuiet)
{
    const auto workspace = Workspace::connectToDisplay(QStringLiteral(":64999"));
    EXPECT_TRUE(workspace->runningApplications().isEmpty());
    EXPECT_FALSE(workspace->frontmostApplication().has_value());
    int notices = 0;
    const auto token = workspace->addLaunchObserver([&](const RunningApplication&) { ++notices; });
    processEventsFor(50ms);
    workspace->removeObserver(token);
    EXPECT_EQ(notices, 0);
}

namespace {

// Takes the URLs of one scheme, as a desktop's handler for it would, noting the thread that
// took each.
class UrlHandler : public QObject {
    Q_OBJECT

public:
    QList<QUrl> opened;
    QList<QThread*> threads;

public slots:
    // Registered by its name as a string, so it has to remain a slot with this name. Both lists
    // grow together: the thread at an index took the URL at the same index.
    void open(const QUrl& url)
    {
        opened << url;
        threads << QThread::currentThread();
    }
};

}  // namespace

// The phone's prompt for the Codex desktop app opens its thread from a delivery worker.
TEST(WorkspaceTest, UrlsAskedFromAnyThreadOpenOnTheMainThread)
{
    UrlHandler handler;
    QDesktopServices::setUrlHandler(QStringLiteral("codex"), &handler, "open");
    // The registration is global and keeps a pointer to the handler. The guard is declared after
    // the handler and so runs before the handler is destroyed, however the test ends.
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("codex")); });
    const auto workspace = Workspace::connectToDisplay(QStringLiteral(":64999"));

    EXPECT_TRUE(workspace->openUrl(QUrl(QStringLiteral("codex://threads/main"))));
    // Stays at -1 until the call returns, then holds its result as 0 or 1, so one variable tells
    // both that the worker is done and how it went.
    std::atomic<int> fromWorker{-1};
    std::thread worker([&] { fromWorker = workspace->openUrl(QUrl(QStringLiteral("codex://threads/worker"))); });
    // The worker's URL has to be opened by this thread, so events are processed while waiting.
    // Joining first would block the very thread that has the work to do.
    EXPECT_TRUE(waitUntil([&] { return fromWorker >= 0; }));
    worker.join();

    EXPECT_EQ(fromWorker, 1);
    EXPECT_EQ(handler.opened,
              (QList<QUrl>{QUrl(QStringLiteral("codex://threads/main")), QUrl(QStringLiteral("codex://threads/worker"))}));
    EXPECT_EQ(handler.threads, (QList<QThread*>{qApp->thread(), qApp->thread()}));
}

namespace {

// A private X server, and this test acting as the window manager that publishes the client list.
class WorkspaceOnXServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!XvfbServer::isInstalled())
            GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(m_server.start());
        m_display = m_server.display();
        // xcb_connect returns an object even when connecting fails, so the error has to be asked
        // for, and TearDown disconnects in that case too.
        m_connection = xcb_connect(m_display.toLatin1().constData(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(m_connection));
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }

    // The pointer is still null when SetUp skipped the test or the server did not start. The
    // connection is closed here, before the server member is destroyed.
    void TearDown() override
    {
        if (m_connection)
            xcb_disconnect(m_connection);
    }

    // Waits until the server has carried out every request sent so far, so that the other
    // connection sees their effect.
    void sync()
    {
        xcb_flush(m_connection);
        // This request is used for its reply alone. The server handles the requests of one
        // connection in order, so once the reply is here the earlier ones are done. The caller
        // owns the reply and frees it.
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

    xcb_atom_t atom(const char* name)
    {
        // The 0 asks the server to create the atom if it does not exist yet, so a name nobody has
        // used before still gets a valid one.
        auto* reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply->atom;
        std::free(reply);
        return a;
    }

    // Creates a window without mapping it, since the tests go by the client list and not by what
    // is visible. Without a pid the property is left out altogether, and likewise for an empty
    // class.
    xcb_window_t window(std::optional<uint32_t> pid, const QByteArray& wmClass = {})
    {
        const xcb_window_t w = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, w, m_root, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        if (pid)
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                                1, &*pid);
        if (!wmClass.isEmpty())
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                uint32_t(wmClass.size()), wmClass.constData());
        sync();
        return w;
    }

    // Replaces the list as a whole, so a window left out counts as closed although it still exists
    // on the server.
    void setClientList(const std::vector<xcb_window_t>& windows)
    {
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_root, atom("_NET_CLIENT_LIST"),
                            XCB_ATOM_WINDOW, 32, uint32_t(windows.size()), windows.data());
        sync();
    }

    void setActive(xcb_window_t w)
    {
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_root, atom("_NET_ACTIVE_WINDOW"),
                            XCB_ATOM_WINDOW, 32, 1, &w);
        sync();
    }

    XvfbServer m_server;
    QString m_display;
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
};

}  // namespace

TEST_F(WorkspaceOnXServerTest, ApplicationsAreTheProcessesOwningClientWindows)
{
    QProcess child;
    // A real second process, so that there is an executable to find behind its pid. The guard
    // below ends it long before the 30 seconds are over.
    child.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(child.waitForStarted());
    const auto endChild = qScopeGuard([&] {
        child.kill();
        child.waitForFinished();
    });
    const auto childPid = uint32_t(child.processId());
    const auto self = uint32_t(::getpid());

    // The class property holds two strings, each ended by a null byte: 7 + 7 = 14 bytes. The
    // length is given because the array would otherwise stop at the first null. The second string
    // is the one expected as the application's name.
    const xcb_window_t mine = window(self, QByteArray("vbtest\0Vbtest\0", 14));
    const xcb_window_t mineAgain = window(self);
    const xcb_window_t nobody = window(std::nullopt);
    const xcb_window_t childs = window(childPid);
    // Published before the workspace connects, so this process counts as already running.
    setClientList({mine});

    const auto workspace = Workspace::connectToDisplay(m_display);
    QList<RunningApplication> launched, terminated;
    const auto launchToken = workspace->addLaunchObserver([&](const RunningApplication& a) { launched.append(a); });
    const auto terminateToken =
        workspace->addTerminateObserver([&](const RunningApplication& a) { terminated.append(a); });
    processEventsFor(50ms);

    auto apps = workspace->runningApplications();
    ASSERT_EQ(apps.size(), 1);
    EXPECT_EQ(apps[0].processIdentifier, pid_t(self));
    EXPECT_EQ(apps[0].executablePath, QCoreApplication::applicationFilePath());
    EXPECT_EQ(apps[0].localizedName, QStringLiteral("Vbtest"));
    EXPECT_TRUE(launched.isEmpty()) << "applications already running are not announced";

    // One entry per process, windows without a pid left out, in the window manager's order.
    setClientList({mine, mineAgain, nobody, childs});
    // Of the four windows, three carry a pid and two of those share one, which leaves two
    // applications. Only the child's is new, so there is one launch notice.
    ASSERT_TRUE(waitUntil([&] { return !launched.isEmpty(); }));
    ASSERT_EQ(launched.size(), 1);
    EXPECT_EQ(launched[0].processIdentifier, pid_t(childPid));
    EXPECT_EQ(launched[0].executableName(), QStringLiteral("sleep"));
    apps = workspace->runningApplications();
    ASSERT_EQ(apps.size(), 2);
    EXPECT_EQ(apps[1].processIdentifier, pid_t(childPid));

    setActive(childs);
    // No events are processed after the change, so the call itself has to come up with the current
    // active window.
    ASSERT_TRUE(workspace->frontmostApplication().has_value());
    EXPECT_EQ(workspace->frontmostApplication()->processIdentifier, pid_t(childPid));

    // The child process is still running; leaving the client list is what ends an application
    // here.
    setClientList({mine, mineAgain});
    ASSERT_TRUE(waitUntil([&] { return !terminated.isEmpty(); }));
    EXPECT_EQ(terminated[0].processIdentifier, pid_t(childPid));

    // Closing one of two windows of a process ends nothing.
    setClientList({mine});
    // An absent notice cannot be waited for, so the test allows a fixed time in which a wrong one
    // would arrive.
    processEventsFor(100ms);
    EXPECT_EQ(terminated.size(), 1);

    workspace->removeObserver(launchToken);
    workspace->removeObserver(terminateToken);
    // The child's window comes back, which would be a launch if anyone still observed.
    setClientList({mine, childs});
    processEventsFor(100ms);
    EXPECT_EQ(launched.size(), 1) << "no notices once nobody observes";
}

#include "WorkspaceTest.moc"
