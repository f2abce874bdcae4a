#include "ui/IslandWindowController.h"

#include "IslandModelStart.h"
#include "QuickViewSupport.h"

#include "backend/BackendMirror.h"
#include "platform/TtyDevice.h"
#include "session/DisplayState.h"
#include "session/DoneCardQueue.h"
#include "session/IslandViewModel.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/SessionStore.h"
#include "support/FakeWorkspace.h"
#include "ui/IslandActions.h"
#include "usage/UsageDataProvider.h"

#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeUsageSnapshot.h"
#include "support/IslandModelServices.h"
#include "support/TempHome.h"
#include "support/TestSettings.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QWheelEvent>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

/// The island's windows on the offscreen platform, driven by the fake clock and synthetic input.
class IslandWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        startModelWithIsland(controller, model);
        model.setDisplayMode(DisplayMode::minimal);
        controller.show();
        ASSERT_NE(window(), nullptr);
        // The pointer rests on the island, or an expanded island collapses while a test waits.
        QCursor::setPos(frame().center());
        // The bar reads "scanning" until the first scan of the empty home ends, at its own pace
        // on a loaded machine; the sizes below are those of the bar after it.
        ASSERT_TRUE(waitUntil([&] { return model.hasCompletedInitialScan(); }));
        refitUntil([&] { return window()->height() != 44; });
    }

    QQuickWindow* window() const { return controller.window(); }
    QRect frame() const { return window()->geometry(); }

    /// Lets the windows follow their content, and the resize animation play, until `done` holds.
    /// No clock moves: the windows follow changes, not a timer.
    void refitUntil(const std::function<bool()>& done)
    {
        ASSERT_TRUE(waitUntil(done));
        ASSERT_TRUE(waitUntil([&] { return !animating(); }));
    }

    /// Puts the pointer at `at` and waits for the island to hear of the crossing.
    void pointerTo(const QPoint& at)
    {
        QCursor::setPos(at);
        processEventsFor(20ms);
    }

    bool animating()
    {
        const QRect before = frame();
        processEventsFor(40ms);
        return frame() != before;
    }

    QPointF globalCentre(const QString& item) const
    {
        QQuickItem* found = findItem(window()->contentItem(), item);
        EXPECT_NE(found, nullptr) << item.toStdString();
        return found ? QPointF(window()->position()) + found->mapToScene(found->boundingRect().center()) : QPointF();
    }

    void mouse(QEvent::Type type, const QPointF& global)
    {
        const QPointF local = global - QPointF(window()->position());
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, local, local, global, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held,
                          Qt::NoModifier);
        QGuiApplication::sendEvent(window(), &event);
    }

    /// Presses on `item`, moves the pointer by each step in turn, and releases there.
    void pressMoveRelease(const QString& item, const QList<QPointF>& steps)
    {
        QPointF at = globalCentre(item);
        mouse(QEvent::MouseButtonPress, at);
        for (const QPointF& step : steps) {
            at += step;
            mouse(QEvent::MouseMove, at);
        }
        mouse(QEvent::MouseButtonRelease, at);
    }

    void wheel(const QPoint& pixels, Qt::ScrollPhase phase)
    {
        const QPointF local(20, 20);
        QWheelEvent event(local, local + QPointF(window()->position()), pixels, pixels * 4, Qt::NoButton,
                          Qt::NoModifier, phase, false);
        QGuiApplication::sendEvent(window(), &event);
    }

    TempHome home;
    TestSettings userSettings;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    IslandModelServices services;
    IslandViewModel model{std::make_shared<FakeAccessibilityTrust>(), TtyDevice::system(),
                          std::make_shared<FakeWorkspace>(), clock, SessionSources::standard(clock), services.provider,
                          services.player};
    IgnoringDecisions decisions;
    IgnoringAnswers answers;
    FakeUsageSnapshot snapshot;
    UsageDataProvider usage{snapshot.coordinator};
    BackendMirror mirror{BackendMirror::Environment{}, userSettings.manager, nullptr};
    int settingsOpened = 0;
    IslandWindowController controller{model,
                                      model.sessionStore(),
                                      model.doneCards(),
                                      {.decisions = decisions,
                                       .answering = answers,
                                       .usage = usage,
                                       .mirror = mirror,
                                       .doneDuration = [] { return 8.0; },
                                       .openSettings = [this] { ++settingsOpened; },
                                       .clock = clock,
                                       .claudePlanLookup = [] { return QStringLiteral("Pro"); }}};
};

}  // namespace

TEST_F(IslandWindowTest, ShowsOnceCentredBelowTheTopAndFitsItsContent)
{
    QQuickWindow* first = window();
    controller.show();
    EXPECT_EQ(window(), first);
    EXPECT_TRUE(window()->isVisible());
    EXPECT_TRUE(window()->flags().testFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint));
    EXPECT_EQ(window()->color(), QColor(Qt::transparent));

    // The 240-point bar gets the 320-point minimum, centred where the 420-point window was.
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(frame().width(), 320);
    EXPECT_EQ(frame().center().x(), free.center().x());
    EXPECT_EQ(frame().top(), free.top() + 6);
    EXPECT_GT(frame().height(), 60);

    // Opening the panel grows the window downwards from the same top edge.
    model.setDisplayMode(DisplayMode::expanded);
    refitUntil([&] { return frame().width() == 580; });
    EXPECT_EQ(frame().top(), free.top() + 6);
    EXPECT_EQ(frame().center().x(), free.center().x());
}

TEST_F(IslandWindowTest, GrowingContentHasItsRoomBeforeItsFirstFrameAndShrinkingIsAnimated)
{
    QList<QSize> sizes;
    QObject::connect(window(), &QWindow::heightChanged, window(), [&] { sizes.append(frame().size()); });
    model.setDisplayMode(DisplayMode::expanded);
    // The window's first step is the whole new size: no frame shows the content cut.
    ASSERT_TRUE(waitUntil([&] { return !sizes.isEmpty(); }));
    const QSize expanded = sizes.constFirst();
    EXPECT_EQ(expanded.width(), 580);
    EXPECT_EQ(window()->mask().boundingRect().size(), expanded);
    processEventsFor(400ms);
    EXPECT_EQ(frame().size(), expanded);

    sizes.clear();
    model.setDisplayMode(DisplayMode::minimal);
    refitUntil([&] { return frame().width() == 320; });
    EXPECT_GT(sizes.size(), 2) << "the island shrinks in steps";
}

// A list that turned scrollable for a moment would flash its scroll bar, lay its rows out at
// the narrower width and back, and run the bar's fade-out unseen.
TEST_F(IslandWindowTest, APermissionCardThatFitsTheCompactListNeverMakesItScroll)
{
    ConversationReader::ConversationInfo session;
    session.sessionId = QStringLiteral("a");
    session.state = ConversationReader::SessionState::active;
    session.projectName = QStringLiteral("project");
    session.lastModified = clock->now();
    model.sessionStore().setPublished({session});
    model.setDisplayMode(DisplayMode::compact);
    QQuickItem* list = nullptr;
    refitUntil([&] {
        list = findItem(window()->contentItem(), QStringLiteral("compactGroups"));
        return list && list->property("count").toInt() == 2;
    });
    ASSERT_FALSE(list->property("interactive").toBool());
    QSignalSpy scrollable(list, SIGNAL(interactiveChanged()));
    const int before = frame().height();

    PermissionInfo request;
    request.sessionId = session.sessionId;
    request.dedupKey = request.tool = QStringLiteral("Bash");
    request.description = QStringLiteral("npm test");
    model.permissionBoard().cards().append(request);
    session.state = ConversationReader::SessionState::permission;
    model.sessionStore().setPublished({session});
    refitUntil([&] { return findItem(window()->contentItem(), QStringLiteral("permissionTool")) && frame().height() > before; });
    processEventsFor(50ms);
    EXPECT_EQ(scrollable.count(), 0);
    EXPECT_FALSE(list->property("interactive").toBool());
}

TEST_F(IslandWindowTest, TheWindowIsShapedToTheRoundedCardAndStepsAsideForTheAppsOtherWindows)
{
    // The 240-point bar in its 320-point window: only the card is drawn, corners cut.
    ASSERT_TRUE(waitUntil([&] { return window()->mask().boundingRect().width() == 240; }));
    const QRegion shape = window()->mask();
    const QRect card = shape.boundingRect();
    EXPECT_NEAR(card.center().x(), window()->width() / 2, 1);
    EXPECT_EQ(card.height(), window()->height());
    EXPECT_TRUE(shape.contains(card.center()));
    EXPECT_TRUE(shape.contains(QPoint(card.center().x(), card.top())));
    EXPECT_FALSE(shape.contains(card.topLeft() + QPoint(2, 2))) << "the rounded corner is cut out";
    EXPECT_FALSE(shape.contains(card.bottomRight() - QPoint(2, 2)));

    QQuickWindow settings;
    settings.resize(300, 200);
    settings.show();
    settings.requestActivate();
    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == &settings; }));
    EXPECT_FALSE(window()->flags().testFlag(Qt::WindowStaysOnTopHint)) << "the island must not cover it";
    window()->requestActivate();
    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == window(); }));
    EXPECT_TRUE(window()->flags().testFlag(Qt::WindowStaysOnTopHint));
}

TEST_F(IslandWindowTest, AShortPressIsAClickAndADragNeverIs)
{
    const QRect before = frame();
    pressMoveRelease(QStringLiteral("sessionsButton"), {{2, 1}});
    EXPECT_EQ(model.display().mode(), DisplayMode::expanded) << "moved within 3 points: a click";
    // The click grows the window about its centre at once.
    EXPECT_EQ(frame().center().x(), before.center().x() + 2) << "the window followed from the first move";
    EXPECT_EQ(frame().top(), before.top() + 1);

    model.setDisplayMode(DisplayMode::minimal);
    refitUntil([&] { return frame().width() == 320; });
    const QRect start = frame();
    pressMoveRelease(QStringLiteral("sessionsButton"), {{2, 0}, {30, 40}});
    EXPECT_EQ(model.display().mode(), DisplayMode::minimal) << "a drag does not click";
    EXPECT_EQ(frame().topLeft(), start.topLeft() + QPoint(32, 40));
    EXPECT_EQ(window()->mouseGrabberItem(), nullptr) << "the content let go of the press";

    // The next click still works.
    pressMoveRelease(QStringLiteral("sessionsButton"), {});
    EXPECT_EQ(model.display().mode(), DisplayMode::expanded);
}

TEST_F(IslandWindowTest, ADragPastTheEdgeSnapsBackInside)
{
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    pressMoveRelease(QStringLiteral("sessionsButton"), {{-(frame().left() + 100.0), 0}});
    // A starved event loop can hold a frame of the animation longer than a settle check waits.
    EXPECT_TRUE(waitUntil([&] { return frame().left() == free.left() + 8; })) << frame().left();
}

TEST_F(IslandWindowTest, TheWheelPushesTheCollapsedIslandOnlyAndRubberBandsAtTheEdge)
{
    const QRect start = frame();
    wheel({10, 20}, Qt::NoScrollPhase);
    EXPECT_EQ(frame().topLeft(), start.topLeft() + QPoint(10, 20));

    // Far past the top: the overshoot stays under 60 % of the height, and the end snaps it back.
    wheel({0, -1000}, Qt::ScrollUpdate);
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LT(frame().top(), free.top() + 8);
    EXPECT_GT(frame().top(), free.top() + 8 - 0.6 * frame().height() - 1);
    wheel({0, 0}, Qt::ScrollEnd);
    clock->advance(150ms);
    EXPECT_TRUE(waitUntil([&] { return frame().top() == free.top() + 8; })) << frame().top();

    model.setDisplayMode(DisplayMode::expanded);
    const QRect expanded = frame();
    wheel({10, 20}, Qt::NoScrollPhase);
    EXPECT_EQ(frame(), expanded) << "the expanded content scrolls instead";
}

TEST_F(IslandWindowTest, TheExpandedIslandCollapsesAfterThePointerStaysAway)
{
    model.setDisplayMode(DisplayMode::compact);
    model.setDisplayMode(DisplayMode::expanded);
    refitUntil([&] { return frame().width() == 580; });

    pointerTo(frame().bottomRight() + QPoint(50, 50));
    clock->advance(400ms);
    pointerTo(frame().center());  // back in time: no collapse
    clock->advance(1s);
    EXPECT_EQ(model.display().mode(), DisplayMode::expanded);

    pointerTo(frame().bottomRight() + QPoint(50, 50));
    clock->advance(799ms);
    EXPECT_EQ(model.display().mode(), DisplayMode::expanded);
    clock->advance(1ms);
    EXPECT_EQ(model.display().mode(), DisplayMode::compact);

    // Expanded while the pointer is away: the count starts without a crossing.
    model.setDisplayMode(DisplayMode::expanded);
    clock->advance(800ms);
    EXPECT_EQ(model.display().mode(), DisplayMode::compact);
}

TEST_F(IslandWindowTest, VisibilityFollowsTheModelAndTheDoneWindowSitsBeside)
{
    ConversationReader::ConversationInfo done;
    done.sessionId = QStringLiteral("d1");
    done.projectName = QStringLiteral("web-shop");
    done.lastAssistantMessage = QStringLiteral("All green.");
    model.doneCards().setCards({done});
    QQuickWindow* doneWindow = controller.doneWindow();
    ASSERT_TRUE(waitUntil([&] { return doneWindow->isVisible(); }));
    EXPECT_EQ(doneWindow->geometry().top(), frame().top());
    EXPECT_EQ(doneWindow->geometry().width(), 348);
    // A centred island counts as right of the middle: the cards go on its left.
    EXPECT_EQ(doneWindow->geometry().right() + 1 + 6, frame().left());

    // The done window keeps beside the island as it moves.
    window()->setPosition(frame().topLeft() + QPoint(0, 40));
    EXPECT_TRUE(waitUntil([&] { return doneWindow->geometry().top() == frame().top(); }));

    model.display().hide();
    EXPECT_FALSE(window()->isVisible());
    EXPECT_FALSE(doneWindow->isVisible());
    processEventsFor(20ms);
    EXPECT_FALSE(doneWindow->isVisible());

    model.display().showCompact();
    EXPECT_TRUE(window()->isVisible());
    EXPECT_TRUE(waitUntil([&] { return doneWindow->isVisible(); }));

    model.doneCards().setCards({});
    EXPECT_TRUE(waitUntil([&] { return !doneWindow->isVisible(); }));
}

TEST_F(IslandWindowTest, TheSettingsControlReachesItsOwner)
{
    model.setDisplayMode(DisplayMode::compact);
    refitUntil([&] { return frame().width() == 480; });
    pressMoveRelease(QStringLiteral("settings"), {});
    EXPECT_EQ(settingsOpened, 1);
}
