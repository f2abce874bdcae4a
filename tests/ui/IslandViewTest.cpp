/*
 * Loads the island and done-panel QML over real presenters and checks which named items appear,
 * what they say and how wide the view is. A test first fills the model's stores and picks a
 * display mode, then loads the view, which reads everything through the presenters passed in as
 * properties. The fixture owns the model, the QML engine and the list presenters, while each test
 * owns its main presenter and view. Warnings from the engine gather in one list that is checked
 * after the test body ends.
 */
#include "QuickViewSupport.h"
#include "platform/TtyDevice.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/QuestionCards.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionStore.h"
#include "support/FakeWorkspace.h"
#include "ui/CompactListPresenter.h"
#include "ui/DonePanelPresenter.h"
#include "ui/IslandActions.h"
#include "ui/IslandPresenter.h"
#include "ui/IslandUsagePresenter.h"
#include "ui/SessionListPresenter.h"
#include "ui/UiQml.h"

#include "backend/BackendMirror.h"
#include "session/DoneTurnGate.h"
#include "session/IslandViewModel.h"
#include "usage/UsageDataProvider.h"
#include "usage/ClaudePlanCache.h"
#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeUsageSnapshot.h"
#include "support/IslandModelServices.h"
#include "support/TempHome.h"
#include "support/TestSettings.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>

#include <gtest/gtest.h>

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

/// Loads one view over a presenter and fails the test on any QML warning.
class IslandViewTest : public ::testing::Test {
protected:
    // The warning handler is connected before any view loads, so warnings raised during creation
    // are collected too.
    void SetUp() override
    {
        UiQml::prepareEngine(engine);
        QObject::connect(&engine, &QQmlEngine::warnings, [this](const QList<QQmlError>& list) {
            for (const QQmlError& warning : list)
                warnings << warning.toString();
        });
    }

    // Runs after the test body's locals are gone, so warnings raised while the view is being
    // destroyed also fail the test.
    void TearDown() override { EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString(); }

    // Properties are set as part of creation, so bindings do not first run against missing
    // presenters. A failed load records the QML error and returns null, which is why callers
    // assert on the view before using it. The caller owns the returned item.
    std::unique_ptr<QQuickItem> load(const QString& file, const QVariantMap& properties)
    {
        QQmlComponent component(&engine, UiQml::url(file));
        std::unique_ptr<QObject> view(component.createWithInitialProperties(properties));
        EXPECT_NE(view, nullptr) << component.errorString().toStdString();
        return std::unique_ptr<QQuickItem>(qobject_cast<QQuickItem*>(view.release()));
    }

    // The view receives plain object pointers and owns none of them, so the two list presenters
    // are kept in the fixture to outlive it. Calling this again replaces them, so an earlier view
    // must be gone by then. For the same reason a test declares its `IslandPresenter` before the
    // view.
    std::unique_ptr<QQuickItem> loadIsland(IslandPresenter& presenter)
    {
        compact = std::make_unique<CompactListPresenter>(model, presenter, clock);
        sessions = std::make_unique<SessionListPresenter>(model, presenter, mirror, clock);
        return load(QStringLiteral("IslandView.qml"), {{QStringLiteral("island"), QVariant::fromValue<QObject*>(&presenter)},
                                                       {QStringLiteral("usage"), QVariant::fromValue<QObject*>(&usage)},
                                                       {QStringLiteral("compact"), QVariant::fromValue<QObject*>(compact.get())},
                                                       {QStringLiteral("sessions"), QVariant::fromValue<QObject*>(sessions.get())}});
    }

    // The project name contains HTML tags, which a text item that detects rich text would render
    // as bold instead of showing literally.
    static ConversationInfo session(const QString& id, SessionState state)
    {
        ConversationInfo c;
        c.sessionId = id;
        c.state = state;
        c.projectName = QStringLiteral("<b>project</b> ") + id;
        c.lastAssistantMessage = QStringLiteral("All tests pass.");
        return c;
    }

    // One record serves as either a permission card or a question, since it fills both the
    // description and the question with its options. The key is just the tool name, so two records
    // for the same session and tool are not distinct.
    static PermissionInfo pending(const QString& id, const QString& tool)
    {
        PermissionInfo p;
        p.sessionId = id;
        p.dedupKey = tool;
        p.tool = tool;
        p.description = QStringLiteral("npm test");
        p.question = QStringLiteral("Which suite?");
        p.options = {{QStringLiteral("1"), QStringLiteral("Yes")}, {QStringLiteral("2"), QStringLiteral("No")}};
        return p;
    }

    // Members are built from top to bottom, so the temporary home exists before the settings and
    // the model are created and is removed after they are gone.
    TempHome home;
    TestSettings userSettings;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    IslandModelServices services;
    IslandViewModel model{std::make_shared<FakeAccessibilityTrust>(), TtyDevice::system(),
                          std::make_shared<FakeWorkspace>(), clock, SessionSources::standard(clock), services.provider,
                          services.player};
    BackendMirror mirror{BackendMirror::Environment{}, userSettings.manager, nullptr};
    IgnoringDecisions decisions;
    IgnoringAnswers answers;
    ClaudePlanCache plans{[] { return QStringLiteral("Pro"); }};
    FakeUsageSnapshot snapshot;
    UsageDataProvider provider{snapshot.coordinator};
    // Default disk facts replace a real read, so the usage row does not depend on files of the
    // machine running the test.
    IslandUsagePresenter usage{model.sessionStore(), model.display(), provider, plans,
                               [] { return IslandUsagePresenter::DiskFacts{}; }};
    std::unique_ptr<CompactListPresenter> compact;
    std::unique_ptr<SessionListPresenter> sessions;
    // Declared after the model and the presenters, so the engine is destroyed before the objects
    // its QML may refer to.
    QQmlEngine engine;
    QStringList warnings;
};

}  // namespace

TEST_F(IslandViewTest, MinimalBarShowsStatusAndItsPermissionCards)
{
    model.sessionStore().setPublished({session("a", SessionState::active)});
    model.permissionBoard().cards().append(pending("a", QStringLiteral("Bash")));
    IslandPresenter presenter(model, decisions, answers);
    presenter.collapse();
    model.setDisplayMode(DisplayMode::minimal);
    auto view = loadIsland(presenter);
    ASSERT_NE(view, nullptr);
    auto* status = findItem(view.get(), QStringLiteral("statusText"));
    ASSERT_NE(status, nullptr);
    // The session is published as active, so the count of one comes from the card on the
    // permission board, not from the session's state.
    EXPECT_EQ(status->property("text").toString(), "1 permission");
    ASSERT_NE(findItem(view.get(), QStringLiteral("permissionTool")), nullptr);
    EXPECT_NE(findItem(view.get(), QStringLiteral("sessionsButton")), nullptr);
    EXPECT_NE(findItem(view.get(), QStringLiteral("usageItem")), nullptr);
    EXPECT_EQ(view->implicitWidth(), 240);
}

TEST_F(IslandViewTest, ExpandedPanelListsSessionsWithTheirCardsAsPlainText)
{
    model.sessionStore().setPublished({session("a", SessionState::active), session("b", SessionState::permission),
                            session("c", SessionState::idle)});
    model.permissionBoard().cards().append(pending("b", QStringLiteral("Bash")));
    // The question goes to the idle session "c" and the permission to "b", so the panel has to
    // show both kinds of card at once.
    model.permissionBoard().questions().setRows({pending("c", QStringLiteral("AskUserQuestion"))});
    IslandPresenter presenter(model, decisions, answers);
    model.setDisplayMode(DisplayMode::expanded);
    auto view = loadIsland(presenter);
    ASSERT_NE(view, nullptr);
    auto* sections = findItem(view.get(), QStringLiteral("sessionSections"));
    ASSERT_NE(sections, nullptr);
    // Three sessions in three different states give three headers plus three session rows, which
    // makes 6.
    EXPECT_EQ(sections->property("count").toInt(), 6) << "three sections, each open with its session";
    auto* question = findItem(view.get(), QStringLiteral("questionText"));
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->property("text").toString(), "Which suite?");
    // Zero is `Text.PlainText`. The QML default, `AutoText`, would interpret tags found in text
    // that comes from a session.
    EXPECT_EQ(question->property("textFormat").toInt(), 0) << "outside text is plain";
    EXPECT_NE(findItem(view.get(), QStringLiteral("permissionTool")), nullptr);
    EXPECT_NE(findItem(view.get(), QStringLiteral("usageSection")), nullptr);
    EXPECT_NE(findItem(view.get(), QStringLiteral("leaveExpanded")), nullptr);
    EXPECT_EQ(view->implicitWidth(), 580);
}

TEST_F(IslandViewTest, ExpandedPanelShowsTheSkeletonDuringTheFirstScanThenTheEmptyState)
{
    IslandPresenter presenter(model, decisions, answers);
    model.setDisplayMode(DisplayMode::expanded);
    auto view = loadIsland(presenter);
    ASSERT_NE(view, nullptr);
    // No scan result has been applied yet, so an empty session list still means loading and not
    // that there are no sessions.
    EXPECT_NE(findItem(view.get(), QStringLiteral("loadingSkeleton")), nullptr);
    // An empty result completes the first scan, which moves the panel from the skeleton to the
    // waiting state.
    model.refreshCoordinator().applyResults({});
    EXPECT_TRUE(waitUntil([&] { return findItem(view.get(), QStringLiteral("islandWaiting")) != nullptr; }));
    // Checked only after the waiting item has appeared, so this shows that the skeleton was
    // replaced and not left beside it.
    EXPECT_EQ(findItem(view.get(), QStringLiteral("loadingSkeleton")), nullptr);
}

TEST_F(IslandViewTest, CompactModeShowsTheCompactListUnderTheUsageRow)
{
    model.sessionStore().setPublished({session("a", SessionState::active), session("b", SessionState::idle)});
    IslandPresenter presenter(model, decisions, answers);
    model.setDisplayMode(DisplayMode::compact);
    auto view = loadIsland(presenter);
    ASSERT_NE(view, nullptr);
    auto* groups = findItem(view.get(), QStringLiteral("compactGroups"));
    ASSERT_NE(groups, nullptr);
    // Two sessions are published, but the idle one adds no row: one header plus session "a" makes
    // 2.
    EXPECT_EQ(groups->property("count").toInt(), 2) << "a header and the working session";
    EXPECT_NE(findItem(view.get(), QStringLiteral("minimize")), nullptr);
    EXPECT_NE(findItem(view.get(), QStringLiteral("usageItem")), nullptr);
    EXPECT_EQ(view->implicitWidth(), 480);
}

TEST_F(IslandViewTest, DonePanelShowsACardWithItsCountdown)
{
    ConversationInfo finished = session("a", SessionState::completed);
    finished.lastModified = clock->now();
    // Hands the finished session straight to the gate, so the test needs no change from active to
    // completed to get a card.
    model.doneTurnGate().presentHighlight(finished);
    DonePanelPresenter done(model.doneCards(), [] { return 8.0; });
    // This panel takes a single presenter, so it is loaded directly and the fixture's list
    // presenters stay null.
    auto view = load(QStringLiteral("DonePanel.qml"), {{QStringLiteral("done"), QVariant::fromValue<QObject*>(&done)}});
    ASSERT_NE(view, nullptr);
    auto* bar = findItem(view.get(), QStringLiteral("countdown"));
    ASSERT_NE(bar, nullptr);
    // A lower bound instead of an exact width: right after loading, the bar must still cover more
    // than 300 of the panel's 348, about 86%.
    EXPECT_GT(bar->width(), 300);
    EXPECT_EQ(view->implicitWidth(), 348);
}
