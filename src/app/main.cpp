#include "app/AppDelegate.h"
#include "platform/Log.h"

#include <QApplication>
#include <QTimer>

namespace {

// A desktop session without a display server (a server, CI) still runs the app, headless.
bool chooseOffscreenWithoutDisplay()
{
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return false;
    if (qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
        return false;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    const bool offscreen = chooseOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vestibrook"));
    QApplication::setOrganizationDomain(QStringLiteral("vestibrook.com"));
    // The app lives in the status area: closing a window never ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    if (offscreen)
        Log::console("Vestibrook", QStringLiteral("No display found; running headless on the offscreen platform"));

    AppDelegate delegate;
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    return QApplication::exec();
}
