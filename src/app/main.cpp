#include "app/AppDelegate.h"
#include "app/AppLog.h"
#include "app/LaunchSessionRead.h"
#include "app/TerminationSignals.h"
#include "backend/AuthManager.h"
#include "platform/Clock.h"
#include "platform/HeapTrim.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "platform/SecretVault.h"
#include "platform/Workspace.h"
#include "session/SessionServices.h"
#include "terminal/TerminalInputInjector.h"
#include "ui/InstallOnboardingController.h"

#include <QApplication>
#include <QQuickWindow>
#include <QTimer>

#include <xcb/xcb.h>

#include <memory>
#include <string>

namespace {

using AppLog::log;

using DisplayProbe = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

// Asked before Qt is: its own failed attempt would print xcb errors ahead of our one line. The
// probe stays connected until Qt is: a display server whose last client leaves resets itself,
// and Qt's connection would wait for the reset.
DisplayProbe connectToDisplay()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return {nullptr, &xcb_disconnect};
    DisplayProbe connection(xcb_connect(nullptr, nullptr), &xcb_disconnect);
    if (xcb_connection_has_error(connection.get()) != 0)
        connection.reset();
    return connection;
}

// The island places its own windows, which needs X11 (or XWayland). A machine without a
// reachable display server (a server, CI) still runs the app, on the offscreen platform.
DisplayProbe choosePlatform()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return {nullptr, &xcb_disconnect};
    DisplayProbe display = connectToDisplay();
    qputenv("QT_QPA_PLATFORM", display ? "xcb;offscreen" : "offscreen");
    return display;
}

// The app's windows draw rectangles, text and small images, which Qt Quick's software renderer
// draws alike. The OpenGL one loads a driver that, on a machine without a GPU (a software
// rasteriser), costs some 70 MB and a thread per core; a user's own choice of backend stands.
void chooseSceneGraphBackend()
{
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

// Only the lock holder may replace the hook socket, so a second start leaves before anything binds.
bool isAnotherInstanceRunning(const InstanceLock& lock)
{
    switch (lock.state()) {
    case InstanceLock::State::held:
        return false;
    case InstanceLock::State::heldElsewhere: {
        const auto pid = lock.holderPid();
        log(pid ? QStringLiteral("Vestibrook is already running for this user (pid %1); exiting").arg(*pid)
                : QStringLiteral("Vestibrook is already running for this user; exiting"));
        return true;
    }
    case InstanceLock::State::unavailable:
        log(QStringLiteral("No single-instance lock (%1); starting anyway").arg(lock.error()));
        return false;
    }
    return false;
}

QtMessageHandler g_qtMessageHandler = nullptr;

// Our console lines carry their own "[Tag]", so they are passed on without the category Qt
// would put in front; everything else (Qt's own warnings among it) keeps it.
void forwardWithoutOwnCategory(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (context.category && qstrncmp(context.category, "vestibrook.", 11) == 0) {
        const QMessageLogContext uncategorised(context.file, context.line, context.function, "default");
        g_qtMessageHandler(type, uncategorised, message);
        return;
    }
    g_qtMessageHandler(type, context, message);
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::string restartError = restartWithoutThreadCache(argv);
    tuneHeap();
    g_qtMessageHandler = qInstallMessageHandler(forwardWithoutOwnCategory);
    if (!restartError.empty())
        log(QStringLiteral("Could not restart with the heap's thread caches off (%1); going on with them")
                .arg(QString::fromStdString(restartError)));
    const InstanceLock instanceLock;
    if (isAnotherInstanceRunning(instanceLock))
        return EXIT_FAILURE;

    // Read while the display and the windows are set up; the first lists need both.
    const SessionSources sources = SessionSources::standard(Clock::system());
    LaunchSessionRead::Reads launchSessions =
        LaunchSessionRead::start({.newest = sources.newestConversations, .recent = sources.recentConversations});

    const bool platformChosenByUser = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    DisplayProbe displayProbe = choosePlatform();
    chooseSceneGraphBackend();
    // The one workspace and the one injector; made before the application, they outlive the pool
    // work that ends with it.
    const std::shared_ptr<Workspace> workspace = Workspace::connectToDisplay({});
    TerminalInputInjector injector(TerminalInputInjector::Dependencies::system(workspace));
    QApplication app(argc, argv);
    displayProbe.reset();
    QApplication::setApplicationName(QStringLiteral("Vestibrook"));
    QApplication::setOrganizationDomain(QStringLiteral("vestibrook.com"));
    // The app lives in the status area: closing a window never ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    // Read once, while the rest starts; the start-up waits for it before it adopts the pairing.
    SecretVault::shared().load();
    if (!platformChosenByUser && QGuiApplication::platformName() == QLatin1String("offscreen"))
        log(qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                ? QStringLiteral("No display found; running headless on the offscreen platform")
                : QStringLiteral("No X11 display (the island needs X11 or XWayland); running headless on the offscreen platform"));

    InstallOnboardingController onboarding(AuthManager::shared(),
                                           InstallOnboardingController::Environment::system(workspace));
    ShellEnvironment environment = ShellEnvironment::system(workspace, injector, onboarding);
    environment.launchSessions = std::move(launchSessions);
    AppDelegate delegate(std::move(environment));
    TerminationSignals terminationSignals([&delegate](int) { delegate.sessionWillEnd(); });
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    return QApplication::exec();
}
