/*
 * Drives Codex permission detection end to end against a recorded rollout, a scripted terminal and
 * a fixture clock. A parsed rollout or a captured screen goes in, and the tests read the outcome
 * from the cards on the board, the session's notes and published state, the trace lines and the
 * number of screen captures. The base fixture registers a detector with the model. Two derived
 * fixtures build the decision watches and the screen cards as separate objects over the same
 * model, and a third puts cards on the board by hand to exercise the publisher. Tests set the
 * rollout, the session and the screens first, then trigger a step and move the clock, since the
 * throttles, graces and age limits are measured on it.
 */
#include "HeldBackgroundWork.h"
#include "LifecycleFixture.h"
#include "ScreenTextFixtures.h"
#include "support/EventLoop.h"
#include "support/FakeProcTree.h"
#include "support/ScreenFixtures.h"

#include "session/CodexPermissionRequests.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissionPublisher.h"
#include "session/PermissionBoard.h"
#include "session/CodexDecisionWatches.h"
#include "session/CodexEscalationProbe.h"
#include "session/CodexPermissionDetector.h"
#include "session/CodexRemoteTUIPermission.h"
#include "session/CodexScreenCards.h"
#include "session/HookRequestKeys.h"
#include "session/PendingPermissions.h"
#include "session/PermissionDismissals.h"
#include "session/PermissionResolutions.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"
#include "session/TranscriptReads.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

// Has to stand above the rollout name, which is built from it: namespace-scope strings in one
// source file are initialized from top to bottom.
const QString kSid = QStringLiteral("01a27426-6951-73d3-8d41-ac6d40a448b0");
const QString kRolloutName = QStringLiteral("rollout-2026-12-14T10-43-24-") + kSid + QStringLiteral(".jsonl");
// The same terminal that the fake processes get with tty(7), so a process found in the tree leads
// to the screen scripted under this path.
const QString kTty = QStringLiteral("/dev/pts/7");
// A question line, a newline, then "$ " and the command. The request key is derived from this
// exact text, so a change here changes the keys that the tests expect.
const QString kDescription = QStringLiteral("Write notes.txt with a heredoc?\n$ ") + kHeredocCommand;
const QString kCallId = QStringLiteral("call_a4c59b42c6e0461c");

/// The detector over the recorded heredoc rollout and a scripted terminal. Background work runs
/// inline unless a test holds it back.
class CodexPermissionDetectorTest : public LifecycleTest {
protected:
    // The base set-up comes first because the probes and the parts use its model and clock. The
    // probes look into the maps when they are called, not now, so a test may add a terminal or
    // change a screen after set-up and the next look sees it.
    void SetUp() override
    {
        LifecycleTest::SetUp();
        CodexPermissionProbes probes;
        // Counts the attempt before it checks for a screen, so a look at a terminal without one
        // counts too. The snapshot is stamped with the fixture clock, which makes its age follow
        // the time the test sets.
        probes.captureVisibleScreen = [this](const QString& tty) -> std::optional<TerminalScreenReader::Snapshot> {
            ++captures;
            if (!screens.contains(tty))
                return std::nullopt;
            return TerminalScreenReader::Snapshot{clock->now(), screens.value(tty)};
        };
        // Answers from the map by session id alone. An id without an entry means that no terminal
        // was found, which is how the tests begin.
        probes.findCodexTTY = [this](const QString& sid, const auto&, const auto&, bool) {
            return ttys.contains(sid) ? std::optional(ttys.value(sid)) : std::nullopt;
        };
        // Reads the file itself, without the originator override that read() applies, so a parse
        // the detector asks for on its own carries the originator found in the recording.
        probes.readRollout = [this](const QString& path) {
            return TranscriptReads::readCodexRollout(path, false, clock->now());
        };
        detector = std::make_unique<CodexPermissionDetector>(parts(probes), background.dispatch());
        // The model gets a bare pointer while the fixture keeps ownership, so the pointer has to
        // be cleared before the detector is destroyed.
        model->codexChecks().set(detector.get());
        rolloutPath = useRollout("rollout-pending.jsonl");
    }

    // Runs in the reverse order of set-up: the model forgets the detector, the detector goes, and
    // then the base takes down what it was built over. A test that has already done the first two
    // steps itself passes through here without harm.
    void TearDown() override
    {
        model->codexChecks().set(nullptr);
        detector.reset();
        LifecycleTest::TearDown();
    }

    // Puts the recording under the session's one rollout path whatever its own name is. Calling it
    // again with another recording therefore looks like the same rollout having moved on, and the
    // session id in the file name lets a lookup by id find it.
    QString useRollout(const char* name)
    {
        return copyRecording(QStringLiteral("codex-heredoc/") + QString::fromUtf8(name),
                             QStringLiteral(".codex/sessions/2026/12/14/") + kRolloutName);
    }

    // Publishes a list that holds just this session. The record takes the current rolloutPath, so
    // the recording has to be in place first; the originator decides whether a request needs its
    // prompt on a screen.
    void publishSession(const std::optional<QString>& originator = QStringLiteral("codex-tui"))
    {
        ConversationInfo record = sessionRecord(kSid, clock->now());
        record.agentType = AgentType::codex;
        record.sessionFile = rolloutPath;
        record.originator = originator;
        model->sessionStore().setPublished({record});
    }

    /// The detection's parts over the fixture's model.
    CodexDetectionParts parts(CodexPermissionProbes probes)
    {
        // Everything built from these parts shares one model and one clock, so a card or note
        // written by one object is seen by the others. Such an object has to be destroyed before
        // the model is.
        return {model->sessionStore(), model->permissionBoard(), model->terminalBindings(), model->lifecycle(), *model,
                std::move(probes), clock};
    }
    /// Each step where it is asked for, for the parts on their own.
    static ScanDispatch inlineDispatch()
    {
        // The same runner serves both steps of the dispatch, so the work and the handing back of
        // its result are done by the time the call returns and a test can check at once.
        const auto run = [](std::function<void()> work) { work(); };
        return {run, run};
    }

    // Does what a change of the rollout would set off: parse the file afresh, then hand the parse
    // to the detector.
    bool fileWatch() { return detector->handleCodexPermissionFromFileWatch(kSid, rolloutPath, read()); }
    CodexRolloutRead read()
    {
        // The override lets one recording stand for a terminal, an editor or a desktop session.
        // Without one, the originator parsed from the file stays as it is.
        CodexRolloutRead read = TranscriptReads::readCodexRollout(rolloutPath, false, clock->now());
        if (rolloutOriginator)
            read.state.originator = rolloutOriginator;
        return read;
    }

    /// A session hosted by the editor extension: its prompts never reach a terminal.
    void publishEditorSession()
    {
        // The parse and the published record both have to name the editor, because the detector is
        // given the one and finds the other in the store.
        rolloutOriginator = QStringLiteral("codex_vscode");
        publishSession(rolloutOriginator);
    }

    // Writes the capture straight into the session's notes, so it does not raise the capture
    // count. The age is taken off the fixture clock in milliseconds: 1.5 seconds becomes a capture
    // time 1500 ms in the past.
    void showPromptOnCachedScreen(double ageSecs = 0)
    {
        model->sessionStore().set(
            kSid, &TerminalNotes::codexScreen,
            CodexVisibleScreenSnapshot{kTty, screenFixture("codex-heredoc-approval"),
                                       clock->now().addMSecs(-static_cast<qint64>(ageSecs * 1000))});
    }

    // Builds the key from the tool, the description and the call id, independently of the
    // detector. A card that carries it must have taken its identity from the rollout, for the
    // screen does not supply the call id.
    [[nodiscard]] QString requestKey() const { return toolInputKey(QStringLiteral("Bash"),
                                                                   descriptionRequestIdInput(kDescription, kCallId)); }

    std::unique_ptr<CodexPermissionDetector> detector;
    QHash<QString, QString> screens;
    QHash<QString, QString> ttys;
    // Attempts to read a screen, failed ones included. An unchanged count is how the tests show
    // that a watch has ended or that no screen was needed.
    int captures = 0;
    // With hold set, work queues up in held until the test runs it, which makes the time between
    // starting a look and its landing visible.
    HeldBackgroundWork background;
    QString rolloutPath;
    std::optional<QString> rolloutOriginator;
};

// The screen is asked at once, and again as the throttle allows: the card comes as soon as the
// prompt shows, before the grace is over.
TEST_F(CodexPermissionDetectorTest, UnconfirmedRequestIsLookedForOnTheScreenUntilItsPromptShows)
{
    publishSession();
    // The request counts as handled although no card is up yet: it is inside its grace, and the
    // one immediate look finds no terminal.
    EXPECT_TRUE(fileWatch());
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SKIP-CODEX-FILEWATCH-GRACE sid=") + kSid + QStringLiteral(" seenMs=0")), 1);
    EXPECT_EQ(traceLines(QStringLiteral("PERM-CODEX-IMMEDIATE-SCREEN-MISSING sid=") + kSid +
                         QStringLiteral(" reason=filewatch-grace")), 1) << "no terminal yet";

    // The terminal and its prompt appear between two looks, so the card below can come only from
    // the repeated look and not from the first.
    ttys.insert(kSid, kTty);
    screens.insert(kTty, screenFixture("codex-heredoc-approval"));
    advance(CodexPermissionDetector::scanThrottleSecs);

    EXPECT_EQ(traceLines(QStringLiteral("PERM-CODEX-IMMEDIATE-BASH-SCREEN sid=") + kSid), 1);
    ASSERT_EQ(model->permissionBoard().cards().rows().size(), 1);
    const PermissionInfo card = model->permissionBoard().cards().rows().constFirst();
    EXPECT_EQ(card.description, kDescription);
    EXPECT_EQ(card.dedupKey, requestKey()) << "the rollout's description and key, not the screen's";
    EXPECT_EQ(card.question, QStringLiteral("Allow Bash?"));
    EXPECT_EQ(published(kSid).state, SessionState::permission);
    // The terminal found during the look is also kept on the session.
    EXPECT_EQ(model->sessionStore().notes(kSid).terminal.tty.value_or(QString()), kTty);

    // Shown: neither the watch nor the grace recheck looks again, and the next change of the
    // rollout finds the request handled.
    const int looked = captures;
    advance(CodexPermissionDetector::graceSecs);
    EXPECT_EQ(captures, looked);
    EXPECT_EQ(traceLines(QStringLiteral("PERM-RECHECK-CODEX sid=") + kSid), 0);
    EXPECT_TRUE(fileWatch());
    EXPECT_EQ(model->permissionBoard().cards().rows().size(), 1);
}

// A prompt that never shows is looked for twice a second during the watch, and no longer.
TEST_F(CodexPermissionDetectorTest, AScreenWithoutThePromptIsWatchedOnlyForAWhile)
{
    publishSession();
    ttys.insert(kSid, kTty);
    screens.insert(kTty, screenFixture("codex-working"));
    EXPECT_TRUE(fileWatch());
    // The first look is made in the call itself, before any time passes.
    EXPECT_EQ(captures, 1);
    advance(2.0);
    // Two seconds at one look each half second add four to the first: 1 + 4 = 5.
    EXPECT_EQ(captures, 5);
    advance(CodexPermissionDetector::screenWatchSecs);
    const int looked = captures;
    // Allows two looks a second for the length of the watch, plus the first one and one at the
    // edge. With a watch of S seconds, S + 2 seconds have passed by now, so looks that never
    // stopped would number 1 + 2(S + 2) = 2S + 5 and break the bound.
    EXPECT_LE(looked, 2 * int(CodexPermissionDetector::screenWatchSecs) + 2);
    // The prompt arrives after the watch has ended. If a look were still made it would find the
    // prompt, so both the count and the empty board prove the end.
    screens.insert(kTty, screenFixture("codex-heredoc-approval"));
    advance(5.0);
    EXPECT_EQ(captures, looked) << "the watch is over";
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
}

// Before any parse lists the request: a rollout that asked for an escalation has its session's
// screen looked at for a short while, and the prompt that shows there raises the card.
TEST_F(CodexPermissionDetectorTest, ARolloutAskingForAnEscalationHasItsScreenWatchedBriefly)
{
    publishSession();
    ttys.insert(kSid, kTty);
    screens.insert(kTty, screenFixture("codex-working"));
    // No parse is handed over here, just the session and the path, so whatever card follows has to
    // come from the screen.
    detector->watchScreenAfterRolloutChange(kSid, rolloutPath);
    EXPECT_EQ(captures, 1);
    screens.insert(kTty, screenFixture("codex-heredoc-approval"));
    advance(CodexPermissionDetector::scanThrottleSecs);
    EXPECT_EQ(captures, 2);
    ASSERT_EQ(model->permissionBoard().cards().rows().size(), 1);
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SET-CODEX-TUI-BASH-SCREEN sid=") + kSid +
                         QStringLiteral(" reason=rollout-escalation")), 1);
    advance(CodexPermissionDetector::rolloutScreenWatchSecs);
    EXPECT_EQ(captures, 2) << "a session with its card is not looked at again";

    // Without a prompt, the looks end with the watch.
    model->permissionBoard().cards().removeWhere([&](const PermissionInfo& card) { return card.sessionId == kSid; });
    // The card was removed by hand because a session that has one is not looked at, and a second
    // watch would then prove nothing.
    screens.insert(kTty, screenFixture("codex-working"));
    detector->watchScreenAfterRolloutChange(kSid, rolloutPath);
    advance(5.0);
    EXPECT_EQ(captures, 2 + 3) << "at once, then twice within the second";
}

TEST_F(CodexPermissionDetectorTest, ScreenConfirmationComesOnlyFromAFreshCapture)
{
    publishSession();
    clock->advance(std::chrono::seconds(2));  // past any grace
    // 1.5 seconds is past the one-second limit for a capture that may confirm a request.
    showPromptOnCachedScreen(1.5);
    detector->handleCodexPermissionFromFileWatch(kSid, rolloutPath, read());
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty()) << "a capture older than a second confirms nothing";
    // The stale capture is dropped from the notes as well as ignored, so a later step cannot take
    // it for the current screen.
    EXPECT_FALSE(model->sessionStore().notes(kSid).terminal.codexScreen.has_value());

    // The same screen text at half a second old is accepted, which shows that age alone made the
    // difference.
    showPromptOnCachedScreen(0.5);
    EXPECT_TRUE(fileWatch());
    ASSERT_EQ(model->permissionBoard().cards().rows().size(), 1);
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SET-CODEX-JSONL sid=") + kSid), 1);
    EXPECT_TRUE(model->sessionStore().notes(kSid).transcriptRequests.codexPermissionFirstSeen.isEmpty())
        << "first sightings leave with the card";
    // The rollout's call id becomes the published request id, which ties the session's state to
    // that one request.
    EXPECT_EQ(published(kSid).permissionRequestId, kCallId);
}

TEST_F(CodexPermissionDetectorTest, DesktopSessionsNeedNoScreenButTerminalResidueNeverBecomesACard)
{
    // Set for the parse and the published record alike, as in the editor case.
    rolloutOriginator = QStringLiteral("Codex Desktop");
    publishSession(rolloutOriginator);
    EXPECT_TRUE(fileWatch());
    EXPECT_EQ(model->permissionBoard().cards().rows().size(), 1);
    EXPECT_EQ(captures, 0);

    CodexRolloutRead residue = read();
    // Replaces the parsed request with a line of the terminal interface's own text, as if it had
    // been taken for a request.
    residue.state.pendingPermissions = {{QStringLiteral("call_2"), QStringLiteral("ctrl + t to view transcript"), {}}};
    EXPECT_TRUE(detector->handleCodexPermissionFromFileWatch(kSid, rolloutPath, residue));
    EXPECT_EQ(model->permissionBoard().cards().rows().size(), 1) << "the skip never removes a card";
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SKIP-CODEX-FILEWATCH-TRANSCRIPT-ARTIFACT sid=") + kSid), 1);
    // The flag on the session and the row on the board are separate state: the skip clears the
    // flag and leaves the earlier card in its row. Code that changes one cannot count on the other
    // having followed.
    EXPECT_FALSE(model->sessionStore().notes(kSid).card.shown);
}

TEST_F(CodexPermissionDetectorTest, GraceSkipKeepsAPromptStillOnScreenButAPreToolSkipDoesNot)
{
    publishEditorSession();
    ASSERT_TRUE(fileWatch());
    const PermissionInfo card = model->permissionBoard().cards().rows().constFirst();
    // Put on screen after the card was raised, so that the dismissals below meet a prompt that is
    // visibly still waiting.
    showPromptOnCachedScreen();
    // The reason passed in decides. A grace skip says just that the request is unconfirmed, so a
    // fresh screen showing the prompt outweighs it; the progress reason below takes the card out
    // of view even though the same screen is still cached.
    model->permissionBoard().codexRequests().dismissUnlessVisible(kSid, card.dedupKey,
                                                                  QStringLiteral("codex-filewatch-grace"));
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SUPPRESS-PRESERVE-VISIBLE-CODEX sid=") + kSid), 1);
    EXPECT_TRUE(model->sessionStore().notes(kSid).card.shown);
    EXPECT_EQ(published(kSid).state, SessionState::permission);

    model->permissionBoard().codexRequests().dismissUnlessVisible(kSid, card.dedupKey,
                                                                  QStringLiteral("codex-filewatch-pretool-progress"));
    EXPECT_FALSE(model->sessionStore().notes(kSid).card.shown);
    EXPECT_EQ(published(kSid).state, SessionState::active);
    // The row outlives the dismissal; what ended is the shown flag and the session's permission
    // state.
    EXPECT_EQ(model->permissionBoard().cards().rows().size(), 1);
}

TEST_F(CodexPermissionDetectorTest, DenialTheRolloutNeverFollowsIsForcedToCancelAfterFifteenSeconds)
{
    publishEditorSession();
    ASSERT_TRUE(fileWatch());
    // The rollout on disk stays the pending recording, so the rechecks that follow the denial keep
    // finding the request open.
    model->permissionBoard().dismissals().dismiss(model->permissionBoard().cards().rows().constFirst(),
                                                  QStringLiteral("deny"));

    advance(5.0);
    // The text stops before the delay, so it counts the rechecks of all delays together: four fall
    // within the first five seconds, the earliest of them 0.35 seconds after the denial.
    EXPECT_EQ(traceLines(QStringLiteral("codex post-permission recheck pending sid=") + kSid +
                         QStringLiteral(" reason=permission-dismiss-deny")),
              4);
    EXPECT_EQ(traceLines(QStringLiteral("delay=0.35")), 1);
    // Five and ten seconds make fifteen, the delay at which a denied request that is still open is
    // cancelled by force.
    advance(10.0);
    EXPECT_EQ(traceLines(QStringLiteral("codex post-permission deny forced-cancel sid=") + kSid +
                         QStringLiteral(" reason=permission-dismiss-deny delay=15.0")),
              1);
    advance(60.0);
    EXPECT_EQ(traceLines(QStringLiteral("delay=60.0")), 0) << "the ended watch cancels its last recheck";
}

TEST_F(CodexPermissionDetectorTest, ResolvedRolloutTakesOnlyTheEscalationItProvedOver)
{
    publishEditorSession();
    // The first of two cards, a shell escalation taken from the rollout.
    ASSERT_TRUE(fileWatch());
    // An edit approval read off the screen, which still shows it when the card is published.
    model->sessionStore().set(kSid, &TerminalNotes::codexScreen,
                              CodexVisibleScreenSnapshot{kTty, screenFixture("codex-edit-approval"), clock->now()});
    const ConversationReader::CodexMcpPermissionPending edit{
        .requestId = QStringLiteral("p-1"), .sessionId = kSid, .serverName = QStringLiteral("Codex"),
        .toolName = QStringLiteral("apply_patch"), .question = QStringLiteral("Apply the edit?"),
        .description = QStringLiteral("Codex edit approval")};
    // The final argument is true here, and the card is raised without the delayed screen check
    // that a candidate passed with false has to go through.
    ASSERT_TRUE(detector->scheduleCodexMcpPermissionCandidate({edit}, kSid, rolloutPath, clock->now(), true));
    drain();
    ASSERT_EQ(model->permissionBoard().cards().rows().size(), 2);

    // Overwrites the session's rollout in place: the same path now holds the recording in which
    // the escalation has been answered.
    rolloutPath = useRollout("rollout-answered.jsonl");
    clock->advance(std::chrono::seconds(3));  // past the reader's two seconds of trust in its last parse
    detector->scheduleCodexPostDecisionRechecks(kSid, rolloutPath, QStringLiteral("remote-permission-allow"));
    // Reaches the first recheck and no further, so what is seen below is the work of one pass.
    advance(0.35);

    // Two cards were up and one is removed. The rollout proves just the shell escalation over and
    // says nothing about the edit approval.
    EXPECT_EQ(traceLines(QStringLiteral("codex post-permission resolved-empty dismissed sid=") + kSid +
                         QStringLiteral(" reason=remote-permission-allow delay=0.35 removed=1")),
              1);
    ASSERT_EQ(model->permissionBoard().cards().rows().size(), 1);
    EXPECT_EQ(model->permissionBoard().cards().rows().constFirst().tool, QStringLiteral("Codex.apply_patch"));
    EXPECT_TRUE(model->sessionStore().notes(kSid).card.shown) << "the edit approval still waits";
    // The settled card is reported to the mirror once, by its key, and the remaining card is not
    // reported.
    EXPECT_EQ(mirror.count(QStringLiteral("markSinglePermissionConsumedByDedup")), 1);
    advance(60.0);
    // The shared beginning of the recheck traces still matches one line after another minute, so
    // no later recheck left a trace.
    EXPECT_EQ(traceLines(QStringLiteral("codex post-permission")), 1) << "the watch ended with the settled card";
}

/// A decision's watch on its own, over the fixture's session and rollouts.
class CodexDecisionWatchesTest : public CodexPermissionDetectorTest {
protected:
    // The watches under test are an object apart from the detector that the base fixture
    // registers. Their one probe counts the rollout reads, which shows whether a recheck went as
    // far as the file.
    void SetUp() override
    {
        CodexPermissionDetectorTest::SetUp();
        CodexPermissionProbes probes;
        probes.readRollout = [this](const QString& path) {
            ++rolloutReads;
            return TranscriptReads::readCodexRollout(path, false, clock->now());
        };
        watches = std::make_unique<CodexDecisionWatches>(parts(probes), inlineDispatch());
    }

    // The watches go before the base fixture, whose model and clock they use.
    void TearDown() override
    {
        watches.reset();
        CodexPermissionDetectorTest::TearDown();
    }

    std::unique_ptr<CodexDecisionWatches> watches;
    int rolloutReads = 0;
};

// One watch per session: a newer decision's rechecks replace the older's, and a session that
// stopped working ends its watch at the next recheck without reading the rollout.
TEST_F(CodexDecisionWatchesTest, ANewerDecisionReplacesTheWatchAndAnIdleSessionEndsIt)
{
    publishSession();
    watches->watch(kSid, rolloutPath, QStringLiteral("first"));
    // Far enough for the recheck at 0.35 seconds, and short of the next one.
    advance(0.5);
    watches->watch(kSid, rolloutPath, QStringLiteral("second"));
    // The newer watch starts its delays from zero, so 1.6 seconds take in two of its rechecks.
    // With the one made before, that gives 1 + 2 = 3 reads.
    advance(1.6);
    EXPECT_EQ(traceLines(QStringLiteral("reason=first")), 1) << "only the recheck before the newer decision";
    EXPECT_EQ(traceLines(QStringLiteral("reason=second")), 2);
    EXPECT_EQ(rolloutReads, 3);
    EXPECT_TRUE(watches->isWatching(kSid));

    // The session goes idle while rechecks are still due. The next one ends the watch before it
    // opens the file, so the read count stays at three.
    model->sessionStore().editPublished(kSid, [](ConversationInfo& c) { c.state = SessionState::idle; });
    advance(5.0);
    EXPECT_FALSE(watches->isWatching(kSid));
    EXPECT_EQ(rolloutReads, 3);

    // The path has no file behind it, so the watch is refused at the call instead of failing at
    // its first recheck.
    watches->watch(kSid, rolloutPath + QStringLiteral(".gone"), QStringLiteral("third"));
    EXPECT_FALSE(watches->isWatching(kSid)) << "no rollout, no watch";
}

/// The cards raised from what a screen shows, on their own.
class CodexScreenCardsTest : public CodexPermissionDetectorTest {
protected:
    // The probes stay empty because the tests pass the screen text in directly, and nothing here
    // has to find or capture a terminal.
    void SetUp() override
    {
        CodexPermissionDetectorTest::SetUp();
        cards = std::make_unique<CodexScreenCards>(parts(CodexPermissionProbes{}), inlineDispatch());
    }

    void TearDown() override
    {
        cards.reset();
        CodexPermissionDetectorTest::TearDown();
    }

    // Hands the fixture over as a screen already captured. The result is true when a card stands
    // for the prompt, whether this call raised it or an earlier one did, so the board has to be
    // checked as well to tell the two apart.
    bool showScreen(const char* fixture)
    {
        return cards->checkCodexBashPermissionOnScreen(kSid, rolloutPath, std::nullopt, screenFixture(fixture),
                                                       std::nullopt, std::nullopt);
    }

    std::unique_ptr<CodexScreenCards> cards;
};

// A shell prompt on the screen raises its card once and marks the session waiting; a screen
// without one, or the prompt of a request just answered, raises none.
TEST_F(CodexScreenCardsTest, AShellPromptOnTheScreenRaisesOneCardUntilItIsAnswered)
{
    publishSession();
    EXPECT_FALSE(showScreen("codex-idle"));
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());

    EXPECT_TRUE(showScreen("codex-heredoc-approval"));
    EXPECT_TRUE(showScreen("codex-heredoc-approval")) << "the card it already raised";
    ASSERT_EQ(model->permissionBoard().cards().rows().size(), 1);
    const PermissionInfo card = model->permissionBoard().cards().rows().constFirst();
    EXPECT_EQ(card.question, QStringLiteral("Allow Bash?"));
    EXPECT_EQ(published(kSid).state, SessionState::permission);

    // The denial takes the card off the board and leaves a record of the answer, which is what
    // holds the same prompt back below.
    model->permissionBoard().dismissals().dismiss(card, QStringLiteral("deny"));
    EXPECT_FALSE(showScreen("codex-heredoc-approval"));
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SKIP-CODEX-BASH-SCREEN-RECENTLY-RESOLVED sid=")), 1);

    // Past the answer's own window the prompt is still known by its command, for a while longer.
    advance(60);
    // Sixty seconds after the denial the request's own key no longer holds the prompt back, but
    // the memory of its command does, under a trace of its own.
    EXPECT_FALSE(showScreen("codex-heredoc-approval"));
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SKIP-CODEX-BASH-SCREEN-RECENTLY-RESOLVED-COMMAND sid=")), 1);
    // 60 + 31 = 91 seconds after the denial. The command was still remembered at 60 and is
    // forgotten here, so an identical prompt raises a card again.
    advance(31);
    EXPECT_TRUE(showScreen("codex-heredoc-approval")) << "a prompt shown again later is a new request";
    EXPECT_EQ(model->permissionBoard().cards().rows().size(), 1);
}

TEST_F(CodexPermissionDetectorTest, RecordedEditPromptConfirmsOnlyAnEditApproval)
{
    publishSession();
    model->sessionStore().set(kSid, &TerminalNotes::codexScreen,
                              CodexVisibleScreenSnapshot{kTty, screenFixture("codex-edit-approval"), clock->now()});
    // The description differs from the text on the screen and the answer is still true: an edit
    // prompt confirms an edit approval by its kind, not by its wording.
    EXPECT_EQ(detector->codexVisibleScreenState(kSid, QStringLiteral("Codex.apply_patch"),
                                                QStringLiteral("codex edit approval for another text")),
              true);
    // The answer has three values. False means that a readable screen shows something else, which
    // callers have to keep apart from an empty optional, where nothing can be said.
    EXPECT_EQ(detector->codexVisibleScreenState(kSid, QStringLiteral("docs.search"), QString()), false);
    EXPECT_EQ(detector->codexScreenStateForSession(kSid, kHeredocCommand), false);
    // A command of blanks gives nothing to look for, so the answer is unknown rather than false.
    EXPECT_EQ(detector->codexScreenStateForSession(kSid, QStringLiteral("  ")), std::nullopt);
}

TEST_F(CodexPermissionDetectorTest, McpCardStaysWhileItsScreenIsUnreadableAndYoung)
{
    publishSession();
    const ConversationReader::CodexMcpPermissionPending edit{
        .requestId = QStringLiteral("p-1"), .sessionId = kSid, .serverName = QStringLiteral("Codex"),
        .toolName = QStringLiteral("apply_patch"), .question = QStringLiteral("Apply the edit?"),
        .description = QStringLiteral("Codex edit approval")};
    // The session has neither a terminal nor a cached screen, so once this card is up no look can
    // confirm or refute it.
    ASSERT_TRUE(detector->scheduleCodexMcpPermissionCandidate({edit}, kSid, rolloutPath, clock->now(), true));
    const PermissionInfo card = model->permissionBoard().cards().rows().constFirst();
    EXPECT_EQ(card.tool, QStringLiteral("Codex.apply_patch"));
    // An edit approval gets an option named for applying the edit.
    EXPECT_EQ(card.options.constFirst().label, QStringLiteral("Apply"));

    // Kept at 74 seconds and gone one second later: an unreadable screen protects the card while
    // it is younger than 75 seconds.
    clock->advance(std::chrono::seconds(74));
    detector->resolveCodexMcpPermissionFromJSONL(kSid, rolloutPath, clock->now());
    EXPECT_EQ(model->permissionBoard().cards().rows().size(), 1);
    EXPECT_EQ(traceLines(QStringLiteral("codexMcpPermission preserve visible-from-jsonl sid=") + kSid), 1);

    clock->advance(std::chrono::seconds(1));
    detector->resolveCodexMcpPermissionFromJSONL(kSid, rolloutPath, clock->now());
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
    EXPECT_EQ(published(kSid).state, SessionState::active);
    // Dropping the card for its age also records its key as resolved, so the request counts as
    // settled and not merely as hidden.
    EXPECT_TRUE(model->permissionBoard().resolutions().wasRecentlyResolved(kSid, card.dedupKey, 60.0));
}

TEST_F(CodexPermissionDetectorTest, TranscriptMcpCandidateNeedsItsPromptOnScreenASecondLater)
{
    publishSession();
    // Taken from the transcript and passed with false below, so it is a candidate that its prompt
    // has to confirm before a card is raised.
    const ConversationReader::CodexMcpPermissionPending mcp{
        .requestId = QStringLiteral("req-9"), .sessionId = kSid, .serverName = QStringLiteral("docs"),
        .toolName = QStringLiteral("search"), .question = QStringLiteral("Allow?"), .description = {}};
    EXPECT_FALSE(detector->scheduleCodexMcpPermissionCandidate({mcp}, kSid, rolloutPath, clock->now(), false));
    // The repeated call finds the candidate already waiting. One trace line for two calls shows
    // that no second check was started.
    EXPECT_FALSE(detector->scheduleCodexMcpPermissionCandidate({mcp}, kSid, rolloutPath, clock->now(), false));
    EXPECT_EQ(traceLines(QStringLiteral("codexMcpPermission candidate scheduled sid=")), 1);

    ttys.insert(kSid, kTty);
    // A readable screen without the prompt, in place before the delay ends. The candidate is
    // therefore discarded for a mismatch and not for lack of a terminal.
    screens.insert(kTty, screenFixture("codex-idle"));
    advance(CodexPermissionDetector::mcpCandidateDelaySecs);
    EXPECT_EQ(traceLines(QStringLiteral("codexMcpPermission candidate discarded screen-mismatch sid=") + kSid), 1);
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
}

TEST_F(CodexPermissionDetectorTest, VisibleScanNeverOverlapsAndTakesShellPromptsFromTheScreen)
{
    publishSession();
    ttys.insert(kSid, kTty);
    screens.insert(kTty, screenFixture("codex-heredoc-approval"));
    background.hold = true;
    detector->scanVisibleCodexPermissions(QStringLiteral("refresh"));
    // Moves past the throttle, so that the sweep still under way is the one thing left to hold the
    // second back.
    advance(CodexPermissionDetector::scanThrottleSecs);
    detector->scanVisibleCodexPermissions(QStringLiteral("refresh"));
    EXPECT_EQ(background.held.size(), 1) << "a sweep under way is not joined by a second";

    // Takes the held sweep off the queue and runs it now; its result lands before the next line.
    background.held.takeFirst()();
    ASSERT_EQ(model->permissionBoard().cards().rows().size(), 1);
    // With no rollout parse involved, the card carries the command as read off the screen, joined
    // into one line.
    EXPECT_EQ(model->permissionBoard().cards().rows().constFirst().description,
              QStringLiteral("Write notes.txt with a heredoc?\n$ cat <<'EOF' > notes.txt first line EOF"));
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SET-CODEX-TUI-BASH-SCREEN sid=") + kSid + QStringLiteral(" reason=refresh")),
              1);

    // The throttle time has passed since the first sweep began and that sweep has landed, so this
    // one is let through and waits in the queue.
    detector->scanVisibleCodexPermissions(QStringLiteral("refresh"));
    EXPECT_EQ(background.held.size(), 1) << "the sweep that landed is no longer under way";
    detector->scanVisibleCodexPermissions(QStringLiteral("refresh"));
    EXPECT_EQ(background.held.size(), 1) << "throttled: the last sweep began less than half a second ago";
}

// Looks queued behind a busy pool may start after the detector is gone, when what its probes
// reach may be gone too: they then capture nothing, and post nothing back.
TEST_F(CodexPermissionDetectorTest, LooksStartedAfterTheDetectorIsGoneCaptureNothing)
{
    publishSession();
    ttys.insert(kSid, kTty);
    screens.insert(kTty, screenFixture("codex-heredoc-approval"));
    background.hold = true;
    // Queues one look for the watch, and the sweep after it queues another; both are bound to a
    // detector that is about to go.
    detector->watchScreenAfterRolloutChange(kSid, rolloutPath);
    detector->scanVisibleCodexPermissions(QStringLiteral("refresh"));
    ASSERT_EQ(background.held.size(), 2);

    // The same order as in the tear-down: the model must not keep a pointer to a destroyed
    // detector.
    model->codexChecks().set(nullptr);
    detector.reset();
    // Iterating over the list as const keeps the Qt container from detaching and copying itself.
    for (const auto& work : std::as_const(background.held))
        work();
    EXPECT_EQ(captures, 0);
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
}

TEST_F(CodexPermissionDetectorTest, APendingCommandHidesOnlyTheSameCommand)
{
    publishEditorSession();
    ASSERT_TRUE(fileWatch());
    // The extra blank after the redirection does not matter: commands are compared with their runs
    // of white space evened out.
    EXPECT_TRUE(model->permissionBoard().hasMatchingPendingBashPermission(kSid, QStringLiteral("cat <<'EOF' >  notes.txt first line EOF"),
                                                        QString()));
    // The shorter text is a true beginning of the pending command, so a comparison by prefix would
    // wrongly hide it.
    EXPECT_FALSE(model->permissionBoard().hasMatchingPendingBashPermission(kSid, QStringLiteral("cat <<'EOF' > notes.txt"), QString()))
        << "a command the pending one begins with is another request";
}

// ── The sync pass: a Codex card is published, or withheld when the rollout, the processes and
// the screen show it is no longer asked.

struct SyncCase {
    // Becomes part of the test's name, so it has to be unique within the table and made of
    // characters that the test library accepts. The cases name their fields in the order declared
    // here, as designated initializers require.
    const char* name = "";
    QString tool{};
    QString description{};
    // Goes into the card's key. Left empty, the key is made without a call id, as for a request
    // that does not come from the rollout.
    std::optional<QString> callId{};
    // How long before the start of the test the card was received, which the age limits of the
    // sync pass are measured against.
    double ageSecs = 0;
    std::optional<QString> originator = QStringLiteral("codex-tui");
    bool promptOnScreen = false;
    /// Resolved this long after (negative: before) the rollout's last write.
    std::optional<double> resolvedAfterWriteSecs{};
    // The expected outcome: true for a card sent to the mirror and kept, false for one removed and
    // recorded as resolved.
    bool published = true;
    // The beginning of the trace line the case has to leave, without the session id. Left empty,
    // no trace is checked.
    QString trace{};
};

class CodexPermissionSync : public CodexPermissionDetectorTest, public testing::WithParamInterface<SyncCase> {
protected:
    /// A card of the session put straight into the model, as a sync pass finds it.
    PermissionInfo pend(const SyncCase& c)
    {
        // The key is made with the same helpers as a detected card's. The pass can therefore match
        // it with the rollout's request when the description and the call id are the recorded
        // ones.
        const PermissionInfo card{.tool = c.tool,
                                  .description = c.description,
                                  .sessionId = kSid,
                                  .receivedAt = clock->now().addMSecs(-static_cast<qint64>(c.ageSecs * 1000)),
                                  .agentType = AgentType::codex,
                                  .dedupKey = toolInputKey(c.tool, descriptionRequestIdInput(c.description, c.callId))};
        model->permissionBoard().cards().append(card);
        // This flag and the request key below are what a card on show leaves in the notes. They
        // are set by hand so that the tests can see a withheld card take them away again.
        model->sessionStore().set(kSid, &PermissionCardNotes::shown, true);
        model->sessionStore().update(kSid,
                                     [&](SessionNotes& notes) { notes.requests.permissionRequestKeys.insert(card.dedupKey); });
        return card;
    }

    /// Starts the sync at once and waits until the card is published or gone.
    void syncNow(const PermissionInfo& card)
    {
        model->permissionBoard().publisher().defer(published(kSid), card, 0);
        // The pass finishes in the event loop, not in the call. The wait ends on either outcome,
        // so the caller has to check which one it was, and it fails if neither comes.
        EXPECT_TRUE(waitUntil([&] { return isPublished() || model->permissionBoard().cards().rows().isEmpty(); }));
    }

    [[nodiscard]] bool isPublished() const { return mirror.count(QStringLiteral("syncPermission")) > 0; }
};

TEST_P(CodexPermissionSync, PublishesOrWithholds)
{
    const SyncCase& c = GetParam();
    publishSession(c.originator);
    if (c.promptOnScreen)
        showPromptOnCachedScreen(0.2);
    const PermissionInfo card = pend(c);
    // The answer's time is set relative to the session's last write: -0.5 puts it 500 ms before
    // the write and 0 exactly on it.
    if (c.resolvedAfterWriteSecs)
        model->sessionStore().update(kSid, [&](SessionNotes& notes) {
            notes.resolution.resolvedPermissions.insert(card.dedupKey, published(kSid).lastModified.addMSecs(
                                                                static_cast<qint64>(*c.resolvedAfterWriteSecs * 1000)));
        });

    syncNow(card);

    EXPECT_EQ(isPublished(), c.published);
    EXPECT_EQ(model->permissionBoard().cards().rows().size(), c.published ? 1 : 0);
    EXPECT_EQ(model->sessionStore().notes(kSid).card.shown, c.published);
    // Withholding settles the request: its key moves from the session's open requests to the
    // resolved ones, so the session keeps no trace of it as still waiting.
    if (!c.published) {
        EXPECT_TRUE(model->sessionStore().notes(kSid).resolution.resolvedPermissions.contains(card.dedupKey));
        EXPECT_TRUE(model->sessionStore().notes(kSid).requests.permissionRequestKeys.isEmpty());
    }
    if (!c.trace.isEmpty()) {
        EXPECT_EQ(traceLines(c.trace + QStringLiteral(" sid=") + kSid), 1) << c.trace.toStdString();
    }
}

const QString kEdit = QStringLiteral("Codex.apply_patch");
// The recorded rollout holds no request for this command, so a card that carries it has no support
// from the rollout.
const QString kOtherCommand = QStringLiteral("rm -rf build");

// Neighbouring cases mark the limits. A shell request missing from the rollout, its screen
// unreadable, is kept at 74 seconds and withheld at 76. An answer half a second before the last
// write still counts as later than it, while one two seconds before does not, so a short span of
// tolerance is applied. A prompt still on screen outweighs a recorded answer. Without a screen,
// the rollout alone keeps a shell request but not an edit approval, unless the session belongs to
// the editor.
INSTANTIATE_TEST_SUITE_P(
    Rules, CodexPermissionSync,
    testing::Values(
        SyncCase{.name = "ShellRequestInTheRolloutAndOnScreen", .tool = QStringLiteral("Bash"),
                 .description = kDescription, .callId = kCallId, .promptOnScreen = true},
        SyncCase{.name = "ShellRequestTheRolloutAloneKeeps", .tool = QStringLiteral("Bash"), .description = kDescription,
                 .callId = kCallId, .trace = QStringLiteral("PERM-SYNC-CODEX-SCREEN-UNCONFIRMED-KEEP")},
        SyncCase{.name = "EditApprovalNoScreenConfirms", .tool = kEdit, .description = kDescription, .callId = kCallId,
                 .published = false, .trace = QStringLiteral("PERM-SYNC-SKIP-CODEX-SCREEN-UNCONFIRMED")},
        SyncCase{.name = "EditApprovalOfAnEditorSessionNeedsNoScreen", .tool = kEdit, .description = kDescription,
                 .callId = kCallId, .originator = QStringLiteral("codex_vscode")},
        SyncCase{.name = "YoungShellRequestWithAnUnreadableScreen", .tool = QStringLiteral("Bash"),
                 .description = kOtherCommand, .ageSecs = 74,
                 .trace = QStringLiteral("PERM-SYNC-CODEX-BASH-SCREEN-UNKNOWN-KEEP")},
        SyncCase{.name = "OldShellRequestTheRolloutNoLongerHolds", .tool = QStringLiteral("Bash"),
                 .description = kOtherCommand, .ageSecs = 76, .published = false,
                 .trace = QStringLiteral("PERM-SYNC-SKIP-CODEX-NOT-PENDING")},
        SyncCase{.name = "AnsweredAfterTheRolloutWasWritten", .tool = QStringLiteral("Bash"),
                 .description = kDescription, .callId = kCallId, .resolvedAfterWriteSecs = -0.5, .published = false,
                 .trace = QStringLiteral("PERM-SYNC-SKIP-CODEX-RESOLVED-AFTER-JSONL")},
        SyncCase{.name = "AnsweredButItsPromptIsStillShown", .tool = QStringLiteral("Bash"), .description = kDescription,
                 .callId = kCallId, .promptOnScreen = true, .resolvedAfterWriteSecs = 0,
                 .trace = QStringLiteral("PERM-SYNC-CODEX-RESOLVED-AFTER-JSONL-SUPPRESSED-VISIBLE")},
        SyncCase{.name = "AnsweredBeforeTheRolloutWasWrittenAgain", .tool = QStringLiteral("Bash"),
                 .description = kDescription, .callId = kCallId, .resolvedAfterWriteSecs = -2,
                 .trace = QStringLiteral("PERM-SYNC-CODEX-SCREEN-UNCONFIRMED-KEEP")}),
    [](const testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

TEST_F(CodexPermissionSync, ARunningCommandWithItsPromptGoneIsWithheld)
{
    FakeProcTree tree;
    // A shell on the session's own terminal with the command in its arguments, which shows that
    // the command has been let through and is running.
    tree.add(FakeProcess(300, QStringLiteral("sh")).tty(7).args({QStringLiteral("sh"), QStringLiteral("-c"), kOtherCommand}));
    // Puts the fake tree in place of the system's process table until the end of the scope. It is
    // declared after the tree so that it is gone before the tree is.
    const ScopedSystemProcessTable system(tree);
    publishSession();
    // Ties the session to the terminal on which the fake shell runs.
    model->sessionStore().set(kSid, &TerminalNotes::tty, kTty);
    // The last screen shows another prompt: this command's prompt is gone.
    model->sessionStore().set(kSid, &TerminalNotes::codexScreen,
                              CodexVisibleScreenSnapshot{kTty, QStringLiteral("› "), clock->now()});
    const PermissionInfo card = pend({.tool = QStringLiteral("Bash"), .description = kOtherCommand});

    syncNow(card);

    EXPECT_FALSE(isPublished());
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SYNC-SKIP-CODEX-COMMAND-RUNNING sid=") + kSid +
                         QStringLiteral(" reason=sync-now")),
              1);
    // The running command is noted under the card's key as a start of the escalated tool, besides
    // the card being withheld.
    EXPECT_TRUE(model->sessionStore().notes(kSid).requests.codexEscalatedToolStarts.contains(card.dedupKey));
}

// A hook that asks right now is never turned away for what the rollout does not show yet; only an
// answer given after the rollout's last write is.
TEST_F(CodexPermissionSync, AHookRequestIsWithheldBeforeShowingOnlyWhenAlreadyAnswered)
{
    publishSession();
    const QJsonObject payload{{QStringLiteral("session_id"), kSid},
                              {QStringLiteral("hook_event_name"), QStringLiteral("PermissionRequest")},
                              {QStringLiteral("transcript_path"), rolloutPath},
                              {QStringLiteral("tool_name"), QStringLiteral("Bash")},
                              {QStringLiteral("tool_input"), QJsonObject{{QStringLiteral("command"), kOtherCommand}}}};
    // Derived from the same payload that is sent below, so the answer recorded under it belongs to
    // exactly this request.
    const QString key = HookRequestKeys::permissionKey(QStringLiteral("PermissionRequest"), payload);
    model->sessionStore().update(kSid,
                                 [&](SessionNotes& notes) { notes.resolution.resolvedPermissions.insert(key, clock->now()); });
    model->handleEvent(QStringLiteral("PermissionRequest"), payload);
    // The rollout's last write is read off the main thread first.
    ASSERT_TRUE(waitUntil([&] {
        return traceLines(QStringLiteral("PERM-SKIP-CODEX-PRE-PRESENT sid=") + kSid + QStringLiteral(" tool=Bash")) == 1;
    }));
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());

    // Takes away the recorded answer and nothing else, so the same payload sent again shows that
    // the answer alone held it back.
    model->sessionStore().reset(kSid, &ResolutionNotes::resolvedPermissions);
    model->handleEvent(QStringLiteral("PermissionRequest"), payload);
    // Checked without a wait: with no answer on record, the card is up when the call returns.
    EXPECT_EQ(model->permissionBoard().cards().rows().size(), 1) << "not in the rollout yet, but asked now";
}

// The rollout's word on a shell escalation, as the screen scan and the typed decision ask for it.
TEST_F(CodexPermissionDetectorTest, TheRolloutTellsWhetherAShellEscalationIsStillAsked)
{
    QStringList log;
    // Collects the messages in place of a log, so that the test can check the reason given along
    // with each answer.
    const auto record = [&](const QString& line) { log << line; };

    rolloutPath = useRollout("rollout-answered.jsonl");
    // Takes just the session id, so the rollout is found through its file name; that is why the
    // recording has to lie in the sessions folder under the session's name.
    EXPECT_EQ(codexBashEscalationPendingInJSONL(kSid, record), false);
    EXPECT_TRUE(log.contains(QStringLiteral("Codex remote Bash JSONL has no unresolved escalation sid=") + kSid));

    rolloutPath = useRollout("rollout-pending.jsonl");
    EXPECT_EQ(codexBashEscalationPendingInJSONL(kSid, record), true);
    EXPECT_TRUE(log.contains(QStringLiteral("Codex remote Bash JSONL pending sid=") + kSid +
                             QStringLiteral(" count=1 call_id=") + kCallId));

    // An id with no rollout gives an empty optional and not false. The caller can then turn to the
    // screen instead of taking the request for answered.
    const QString unknown = QStringLiteral("01a27426-0000-7000-8000-000000000000");
    EXPECT_EQ(codexBashEscalationPendingInJSONL(unknown, record), std::nullopt);
    EXPECT_TRUE(log.contains(QStringLiteral("Codex remote Bash JSONL unavailable sid=") + unknown +
                             QStringLiteral("; falling back to screen check")));
}

}  // namespace

TEST_F(CodexPermissionDetectorTest, TheRemoteInterfaceIsLookedAtInTheBackgroundAndItsVerdictServesForAWhile)
{
    FakeProcTree tree;
    // A client attached to a remote server. Its arguments name the same server and the same
    // session that findSession returns below, which is how the process is matched, and its
    // terminal is the one scripted under kTty.
    tree.add(FakeProcess(40, QStringLiteral("codex"))
                 .tty(7)
                 .args({QStringLiteral("codex"), QStringLiteral("resume"), QStringLiteral("--remote"),
                        QStringLiteral("ws://127.0.0.1:41877"), kSid}));
    int looks = 0;
    CodexRemoteTUIPermission::Dependencies deps;
    // Answers for the one known session and gives nothing for another id.
    deps.findSession = [](const QString& id) -> std::optional<CodexRemoteSessionState> {
        if (id != kSid)
            return std::nullopt;
        CodexRemoteSessionState session;
        session.fullThreadId = kSid;
        session.serverURL = QStringLiteral("ws://127.0.0.1:41877");
        return session;
    };
    deps.processes = tree.table();
    // The comma operator counts the look first and then yields the screen, so a look at a terminal
    // without one is counted as well.
    deps.captureScreen = [&](const QString& tty) { return ++looks, screens.contains(tty) ? std::optional(screens.value(tty)) : std::nullopt; };
    deps.realtimeLog = [](const QString&) {};
    const QString description = QStringLiteral("Write notes.txt with a heredoc?\n$ ") + kHeredocCommand;
    EXPECT_EQ(detector->isCodexRemoteTUIPermissionVisible(kSid, QStringLiteral("Bash"), description), std::nullopt)
        << "no remote sessions before the backend link";

    detector->setRemoteTUIPermission(std::make_shared<const CodexRemoteTUIPermission>(deps));
    screens.insert(kTty, screenFixture("codex-heredoc-approval"));
    background.hold = true;
    // With no verdict at hand, the call starts a look in the background and returns at once with
    // nothing. The call after it finds that look still queued and does not add another.
    EXPECT_EQ(detector->isCodexRemoteTUIPermissionVisible(kSid, QStringLiteral("Bash"), description), std::nullopt);
    EXPECT_EQ(detector->isCodexRemoteTUIPermissionVisible(kSid, QStringLiteral("Bash"), description), std::nullopt);
    ASSERT_EQ(background.held.size(), 1) << "one look at a time, and none on the main thread";
    EXPECT_EQ(looks, 0);
    // Runs the queued look, which stores the verdict. The next call answers from it without a
    // second capture.
    background.held.takeFirst()();
    EXPECT_EQ(detector->isCodexRemoteTUIPermissionVisible(kSid, QStringLiteral("Bash"), description), true);
    EXPECT_EQ(looks, 1);

    // The screen changes while the stored verdict still says the prompt is visible, so a verdict
    // used beyond its age would give the wrong answer here.
    screens.insert(kTty, screenFixture("codex-heredoc-answered"));
    // One millisecond past the greatest age a verdict may have, with the limit turned from seconds
    // into milliseconds.
    clock->advance(std::chrono::milliseconds(qint64(CodexPermissionDetector::remoteTUIVerdictMaxAge * 1000) + 1));
    EXPECT_EQ(detector->isCodexRemoteTUIPermissionVisible(kSid, QStringLiteral("Bash"), description), std::nullopt)
        << "an old verdict answers nothing";
    // The call that met the old verdict has queued the look that replaces it, so asking is itself
    // what refreshes the answer.
    ASSERT_EQ(background.held.size(), 1);
    background.held.takeFirst()();
    // False and not empty: the fresh look did read the screen and found the prompt gone.
    EXPECT_EQ(detector->isCodexRemoteTUIPermissionVisible(kSid, QStringLiteral("Bash"), description), false);
}
