/*
 * Checks when screen scans start, which sessions they look at and what they send or store, using
 * recorded links, canned screens and a hand-driven clock. A scan call only queues a job;
 * `finishPasses` runs the queued background jobs and then the main-thread work they posted, so a
 * pass stays in flight until the test lets it end. Backend writes likewise stay open until
 * `answerSyncs` or the test's own answer closes them. Other tests skip the schedule and call
 * `TuiScanPass::run`, `TuiStateSync` or `CodexMcpScreenPoll::sortTargets` directly with hand-made
 * input.
 */
#include "session/CodexMcpScreenPoll.h"
#include "session/ScreenScanner.h"
#include "session/TranscriptNames.h"
#include "session/TuiScanPass.h"
#include "session/TuiStateSync.h"

#include "SessionModelFixture.h"
#include "session/SessionStore.h"

#include <QFile>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using namespace std::chrono_literals;

namespace {

// Parsed into a state whose command is `/model`. It is also the one screen here that a sweep may
// assign to a session by directory alone.
const QString pickerScreen = QStringLiteral("❯ /model\nSelect model\n❯ 1. Opus\n  2. Sonnet\nEnter to confirm · Esc to cancel");

/// Records what the scans hand the backend mirror, the session lifecycle and the Codex permission
/// detection; writes are answered by the test.
class RecordingScreenScanLinks final : public ScreenScanLinks, public CodexScreenApprovals {
public:
    // One write to the backend. An empty `state` asks for the session's state to be cleared, and a
    // set `done` means the write has not been answered yet.
    struct Sync {
        QString sessionId;
        std::optional<TuiState> state;
        std::function<void(bool)> done;
    };

    bool hasUploader() const override { return uploader; }
    QList<UploaderScanTarget> tuiScanTargets(const QDateTime&, int limit, double) override
    {
        // Honours the caller's limit but ignores the time arguments, so a test controls the list
        // alone and a stale entry would still be returned.
        return uploaderTargets.mid(0, limit);
    }
    void syncTuiState(const QString& sessionId, const std::optional<TuiState>& state, const std::optional<QDateTime>&,
                      std::function<void(bool)> done) override
    {
        // `done` is stored instead of called, which keeps the write on its way. Tests of repeated
        // or late writes depend on that gap.
        syncs.append({sessionId, state, std::move(done)});
    }
    std::optional<QString> validTerminalTty(const QString& sessionId) override
    {
        // Logged before the lookup, so misses are recorded too and a test can check the order in
        // which keys were tried.
        lookups.append(sessionId);
        return terminals.contains(sessionId) ? std::optional(terminals.value(sessionId)) : std::nullopt;
    }
    void recordTerminalSession(const QString& sessionId, const QJsonObject& terminal,
                               std::optional<AgentType>) override
    {
        // A later terminal for the same session replaces the earlier one; only the last binding
        // can be checked.
        recorded.insert(sessionId, terminal);
    }
    bool checkCodexBashPermissionOnScreen(const QString& sessionId, const std::optional<QString>&,
                                          const std::optional<QString>&, const QString&, const std::optional<QString>&,
                                          const std::optional<QString>&) override
    {
        bashChecks.append(sessionId);
        return false;
    }
    bool scheduleCodexMcpPermissionCandidate(const QList<ConversationReader::CodexMcpPermissionPending>&,
                                             const QString& sessionId, const QString&, const QDateTime&,
                                             bool) override
    {
        mcpCandidates.append(sessionId);
        return true;
    }
    QList<CodexMcpScreenScanTarget> codexMcpScreenScanTargets(int limit) override { return mcpTargets.mid(0, limit); }

    /// Answers every write still open.
    void answerSyncs(bool ok)
    {
        // Skips writes already answered and empties `done` before calling it, so each callback
        // runs at most once even when a test answers several times.
        for (auto& sync : syncs)
            if (sync.done)
                std::exchange(sync.done, nullptr)(ok);
    }

    bool uploader = true;
    QList<UploaderScanTarget> uploaderTargets;
    QHash<QString, QString> terminals;
    QList<CodexMcpScreenScanTarget> mcpTargets;
    QList<Sync> syncs;
    QStringList lookups;
    QHash<QString, QJsonObject> recorded;
    QStringList bashChecks;
    QStringList mcpCandidates;
};

// Nothing here runs on another thread or waits for real time: jobs sit in `background` and
// `mainWork`, and time moves only through `clock`. A test that forgets `finishPasses` therefore
// sees the pass as still running.
class ScreenScannerTest : public SessionModelTest {
protected:
    void SetUp() override
    {
        SessionModelTest::SetUp();
        // Every attempt is logged, including those for a terminal without an entry in `screens`,
        // which count as failed captures. The snapshot carries the current clock time, so two
        // captures of the same text still differ in their time stamp.
        probes.captureVisibleScreen = [this](const QString& tty, double) {
            captures.append(tty);
            return screens.contains(tty)
                ? std::optional(TerminalScreenReader::Snapshot{clock->now(), screens.value(tty)})
                : std::nullopt;
        };
        // The probes read the fixture's members when called, not when set up, so a test can change
        // `swept`, `recent` or `screens` between passes.
        probes.runningAgentTerminals = [this] {
            ++sweeps;
            return swept;
        };
        probes.recentSessions = [this] { return recent; };
        // Both halves of a pass are queued rather than run, which lets a test look at the state
        // between starting a pass and ending it.
        const ScanDispatch dispatch{[this](std::function<void()> work) { background.append(std::move(work)); },
                                    [this](std::function<void()> work) { mainWork.append(std::move(work)); }};
        // `links` is passed twice because the one recorder implements both interfaces the scanner
        // talks to.
        scanner = std::make_unique<ScreenScanner>(model->sessionStore(), model->terminalBindings(),
                                                  model->permissionBoard(), links, links, probes, clock, dispatch);
        mcpPoll = std::make_unique<CodexMcpScreenPoll>(model->terminalBindings(), links, probes, clock, dispatch);
    }

    void TearDown() override
    {
        // Both objects were built on parts of the model, so they go before the base fixture tears
        // down.
        mcpPoll.reset();
        scanner.reset();
        SessionModelTest::TearDown();
    }

    /// Runs the background halves, then what they posted to the main thread.
    void finishPasses()
    {
        // The list is swapped out before its jobs run, so a job that queues more work does not
        // change the list being walked.
        for (auto jobs = std::exchange(background, {}); auto& job : jobs)
            job();
        // Must come second: the background jobs above are what fill `mainWork`. Background work
        // queued from here waits for the next call.
        for (auto jobs = std::exchange(mainWork, {}); auto& job : jobs)
            job();
    }

    /// One poll tick every 2 s for `seconds`, finishing each pass at once; the passes started.
    int tickFor(int seconds)
    {
        // `tickFor(6)` makes three ticks. Each advances the clock first, so the first scan happens
        // 2 s after the call, and the pass ends at the same clock time it began. `background`
        // should be empty on entry, since a job left over would be counted as a new pass.
        int passes = 0;
        for (int t = 0; t < seconds; t += 2) {
            clock->advance(2s);
            scanner->scanInteractiveTuiScreens();
            passes += static_cast<int>(background.size());
            finishPasses();
        }
        return passes;
    }

    ConversationInfo conversation(const QString& id, AgentType agent, SessionState state, int ageSecs)
    {
        // The age is turned into a fixed time now, so the session grows older as the test advances
        // the clock.
        ConversationInfo info = sessionRecord(id, clock->now().addSecs(-ageSecs), state);
        info.agentType = agent;
        return info;
    }

    RecordingScreenScanLinks links;
    ScreenScanProbes probes;
    std::unique_ptr<ScreenScanner> scanner;
    std::unique_ptr<CodexMcpScreenPoll> mcpPoll;
    QList<std::function<void()>> background;
    QList<std::function<void()>> mainWork;
    QHash<QString, QString> screens;
    QStringList captures;
    QList<SweptTerminal> swept;
    QList<ConversationInfo> recent;
    int sweeps = 0;
};

// ── Schedule ─────────────────────────────────────────────────────────────────────────────────

TEST_F(ScreenScannerTest, LiveCodexSessionScansEveryTickWithASweepUntilItIsTenMinutesOld)
{
    // The age limit is 600 s. Starting at the odd age of 593 s puts the ticks at 599 s and 601 s,
    // so the test does not depend on which side exactly 600 s falls.
    model->sessionStore().setPublished({conversation(QStringLiteral("c1"), AgentType::codex, SessionState::active, 593)});
    EXPECT_EQ(tickFor(6), 3);  // at 595, 597 and 599 s of age
    EXPECT_EQ(sweeps, 3);
    // From 601 s the session no longer counts as recent and nothing else is worth a look.
    EXPECT_EQ(tickFor(60), 0);
    EXPECT_EQ(sweeps, 3);
}

TEST_F(ScreenScannerTest, NothingWorthScanningStartsNoPass)
{
    // Being recent is not enough: this session is only 10 s old, but it is a completed Claude
    // session with no slash command and no remembered signature. Sixty ticks pass without a job,
    // so the time of the last poll stays unset.
    model->sessionStore().setPublished({conversation(QStringLiteral("a"), AgentType::claude, SessionState::completed, 10)});
    EXPECT_EQ(tickFor(120), 0);
    EXPECT_FALSE(scanner->lastInteractiveTuiScreenPollAt());
    EXPECT_EQ(sweeps, 0);
}

TEST_F(ScreenScannerTest, OnePassAtATimeAndTheIntervalCountsFromItsEnd)
{
    // With the start at 0 s, the pass begins at 2 s and is still open at 12 s, so the second call
    // queues nothing. It ends at 12 s; 13 s is too early and 14 s is due. Counted from its start,
    // the interval would already be over at 13 s.
    model->sessionStore().setPublished({conversation(QStringLiteral("c1"), AgentType::codex, SessionState::active, 0)});
    clock->advance(2s);
    scanner->scanInteractiveTuiScreens();
    ASSERT_EQ(background.size(), 1);
    clock->advance(10s);
    scanner->scanInteractiveTuiScreens();
    EXPECT_EQ(background.size(), 1);
    EXPECT_TRUE(scanner->isTuiScanInFlight());
    finishPasses();
    EXPECT_FALSE(scanner->isTuiScanInFlight());
    EXPECT_EQ(scanner->lastInteractiveTuiScreenPollAt(), clock->now());
    clock->advance(1s);
    scanner->scanInteractiveTuiScreens();
    EXPECT_TRUE(background.isEmpty());
    clock->advance(1s);
    scanner->scanInteractiveTuiScreens();
    EXPECT_EQ(background.size(), 1);
}

TEST_F(ScreenScannerTest, RememberedStateGivesTwelveSecondPassesAndAMinuteBetweenSweeps)
{
    ConversationInfo slash = conversation(QStringLiteral("s1"), AgentType::claude, SessionState::active, 0);
    // The leading space is deliberate input: the text must still count as a slash command.
    slash.lastUserMessage = QStringLiteral(" /model");
    model->sessionStore().setPublished({slash});
    links.terminals.insert(QStringLiteral("s1"), QStringLiteral("/dev/pts/1"));
    screens.insert(QStringLiteral("/dev/pts/1"), pickerScreen);
    ASSERT_EQ(tickFor(2), 1);
    // The signature is remembered only after the backend accepts the write. Without this answer
    // there would be nothing to keep the later passes going.
    links.answerSyncs(true);
    ASSERT_FALSE(scanner->lastTuiStateSignatures().value(QStringLiteral("s1")).isEmpty());

    // The slash command ages out; the remembered state keeps the 12 s passes.
    clock->advance(600s);
    // The clock stands at 602 s, so the ticks run from 604 s to 722 s. Passes fall at 604, 616 and
    // so on up to 712 s, which makes ten; the next would be due at 724 s.
    EXPECT_EQ(tickFor(120), 10);
    // Sweeps happen at 2 s, 604 s and 664 s. The next one could come at 724 s at the earliest,
    // after the last tick.
    EXPECT_EQ(sweeps, 3);  // the first pass, then at most once a minute
}

TEST_F(ScreenScannerTest, SignedSessionWithoutStateIsCapturedEvery45Seconds)
{
    // No terminal is registered for this session, so its pass finds no state, yet the result is
    // still written and its signature remembered.
    model->sessionStore().setPublished({conversation(QStringLiteral("s1"), AgentType::claude, SessionState::completed, 0)});
    ConversationInfo slash = model->sessionStore().published().first();
    slash.lastUserMessage = QStringLiteral("/status");
    model->sessionStore().setPublished({slash});
    ASSERT_EQ(tickFor(2), 1);
    links.answerSyncs(true);
    // The fallback `unsigned` tells a remembered signature without state from a missing entry,
    // which would otherwise compare equal.
    ASSERT_EQ(scanner->lastTuiStateSignatures().value(QStringLiteral("s1"), QStringLiteral("unsigned")), QString());
    clock->advance(600s);
    // Ticks run from 604 s to 692 s. The first is due at once; 45 s later is 649 s, so the 650 s
    // tick takes the second pass, and a third would need 695 s.
    EXPECT_EQ(tickFor(90), 2);
    // Only the very first pass swept. The slower passes for a session without state do not look
    // for other terminals.
    EXPECT_EQ(sweeps, 1);
}

// ── Targets ──────────────────────────────────────────────────────────────────────────────────

TEST_F(ScreenScannerTest, TargetsComeSignedAndLiveFirstThenRecentSlashCommands)
{
    // More recent than `live` by 100 s, so the expected order shows that a live session goes ahead
    // of a newer idle one.
    ConversationInfo idleSlash = conversation(QStringLiteral("idle"), AgentType::claude, SessionState::completed, 300);
    idleSlash.lastUserMessage = QStringLiteral(" /model");
    ConversationInfo liveSlash = conversation(QStringLiteral("live"), AgentType::claude, SessionState::active, 400);
    liveSlash.lastUserMessage = QStringLiteral("/effort");
    // Live and brand new, but a Claude session without a slash command or signature, so it must
    // not become a target.
    const ConversationInfo plain = conversation(QStringLiteral("plain"), AgentType::claude, SessionState::active, 0);
    model->sessionStore().setPublished({idleSlash, liveSlash, plain});
    // `live` appears here and in the published list, yet must yield one target. The other entry is
    // known only to the uploader and comes last.
    links.uploaderTargets = {{QStringLiteral("session-abc-12345678"), std::nullopt, QStringLiteral("codex"),
                              clock->now()},
                             {QStringLiteral("live"), std::nullopt, QStringLiteral("Claude"), clock->now()}};
    // Registered under the short form only, so the lookup has to miss on the full id and the
    // compact form before it finds the terminal.
    links.terminals.insert(QStringLiteral("12345678"), QStringLiteral("/dev/pts/8"));
    QSet<QString> uploaderIds;
    const QList<TuiScanTarget> targets = scanner->chooseTargets(clock->now(), true, uploaderIds);
    ASSERT_EQ(targets.size(), 3);
    EXPECT_EQ(targets[0].sessionId, QStringLiteral("live"));
    EXPECT_EQ(targets[1].sessionId, QStringLiteral("idle"));
    EXPECT_EQ(targets[2].sessionId, QStringLiteral("session-abc-12345678"));
    EXPECT_EQ(targets[2].cachedTTY, QStringLiteral("/dev/pts/8"));
    EXPECT_EQ(targets[0].agentType, QStringLiteral("Claude"));
    // Keys in order: the id, its compact form, its short form.
    EXPECT_THAT(links.lookups.mid(2), ElementsAre("session-abc-12345678", "abc", "12345678"));
}

// ── Sending states ───────────────────────────────────────────────────────────────────────────

TEST_F(ScreenScannerTest, AFailedWriteIsSentAgainAndAnUnchangedScreenIsNot)
{
    model->sessionStore().setPublished({conversation(QStringLiteral("c1"), AgentType::codex, SessionState::active, 0)});
    links.uploaderTargets = {{QStringLiteral("c1"), std::nullopt, QStringLiteral("Codex"), clock->now()}};
    links.terminals.insert(QStringLiteral("c1"), QStringLiteral("/dev/pts/1"));
    screens.insert(QStringLiteral("/dev/pts/1"), pickerScreen);

    tickFor(2);
    ASSERT_EQ(links.syncs.size(), 1);
    ASSERT_TRUE(links.syncs[0].state);
    EXPECT_EQ(links.syncs[0].state->command, QStringLiteral("/model"));
    // While that write is on its way, an identical screen sends nothing more.
    tickFor(2);
    // The signature is not remembered yet at this point; the open write alone holds back the
    // duplicate.
    EXPECT_EQ(links.syncs.size(), 1);
    // The write fails: the next pass sends the state again.
    links.answerSyncs(false);
    tickFor(2);
    ASSERT_EQ(links.syncs.size(), 2);
    links.answerSyncs(true);
    // Taken: identical screens (only their time stamps differ) send nothing.
    tickFor(6);
    EXPECT_EQ(links.syncs.size(), 2);
    // The terminal that was read is also handed on as the session's binding, separately from the
    // state writes.
    EXPECT_EQ(links.recorded.value(QStringLiteral("c1")).value(QStringLiteral("terminal_tty")).toString(),
              QStringLiteral("/dev/pts/1"));
}

TEST_F(ScreenScannerTest, ASessionThatLeftIsClearedOnce)
{
    // `c1` stays live so that a pass is due on every tick. Without it, nothing would trigger the
    // pass that notices `gone` has left.
    model->sessionStore().setPublished({conversation(QStringLiteral("c1"), AgentType::codex, SessionState::active, 0)});
    links.uploaderTargets = {{QStringLiteral("gone"), std::nullopt, QStringLiteral("Codex"), clock->now()}};
    tickFor(2);
    links.answerSyncs(true);
    ASSERT_TRUE(scanner->lastTuiStateSignatures().contains(QStringLiteral("gone")));
    links.uploaderTargets.clear();
    // Drops the writes of the first pass, so the count below covers only what is sent after the
    // session left.
    links.syncs.clear();
    // Two passes run, but only the first sends the clearing write; by the second the signature is
    // no longer there to clear.
    tickFor(4);
    ASSERT_EQ(links.syncs.size(), 1);
    EXPECT_EQ(links.syncs[0].sessionId, QStringLiteral("gone"));
    EXPECT_FALSE(links.syncs[0].state);
    // The clearing write has not been answered, so the signature is dropped on sending and does
    // not wait for the backend.
    EXPECT_FALSE(scanner->lastTuiStateSignatures().contains(QStringLiteral("gone")));
}

// ── Capture, parse and sweep ─────────────────────────────────────────────────────────────────

TuiScanTarget target(const QString& id, const QString& agent, std::optional<QString> tty,
                     std::optional<QString> path = QStringLiteral("/work/proj"), int age = 0)
{
    // The time is fixed and independent of the fixture's clock. The default path matches the
    // directory the swept terminals report, so a target made without a path can be found by a
    // sweep.
    return TuiScanTarget{id, std::move(path), agent, std::nullopt, std::move(tty),
                         QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC).addSecs(-age)};
}

TEST_F(ScreenScannerTest, TargetsSharingATerminalAreCapturedOnce)
{
    screens.insert(QStringLiteral("/dev/pts/1"), pickerScreen);
    const auto outcome = TuiScanPass::run(
        clock->now(),
        {target(QStringLiteral("a"), QStringLiteral("Claude"), QStringLiteral("/dev/pts/1")),
         target(QStringLiteral("b"), QStringLiteral("Claude"), QStringLiteral("/dev/pts/1")),
         target(QStringLiteral("c"), QStringLiteral("Claude"), std::nullopt)},
        false, true, probes);
    // `a` and `b` share a single capture and both get its state. `c` has no terminal, so it causes
    // no capture and gets no binding, but it still yields an update without state.
    EXPECT_THAT(captures, ElementsAre("/dev/pts/1"));
    ASSERT_EQ(outcome.updates.size(), 3);
    EXPECT_TRUE(outcome.updates[0].state && outcome.updates[1].state);
    EXPECT_EQ(outcome.updates[0].signature, outcome.updates[1].signature);
    EXPECT_FALSE(outcome.updates[2].state);
    EXPECT_EQ(outcome.updates[2].signature, QString());
    EXPECT_FALSE(outcome.bindings.contains(QStringLiteral("c")));
}

TEST_F(ScreenScannerTest, SweptPickerGoesToTheSessionOfItsDirectoryOtherStatesDoNot)
{
    screens.insert(QStringLiteral("/dev/pts/5"), pickerScreen);
    // The match has to allow for the trailing slash and for `claude` against `Claude`. The
    // target's own terminal, `/dev/pts/2`, has no screen, so the state can only come from the
    // sweep.
    swept = {{QStringLiteral("/dev/pts/5"), QStringLiteral("claude"), QStringLiteral("/work/proj/")}};
    const QList<TuiScanTarget> targets{target(QStringLiteral("t1"), QStringLiteral("Claude"), QStringLiteral("/dev/pts/2"))};
    auto outcome = TuiScanPass::run(clock->now(), targets, true, true, probes);
    ASSERT_EQ(outcome.updates.size(), 1);
    EXPECT_TRUE(outcome.updates[0].state);
    EXPECT_EQ(outcome.bindings.value(QStringLiteral("t1")).tty, QStringLiteral("/dev/pts/5"));

    // Also a numbered menu with a confirm line, but not one a sweep may assign by directory. The
    // target then gets an update without state and keeps no binding to `/dev/pts/5`.
    screens.insert(QStringLiteral("/dev/pts/5"), QStringLiteral("Select a theme\n1. Dark\n2. Light\nEnter to confirm"));
    outcome = TuiScanPass::run(clock->now(), targets, true, true, probes);
    EXPECT_FALSE(outcome.updates[0].state);
    EXPECT_FALSE(outcome.bindings.contains(QStringLiteral("t1")));
}

TEST_F(ScreenScannerTest, SweptCodexApprovalBindsARecentSessionOfItsDirectory)
{
    QFile approval(QStringLiteral(VESTIBROOK_SCREEN_FIXTURES "/codex-exec-approval.txt"));
    ASSERT_TRUE(approval.open(QIODevice::ReadOnly));
    screens.insert(QStringLiteral("/dev/pts/6"), QString::fromUtf8(approval.readAll()));
    swept = {{QStringLiteral("/dev/pts/6"), QStringLiteral("codex"), QStringLiteral("/work/proj")}};
    // Replaces the real prompt detection, so the result rests on this phrase being in the approval
    // text.
    probes.showsCodexCommandPrompt = [](const QString& text) { return text.contains(u"Would you like to run"); };
    recent = {conversation(QStringLiteral("r1"), AgentType::codex, SessionState::active, 0)};
    // The target list is empty, so `r1` can enter the outcome only through `recent`. It is bound
    // and marked as a shell candidate even though the approval gives it no state.
    const auto outcome = TuiScanPass::run(clock->now(), {}, true, true, probes);
    ASSERT_EQ(outcome.updates.size(), 1);
    EXPECT_EQ(outcome.updates[0].sessionId, QStringLiteral("r1"));
    EXPECT_FALSE(outcome.updates[0].state);
    EXPECT_EQ(outcome.bindings.value(QStringLiteral("r1")).tty, QStringLiteral("/dev/pts/6"));
    EXPECT_TRUE(outcome.codexBashCandidates.contains(QStringLiteral("r1")));
}

TEST_F(ScreenScannerTest, CodexSubagentScreensAreNoShellCandidates)
{
    screens.insert(QStringLiteral("/dev/pts/1"), QStringLiteral("› Ask Codex to do anything"));
    // The session file decides who is a subagent: `/r/sub.jsonl` has a parent and `/r/main.jsonl`
    // has none. Both targets read the same terminal, so the screen itself cannot explain the
    // different outcome.
    probes.codexParentSessionId = [](const QString& file) {
        return file.contains(u"sub") ? std::optional(QStringLiteral("parent")) : std::nullopt;
    };
    TuiScanTarget sub = target(QStringLiteral("sub"), QStringLiteral("Codex"), QStringLiteral("/dev/pts/1"));
    sub.sessionFile = QStringLiteral("/r/sub.jsonl");
    TuiScanTarget main = target(QStringLiteral("main"), QStringLiteral("Codex"), QStringLiteral("/dev/pts/1"));
    main.sessionFile = QStringLiteral("/r/main.jsonl");
    const auto outcome = TuiScanPass::run(clock->now(), {sub, main}, false, true, probes);
    EXPECT_FALSE(outcome.codexBashCandidates.contains(QStringLiteral("sub")));
    EXPECT_TRUE(outcome.codexBashCandidates.contains(QStringLiteral("main")));
}

// A state's signature is kept only once the backend took it, the latest write of a session
// decides, and a session no longer live has its state cleared.
TEST(TuiStateSyncTest, KeepsWhatTheBackendTookFromTheLatestWrite)
{
    RecordingScreenScanLinks links;
    TuiStateSync sync(links);
    // Answers one write by its position in `syncs`, which lets the test answer them singly. Each
    // position can be answered once; a second call would invoke an empty function and throw.
    const auto answer = [&](qsizetype write, bool ok) { std::exchange(links.syncs[write].done, nullptr)(ok); };
    sync.send(QStringLiteral("s"), std::nullopt, QStringLiteral("one"), std::nullopt);
    sync.send(QStringLiteral("s"), std::nullopt, QStringLiteral("one"), std::nullopt);
    ASSERT_EQ(links.syncs.size(), 1) << "the same state on its way is not sent twice";
    answer(0, false);
    EXPECT_TRUE(sync.signatures().isEmpty()) << "a failed write keeps nothing";

    sync.send(QStringLiteral("s"), std::nullopt, QStringLiteral("one"), std::nullopt);
    // Writes 1 and 2 are now open for the same session. A different signature goes out at once,
    // without waiting for the earlier write to be answered.
    sync.send(QStringLiteral("s"), std::nullopt, QStringLiteral("two"), std::nullopt);
    ASSERT_EQ(links.syncs.size(), 3);
    answer(1, true);
    EXPECT_TRUE(sync.signatures().isEmpty()) << "an older write's answer is ignored";
    answer(2, true);
    EXPECT_EQ(sync.signatures().value(QStringLiteral("s")), QStringLiteral("two"));
    sync.send(QStringLiteral("s"), std::nullopt, QStringLiteral("two"), std::nullopt);
    EXPECT_EQ(links.syncs.size(), 3) << "a state the backend holds is not sent again";

    // `s` is not among the ids to keep, so it gets a write without state, and its signature is
    // gone before that write is answered.
    sync.clearAllBut({QStringLiteral("other")});
    ASSERT_EQ(links.syncs.size(), 4);
    EXPECT_EQ(links.syncs.last().sessionId, QStringLiteral("s"));
    EXPECT_FALSE(links.syncs.last().state);
    EXPECT_TRUE(sync.signatures().isEmpty());
}

// ── Codex MCP screen check ───────────────────────────────────────────────────────────────────

CodexMcpScreenScanTarget mcpTarget(const QString& id, const QString& tty)
{
    return CodexMcpScreenScanTarget{id, QStringLiteral("/r/") + id, QStringLiteral("/work/proj"), tty};
}

TEST_F(ScreenScannerTest, CodexMcpPassesAreEightSecondsApartAndRotateThroughSessions)
{
    // Nine targets against six captures per pass. The ids stay at one digit because ties are
    // broken by id as text, where `s10` would sort before `s2`.
    for (int i = 1; i <= 9; ++i)
        links.mcpTargets.append(mcpTarget(QStringLiteral("s%1").arg(i), QStringLiteral("/dev/pts/%1").arg(i)));
    mcpPoll->poll();
    finishPasses();
    EXPECT_THAT(captures, ElementsAre("/dev/pts/1", "/dev/pts/2", "/dev/pts/3", "/dev/pts/4", "/dev/pts/5",
                                      "/dev/pts/6"));
    captures.clear();
    clock->advance(7900ms);
    mcpPoll->poll();
    EXPECT_TRUE(background.isEmpty());
    clock->advance(100ms);
    mcpPoll->poll();
    finishPasses();
    // The three sessions never captured come first. The other six all share one capture time, so
    // their ids decide and 1 to 3 fill the remaining places.
    EXPECT_THAT(captures, ElementsAre("/dev/pts/7", "/dev/pts/8", "/dev/pts/9", "/dev/pts/1", "/dev/pts/2",
                                      "/dev/pts/3"));
}

TEST(CodexMcpScanOrderTest, TimesWithinTheTieWindowGoByIdInAStrictWeakOrder)
{
    const QDateTime t0 = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
    // Listed in the reverse of the expected order, so a sort that left the list alone would fail.
    QList<CodexMcpScreenScanTarget> pair{mcpTarget(QStringLiteral("b"), QString()),
                                         mcpTarget(QStringLiteral("a"), QString()),
                                         mcpTarget(QStringLiteral("new"), QString())};
    // "b" waited 0.3 s longer than "a": a tie, so "a" comes first; never captured comes before both.
    CodexMcpScreenPoll::sortTargets(pair, {{QStringLiteral("b"), t0}, {QStringLiteral("a"), t0.addMSecs(300)}});
    EXPECT_EQ(pair[0].sessionId, QStringLiteral("new"));
    EXPECT_EQ(pair[1].sessionId, QStringLiteral("a"));
    EXPECT_EQ(pair[2].sessionId, QStringLiteral("b"));

    // A chain of times each 0.3 s after the last, ids in the opposite order: a pairwise tie rule
    // is no order here; the groups of one window each are.
    QList<CodexMcpScreenScanTarget> chain;
    QHash<QString, QDateTime> lastScan;
    for (int i = 0; i < 6; ++i) {
        // `x5` gets 0 ms, `x4` 300 ms, and so on to `x0` at 1500 ms. Comparing in pairs would put
        // `x4` before `x5` and `x3` before `x4` as ties, yet `x5` before `x3` because they are 600
        // ms apart: a cycle, which a sort cannot accept.
        const QString id = QStringLiteral("x%1").arg(5 - i);
        chain.append(mcpTarget(id, QString()));
        lastScan.insert(id, t0.addMSecs(300 * i));
    }
    CodexMcpScreenPoll::sortTargets(chain, lastScan);
    QStringList ids;
    for (const auto& target : chain)
        ids << target.sessionId;
    // The groups are 0 and 300 ms, 600 and 900 ms, 1200 and 1500 ms. Time orders the groups, and
    // the id orders the two sessions inside each.
    EXPECT_THAT(ids, ElementsAre("x4", "x5", "x2", "x3", "x0", "x1"));
}

TEST_F(ScreenScannerTest, CodexMcpScreensAreStoredAndApprovalsHandedOn)
{
    QFile approval(QStringLiteral(VESTIBROOK_SCREEN_FIXTURES "/codex-exec-approval.txt"));
    ASSERT_TRUE(approval.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(approval.readAll());
    screens.insert(QStringLiteral("/dev/pts/1"), text);
    // Only white space: the terminal is captured, but no snapshot is stored for its session.
    screens.insert(QStringLiteral("/dev/pts/2"), QStringLiteral(" \n\n "));
    links.mcpTargets = {mcpTarget(QStringLiteral("a"), QStringLiteral("/dev/pts/1")),
                        mcpTarget(QStringLiteral("b"), QStringLiteral("/dev/pts/1")),
                        mcpTarget(QStringLiteral("blank"), QStringLiteral("/dev/pts/2"))};
    mcpPoll->poll();
    EXPECT_TRUE(mcpPoll->isInFlight());
    finishPasses();
    EXPECT_FALSE(mcpPoll->isInFlight());
    // Three targets but two terminals: the capture of `/dev/pts/1` serves both `a` and `b`, and
    // each session gets its own stored snapshot.
    EXPECT_THAT(captures, ElementsAre("/dev/pts/1", "/dev/pts/2"));
    const SessionStore& store = model->sessionStore();
    // Falling back to a default snapshot makes a missing one fail the comparison instead of
    // reading an empty optional.
    EXPECT_EQ(store.notes(QStringLiteral("a")).terminal.codexScreen.value_or(CodexVisibleScreenSnapshot{}).screenText,
              text);
    EXPECT_EQ(store.notes(QStringLiteral("b")).terminal.codexScreen.value_or(CodexVisibleScreenSnapshot{}).tty,
              QStringLiteral("/dev/pts/1"));
    EXPECT_FALSE(store.notes(QStringLiteral("blank")).terminal.codexScreen);
}

TEST_F(ScreenScannerTest, LongScreensKeepTheirLast12000Characters)
{
    // 15000 characters in all. The cut removes exactly the 3000 `x` at the front, so keeping the
    // beginning, or one character too many, would show up.
    screens.insert(QStringLiteral("/dev/pts/1"), QString(3000, u'x') + QString(12000, u'y'));
    links.mcpTargets = {mcpTarget(QStringLiteral("a"), QStringLiteral("/dev/pts/1"))};
    mcpPoll->poll();
    finishPasses();
    EXPECT_EQ(model->sessionStore()
                  .notes(QStringLiteral("a"))
                  .terminal.codexScreen.value_or(CodexVisibleScreenSnapshot{})
                  .screenText,
              QString(12000, u'y'));
}

// ── Bookkeeping ──────────────────────────────────────────────────────────────────────────────

TEST_F(ScreenScannerTest, AbandonedCodexScreenBookkeepingIsDropped)
{
    model->sessionStore().setPublished({conversation(QStringLiteral("kept"), AgentType::codex, SessionState::active, 0)});
    SessionStore& store = model->sessionStore();
    const QDateTime old = clock->now().addSecs(-3600);
    // First-seen times survive for a published session even when an hour old, while its immediate
    // scans expire by age regardless.
    store.update(QStringLiteral("kept"), [&](SessionNotes& notes) {
        notes.transcriptRequests.codexPermissionFirstSeen = {{QStringLiteral("kept:Bash|x:1"), old}};
        notes.requests.codexImmediateScreenScans = {{QStringLiteral("Bash|x"), old}, {QStringLiteral("Bash|y"), clock->now()}};
    });
    // Never published, so its first-seen times are judged by age: the hour-old entry goes and the
    // one from this moment stays.
    store.update(QStringLiteral("gone"), [&](SessionNotes& notes) {
        notes.transcriptRequests.codexPermissionFirstSeen = {{QStringLiteral("gone:Bash|x:1"), old},
                                          {QStringLiteral("gone:Bash|y:1"), clock->now()}};
    });
    // A single tick does the clean-up directly; no pass has to be finished first.
    scanner->tick();
    EXPECT_THAT(store.notes(QStringLiteral("kept")).transcriptRequests.codexPermissionFirstSeen.keys(), ElementsAre("kept:Bash|x:1"));
    EXPECT_THAT(store.notes(QStringLiteral("gone")).transcriptRequests.codexPermissionFirstSeen.keys(), ElementsAre("gone:Bash|y:1"));
    EXPECT_THAT(store.notes(QStringLiteral("kept")).requests.codexImmediateScreenScans.keys(), ElementsAre("Bash|y"));
}

}  // namespace
