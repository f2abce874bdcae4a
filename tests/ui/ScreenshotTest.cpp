#include "support/TempHome.h"
#include "support/XvfbServer.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

// The screenshot tool draws every view on a private X server and reports, from each view's item
// tree, the texts a person sees there and the layout faults (text cut off or overlapping).
namespace {

/// Runs the tool on a fresh X server of `screen` size; its output on failure.
std::optional<std::string> runTool(const QString& screen, const QStringList& extra)
{
    TempHome home;
    XvfbServer server;
    if (!server.start(screen + QStringLiteral("x24")))
        return "Xvfb did not start";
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
    tool.start(QStringLiteral(VESTIBROOK_UI_SCREENSHOTS), QStringList{QStringLiteral(VESTIBROOK_SCREENSHOT_DIR)} + extra);
    if (!tool.waitForFinished(120000))
        return "the tool did not finish";
    const std::string output = QString::fromLocal8Bit(tool.readAll()).toStdString();
    if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return output;
    return std::nullopt;
}

struct View {
    QString name;
    QJsonObject report;

    [[nodiscard]] QStringList problems() const
    {
        QStringList list;
        for (const QJsonValue& problem : report.value(QStringLiteral("problems")).toArray())
            list << problem.toString();
        return list;
    }
    /// The shown texts equal to `text`.
    [[nodiscard]] QList<QJsonObject> shown(const QString& text) const
    {
        QList<QJsonObject> found;
        for (const QJsonValue& value : report.value(QStringLiteral("texts")).toArray())
            if (value.toObject().value(QStringLiteral("text")).toString() == text)
                found << value.toObject();
        return found;
    }
    /// The shown texts equal to `text`, each as its drawn rectangle.
    [[nodiscard]] QList<QRectF> find(const QString& text) const
    {
        QList<QRectF> found;
        for (const QJsonObject& t : shown(text))
            found << QRectF(t.value(QStringLiteral("x")).toDouble(), t.value(QStringLiteral("y")).toDouble(),
                            t.value(QStringLiteral("width")).toDouble(), t.value(QStringLiteral("height")).toDouble());
        return found;
    }
    /// The shown texts that stand out from what is drawn behind them by less than WCAG's AA
    /// minimum (4.5:1, or 3:1 for large text), with their ratios. An inactive control's text and
    /// a mark without a letter or digit (a separator dot) are left out, as WCAG leaves them. A
    /// sweeping text rests at its colour, which the band only lightens, so it is measured too.
    [[nodiscard]] QStringList faintTexts() const
    {
        static const QRegularExpression word(QStringLiteral("[\\p{L}\\p{N}]"));
        QStringList faint;
        for (const QJsonValue& value : report.value(QStringLiteral("texts")).toArray()) {
            const QJsonObject t = value.toObject();
            const double minimum = t.value(QStringLiteral("large")).toBool() ? 3.0 : 4.5;
            const double contrast = t.value(QStringLiteral("contrast")).toDouble();
            if (t.value(QStringLiteral("enabled")).toBool() && t.value(QStringLiteral("text")).toString().contains(word) &&
                contrast < minimum)
                faint << QStringLiteral("\"%1\" %2:1").arg(t.value(QStringLiteral("text")).toString()).arg(contrast, 0, 'f', 2);
        }
        return faint;
    }
    /// Every shown `text` sweeps a highlight through its own colour.
    [[nodiscard]] bool sweeps(const QString& text) const
    {
        const QList<QJsonObject> found = shown(text);
        return !found.isEmpty() && std::all_of(found.begin(), found.end(), [](const QJsonObject& t) {
            return t.value(QStringLiteral("sweeps")).toBool();
        });
    }
};

View load(const QString& name)
{
    QFile file(QDir(QStringLiteral(VESTIBROOK_SCREENSHOT_DIR)).filePath(name + QStringLiteral(".json")));
    View view{name, {}};
    if (file.open(QIODevice::ReadOnly))
        view.report = QJsonDocument::fromJson(file.readAll()).object();
    return view;
}

/// The view was drawn, shows each of `texts` exactly once and has no layout fault.
void expectShows(const QString& name, const QStringList& texts)
{
    SCOPED_TRACE(name.toStdString());
    const View view = load(name);
    ASSERT_FALSE(view.report.isEmpty()) << "no report";
    EXPECT_FALSE(QImage(QDir(QStringLiteral(VESTIBROOK_SCREENSHOT_DIR)).filePath(name + QStringLiteral(".png"))).isNull());
    EXPECT_TRUE(view.problems().isEmpty()) << view.problems().join(u'\n').toStdString();
    for (const QString& text : texts) {
        const qsizetype shown = view.find(text).size();
        EXPECT_EQ(shown, 1) << '"' << text.toStdString() << "\" is shown " << shown
                            << " times, not once: hidden, scrolled out of view, cut off or doubled";
    }
}

/// Every text of the view stands out from its background as WCAG's AA level asks.
void expectReadable(const QString& name)
{
    const View view = load(name);
    ASSERT_FALSE(view.report.isEmpty()) << name.toStdString() << ": no report";
    EXPECT_TRUE(view.faintTexts().isEmpty()) << name.toStdString() << ": " << view.faintTexts().join(u'\n').toStdString();
}

}  // namespace

// The header counts what the island counts; the actions stay in view on a netbook's screen too,
// where the usage section scrolls instead.
TEST(ScreenshotTest, ThePopoverShowsQuitOnSmallAndLargeScreens)
{
    if (!XvfbServer::isInstalled())
        GTEST_SKIP() << "Xvfb is not installed";
    for (const QString& screen : {QStringLiteral("1024x600"), QStringLiteral("1366x768"), QStringLiteral("1600x1000")}) {
        SCOPED_TRACE(screen.toStdString());
        const auto failure = runTool(screen, {QStringLiteral("popover")});
        ASSERT_FALSE(failure) << *failure;
        expectShows(QStringLiteral("popover-") + screen,
                    {QStringLiteral("Vestibrook"), QStringLiteral("2 active"), QStringLiteral("Settings"),
                     QStringLiteral("Quit Vestibrook"), QStringLiteral("Completely terminate the app")});
    }
}

// Seven busy sessions make the compact island taller than a small screen: it stops at the
// screen's bottom, the cards come first, and the wheel scrolls the list to whatever is below.
TEST(ScreenshotTest, TheCompactIslandAnswersAPermissionAndAQuestionOnSmallScreens)
{
    if (!XvfbServer::isInstalled())
        GTEST_SKIP() << "Xvfb is not installed";
    for (const QString& screen : {QStringLiteral("1024x600"), QStringLiteral("1366x768")}) {
        SCOPED_TRACE(screen.toStdString());
        const auto failure = runTool(screen, {QStringLiteral("answer")});
        EXPECT_FALSE(failure) << *failure;
        for (const QString& shot : {QStringLiteral("island-answer-"), QStringLiteral("island-answered-")})
            expectReadable(shot + screen);
    }
}

// With no account paired, a project's menu in the expanded island pins it: the menu, dark like
// the island, then offers to unpin it, the project comes first, and a next run keeps the pin.
TEST(ScreenshotTest, TheExpandedIslandPinsAProjectWithoutAnAccountOnSmallScreens)
{
    if (!XvfbServer::isInstalled())
        GTEST_SKIP() << "Xvfb is not installed";
    for (const QString& screen : {QStringLiteral("1024x600"), QStringLiteral("1366x768")}) {
        SCOPED_TRACE(screen.toStdString());
        const auto failure = runTool(screen, {QStringLiteral("pin")});
        EXPECT_FALSE(failure) << *failure;
        for (const QString& shot : {QStringLiteral("island-menu-"), QStringLiteral("island-pinned-")})
            expectReadable(shot + screen);
    }
}

TEST(ScreenshotTest, EveryViewShowsItsTextsUncutAndApart)
{
    if (!XvfbServer::isInstalled())
        GTEST_SKIP() << "Xvfb is not installed";
    const auto failure = runTool(QStringLiteral("1600x1000"), {});
    ASSERT_FALSE(failure) << *failure;

    // Each number of the general tab once: in its stepper, not also in a label beside it.
    expectShows(QStringLiteral("settings-general"),
                {QStringLiteral("Launch at login"), QStringLiteral("Session history"), QStringLiteral("20"),
                 QStringLiteral("Conversation history (turns to upload)"), QStringLiteral("15")});
    expectShows(QStringLiteral("settings-pairing"), {});
    expectShows(QStringLiteral("settings-character"),
                {QStringLiteral("Cat"), QStringLiteral("Ghost"), QStringLiteral("Octopus"),
                 QStringLiteral("Synced across all devices")});
    expectShows(QStringLiteral("settings-notifications"),
                {QStringLiteral("Done notification"), QStringLiteral("8s"), QStringLiteral("Sound")});
    expectShows(QStringLiteral("settings-agents"),
                {QStringLiteral("Claude"), QStringLiteral("Codex"), QStringLiteral("Gemini"), QStringLiteral("Cursor"),
                 QStringLiteral("Windsurf")});

    // A session waiting for a permission is busy: it counts as running.
    expectShows(QStringLiteral("island-collapsed"), {QStringLiteral("2 running"), QStringLiteral("3 sessions")});
    expectShows(QStringLiteral("island-permission"), {QStringLiteral("1 permission"), QStringLiteral("3 sessions")});
    expectShows(QStringLiteral("island-compact"), {QStringLiteral("web-shop"), QStringLiteral("api")});
    expectShows(QStringLiteral("island-expanded"), {QStringLiteral("Which section should the new settings go in?")});
    expectShows(QStringLiteral("island-done"), {QStringLiteral("docs")});
    // The lists show their sessions, a working one with its sweeping status line. Unbounded by a
    // screen, the compact list shows every session, two of them with that line.
    expectShows(QStringLiteral("compact-list"), {QStringLiteral("api"), QStringLiteral("web-shop")});
    expectShows(QStringLiteral("session-list"),
                {QStringLiteral("Showing sessions active within the last 48 hours."), QStringLiteral("api")});
    expectShows(QStringLiteral("project-sessions"),
                {QStringLiteral("Older Sessions"), QStringLiteral("12 sessions"), QStringLiteral("Running 2 agents...")});
    for (const QString& list : {QStringLiteral("compact-list"), QStringLiteral("project-sessions")})
        EXPECT_TRUE(load(list).sweeps(QStringLiteral("Running 2 agents..."))) << list.toStdString();
    for (const QString& island :
         {QStringLiteral("island-collapsed"), QStringLiteral("island-permission"), QStringLiteral("island-compact"),
          QStringLiteral("island-expanded"), QStringLiteral("island-expanded-deciding"), QStringLiteral("island-done"),
          QStringLiteral("compact-list")})
        expectReadable(island);

    // The first-run steps: Linux has no Accessibility step, and the header stays put.
    const QStringList steps{QStringLiteral("welcome"), QStringLiteral("pairing"), QStringLiteral("features"),
                            QStringLiteral("scan")};
    std::optional<double> headerTop;
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const QString name = QStringLiteral("onboarding-") + steps[i];
        const QString counter = QStringLiteral("%1 / %2").arg(i + 1).arg(steps.size());
        expectShows(name, {counter});
        const QList<QRectF> found = load(name).find(counter);
        if (found.size() != 1)
            continue;
        if (!headerTop)
            headerTop = found.front().top();
        EXPECT_NEAR(found.front().top(), *headerTop, 1.0) << name.toStdString();
    }
    const View scan = load(QStringLiteral("onboarding-scan"));
    const QList<QRectF> claude = scan.find(QStringLiteral("Claude Code"));
    const QList<QRectF> codex = scan.find(QStringLiteral("Codex"));
    const QList<QRectF> gemini = scan.find(QStringLiteral("Gemini"));
    ASSERT_EQ(claude.size() + codex.size() + gemini.size(), 3);
    EXPECT_NEAR(codex.front().top(), claude.front().top(), 1.0);
    EXPECT_NEAR(gemini.front().top(), claude.front().top(), 1.0) << "the agent cards share one baseline";
}
