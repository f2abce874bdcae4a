// The looks at Codex terminals for an approval prompt, on their own: a request looked for while
// its watch lasts, a rollout's escalation watched briefly, and the sweep of the working sessions,
// each built over the real session owners and screen cards with scripted terminals.

#include "HeldBackgroundWork.h"
#include "ScreenTextFixtures.h"
#include "SessionOwners.h"

#include "session/CodexDetectionParts.h"
#include "session/CodexPermissionDetector.h"
#include "session/CodexPermissionDetectorPrivate.h"
#include "session/CodexScreenCards.h"
#include "session/CodexScreenWatches.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/PermissionResolutions.h"
#include "session/SessionStore.h"
#include "support/ScreenFixtures.h"

#include <gmock/gmock.h>

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const QString kWatchedSid = QStringLiteral("01a27426-6951-73d3-8d41-ac6d40a448b0");
const QString kWatchedTty = QStringLiteral("/dev/pts/7");
// Reason, line break, dollar sign and command, the form in which a Bash request describes itself.
// kRequestKey is computed from this string, so the two must stay in this order to be initialised
// correctly.
const QString kRequestDescription = QStringLiteral("Write notes.txt with a heredoc?\n$ ") + kHeredocCommand;
const QString kRequestKey = codexBashDedupKey(kRequestDescription, QStringLiteral("call_a4c59b42c6e0461c"));

constexpr double kThrottle = CodexPermissionDetector::scanThrottleSecs;

/// The screen parts ask for no pass of their own.
class NoRefresh final : public SessionRefresh {
public:
    // Both passes do nothing, so each capture a test counts comes from the watches themselves.
    void refresh(bool) override {}
    void throttledRefresh() override {}
};

/// The watches and the cards they raise, over the session owners, as the detection builds them.
/// Terminals are scripted by session and tty; background work runs where it is asked for unless
/// a test holds it back.
class CodexScreenWatchesTest : public SessionOwnersTest<> {
protected:
    /// A Codex session of the terminal UI whose last prompt was `promptSecsAgo` seconds ago.
    [[nodiscard]] ConversationInfo codexSession(const QString& id, SessionState state = SessionState::active,
                                                int promptSecsAgo = 30) const
    {
        ConversationInfo record = listedSession(
            id, state, AgentType::codex,
            tempHome.path(QStringLiteral(".codex/sessions/2026/12/14/rollout-") + id + QStringLiteral(".jsonl")),
            clock->now());
        // Sweeps order sessions by this time, so a smaller promptSecsAgo makes a session newer.
        record.lastUserMessageTime = clock->now().addSecs(-promptSecsAgo);
        record.originator = QStringLiteral("codex-tui");
        return record;
    }

    /// The session's terminal, found by the process probe, shows the recorded screen.
    void show(const QString& sessionId, const QString& tty, const char* fixture)
    {
        // Two steps, session to tty and tty to screen. Calling it again for the same pair replaces
        // the screen, which is how a test lets a prompt appear or vanish between looks.
        ttys.insert(sessionId, tty);
        screens.insert(tty, screenFixture(fixture));
    }

    // Needs a published session first: the transcript path is taken from the first one, and
    // constFirst must not be called on an empty list.
    [[nodiscard]] CodexScreenWatches::ImmediateScan request() const
    {
        return {.sessionId = kWatchedSid,
                .dedupKey = kRequestKey,
                .transcriptPath = store.published().constFirst().sessionFile,
                .projectPath = QStringLiteral("/home/dev/project"),
                .description = kRequestDescription,
                .expected = kHeredocCommand,
                .reason = QStringLiteral("filewatch-grace")};
    }

    // Moving the clock also runs the looks that fall due on the way, so a test can count captures
    // right after it. Time goes in whole milliseconds: advance(0.8) is 800 of them.
    void advance(double secs) const { clock->advance(std::chrono::milliseconds(qint64(secs * 1000))); }
    [[nodiscard]] const QList<PermissionInfo>& cards() const { return board.cards().rows(); }

    // Both probes note the call before they look anything up. The counts are therefore attempts,
    // including those that find no terminal or no screen.
    CodexPermissionProbes probes()
    {
        CodexPermissionProbes probes;
        probes.captureVisibleScreen = [this](const QString& tty) -> std::optional<TerminalScreenReader::Snapshot> {
            captured.append(tty);
            if (!screens.contains(tty))
                return std::nullopt;
            return TerminalScreenReader::Snapshot{clock->now(), screens.value(tty)};
        };
        probes.findCodexTTY = [this](const QString& sid, const auto&, const auto&, bool allowCwdFallback) {
            cwdFallbacks.append(allowCwdFallback);
            return ttys.contains(sid) ? std::optional(ttys.value(sid)) : std::nullopt;
        };
        return probes;
    }

    QHash<QString, QString> ttys;
    QHash<QString, QString> screens;
    /// Every tty captured, in order.
    QStringList captured;
    /// Whether each terminal lookup allowed a process merely running in the project folder.
    QList<bool> cwdFallbacks;
    HeldBackgroundWork background;

    NoRefresh refreshPasses;
    // Members are initialised in the order they are declared. The maps and the background work
    // come before the parts that use them, and screenCards before watches, which is built from it.
    // Moving a user above what it uses would hand it an object not yet built.
    const CodexDetectionParts parts{store, board, bindings, lifecycle, refreshPasses, probes(), clock};
    const ScanDispatch dispatch = background.dispatch();
    CodexScreenCards screenCards{parts, dispatch};
    CodexScreenWatches watches{parts, screenCards, dispatch};
};

// ── Requests looked for on their screens ─────────────────────────────────────────────────────

TEST_F(CodexScreenWatchesTest, ARequestedLookThatFindsThePromptRaisesItsCardOnce)
{
    store.setPublished({codexSession(kWatchedSid)});
    show(kWatchedSid, kWatchedTty, "codex-heredoc-approval");

    watches.lookForRequest(request());
    ASSERT_EQ(cards().size(), 1);
    EXPECT_EQ(cards().constFirst().dedupKey, kRequestKey) << "the request's key, not the screen's";
    EXPECT_EQ(cards().constFirst().description, kRequestDescription);
    EXPECT_EQ(store.notes(kWatchedSid).terminal.tty, kWatchedTty);
    ASSERT_TRUE(store.notes(kWatchedSid).terminal.codexScreen.has_value()) << "the screen is kept for the later checks";
    EXPECT_EQ(store.notes(kWatchedSid).terminal.codexScreen->tty, kWatchedTty);

    advance(CodexPermissionDetector::screenWatchSecs);
    EXPECT_EQ(captured.size(), 1) << "a shown request is not looked for again";

    // A new request is looked at again, but a card with its key is already there, so no second one
    // is added.
    watches.lookForRequest(request());
    EXPECT_EQ(captured.size(), 2);
    EXPECT_EQ(cards().size(), 1) << "asked again, the same card";
}

TEST_F(CodexScreenWatchesTest, AnUnconfirmedRequestIsLookedForAsTheThrottleAllowsUntilItsWatchEnds)
{
    store.setPublished({codexSession(kWatchedSid)});
    show(kWatchedSid, kWatchedTty, "codex-working");

    // The first call looks at once. The second falls within the throttle and must not add a
    // capture.
    watches.lookForRequest(request());
    watches.lookForRequest(request());
    EXPECT_EQ(captured.size(), 1) << "asked twice within the throttle";
    EXPECT_THAT(cwdFallbacks, ElementsAre(true)) << "a request's own session may be found by its folder";
    // Both sides of the limit: a hundredth of a second short gives no look, the full throttle
    // gives the second.
    advance(kThrottle - 0.01);
    EXPECT_EQ(captured.size(), 1);
    advance(0.01);
    EXPECT_EQ(captured.size(), 2);

    advance(CodexPermissionDetector::screenWatchSecs);
    // One look at the start and one for each full throttle interval of the watch. With a watch of
    // 2 s and a throttle of 0.5 s, for example, looks at 0, 0.5, 1, 1.5 and 2 make 5.
    const int looks = int(CodexPermissionDetector::screenWatchSecs / kThrottle) + 1;
    EXPECT_EQ(captured.size(), looks) << "from the first look to the end of the watch";

    show(kWatchedSid, kWatchedTty, "codex-heredoc-approval");
    advance(5);
    EXPECT_EQ(captured.size(), looks) << "the watch is over";
    EXPECT_THAT(cards(), IsEmpty());

    // Back to a screen without a prompt, so that a card cannot be what ends the looks below. Five
    // seconds bring just the single immediate look.
    show(kWatchedSid, kWatchedTty, "codex-working");
    watches.lookForRequest(request());
    advance(5);
    EXPECT_EQ(captured.size(), looks + 1) << "asked after its watch, a request is looked at once: its watch runs once";
}

TEST_F(CodexScreenWatchesTest, ARequestWithoutItsSessionTranscriptOrCommandIsNotLookedFor)
{
    store.setPublished({codexSession(kWatchedSid)});
    show(kWatchedSid, kWatchedTty, "codex-heredoc-approval");
    // Pointers to members let one loop blank a single field each time while the other two stay
    // valid, so each field is proved to be needed by itself.
    for (QString CodexScreenWatches::ImmediateScan::*field : {&CodexScreenWatches::ImmediateScan::sessionId,
                                                             &CodexScreenWatches::ImmediateScan::transcriptPath,
                                                             &CodexScreenWatches::ImmediateScan::expected}) {
        CodexScreenWatches::ImmediateScan scan = request();
        scan.*field = QString();
        watches.lookForRequest(scan);
    }
    // Gives a look that was merely put off the time to run, so that an empty list means none was
    // scheduled.
    advance(1);
    EXPECT_THAT(captured, IsEmpty());
    EXPECT_THAT(cards(), IsEmpty());
}

struct SettlingCase {
    const char* name;
    std::function<void(SessionOwners&)> settle;
};

// The base fixture already derives from gtest's Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class SettledRequest : public CodexScreenWatchesTest, public ::testing::WithParamInterface<SettlingCase> {};

// The look already on its way still runs; none follows it.
TEST_P(SettledRequest, EndsItsWatch)
{
    store.setPublished({codexSession(kWatchedSid)});
    show(kWatchedSid, kWatchedTty, "codex-working");
    watches.lookForRequest(request());
    // Settled after the first look and before the throttle has passed, so the next look is already
    // scheduled when the request ends.
    GetParam().settle(*this);
    advance(5);
    EXPECT_EQ(captured.size(), 2);
}

PermissionInfo bashCard(const QString& description, const QString& key, const QDateTime& at)
{
    return {.tool = QStringLiteral("Bash"), .description = description, .sessionId = kWatchedSid, .receivedAt = at,
            .agentType = AgentType::codex, .dedupKey = key};
}

INSTANTIATE_TEST_SUITE_P(
    Settled, SettledRequest,
    ::testing::Values(
        SettlingCase{"SessionStoppedWorking",
                   [](SessionOwners& o) {
                       o.store.editPublished(kWatchedSid, [](ConversationInfo& c) { c.state = SessionState::idle; });
                   }},
        SettlingCase{"RequestAnswered", [](SessionOwners& o) { o.board.resolutions().record(kWatchedSid, kRequestKey, o.clock->now()); }},
        SettlingCase{"CardRaisedElsewhere",
                   [](SessionOwners& o) { o.board.cards().append(bashCard(kRequestDescription, kRequestKey, o.clock->now())); }},
        SettlingCase{"SameCommandPendingUnderAnotherKey",
                   [](SessionOwners& o) {
                       // Neither key nor description equals the request's, since the reason line
                       // is missing. Within the same session, the command after the dollar sign is
                       // what the two have in common, and it must be enough.
                       o.board.cards().append(bashCard(QStringLiteral("$ ") + kHeredocCommand,
                                                       QStringLiteral("other-key"), o.clock->now()));
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// ── Screens watched after a rollout asked for an escalation ──────────────────────────────────

TEST_F(CodexScreenWatchesTest, ARolloutEscalationWatchesTheScreenBrieflyThenStops)
{
    const ConversationInfo session = codexSession(kWatchedSid);
    store.setPublished({session});
    show(kWatchedSid, kWatchedTty, "codex-working");

    watches.watchAfterRolloutChange(kWatchedSid, session.sessionFile);
    EXPECT_EQ(captured.size(), 1) << "at once";
    // Unlike a request, a rollout change may not find its terminal by the folder alone.
    EXPECT_THAT(cwdFallbacks, ElementsAre(false));
    advance(5);
    // The first look plus one for each throttle interval that fits: a watch of 1 s with a throttle
    // of 0.5 s gives 3.
    EXPECT_EQ(captured.size(), 1 + int(CodexPermissionDetector::rolloutScreenWatchSecs / kThrottle))
        << "then as the throttle allows, for the watch's second";
    EXPECT_THAT(cards(), IsEmpty());

    const qsizetype looked = captured.size();
    show(kWatchedSid, kWatchedTty, "codex-heredoc-approval");
    // The earlier watch has run out, yet a new change starts another look. The prompt is there
    // this time, so the card ends the watch after one capture.
    watches.watchAfterRolloutChange(kWatchedSid, session.sessionFile);
    ASSERT_EQ(cards().size(), 1);
    EXPECT_EQ(cards().constFirst().tool, QStringLiteral("Bash"));
    advance(5);
    EXPECT_EQ(captured.size(), looked + 1) << "a session with its card is not looked at again";
}

// A rollout that changes again while a look is under way starts no second look; it lengthens
// the watch that the landed look carries on.
TEST_F(CodexScreenWatchesTest, ARolloutChangeDuringALookExtendsTheWatchWithoutASecondLook)
{
    const ConversationInfo session = codexSession(kWatchedSid);
    store.setPublished({session});
    show(kWatchedSid, kWatchedTty, "codex-working");
    // Held back, the first look stays unfinished while the clock moves on.
    background.hold = true;
    watches.watchAfterRolloutChange(kWatchedSid, session.sessionFile);
    advance(0.8);
    watches.watchAfterRolloutChange(kWatchedSid, session.sessionFile);
    EXPECT_EQ(background.held.size(), 1);

    // The hold is lifted before the held look runs, so the looks that follow it run directly and
    // are not held in turn.
    background.hold = false;
    background.runHeld();
    advance(5);
    // Looks at 0, 0.8 (as the first landed), 1.3 and 1.8, when the second change's watch ends.
    EXPECT_EQ(captured.size(), 4);
}

struct OriginatorCase {
    const char* name;
    std::optional<QString> originator;
    // Also the number of cards expected, as the screen shows a prompt and the one look raises its
    // card.
    int looks;
};

class RolloutOriginator : public CodexScreenWatchesTest, public ::testing::WithParamInterface<OriginatorCase> {};

TEST_P(RolloutOriginator, DecidesWhetherTheScreenIsWatched)
{
    ConversationInfo session = codexSession(kWatchedSid);
    session.originator = GetParam().originator;
    store.setPublished({session});
    show(kWatchedSid, kWatchedTty, "codex-heredoc-approval");
    watches.watchAfterRolloutChange(kWatchedSid, session.sessionFile);
    EXPECT_EQ(captured.size(), GetParam().looks);
    EXPECT_EQ(cards().size(), GetParam().looks);
}

// An unset originator is treated like the terminal UI and watched. The other named ones here are
// left alone even though their scripted terminal shows a prompt.
INSTANTIATE_TEST_SUITE_P(
    Originators, RolloutOriginator,
    ::testing::Values(OriginatorCase{"TerminalUI", QStringLiteral("codex-tui"), 1},
                      OriginatorCase{"Unknown", std::nullopt, 1},
                      OriginatorCase{"DesktopApp", QStringLiteral("Codex Desktop"), 0},
                      OriginatorCase{"EditorExtension", QStringLiteral("codex_vscode"), 0},
                      OriginatorCase{"ThisApp", QStringLiteral("vestibrook"), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ── Sweeps over the working sessions ─────────────────────────────────────────────────────────

TEST_F(CodexScreenWatchesTest, ASweepReadsTheWorkingCodexSessionsNewestFirstInOneBackgroundStep)
{
    // Made as a Codex session and then given the other agent type, so nothing but the type can
    // keep it out.
    ConversationInfo claude = codexSession(QStringLiteral("claude"));
    claude.agentType = AgentType::claude;
    // Published with the older session first, so the expected order of newer, then older cannot
    // come from the list itself.
    store.setPublished({codexSession(QStringLiteral("older"), SessionState::active, 60),
                        codexSession(QStringLiteral("newer"), SessionState::permission, 10),
                        codexSession(QStringLiteral("idle"), SessionState::idle, 5), claude,
                        codexSession(QStringLiteral("stopped"), SessionState::active, 5)});
    // Stopped now, after its last prompt 5 s ago, so it does not count as working although its
    // state still says active.
    store.set(QStringLiteral("stopped"), &StopNotes::at, clock->now());
    // Each session gets a readable terminal, so one missing from the captures was left out by the
    // sweep and not because its lookup failed.
    for (const QString& id : {QStringLiteral("older"), QStringLiteral("newer"), QStringLiteral("idle"),
                              QStringLiteral("claude"), QStringLiteral("stopped")})
        show(id, QStringLiteral("/dev/pts/") + id, "codex-working");

    background.hold = true;
    watches.sweep(QStringLiteral("refresh"));
    ASSERT_EQ(background.held.size(), 1);
    EXPECT_THAT(captured, IsEmpty()) << "nothing is captured on the main thread";
    background.runHeld();
    EXPECT_THAT(captured, ElementsAre("/dev/pts/newer", "/dev/pts/older"));
    EXPECT_THAT(cwdFallbacks, Each(false)) << "a sweep binds no terminal by its folder alone";
    EXPECT_THAT(cards(), IsEmpty());
}

TEST_F(CodexScreenWatchesTest, ASweepReadsNoMoreThanTheNewestSessions)
{
    QList<ConversationInfo> sessions;
    // The <= gives one session more than the limit. s0 was prompted 10 s ago and each next one a
    // second earlier, so the last index is the oldest.
    for (int i = 0; i <= CodexPermissionDetector::visibleScanTargets; ++i) {
        const QString id = QStringLiteral("s%1").arg(i);
        sessions.append(codexSession(id, SessionState::active, 10 + i));
        show(id, QStringLiteral("/dev/pts/%1").arg(i), "codex-working");
    }
    store.setPublished(sessions);
    watches.sweep(QStringLiteral("refresh"));
    EXPECT_EQ(captured.size(), CodexPermissionDetector::visibleScanTargets);
    EXPECT_FALSE(captured.contains(QStringLiteral("/dev/pts/%1").arg(CodexPermissionDetector::visibleScanTargets)))
        << "the oldest is left out";
}

struct SweepCase {
    const char* name;
    bool firstLanded;
    double laterSecs;
    bool secondRuns;
};

class SweepAfterSweep : public CodexScreenWatchesTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(SweepAfterSweep, RunsOnlyWhenNoneIsUnderWayOrJustBegan)
{
    store.setPublished({codexSession(kWatchedSid)});
    show(kWatchedSid, kWatchedTty, "codex-working");
    background.hold = true;
    watches.sweep(QStringLiteral("refresh"));
    ASSERT_EQ(background.held.size(), 1);
    // takeFirst removes the step and the second pair of parentheses runs it, so held is empty
    // again before the second sweep.
    if (GetParam().firstLanded)
        background.held.takeFirst()();
    advance(GetParam().laterSecs);
    watches.sweep(QStringLiteral("refresh"));
    // Counts what is waiting: the first step if it has not landed, plus the second if it was
    // allowed. UnderWay gives 1 + 0, LandedButJustBegan 0 + 0 and LandedAndThrottlePassed 0 + 1.
    EXPECT_EQ(background.held.size(), int(!GetParam().firstLanded) + int(GetParam().secondRuns));
    background.runHeld();
    EXPECT_EQ(captured.size(), GetParam().secondRuns ? 2 : 1);
}

// UnderWay waits 5 s, well past the throttle, so it is the unfinished step that holds the second
// sweep back. The other two stand on either side of the limit, and reaching it exactly is enough.
INSTANTIATE_TEST_SUITE_P(
    Sweeps, SweepAfterSweep,
    ::testing::Values(SweepCase{"UnderWay", false, 5.0, false},
                      SweepCase{"LandedButJustBegan", true, kThrottle - 0.1, false},
                      SweepCase{"LandedAndThrottlePassed", true, kThrottle, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct SweptScreenCase {
    const char* name;
    const char* fixture;
    // Tool of the expected card; unset where the screen shows no prompt and no card may appear.
    std::optional<QString> tool;
};

class SweptScreen : public CodexScreenWatchesTest, public ::testing::WithParamInterface<SweptScreenCase> {};

TEST_P(SweptScreen, RaisesTheCardOfThePromptItShows)
{
    store.setPublished({codexSession(kWatchedSid)});
    show(kWatchedSid, kWatchedTty, GetParam().fixture);
    watches.sweep(QStringLiteral("refresh"));
    ASSERT_EQ(captured.size(), 1);
    ASSERT_EQ(cards().size(), GetParam().tool ? 1 : 0);
    EXPECT_EQ(store.notes(kWatchedSid).terminal.codexScreen.has_value(), GetParam().tool.has_value())
        << "only a screen with a prompt is kept";
    if (GetParam().tool) {
        EXPECT_EQ(cards().constFirst().tool, *GetParam().tool);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Screens, SweptScreen,
    ::testing::Values(SweptScreenCase{"ShellPrompt", "codex-heredoc-approval", QStringLiteral("Bash")},
                      SweptScreenCase{"EditPrompt", "codex-edit-approval", QStringLiteral("Codex.apply_patch")},
                      SweptScreenCase{"Working", "codex-working", std::nullopt},
                      SweptScreenCase{"Idle", "codex-idle", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ── Screens that cannot be read ──────────────────────────────────────────────────────────────

enum class Route { request, rollout, sweep };

struct UnreadableCase {
    const char* name;
    Route route;
    bool ttyKnown;  ///< else no terminal is found; with one, its capture fails
};

class UnreadableScreen : public CodexScreenWatchesTest, public ::testing::WithParamInterface<UnreadableCase> {
protected:
    // Sends the session through the chosen route. The request and rollout routes both read the
    // first published session, so it must be set before.
    void look()
    {
        switch (GetParam().route) {
        case Route::request:
            watches.lookForRequest(request());
            break;
        case Route::rollout:
            watches.watchAfterRolloutChange(kWatchedSid, store.published().constFirst().sessionFile);
            break;
        case Route::sweep:
            watches.sweep(QStringLiteral("refresh"));
            break;
        }
    }
};

TEST_P(UnreadableScreen, GivesNoCard)
{
    store.setPublished({codexSession(kWatchedSid)});
    // No screen is stored in this test. With a tty the capture is tried and fails, which counts as
    // 1; without one the capture is not reached.
    if (GetParam().ttyKnown)
        ttys.insert(kWatchedSid, kWatchedTty);
    look();
    EXPECT_EQ(captured.size(), GetParam().ttyKnown ? 1 : 0);
    EXPECT_EQ(cwdFallbacks.size(), 1) << "the terminal was looked for";
    EXPECT_THAT(cards(), IsEmpty());
    EXPECT_FALSE(store.notes(kWatchedSid).terminal.codexScreen.has_value());
}

// Each of the three routes appears with both failures, so a new value in Route needs two more rows
// here and a case in look().
INSTANTIATE_TEST_SUITE_P(
    Routes, UnreadableScreen,
    ::testing::Values(UnreadableCase{"RequestWithoutTerminal", Route::request, false},
                      UnreadableCase{"RequestCaptureFails", Route::request, true},
                      UnreadableCase{"RolloutWithoutTerminal", Route::rollout, false},
                      UnreadableCase{"RolloutCaptureFails", Route::rollout, true},
                      UnreadableCase{"SweepWithoutTerminal", Route::sweep, false},
                      UnreadableCase{"SweepCaptureFails", Route::sweep, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
