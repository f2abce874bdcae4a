#include "app/AppDelegate.h"
#include "app/TerminationSignals.h"
#include "platform/Log.h"

#include <QApplication>
#include <QTimer>

namespace {

// The island places its own windows, which needs X11 (or XWayland). A machine without a
// reachable display server (a server, CI) still runs the app, on the offscreen platform.
void choosePlatform()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return;
    qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
}

}  // namespace

int main(int argc, char* argv[])
{
    const bool platformChosenByUser = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    choosePlatform();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vestibrook"));
    QApplication::setOrganizationDomain(QStringLiteral("vestibrook.com"));
    // The app lives in the status area: closing a window never ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    if (!platformChosenByUser && QGuiApplication::platformName() == QLatin1String("offscreen"))
        Log::console(lcApp, "Vestibrook",
                     QStringLiteral("No display found; running headless on the offscreen platform"));

    AppDelegate delegate;
    TerminationSignals terminationSignals([&delegate](int) { delegate.sessionWillEnd(); });
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    return QApplication::exec();
}
