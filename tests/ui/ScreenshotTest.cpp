#include "support/TempHome.h"
#include "support/XvfbServer.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

namespace {

/// How many distinct colours a picture holds; a blank or failed grab has one or two.
int colourCount(const QImage& image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    return int(colours.size());
}

}  // namespace

TEST(ScreenshotTest, PopoverAndSettingsWindowDrawOnAnXServer)
{
    if (!XvfbServer::isInstalled())
        GTEST_SKIP() << "Xvfb is not installed";
    TempHome home;
    XvfbServer server;
    ASSERT_TRUE(server.start(QStringLiteral("1280x900x24")));

    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), server.display());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    environment.insert(QStringLiteral("HOME"), home.home());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path(QStringLiteral(".config")));
    environment.insert(QStringLiteral("TMPDIR"), home.temp());
    tool.setProcessEnvironment(environment);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral(VESTIBROOK_UI_SCREENSHOTS), {QStringLiteral(VESTIBROOK_SCREENSHOT_DIR)});
    ASSERT_TRUE(tool.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(tool.readAll());
    ASSERT_EQ(tool.exitCode(), 0) << output.toStdString();

    const QDir folder(QStringLiteral(VESTIBROOK_SCREENSHOT_DIR));
    const QImage popover(folder.filePath(QStringLiteral("popover.png")));
    ASSERT_FALSE(popover.isNull());
    EXPECT_EQ(popover.width(), 364);
    EXPECT_GT(popover.height(), 400);
    EXPECT_GT(colourCount(popover), 20) << "the popover has content";
    for (const char* tab : {"general", "pairing", "character", "notifications", "agents"}) {
        const QImage settings(folder.filePath(QStringLiteral("settings-%1.png").arg(QLatin1String(tab))));
        ASSERT_FALSE(settings.isNull()) << tab;
        EXPECT_EQ(settings.size(), QSize(720, 480)) << tab;
        EXPECT_GT(colourCount(settings), 10) << tab;
    }
    for (const char* list : {"compact-list", "session-list", "project-sessions"}) {
        const QImage shot(folder.filePath(QStringLiteral("%1.png").arg(QLatin1String(list))));
        ASSERT_FALSE(shot.isNull()) << list;
        EXPECT_GT(colourCount(shot), 10) << list;
    }
    for (const char* step : {"welcome", "permissions", "pairing", "features", "scan"}) {
        const QImage shot(folder.filePath(QStringLiteral("onboarding-%1.png").arg(QLatin1String(step))));
        ASSERT_FALSE(shot.isNull()) << step;
        EXPECT_EQ(shot.size(), QSize(1280, 900)) << step << ": the window covers the screen";
        EXPECT_GT(colourCount(shot), 50) << step;
    }
    for (const char* island : {"collapsed", "permission", "compact", "expanded", "done"}) {
        const QImage shot(folder.filePath(QStringLiteral("island-%1.png").arg(QLatin1String(island))));
        ASSERT_FALSE(shot.isNull()) << island;
        EXPECT_GT(colourCount(shot), 10) << island;
    }
}
