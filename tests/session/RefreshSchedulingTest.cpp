#include "SessionModelFixture.h"
#include "session/DisplayState.h"
#include "session/DoneCardQueue.h"

#include "services/AccessibilityManager.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/RefreshCoordinator.h"
#include "session/TranscriptNames.h"

using namespace std::chrono_literals;

namespace {

using RefreshSchedulingTest = SessionModelTest;

TEST_F(RefreshSchedulingTest, ABurstWithinTheThrottleBecomesOneDeferredPass)
{
    model->refresh(false);  // never throttled: there was no pass before
    ASSERT_TRUE(settle());
    EXPECT_EQ(scans, 1);
    EXPECT_TRUE(model->hasCompletedInitialScan());

    clock->advance(500ms);
    for (int i = 0; i < 10; ++i) {
        model->refresh(false);
        clock->advance(100ms);
    }
    ASSERT_TRUE(settle());
    EXPECT_EQ(scans, 1);

    // The deferred pass is due 2 s after the first throttled request, at 2.5 s.
    clock->advance(999ms);
    ASSERT_TRUE(settle());
    EXPECT_EQ(scans, 1);
    clock->advance(1ms);
    ASSERT_TRUE(settle());
    EXPECT_EQ(scans, 2);
    EXPECT_EQ(model->refreshCoordinator().lastRefresh(), clock->now());

    clock->advance(10s);
    EXPECT_EQ(scans, 2);  // nothing else was left scheduled

    model->refresh(false);  // 2 s or more since the last start: at once
    ASSERT_TRUE(settle());
    EXPECT_EQ(scans, 3);
}

TEST_F(RefreshSchedulingTest, ARequestDuringAPassGetsOnePassRightAfterIt)
{
    struct Case {
        const char* name;
        bool force;
        std::chrono::milliseconds after;  // from the start of the running pass
        int scansWhenItEnds;
    };
    const Case cases[] = {
        // Forced: bypasses the throttle, so the follow-up pass runs as soon as the first ends.
        {"forced", true, 500ms, 2},
        // Unforced but past the throttle: follows at once too.
        {"unforced past the throttle", false, 2500ms, 2},
        // Unforced within the throttle: deferred as usual, not added to the pass.
        {"unforced within the throttle", false, 500ms, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock->advance(1h);
        const int before = scans;
        holdScans = true;
        model->refresh(false);
        ASSERT_TRUE(waitUntil([&] { return scans == before + 1; }));
        clock->advance(c.after);
        model->refresh(c.force);
        model->refresh(c.force);  // a second one adds nothing

        holdScans = false;
        gate.release();
        ASSERT_TRUE(settle());
        EXPECT_EQ(scans, before + c.scansWhenItEnds);
        clock->advance(2s);  // lets a deferred pass of the last case run before the next case
        ASSERT_TRUE(settle());
    }
}

TEST_F(RefreshSchedulingTest, GrantedAccessibilityStartsAFreshFirstScan)
{
    model->refresh(true);
    ASSERT_TRUE(settle());
    ASSERT_TRUE(model->hasCompletedInitialScan());

    trust->trusted = false;
    clock->advance(3s);
    model->refresh(false);  // the gate sees the permission missing and starts polling
    ASSERT_TRUE(settle());
    ASSERT_TRUE(model->accessibility().isPolling());
    int scansWhenGranted = -1;
    QObject::connect(model.get(), &IslandViewModel::hasCompletedInitialScanChanged, [&] {
        if (!model->hasCompletedInitialScan())
            scansWhenGranted = scans;
    });
    trust->trusted = true;
    clock->advance(AccessibilityManager::pollInterval);
    ASSERT_TRUE(settle());
    EXPECT_EQ(scansWhenGranted, 2);
    EXPECT_EQ(scans, 3);
    EXPECT_TRUE(model->hasCompletedInitialScan());
}

TEST_F(RefreshSchedulingTest, AModelReleasedDuringAPassIgnoresItsResult)
{
    holdScans = true;
    model->refresh(true);
    ASSERT_TRUE(waitUntil([&] { return scans == 1; }));
    setScan({sessionRecord(QStringLiteral("a"), clock->now())});
    model.reset();
    holdScans = false;
    gate.release();
    QThreadPool::globalInstance()->waitForDone();
    processEventsFor(5ms);  // the result arrives and finds the model gone
    SUCCEED();
}

// Fresh model, then the display-mode operations and which of them ask for a refresh.
class DisplayModeTest : public SessionModelTest {
protected:
    /// Whether the call asked for a refresh; each call starts well past the throttle.
    bool requestsRefresh(const std::function<void()>& call)
    {
        clock->advance(1h);
        const auto before = model->refreshCoordinator().lastRefresh();
        call();
        const bool asked = model->refreshCoordinator().lastRefresh() != before;
        EXPECT_TRUE(settle());
        return asked;
    }
};

TEST_F(DisplayModeTest, AFreshModelShowsACompactEmptyIsland)
{
    EXPECT_TRUE(model->display().isWindowVisible());
    EXPECT_EQ(model->display().mode(), DisplayMode::compact);
    EXPECT_EQ(DisplayModes::rawValue(model->display().mode()), QStringLiteral("compact"));
    EXPECT_FALSE(model->hasCompletedInitialScan());
    EXPECT_EQ(model->display().characterStyle(), CharacterStyle::cat);
    EXPECT_TRUE(model->sessionStore().published().isEmpty());
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
    EXPECT_TRUE(model->doneCards().cards().isEmpty());
    EXPECT_FALSE(model->refreshCoordinator().lastRefresh().has_value());
}

TEST_F(DisplayModeTest, ExpandingRemembersTheModeLeftAndRefreshes)
{
    EXPECT_TRUE(requestsRefresh([&] { model->toggleExpanded(); }));
    EXPECT_EQ(model->display().mode(), DisplayMode::expanded);
    EXPECT_EQ(model->display().modeBeforeExpand(), DisplayMode::compact);
    EXPECT_FALSE(requestsRefresh([&] { model->toggleExpanded(); }));
    EXPECT_EQ(model->display().mode(), DisplayMode::compact);

    model->setDisplayMode(DisplayMode::minimal);
    EXPECT_TRUE(requestsRefresh([&] { model->toggleExpanded(); }));
    EXPECT_TRUE(requestsRefresh([&] { model->setDisplayMode(DisplayMode::expanded); }));  // already expanded
    EXPECT_EQ(model->display().modeBeforeExpand(), DisplayMode::minimal);
    model->toggleExpanded();
    EXPECT_EQ(model->display().mode(), DisplayMode::minimal);

    model->setDisplayMode(DisplayMode::expanded);
    EXPECT_FALSE(requestsRefresh([&] { model->setDisplayMode(DisplayMode::compact); }));
    EXPECT_EQ(model->display().modeBeforeExpand(), DisplayMode::minimal);
}

TEST_F(DisplayModeTest, ModeChangesAreAnnouncedOnlyWhenTheModeDiffers)
{
    int announced = 0;
    QObject::connect(&model->display(), &DisplayState::modeChanged, [&] { ++announced; });
    model->setDisplayMode(DisplayMode::compact);
    model->display().showCompact();
    EXPECT_EQ(announced, 0);

    model->setDisplayMode(DisplayMode::minimal);
    model->display().hide();
    EXPECT_FALSE(model->display().isWindowVisible());
    model->display().showCompact();
    EXPECT_TRUE(model->display().isWindowVisible());
    EXPECT_EQ(model->display().mode(), DisplayMode::compact);
    EXPECT_EQ(announced, 2);
}

}  // namespace
