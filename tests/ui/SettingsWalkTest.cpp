/*
 * Runs a separate settings-walk program on two screen sizes and checks the JSON report it prints.
 * A run gets its own temporary home, Xvfb server and openbox, and the walker starts after openbox
 * has announced itself on the root window, because the report covers the title bar and frame a
 * window manager adds. The last line of the walker's standard output becomes one JSON object, and
 * the test body reads its sections one after another. A failed start or run comes back as an empty
 * object, on which the test body stops.
 */
#include "support/TempHome.h"
#include "support/XvfbServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

// The settings window on small and common screens with a window manager that gives it a title
// bar, worked by keyboard and wheel, on a private X server.
namespace {

/// Whether a window manager has announced itself on `display` within a few seconds.
bool windowManagerRuns(const QString& display)
{
    // xcb_connect returns an object even when it cannot connect, so the error is asked of the
    // connection, and the object still has to be released with xcb_disconnect.
    xcb_connection_t* connection = xcb_connect(display.toLatin1().constData(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const char* name = "_NET_SUPPORTING_WM_CHECK";
    // The 0 after the connection is only_if_exists: the atom is created if openbox has not
    // interned it yet, so the polling below can begin before the window manager is up.
    auto* atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name),
                                       nullptr);
    const xcb_atom_t check = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(atom);
    // Polls until the property is there or qWaitFor's default time runs out. An unset property
    // gives value_len 0 and a failed request a null reply; both count as not yet. The replies are
    // malloc'd by xcb, hence std::free on each round.
    const bool announced = QTest::qWaitFor([&] {
        auto* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
        const bool found = reply && reply->value_len > 0;
        std::free(reply);
        return found;
    });
    xcb_disconnect(connection);
    return announced;
}

// The parameter is a screen size; walk appends the colour depth, so "1024x600" reaches Xvfb as
// "1024x600x24".
class SettingsWalkTest : public ::testing::TestWithParam<const char*> {
protected:
    /// The walk's report, or a failure with the tool's output.
    static QJsonObject walk(const QString& screen)
    {
        // Home and server are declared before the processes and so outlive them: on an early
        // return the QProcess destructor ends openbox while its display and home still exist.
        TempHome home;
        XvfbServer server;
        if (!server.start(screen + QStringLiteral("x24"))) {
            ADD_FAILURE() << "Xvfb did not start";
            return {};
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // DISPLAY sends both programs to the private server; the other three keep their settings
        // and temporary files out of the real user's home.
        environment.insert(QStringLiteral("DISPLAY"), server.display());
        environment.insert(QStringLiteral("HOME"), home.home());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path(QStringLiteral(".config")));
        environment.insert(QStringLiteral("TMPDIR"), home.temp());
        QProcess windowManager;
        windowManager.setProcessEnvironment(environment);
        windowManager.start(QStandardPaths::findExecutable(QStringLiteral("openbox")), {});
        // Without openbox installed, findExecutable gives an empty name, the start fails and the X
        // server is not polled.
        if (!windowManager.waitForStarted() || !windowManagerRuns(server.display())) {
            ADD_FAILURE() << "openbox did not start (tools/setup.sh installs it)";
            return {};
        }
        QProcess tool;
        // Added after openbox has started, so these two reach the walker alone. The software
        // backend lets Qt Quick draw without a GPU.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        tool.setProcessEnvironment(environment);
        tool.start(QStringLiteral(VESTIBROOK_SETTINGS_WALK), {QStringLiteral(VESTIBROOK_SCREENSHOT_DIR)});
        // The exit code means something only once the process has ended, so it is read after a
        // successful wait of up to two minutes.
        const bool finished = tool.waitForFinished(120000) && tool.exitCode() == 0;
        windowManager.terminate();
        windowManager.waitForFinished();
        if (!finished) {
            ADD_FAILURE() << tool.readAllStandardError().toStdString();
            return {};
        }
        // Earlier lines may hold other output. With no output at all, split still yields one empty
        // element, so last() is valid and the parse gives an empty object.
        const QList<QByteArray> lines = tool.readAllStandardOutput().trimmed().split('\n');
        return QJsonDocument::fromJson(lines.last()).object();
    }
};

// Missing keys read as 0, so an absent section becomes a null rectangle, which QRectF::contains
// rejects.
QRectF rectOf(const QJsonValue& value)
{
    const QJsonObject o = value.toObject();
    return {o["x"].toDouble(), o["y"].toDouble(), o["width"].toDouble(), o["height"].toDouble()};
}

TEST_P(SettingsWalkTest, FitsTheScreenAndEveryPartAnswersTheKeyboard)
{
    const QJsonObject report = walk(QString::fromLatin1(GetParam()));
    ASSERT_FALSE(report.isEmpty());
    for (const QJsonValue& warning : report["warnings"].toArray())
        ADD_FAILURE() << warning.toString().toStdString();

    const QJsonObject placement = report["placement"].toObject();
    EXPECT_GT(placement["titleBar"].toInt(), 0) << "the window manager framed the window";
    const QRectF frame = rectOf(placement["frame"]);
    const QRectF available = rectOf(placement["available"]);
    EXPECT_TRUE(available.contains(frame)) << "frame " << frame.y() << "+" << frame.height() << " in "
                                           << available.y() << "+" << available.height();

    const QJsonObject sidebar = report["sidebar"].toObject();
    EXPECT_TRUE(sidebar["focusedAtOpen"].toBool()) << "the sidebar holds the focus when the window opens";
    // Down starts from "general" and Up from "agents", where Down ended. The doubled last entry
    // shows that the selection stops at the end of the list and does not wrap.
    EXPECT_EQ(sidebar["down"].toArray(),
              (QJsonArray{"pairing", "character", "notifications", "agents", "agents"}));
    EXPECT_EQ(sidebar["up"].toArray(), (QJsonArray{"notifications", "character", "pairing", "general", "general"}));

    const QJsonObject typed = report["typed"].toObject();
    EXPECT_TRUE(typed["reached"].toBool()) << "Tab leads from the sidebar to the stepper";
    EXPECT_EQ(typed["stored"].toInt(), 35);
    const QJsonObject wheel = report["wheel"].toObject();
    EXPECT_EQ(wheel["after"].toInt(), wheel["before"].toInt() + 1) << "two notches up, one down";

    const QJsonObject dialog = report["dialog"].toObject();
    // Asserted, since the checks below mean nothing without a dialog.
    ASSERT_TRUE(dialog["found"].toBool());
    EXPECT_TRUE(dialog["opened"].toBool());
    EXPECT_NEAR(dialog["offsetX"].toDouble(), 0, 1) << "centred in the window";
    EXPECT_NEAR(dialog["offsetY"].toDouble(), 0, 1);
    EXPECT_TRUE(dialog["escapeClosedTheDialogOnly"].toBool());
    EXPECT_TRUE(dialog["escapeClosedTheWindow"].toBool());
    EXPECT_TRUE(report["controlWClosed"].toBool());

}

INSTANTIATE_TEST_SUITE_P(Screens, SettingsWalkTest, ::testing::Values("1024x600", "1366x768"),
                         [](const auto& info) { return std::string("screen_") + info.param; });

}  // namespace
