/*
 * Starts the walk program as a child process, once for each pair of screen size and input mode,
 * and judges it by the JSON object on the last line of its output. The fixture sets up a display
 * and a fake home, hands both over through the environment, and returns the parsed report, or an
 * empty object once it has recorded a failure. The test body then checks the window size, the end
 * of the flow and each described step.
 */
#include "support/TempHome.h"
#include "support/XvfbServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

// The first run walked to its end on small and common screens, by keyboard alone and by mouse
// clicks on what is on screen, on a private X server.
namespace {

// `screen` is width and height as in "1024x600", used both to set up the server and as the window
// size expected in the report. `mode` is passed to the tool as its first argument.
struct Walk {
    QString screen;
    QString mode;
};

class OnboardingWalkTest : public ::testing::TestWithParam<Walk> {
protected:
    /// The walk's report, or a failure with the tool's output.
    static QJsonObject walk(const Walk& walk)
    {
        // The home and the server are declared before the process, so they are destroyed after it:
        // a tool still running at the time limit is killed while its display and folders exist.
        TempHome home;
        XvfbServer server;
        // "1024x600" becomes "1024x600x24"; the last number is the colour depth.
        if (!server.start(walk.screen + QStringLiteral("x24"))) {
            // ADD_FAILURE is used because the ASSERT macros return without a value, which a
            // function returning QJsonObject cannot do.
            ADD_FAILURE() << "Xvfb did not start";
            return {};
        }
        QProcess tool;
        // Starts from the current environment so that entries such as PATH stay, then replaces
        // those that pick the display and the home.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), server.display());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // Qt Quick's software renderer needs no OpenGL, so the walk does not depend on a graphics
        // driver.
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        environment.insert(QStringLiteral("HOME"), home.home());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path(QStringLiteral(".config")));
        environment.insert(QStringLiteral("TMPDIR"), home.temp());
        tool.setProcessEnvironment(environment);
        tool.start(QStringLiteral(VESTIBROOK_ONBOARDING_WALK),
                   {walk.mode, QStringLiteral(VESTIBROOK_SCREENSHOT_DIR)});
        // The limit is in milliseconds. The tool's fixed waits add up to about 9 seconds at most:
        // eight moves of 0.9, plus 1.8 for Escape.
        if (!tool.waitForFinished(120000) || tool.exitCode() != 0) {
            ADD_FAILURE() << tool.readAllStandardError().toStdString();
            return {};
        }
        // Without trimmed() the newline at the end would make the last piece empty.
        const QList<QByteArray> lines = tool.readAllStandardOutput().trimmed().split('\n');
        return QJsonDocument::fromJson(lines.last()).object();
    }
};

TEST_P(OnboardingWalkTest, ReachesTheEndWithEveryButtonOnScreen)
{
    const QJsonObject report = walk(GetParam());
    ASSERT_FALSE(report.isEmpty());
    const QStringList size = GetParam().screen.split(u'x');
    EXPECT_EQ(report.value("width").toInt(), size[0].toInt());
    EXPECT_EQ(report.value("height").toInt(), size[1].toInt());
    EXPECT_TRUE(report.value("finished").toBool()) << "the last step's button ended the first run";

    QStringList titles;
    for (const QJsonValue& value : report.value("steps").toArray()) {
        const QJsonObject step = value.toObject();
        if (!step.contains("buttons"))
            continue;  // the step Escape went back to
        titles << step.value("title").toString();
        const QJsonArray buttons = step.value("buttons").toArray();
        EXPECT_GE(buttons.size(), 2) << "the step's way on and the quit button";
        // Sets compare the titles whatever their order; two buttons with the same title count as
        // one.
        QSet<QString> shown;
        for (const QJsonValue& button : buttons) {
            const QJsonObject b = button.toObject();
            shown << b.value("title").toString();
            EXPECT_TRUE(b.value("inside").toBool())
                << step.value("title").toString().toStdString() << ": " << b.value("title").toString().toStdString()
                << " at y " << b.value("y").toDouble() << "+" << b.value("height").toDouble();
        }
        EXPECT_FALSE(step.value("focused").toString().isEmpty()) << "a button holds the focus when the step shows";
        if (GetParam().mode == QLatin1String("keyboard")) {
            const QJsonArray order = step.value("tabOrder").toArray();
            QSet<QString> reached;
            for (const QJsonValue& title : order)
                reached << title.toString();
            EXPECT_EQ(reached, shown) << "Tab reaches every button of " << step.value("title").toString().toStdString();
            ASSERT_FALSE(order.isEmpty());
            // The tool presses Tab once per button, so a closed round ends on the button it began
            // from.
            EXPECT_EQ(order.last().toString(), step.value("focused").toString()) << "Tab goes round";
        }
    }
    EXPECT_GE(titles.size(), 4) << titles.join(u',').toStdString();
    if (GetParam().mode == QLatin1String("keyboard")) {
        EXPECT_TRUE(report.value("escapeWentBack").toBool());
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, OnboardingWalkTest,
                         ::testing::Values(Walk{"1024x600", "keyboard"}, Walk{"1024x600", "mouse"},
                                           Walk{"1366x768", "keyboard"}, Walk{"1366x768", "mouse"}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, as in "keyboard_1024x600".
                             return QString(info.param.mode + u'_' + info.param.screen).toStdString();
                         });

}  // namespace
