/*
 * Checks the settings window from its geometry arithmetic up to a live Qt Quick window. The
 * placement and tab tests call static functions and need no fixture, while the others build on the
 * objects in SettingsTest. Model tests change state through SettingsViewModel, or behind its back
 * on the settings manager and the uploader, then read the rows again, so they show that the rows
 * follow state kept outside the model. Controller tests have to hand over the uploader before
 * showSettings can create a window, and then act on that window and its items.
 */
#include "ui/SettingsViewModel.h"
#include "ui/SettingsWindowController.h"
#include "ui/SettingsWindowPlacement.h"
#include "ui/SettingsWindowState.h"

#include "backend/BackendMirror.h"
#include "platform/Defaults.h"
#include "services/SettingsManager.h"
#include "services/SoundPlayer.h"

#include "RecordingAccount.h"

#include "support/EventLoop.h"
#include "support/FakeLoginItem.h"
#include "support/FakePasteboard.h"
#include "support/FakeSystemSounds.h"
#include "support/TempHome.h"

#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Returns a copy of the first row with this id. An unknown id gives an empty map, whose flags all
// read as false, so only a check that expects true also proves that the row exists.
QVariantMap rowOf(const KeyedListModel& model, const QString& id)
{
    for (const QVariantMap& row : model.rows())
        if (row.value(QStringLiteral("id")) == id)
            return row;
    return {};
}

// Member order matters here: settings is built from the store, the login item and the player, and
// uploader from settings, so each must be declared after what it uses. Destruction runs the other
// way round. A controller local to a test is gone before the uploader it points to.
class SettingsTest : public TempHomeTest {
protected:
    std::shared_ptr<Defaults> store = Defaults::suite(QStringLiteral("com.vestibrook.settings"));
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    SoundPlayer player{std::make_shared<FakeSystemSounds>(), true};
    SettingsManager settings{store, loginItem, player};
    BackendMirror uploader{BackendMirror::Environment{}, settings, nullptr};
    // Kept apart from the view models, which receive it on construction, so a test can read the
    // selection without going through a model.
    SettingsWindowState windowState;
};

}  // namespace

TEST(SettingsWindowPlacementTest, BesideTheAnchorAndEightPointsInsideTheVisibleArea)
{
    const QRectF visible(0, 25, 1440, 875);  // below a 25-point panel
    const QSizeF window(720, 480);
    struct Case {
        const char* name;
        QRectF anchor;
        QSizeF window;
        QPointF position;
    };
    // Horizontally the window is centred on the anchor, then held 8 points inside the area: 570 +
    // 150 - 360 = 360, while an anchor at 0 would give -310 and becomes 8. When the window is too
    // wide for both margins the right one wins, giving x = -68. Vertically it goes 8 below the
    // anchor if it fits there, else 8 above. If neither fits, the side with more room decides
    // which edge of the area it is held to, and it may then cover the anchor: 560 below against
    // 275 above gives y = 192.
    const Case cases[] = {
        {"under a centred island", {570, 25, 300, 40}, window, {360, 73}},
        {"clamped at the left", {0, 25, 100, 40}, window, {8, 73}},
        {"clamped at the right", {1400, 25, 40, 40}, window, {1440 - 720 - 8, 73}},
        {"wider than the area keeps its right edge inside", {570, 25, 300, 40}, {1500, 480}, {1440 - 1500 - 8, 73}},
        {"above an island near the bottom", {570, 800, 300, 40}, window, {360, 800 - 8 - 480}},
        {"neither fits, more room below", {570, 300, 300, 40}, {720, 700}, {360, 900 - 8 - 700}},
        {"neither fits, more room above", {570, 600, 300, 40}, {720, 700}, {360, 25 + 8}},
        {"neither fits, equal room goes below", {570, 442.5, 300, 40}, {720, 800}, {360, 900 - 8 - 800}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SettingsWindowPlacement::position(c.anchor, visible, c.window), c.position) << c.name;
}

TEST(SettingsWindowPlacementTest, AWindowTooLargeForTheScreenShrinksToItButNotBelowItsMinimum)
{
    const QRectF visible(0, 0, 1024, 600);
    const QSizeF minimum(600, 385);
    EXPECT_EQ(SettingsWindowPlacement::fittedSize({720, 505}, visible, minimum), QSizeF(720, 505)) << "fits as it is";
    // Both sides exceed the area less 8 points at each edge, so the result is 1008 by 584.
    EXPECT_EQ(SettingsWindowPlacement::fittedSize({1100, 700}, visible, minimum), QSizeF(1024 - 16, 600 - 16));
    // The area would leave 484 by 284, under the minimum in both directions, so the minimum wins
    // even though the window then overflows the screen.
    EXPECT_EQ(SettingsWindowPlacement::fittedSize({720, 505}, QRectF(0, 0, 500, 300), minimum), minimum);
}

TEST(SettingsTabTest, RawValuesAreExactlyTheFive)
{
    for (SettingsTab tab : SettingsTabs::allCases)
        EXPECT_EQ(SettingsTabs::fromRawValue(SettingsTabs::rawValue(tab)), tab);
    // Matching is case-sensitive: the stored form is the lower-case "general".
    EXPECT_FALSE(SettingsTabs::fromRawValue(QStringLiteral("General")));
    EXPECT_FALSE(SettingsTabs::fromRawValue(QString()));
}

TEST_F(SettingsTest, DefaultsShowEveryAgentOnAndTheCat)
{
    SettingsViewModel model(settings, uploader, windowState);
    EXPECT_EQ(model.selection(), QStringLiteral("general"));
    EXPECT_EQ(model.tabs().size(), 5);
    EXPECT_EQ(model.tabs()[3].toMap()["title"], QStringLiteral("Notifications"));
    EXPECT_EQ(model.doneNotificationLabel(), QStringLiteral("8s"));
    EXPECT_EQ(settings.sessionHistoryCount(), 20);
    EXPECT_EQ(settings.syncTurns(), 15);
    QStringList titles;
    // A fresh store has no agent entries, so these flags come from defaults. The titles are
    // compared as a list, which fixes the row order too.
    for (const QVariantMap& row : model.agentRows()->rows()) {
        titles << row["title"].toString();
        EXPECT_TRUE(row["monitor"].toBool() && row["sound"].toBool() && row["soundSwitchEnabled"].toBool());
    }
    EXPECT_EQ(titles, (QStringList{"Claude", "Codex", "Gemini", "Cursor", "Windsurf"}));
    EXPECT_TRUE(rowOf(*model.characterCards(), QStringLiteral("cat"))["selected"].toBool());
}

TEST_F(SettingsTest, TheArrowKeysStepThroughTheTabsAndStopAtTheEnds)
{
    SettingsViewModel model(settings, uploader, windowState);
    QStringList visited;
    // Steps are clamped, not wrapped: -1 from the first tab stays there, the fifth +1 stays on the
    // last, and -2 from index 4 lands on index 2.
    for (int step : {-1, 1, 1, 1, 1, 1, -2}) {
        model.selectNeighbour(step);
        visited << model.selection();
    }
    EXPECT_EQ(visited, (QStringList{"general", "pairing", "character", "notifications", "agents", "agents", "character"}));
    EXPECT_EQ(model.selectionIndex(), 2);
    EXPECT_EQ(windowState.selection(), SettingsTab::character) << "the selection outlives the window";
}

TEST_F(SettingsTest, AgentSwitchesStoreTheWholeMapAndSoundFollowsMonitorAndTheMasterSwitch)
{
    SettingsViewModel model(settings, uploader, windowState);
    model.setAgentMonitor(QStringLiteral("codex"), false);
    EXPECT_EQ(store->object(QStringLiteral("agentEnabled")).toMap().value(QStringLiteral("codex")), false);
    // Changing one agent writes entries for all five, not just the changed one.
    EXPECT_EQ(store->object(QStringLiteral("agentEnabled")).toMap().size(), 5);
    QVariantMap codex = rowOf(*model.agentRows(), QStringLiteral("codex"));
    EXPECT_FALSE(codex["monitor"].toBool());
    EXPECT_TRUE(codex["sound"].toBool()) << "the sound value is kept";
    // The sound switch is usable only while the agent is monitored and the master sound is on; its
    // stored value is separate from that.
    EXPECT_FALSE(codex["soundSwitchEnabled"].toBool());

    settings.setSoundEnabled(false);
    for (const QVariantMap& row : model.agentRows()->rows())
        EXPECT_FALSE(row["soundSwitchEnabled"].toBool()) << row["id"].toString().toStdString();
    settings.setSoundEnabled(true);
    // Turning the master back on restores claude but not codex, whose monitor is still off.
    EXPECT_TRUE(rowOf(*model.agentRows(), QStringLiteral("claude"))["soundSwitchEnabled"].toBool());
    EXPECT_FALSE(rowOf(*model.agentRows(), QStringLiteral("codex"))["soundSwitchEnabled"].toBool());

    model.setAgentSound(QStringLiteral("gemini"), false);
    // A static query with no manager passed in, so the change must be visible outside the settings
    // instance.
    EXPECT_FALSE(SettingsManager::isAgentSoundEnabled(QStringLiteral("gemini")));
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(store->filePath()).constData(), &status), 0);
    // The mask drops the file type bits and keeps the permission and special bits, so anything
    // beyond owner read and write fails.
    EXPECT_EQ(status.st_mode & 07777, 0600u) << "the settings file stays private";
}

TEST_F(SettingsTest, CharacterCardsFollowTheUploaderAndAnUnknownStyleShowsTheCat)
{
    SettingsViewModel model(settings, uploader, windowState);
    model.chooseCharacter(QStringLiteral("ghost"));
    EXPECT_EQ(uploader.characterStyle(), QStringLiteral("ghost"));
    // The style is kept in the standard defaults, not in the suite the fixture opens for settings.
    EXPECT_EQ(Defaults::standard()->string(QStringLiteral("characterStyle")), QStringLiteral("ghost")) << "kept for the next run";
    EXPECT_TRUE(rowOf(*model.characterCards(), QStringLiteral("ghost"))["selected"].toBool());
    EXPECT_FALSE(rowOf(*model.characterCards(), QStringLiteral("cat"))["selected"].toBool());
    model.chooseCharacter(QStringLiteral("dragon"));
    EXPECT_EQ(uploader.characterStyle(), QStringLiteral("ghost")) << "only the three styles";
    // Set on the uploader directly, not through the model, so the cards must pick up the change
    // themselves and fall back to the cat.
    uploader.setCharacterStyle(QString());
    EXPECT_TRUE(rowOf(*model.characterCards(), QStringLiteral("cat"))["selected"].toBool());
}

TEST_F(SettingsTest, WindowOpensOnTheRequestedTabOnceTheUploaderExistsAndIsReused)
{
    SettingsWindowController controller(settings, std::make_unique<RecordingAccount>(),
                                        std::make_shared<FakePasteboard>());
    controller.showSettings(SettingsTab::pairing);
    EXPECT_EQ(controller.window(), nullptr) << "no uploader yet: only the tab is recorded";
    EXPECT_EQ(controller.windowState().selection(), SettingsTab::pairing);

    controller.setUploader(&uploader);
    controller.showSettings(SettingsTab::general);
    QQuickWindow* window = controller.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title(), QStringLiteral("Vestibrook Settings"));
    EXPECT_EQ(window->size(), SettingsWindowController::initialSize);
    EXPECT_EQ(controller.windowState().selection(), SettingsTab::general);

    controller.showSettings(SettingsTab::agents);
    // The same pointer shows that a second request switches tabs in the open window instead of
    // building another.
    EXPECT_EQ(controller.window(), window);
    EXPECT_EQ(controller.windowState().selection(), SettingsTab::agents);

    window->close();
    EXPECT_EQ(controller.window(), nullptr);
    // Lets the event loop handle whatever the close left queued before a window is opened again.
    processEventsFor(std::chrono::milliseconds(20));
    controller.showSettings(SettingsTab::character);
    ASSERT_NE(controller.window(), nullptr);
    EXPECT_EQ(controller.windowState().selection(), SettingsTab::character);
}

TEST_F(SettingsTest, ARefusedLoginItemChangeLeavesTheSwitchOff)
{
    SettingsWindowController controller(settings, std::make_unique<RecordingAccount>(),
                                        std::make_shared<FakePasteboard>());
    controller.setUploader(&uploader);
    controller.showSettings(SettingsTab::general);
    ASSERT_NE(controller.window(), nullptr);
    auto* toggle = controller.window()->findChild<QQuickItem*>(QStringLiteral("launchAtLogin"));
    ASSERT_NE(toggle, nullptr);
    // A non-empty failure makes the fake refuse; clearing it further down lets the second attempt
    // succeed.
    loginItem->failure = QStringLiteral("no autostart folder");
    toggle->setProperty("checked", true);
    // Setting the property from code does not emit toggled, which Qt Quick Controls sends for user
    // interaction, so the signal is raised by hand to run the handler.
    QMetaObject::invokeMethod(toggle, "toggled");
    // The attempt did reach the login item, so the switch went back because of the refusal and not
    // because nothing was tried.
    EXPECT_EQ(loginItem->registrations, 1);
    EXPECT_FALSE(settings.launchAtLogin());
    EXPECT_FALSE(toggle->property("checked").toBool()) << "the switch shows the item's real state";

    loginItem->failure.clear();
    toggle->setProperty("checked", true);
    QMetaObject::invokeMethod(toggle, "toggled");
    EXPECT_TRUE(toggle->property("checked").toBool());
    EXPECT_TRUE(settings.launchAtLogin());
}
