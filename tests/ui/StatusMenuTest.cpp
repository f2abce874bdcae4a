/*
 * Exercises the status menu from the loading of usage up to its QML panel. The fixture shares one
 * fake clock, one snapshot source and one island model, while the menu and its presenter are made
 * inside the tests, because making the menu starts the first load. The presenter combines the
 * menu's own usage with the island's and turns it into header texts, cards and actions. Reload
 * times are moved by hand on the fake clock, but a snapshot's delay passes in real time, so tests
 * advance the clock first and then wait on the event loop.
 */
#include "ui/StatusMenuPresenter.h"
#include "platform/TtyDevice.h"
#include "session/SessionListSources.h"
#include "session/SessionStore.h"
#include "support/FakeWorkspace.h"
#include "ui/RunningSessions.h"
#include "ui/StatusMenuViewModel.h"
#include "ui/UiQml.h"
#include "ui/UpdaterController.h"

#include "session/DisplayState.h"
#include "session/IslandViewModel.h"
#include "usage/UsageDataProvider.h"

#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeUsageSnapshot.h"
#include "support/IslandModelServices.h"
#include "support/TempHome.h"

#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QQmlComponent>
#include <QQmlEngine>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// The other fields keep their defaults, so a card shows no tokens, costs or tiers unless a test
// adds them.
AgentUsage usage(const QString& agent, int sessionPct = 10)
{
    AgentUsage result;
    result.agent = agent;
    result.sessionPct = sessionPct;
    return result;
}

StatusUpdate update(Agent agent, AgentStatus status)
{
    StatusUpdate result;
    result.agentName = agent;
    result.sessionId = QStringLiteral("s");
    result.status = status;
    result.updatedAt = QDateTime::currentDateTimeUtc();
    return result;
}

// Keeps the list's order, so a comparison checks the sequence as well as the members.
QStringList agentsOf(const QList<AgentUsage>& list)
{
    QStringList names;
    for (const AgentUsage& entry : list)
        names << entry.agent;
    return names;
}

/// Publishes what the test sets, as the controller's refreshed provider does.
class SettableUsageProvider final : public UsageDataProvider {
public:
    using UsageDataProvider::UsageDataProvider;
    // Does nothing, so a refresh cannot replace what a test published through set.
    QCoro::Task<> refreshUsage() override { co_return; }
    void set(const QMap<QString, AgentUsage>& usage) { publishUsage(usage); }
};

// The members are built from top to bottom and later ones use earlier ones: the clock goes into
// the snapshot and the island, the services into the island, and the snapshot's coordinator into
// the provider. Keep that order when adding one.
class StatusMenuTest : public TempHomeTest {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    /// Its snapshots age with the menu's clock.
    FakeUsageSnapshot snapshot{{}, clock};
    IslandModelServices services;
    IslandViewModel island{std::make_shared<FakeAccessibilityTrust>(), TtyDevice::system(),
                           std::make_shared<FakeWorkspace>(), clock, SessionSources::standard(clock), services.provider,
                           services.player};
    SettableUsageProvider provider{snapshot.coordinator};
    int toggles = 0, pairings = 0, quits = 0;
    QList<SettingsTab> settingsOpened;

    std::unique_ptr<StatusMenuViewModel> makeMenu()
    {
        // Set the snapshot's delay and usage before calling this: the menu is already loading when
        // it returns.
        return std::make_unique<StatusMenuViewModel>(island.agentStatus(), island.listSources(), provider,
                                                     snapshot.coordinator, clock);
    }

    std::unique_ptr<StatusMenuPresenter> makePresenter(StatusMenuViewModel& menu, StatusMenuPresenter::Actions actions)
    {
        // The presenter takes the menu by reference, so a test declares the menu first and lets it
        // go last.
        return std::make_unique<StatusMenuPresenter>(menu, island.display(), std::move(actions), true,
                                                     UpdaterController::shared());
    }

    StatusMenuPresenter::Actions allActions()
    {
        return {.toggleIsland = [this] { ++toggles; },
                .openPairing = [this] { ++pairings; },
                .quit = [this] { ++quits; },
                .showSettings = [this](SettingsTab tab) { settingsOpened << tab; }};
    }
};

}  // namespace

TEST_F(StatusMenuTest, LoadsClaudeThenCodexOnStartAndEveryMinuteWithoutGemini)
{
    // The delay keeps the load open long enough for the loading flag to be seen before the wait
    // below.
    snapshot.delay = 20ms;
    snapshot.usage = {{"gemini", usage("gemini")}, {"codex", usage("codex")}, {"claude", usage("claude")}};
    auto menu = makeMenu();
    EXPECT_TRUE(menu->isLoadingUsage());
    EXPECT_FALSE(menu->hasLoadedUsage());
    ASSERT_TRUE(waitUntil([&] { return menu->hasLoadedUsage(); }));
    EXPECT_FALSE(menu->isLoadingUsage());
    EXPECT_EQ(agentsOf(menu->agentUsage()), (QStringList{"claude", "codex"}));

    snapshot.usage = {{"gemini", usage("gemini")}};
    // The reload is already running when advance returns, with no turn of the event loop in
    // between.
    clock->advance(StatusMenuViewModel::usageReloadInterval);
    EXPECT_TRUE(menu->isLoadingUsage());
    EXPECT_TRUE(menu->hasLoadedUsage()) << "a later load is a refresh";
    ASSERT_TRUE(waitUntil([&] { return !menu->isLoadingUsage(); }));
    // The new result replaces the old one whole: a snapshot with gemini alone leaves no agents,
    // not the earlier two.
    EXPECT_TRUE(menu->agentUsage().isEmpty());
}

TEST_F(StatusMenuTest, ASecondLoadWhileOneRunsStartsNothing)
{
    snapshot.delay = 50ms;
    auto menu = makeMenu();
    int changes = 0;
    // Connected after the first load has announced its start, so the one change counted below is
    // that load's end; the second loadUsage adds neither a signal nor a gathering.
    QObject::connect(menu.get(), &StatusMenuViewModel::changed, [&] { ++changes; });
    menu->loadUsage();
    EXPECT_EQ(changes, 0);
    ASSERT_TRUE(waitUntil([&] { return menu->hasLoadedUsage(); }));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(snapshot.gatherings, 1);
}

TEST_F(StatusMenuTest, HeaderFollowsRunningAgentsAndTheLoadingFlags)
{
    // The delay holds the first load open while the header is read in its loading state.
    snapshot.delay = 50ms;
    auto menu = makeMenu();
    auto presenter = makePresenter(*menu, allActions());
    EXPECT_TRUE(presenter->showsLoadingPill());
    EXPECT_EQ(presenter->subtitle(), QStringLiteral("Loading local usage data..."));
    EXPECT_EQ(presenter->usageState(), QStringLiteral("skeleton"));
    EXPECT_FALSE(presenter->showsRefreshingPill());
    ASSERT_TRUE(waitUntil([&] { return menu->hasLoadedUsage(); }));

    EXPECT_FALSE(presenter->showsLoadingPill());
    EXPECT_EQ(presenter->subtitle(), QStringLiteral("Local agent monitor"));
    EXPECT_EQ(presenter->usageState(), QStringLiteral("empty"));
    EXPECT_EQ(presenter->statusPillTitle(), QStringLiteral("Idle"));
    EXPECT_TRUE(presenter->statusPillNeutral());

    // The island's running sessions are the count: a command-line agent owns no window, so its
    // process may never reach the agent status table.
    island.applyStatusUpdate(update(Agent::claude, AgentStatus::running));
    EXPECT_EQ(presenter->statusPillTitle(), QStringLiteral("Idle"));
    using ConversationReader::SessionState;
    // Of the three sessions the active one and the one waiting for a permission count, the idle
    // one does not, which gives "2 active".
    QList<ConversationReader::ConversationInfo> sessions;
    for (const auto& [id, state] : {std::pair{"a", SessionState::active}, std::pair{"b", SessionState::permission},
                                    std::pair{"c", SessionState::idle}}) {
        ConversationReader::ConversationInfo c;
        c.sessionId = QString::fromLatin1(id);
        c.projectName = QStringLiteral("web-shop");
        c.state = state;
        sessions << c;
    }
    island.sessionStore().setPublished(sessions);
    EXPECT_EQ(presenter->statusPillTitle(), QStringLiteral("2 active"));
    EXPECT_EQ(RunningSessions::count(island.listSources()), 2) << "the island's count";
    EXPECT_FALSE(presenter->statusPillNeutral());

    // Lets the kept snapshot expire, so the reload has to gather again and stays open long enough
    // to show the refreshing pill. Within the lifetime it would end at once.
    clock->advance(UsageSnapshotCoordinator::snapshotLifetime);
    presenter->refreshOnAppear();
    EXPECT_TRUE(presenter->showsRefreshingPill());
    EXPECT_EQ(presenter->subtitle(), QStringLiteral("Local agent monitor"));
    EXPECT_EQ(presenter->usageState(), QStringLiteral("empty")) << "a refresh never brings the skeleton back";
    // Lets the running load finish before the menu and presenter are destroyed.
    ASSERT_TRUE(waitUntil([&] { return !menu->isLoadingUsage(); }));
}

TEST_F(StatusMenuTest, IslandUsageShowsCardsDuringTheFirstLoadAndWinsOverTheMenusOwn)
{
    snapshot.delay = 50ms;
    snapshot.usage = {{"claude", usage("claude", 10)}};
    auto menu = makeMenu();
    auto presenter = makePresenter(*menu, allActions());
    // Checks the card model's own consistency at each change it signals and aborts on the first
    // breach.
    QAbstractItemModelTester tester(presenter->usageCards(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Arrives while the menu's first load still runs. The island says 42 and the menu's load later
    // brings 10 for the same agent; the card keeps 42.
    provider.set({{"claude", usage("claude", 42)}, {"gemini", usage("gemini")}});
    EXPECT_EQ(presenter->usageState(), QStringLiteral("cards"));
    ASSERT_EQ(presenter->usageCards()->rowCount(), 1) << "only Claude and Codex come from the island";
    ASSERT_TRUE(waitUntil([&] { return menu->hasLoadedUsage(); }));
    ASSERT_EQ(presenter->usageCards()->rowCount(), 1);
    EXPECT_EQ(presenter->usageCards()->rows()[0]["session"].toMap()["pct"].toLongLong(), 42);

    // A session change leaves the cards as they are; the next usage still reaches them.
    island.handleEvent(QStringLiteral("UserPromptSubmit"),
                       {{"session_id", "s1"}, {"cwd", "/home/dev/project"}, {"prompt", "go"}});
    provider.set({{"claude", usage("claude", 55)}, {"codex", usage("codex", 7)}});
    ASSERT_EQ(presenter->usageCards()->rowCount(), 2);
    EXPECT_EQ(presenter->usageCards()->rows()[0]["session"].toMap()["pct"].toLongLong(), 55);
    EXPECT_EQ(presenter->usageCards()->rows()[1]["session"].toMap()["pct"].toLongLong(), 7);
}

TEST_F(StatusMenuTest, CardsComeInTheFixedAgentOrderThenByName)
{
    // Agents in the menu's own usage, agents in the island's, and the names expected after
    // merging.
    struct Case {
        QStringList menu;
        QStringList island;
        QStringList shown;
    };
    // Claude, codex and gemini lead in that order, which is why gemini precedes aider in the last
    // case. The rest sort by name with capitals first: Beta, alpha, zeta. Names that differ in
    // case alone are one agent, shown once with the island's spelling.
    const Case cases[] = {
        {{"codex", "claude"}, {}, {"claude", "codex"}},
        {{"zeta", "codex", "Beta", "claude", "alpha"}, {}, {"claude", "codex", "Beta", "alpha", "zeta"}},
        {{"CLAUDE"}, {"claude"}, {"claude"}},
        {{}, {"codex"}, {"codex"}},
        {{"gemini", "aider", "codex"}, {}, {"codex", "gemini", "aider"}},
    };
    for (const Case& c : cases) {
        QList<AgentUsage> menuUsage;
        for (const QString& agent : c.menu)
            menuUsage << usage(agent);
        QMap<QString, AgentUsage> islandUsage;
        for (const QString& agent : c.island)
            islandUsage.insert(agent, usage(agent));
        EXPECT_EQ(agentsOf(StatusMenuPresenter::displayedAgentUsage(menuUsage, islandUsage)), c.shown) << c.menu.join(',').toStdString();
    }
}

TEST_F(StatusMenuTest, CardShowsWindowsTiersAndTheTokenOrCostBlock)
{
    // The capitals check that the title and logo are found whatever the case of the agent's name.
    // The two percentages sit on either side of the red limit: 80 is red, 79 still yellow.
    AgentUsage claude = usage("CLAUDE", 80);
    claude.weeklyPct = 79;
    claude.sessionResetIn = 0;
    // One day (86400 s), one hour (3600 s) and 61 s; the text stops at the hours, "in 1d 1h".
    claude.weeklyResetIn = 90061;
    claude.planName = QStringLiteral("Max");
    claude.modelTiers = {ModelTierUsage{QStringLiteral("opus"), 55, 0, std::nullopt}};
    QVariantMap card = StatusMenuPresenter::usageCard(claude);
    EXPECT_EQ(card["title"], QStringLiteral("Claude"));
    EXPECT_EQ(card["logo"], QStringLiteral("claude"));
    EXPECT_EQ(card["plan"], QStringLiteral("Max"));
    EXPECT_EQ(card["session"].toMap()["reset"], QStringLiteral("in now"));
    EXPECT_EQ(card["session"].toMap()["pctText"], QStringLiteral("80%"));
    EXPECT_EQ(card["session"].toMap()["level"], QStringLiteral("red"));
    EXPECT_EQ(card["weekly"].toMap()["level"], QStringLiteral("yellow"));
    EXPECT_EQ(card["weekly"].toMap()["reset"], QStringLiteral("in 1d 1h"));
    ASSERT_EQ(card["tiers"].toList().size(), 1);
    EXPECT_EQ(card["tiers"].toList()[0].toMap()["level"], QStringLiteral("yellow"));
    EXPECT_TRUE(card["tokenColumns"].toList().isEmpty());
    EXPECT_TRUE(card["costColumns"].toList().isEmpty());

    // Flattens the columns into "label=value" strings, so one comparison covers labels, values and
    // their order.
    auto labels = [](const QVariant& columns) {
        QStringList result;
        for (const QVariant& column : columns.toList())
            result << column.toMap()["label"].toString() + u'=' + column.toMap()["value"].toString();
        return result;
    };
    // With no tokens counted, the costs take the block, rounded to cents: 1.234 becomes $1.23.
    AgentUsage costOnly = usage("codex");
    costOnly.estimatedCostToday = 1.234;
    costOnly.estimatedCost30d = 12.5;
    card = StatusMenuPresenter::usageCard(costOnly);
    EXPECT_TRUE(card["tokenColumns"].toList().isEmpty());
    EXPECT_EQ(labels(card["costColumns"]), (QStringList{"Est today=$1.23", "30d=$12.50"}));
    EXPECT_EQ(card["logo"], QStringLiteral("codex"));

    // One token count is enough for the token block, and an unset one then reads 0. 12345 shortens
    // to 12K and 2345678 to 2.3M. An agent without a logo of its own gets an empty name.
    AgentUsage tokens = usage("aider");
    tokens.inputTokens = 12345;
    tokens.cacheTokens = 2345678;
    tokens.estimatedCost30d = 3.0;
    card = StatusMenuPresenter::usageCard(tokens);
    EXPECT_EQ(labels(card["tokenColumns"]), (QStringList{"In=12K", "Out=0", "Cache=2.3M"}));
    EXPECT_TRUE(card["costColumns"].toList().isEmpty()) << "the 30-day cost is not shown beside tokens";
    EXPECT_EQ(card["logo"], QString());
}

TEST_F(StatusMenuTest, ActionsCallTheShellOrFallBackToTheSettingsWindow)
{
    auto menu = makeMenu();
    auto presenter = makePresenter(*menu, allActions());
    EXPECT_TRUE(presenter->showsIslandRow());
    EXPECT_FALSE(presenter->showsUpdateRow()) << "the package manager updates the app";
    EXPECT_FALSE(presenter->showsBackendWarning());
    EXPECT_TRUE(presenter->islandVisible());
    presenter->toggleIsland();
    presenter->openPairing();
    presenter->openSettings();
    presenter->quit();
    EXPECT_EQ(std::tuple(toggles, pairings, quits), std::tuple(1, 1, 1));
    // Opening the settings from the menu leads to the general tab.
    EXPECT_EQ(settingsOpened, (QList<SettingsTab>{SettingsTab::general}));

    island.display().hide();
    EXPECT_FALSE(presenter->islandVisible());

    // With showSettings as the sole action there is no island row, and pairing opens the settings
    // at the pairing tab instead.
    auto bare = makePresenter(*menu, {.showSettings = [this](SettingsTab tab) { settingsOpened << tab; }});
    EXPECT_FALSE(bare->showsIslandRow());
    bare->openPairing();
    EXPECT_EQ(settingsOpened.last(), SettingsTab::pairing);
}

TEST_F(StatusMenuTest, ThePanelLoadsAndEachAppearanceReloadsTheUsage)
{
    snapshot.delay = 20ms;
    auto menu = makeMenu();
    auto presenter = makePresenter(*menu, allActions());
    ASSERT_TRUE(waitUntil([&] { return menu->hasLoadedUsage(); }));
    // Declared after the presenter and before the view, so the view goes first, then the engine,
    // then the presenter the view was bound to.
    QQmlEngine engine;
    UiQml::prepareEngine(engine);
    int loads = 0;  // a load announces its start and its end; within 15 s it reads the kept snapshot
    QObject::connect(menu.get(), &StatusMenuViewModel::changed, [&] { ++loads; });
    QQmlComponent component(&engine, UiQml::url(QStringLiteral("StatusMenuView.qml")));
    std::unique_ptr<QObject> view(
        component.createWithInitialProperties({{QStringLiteral("menu"), QVariant::fromValue<QObject*>(presenter.get())}}));
    ASSERT_NE(view, nullptr) << component.errorString().toStdString();
    // Both signals have come by the time the view exists, because the kept snapshot answers
    // without a wait.
    EXPECT_EQ(loads, 2) << "shown: the usage reloads";
    QMetaObject::invokeMethod(view.get(), "appear");
    EXPECT_EQ(loads, 4);
    // Three loads, the first and two reloads, shared one gathering, since the fake clock stood
    // still.
    EXPECT_EQ(snapshot.gatherings, 1);
}
