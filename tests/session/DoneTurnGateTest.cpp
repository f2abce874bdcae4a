/*
 * Checks the done-turn gate and its verification step apart from the model, over a fake clock, a
 * recording mirror and scripted transcript rereads. A turn enters through the gate; one without an
 * answer is reread on the thread pool, and the result comes back through the event loop to become
 * a card, a retry or an end without a card. The tests must therefore wait for the pool and run the
 * loop before they advance the clock. The later suites run one table row per case, first for the
 * signals that reopen a session, then for how a verification ends.
 */
#include "session/DoneTurnGate.h"

#include "session/DisplayState.h"
#include "session/DoneCardQueue.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"
#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/FakeSessionServices.h"
#include "support/TempHome.h"

#include <QThreadPool>

#include <gtest/gtest.h>

#include <mutex>

namespace {

/// The model's side as the gate sees it: a recording mirror and no sub-agents.
class ScriptedDoneTurnHost final : public DoneTurnHost {
public:
    // Runs the call at once on the caller's thread, so the mirror's counts can be checked right
    // after the gate returns.
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { call(mirror); }
    std::optional<QString> codexParentSessionId(const ConversationInfo& conversation) const override
    {
        return conversation.codexParentSessionId;
    }
    // A session that was never entered gives an empty list, which the gate takes as no sub-agent
    // running.
    QList<ConversationInfo> subAgentsOf(const QString& sessionId) const override { return subAgents.value(sessionId); }

    QHash<QString, QList<ConversationInfo>> subAgents;
    RecordingSessionMirror mirror;
};

/// The gate over a fake clock, with transcript rereads answered from a script: each reread takes
/// the next answer, the last one repeating.
class DoneTurnGateTest : public TempHomeTest {
protected:
    // A read still under way answers from this fixture's script.
    void TearDown() override { QThreadPool::globalInstance()->waitForDone(5000); }

    // Has neither answer nor tool line, so the gate has to verify it. The session file need not
    // exist, because the reads are scripted.
    [[nodiscard]] ConversationInfo finishedTurn(const QString& id) const
    {
        ConversationInfo c{.projectName = QStringLiteral("proj"),
                           .projectPath = QStringLiteral("/home/dev/project"),
                           .lastUserMessage = QStringLiteral("Fix the build"),
                           .sessionFile = QStringLiteral("/home/dev/project/") + id + QStringLiteral(".jsonl"),
                           .sessionId = id,
                           .lastModified = clock->now(),
                           .state = SessionState::completed};
        c.completedAt = clock->now();
        return c;
    }

    /// A finished turn with its answer, published, whose session has a sub-agent still running.
    [[nodiscard]] ConversationInfo turnWithARunningSubAgent()
    {
        ConversationInfo done = finishedTurn(QStringLiteral("p"));
        done.lastAssistantMessage = QStringLiteral("Fixed it.");
        ConversationInfo running = finishedTurn(QStringLiteral("child"));
        // The active state is what counts as still running; with a completed child the gate would
        // have no reason to hold the turn.
        running.state = SessionState::active;
        store.setPublished({done});
        host.subAgents.insert(QStringLiteral("p"), {running});
        return done;
    }

    /// Lets the reread under way land, then moves to the next retry.
    void nextReread()
    {
        // The read has to land before the clock moves, since its result is what sets up the next
        // retry. On return the new read may still be on the pool.
        waitForRereads();
        clock->advance(std::chrono::milliseconds(300));
    }

    /// The reads run on the thread pool; their results land on the next turn of the loop.
    void waitForRereads()
    {
        // Waiting for the pool ends the reads but delivers nothing; the results are handed over
        // when the event loop runs. A failed ASSERT leaves this helper only, and the test goes on.
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(5000));
        processEventsFor(std::chrono::milliseconds(5));
    }

    [[nodiscard]] int rereadCount()
    {
        // The counter is raised on pool threads, so reading it needs the same lock.
        std::lock_guard lock(mutex);
        return rereads;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    // Has a clock of its own, so advancing the fixture's clock does not move the store's time.
    SessionStore store{std::make_shared<FakeClock>()};
    DoneCardQueue cards{clock};
    DisplayState display;
    ScriptedDoneTurnHost host;
    std::mutex mutex;
    QList<DoneTurnRereadResult> script;
    int rereads = 0;
    // Declared last, so that all it is given, and the script and mutex its reread uses, are built
    // before it and destroyed after it.
    DoneTurnGate gate{clock,
                      store,
                      cards,
                      display,
                      host,
                      {.reread =
                           [this](const DoneVerificationRequest&) {
                               std::lock_guard lock(mutex);
                               ++rereads;
                               // The last answer stays in the script and repeats. An empty script
                               // gives a default result, which reads the same as kStillRunning.
                               return script.size() > 1 ? script.takeFirst() : script.value(0);
                           },
                       .hasNewUserMessageSince = [](const ConversationInfo&) { return false; },
                       .modifiedAt = [](const QString&) { return QDateTime::fromSecsSinceEpoch(0, Qt::UTC); }}};
};

// A default result: not verified, no texts, not cancelled. The gate takes it as a reason to try
// again.
const DoneTurnRereadResult kStillRunning{};
const DoneTurnRereadResult kVerified{.userText = QStringLiteral("Fix the build"),
                                     .assistantText = QStringLiteral("Fixed it."),
                                     .verified = true};

TEST_F(DoneTurnGateTest, TurnThatVerifiesPresentsOneCard)
{
    // One answer each for the first read, the first retry and the second retry.
    script = {kStillRunning, kStillRunning, kVerified};
    const ConversationInfo done = finishedTurn(QStringLiteral("s1"));
    store.setPublished({done});
    gate.showHighlight(done, false);
    nextReread();
    // The second advance starts the third read, which will verify. Even if it has finished on the
    // pool, its result waits for the event loop, so no card is up yet.
    nextReread();
    EXPECT_TRUE(cards.cards().isEmpty()) << "nothing is shown while the turn reads as running";
    waitForRereads();
    ASSERT_EQ(cards.cards().size(), 1);
    EXPECT_EQ(cards.cards().first().lastAssistantMessage, QStringLiteral("Fixed it."));
    EXPECT_EQ(store.published().first().lastAssistantMessage, QStringLiteral("Fixed it.")) << "written back";
    EXPECT_EQ(host.mirror.count(QStringLiteral("syncSessionImmediately")), 1);
    EXPECT_FALSE(store.notes(QStringLiteral("s1")).done.verificationPending);

    // Tries both ways in again with the written-back record. The script would still answer
    // kVerified, so the fingerprint or the notified answer has to stop a second card.
    gate.presentHighlight(store.published().first());
    gate.showHighlight(store.published().first(), false);
    waitForRereads();
    EXPECT_EQ(cards.cards().size(), 1) << "the verified turn passes once";
    EXPECT_TRUE(gate.isDoneTurnAlreadyNotified(store.published().first()));
}

TEST_F(DoneTurnGateTest, RereadThatFindsTheTurnRunningPresentsNone)
{
    script = {kStillRunning};
    const ConversationInfo done = finishedTurn(QStringLiteral("s2"));
    store.setPublished({done});
    gate.showHighlight(done, false);
    // Two steps more than the twelve retries, so an extra reread would show in the count.
    for (int retry = 0; retry < 15; ++retry)
        nextReread();
    EXPECT_EQ(rereadCount(), 13) << "the first read and twelve retries";
    EXPECT_TRUE(cards.cards().isEmpty());
    EXPECT_EQ(store.published().first().state, SessionState::completed);
    EXPECT_EQ(store.published().first().lastAssistantMessage, std::nullopt);
    EXPECT_FALSE(store.notes(QStringLiteral("s2")).done.verificationPending);
}

// The same turn passes the gate twice, first with a sub-agent running and then without. A held
// turn must have no visible effect beyond its deferred note.
TEST_F(DoneTurnGateTest, FinishedTurnShowsJustDoneUnlessItsSubAgentsRun)
{
    QStringList spentPrompts;
    // Connected without a context object, so the lambda runs directly when the signal is emitted
    // and the list is up to date after each call.
    QObject::connect(&gate, &DoneTurnGate::promptSpent, [&](const QString& sid) { spentPrompts << sid; });
    const ConversationInfo done = turnWithARunningSubAgent();
    gate.gateFinishedTurn(0, done, done, done.lastAssistantMessage);
    EXPECT_TRUE(store.notes(QStringLiteral("p")).done.deferred.has_value()) << "held until its sub-agents end";
    EXPECT_FALSE(gate.justDone());
    EXPECT_TRUE(spentPrompts.isEmpty()) << "a held turn's prompt still dates its stop";

    // Takes off the hold and the running sub-agent, so that the second call sees the turn as if
    // for the first time.
    store.reset(QStringLiteral("p"), &DoneCardNotes::deferred);
    host.subAgents.clear();
    script = {kVerified};
    gate.gateFinishedTurn(0, done, done, done.lastAssistantMessage);
    ASSERT_TRUE(gate.justDone());
    EXPECT_EQ(host.mirror.count(QStringLiteral("syncFinishedTurn")), 1);
    EXPECT_EQ(store.notes(QStringLiteral("p")).done.notifiedMessage, QStringLiteral("Fixed it."));
    // A single entry: the held pass gave none and the released pass gave one.
    EXPECT_EQ(spentPrompts, QStringList{QStringLiteral("p")});
    // The limit is exclusive: at exactly five seconds the turn is already gone.
    clock->advance(std::chrono::seconds(5));
    EXPECT_FALSE(gate.justDone()) << "shown for five seconds";
}

// A finished turn the lifecycle reports: its card at once with the answer, after a reread without
// it; a Codex sub-agent's turn notes nothing.
TEST_F(DoneTurnGateTest, FinishedTurnIsShownAtOnceWithItsAnswerAndVerifiedWithout)
{
    // One answer is enough, as only the turn without an answer is read.
    script = {kVerified};
    ConversationInfo answered = finishedTurn(QStringLiteral("a"));
    answered.lastAssistantMessage = QStringLiteral("Done.");
    ConversationInfo child = finishedTurn(QStringLiteral("child"));
    child.agentType = AgentType::codex;
    child.codexParentSessionId = QStringLiteral("a");
    const ConversationInfo blank = finishedTurn(QStringLiteral("b"));
    store.setPublished({answered, child, blank});

    gate.takeFinishedTurn(answered);
    ASSERT_EQ(cards.cards().size(), 1);
    EXPECT_EQ(store.notes(QStringLiteral("a")).done.notifiedMessage, QStringLiteral("Done."));
    gate.takeFinishedTurn(child);
    // Compares the whole notes with a fresh record, so a mark of any kind left by the sub-agent's
    // turn would fail here.
    EXPECT_EQ(store.notes(QStringLiteral("child")), SessionNotes{});
    gate.takeFinishedTurn(blank);
    // Checked before the loop runs: the mark is set as the read starts, not when it lands.
    EXPECT_TRUE(store.notes(QStringLiteral("b")).done.verificationPending);
    waitForRereads();
    EXPECT_EQ(cards.cards().size(), 2);
    // The single read belongs to "b", which proves that "a" was shown from its reported answer.
    EXPECT_EQ(rereadCount(), 1);
}

// What a refresh pass finds of the turns: a turn held for its sub-agents let go, with or without
// its card, and a verification that outlived its completed session's last change.
TEST_F(DoneTurnGateTest, ARefreshReleasesAHeldTurnAndLapsesAStaleVerification)
{
    const ConversationInfo done = turnWithARunningSubAgent();
    // The order matters: the release without a card leaves nothing behind, while the one with a
    // card leaves a card and a notified answer that would spoil the other round.
    for (const bool showsCard : {false, true}) {
        SCOPED_TRACE(showsCard ? "shown" : "not shown");
        gate.gateFinishedTurn(0, done, done, done.lastAssistantMessage);
        ASSERT_TRUE(store.notes(QStringLiteral("p")).done.deferred.has_value());
        // The hold goes in both rounds. The flag decides whether the turn then gets its card, its
        // just-done display and its notified answer, or none of them.
        gate.releaseDeferredTurn(done, showsCard);
        EXPECT_FALSE(store.notes(QStringLiteral("p")).done.deferred.has_value());
        EXPECT_EQ(gate.justDone().has_value(), showsCard);
        EXPECT_EQ(cards.cards().size(), showsCard ? 1 : 0);
        EXPECT_EQ(store.notes(QStringLiteral("p")).done.notifiedMessage.has_value(), showsCard);
    }

    ConversationInfo working = finishedTurn(QStringLiteral("w"));
    working.state = SessionState::active;
    // Both sessions take their last change from the present clock, which is the moment the five
    // seconds are counted from.
    store.setPublished({finishedTurn(QStringLiteral("q")), working});
    for (const QString& sid : {QStringLiteral("q"), QStringLiteral("w")})
        store.set(sid, &DoneCardNotes::verificationPending, true);
    clock->advance(std::chrono::seconds(5));
    gate.lapseStaleVerifications(clock->now());
    EXPECT_TRUE(store.notes(QStringLiteral("q")).done.verificationPending) << "five seconds is not yet stale";
    // The limit must be passed, not just reached: 5000 ms keeps the mark and 5001 ms clears it.
    clock->advance(std::chrono::milliseconds(1));
    gate.lapseStaleVerifications(clock->now());
    EXPECT_FALSE(store.notes(QStringLiteral("q")).done.verificationPending);
    EXPECT_TRUE(store.notes(QStringLiteral("w")).done.verificationPending) << "a working session keeps its verification";
}

// One row of the signal table: what the lifecycle reports, and what it must leave of the last
// card. The notes are cleared in every row, so they have no field.
struct TurnSignalCase {
    // Becomes part of the test's name, so it must be unique and use letters and digits only.
    const char* name;
    std::function<void(DoneTurnGate&, const QString&)> signal;
    bool cardStays;
    // Whether the gate still knows the turn by its fingerprint. This memory is separate from the
    // notes and outlives them in three of the four rows.
    bool turnStaysNotified;
};

// Adds the table's parameter to the gate fixture, so each row starts with a new gate, store and
// queue.
class DoneTurnSignalTest : public DoneTurnGateTest, public ::testing::WithParamInterface<TurnSignalCase> {};

// What the lifecycle says of a session's next turn takes the marks of the last card, and the card
// itself unless a prompt to a listed session leaves it up for reading.
TEST_P(DoneTurnSignalTest, MovesTheCardAndTheMarksOfTheTurn)
{
    const QString sid = QStringLiteral("s");
    ConversationInfo done = finishedTurn(sid);
    done.lastAssistantMessage = QStringLiteral("Fixed it.");
    store.setPublished({done});
    // Puts up the card and notes the answer, which gives the signal something to clear.
    gate.takeFinishedTurn(done);
    gate.setJustDone(done, 5.0);
    ASSERT_EQ(cards.cards().size(), 1);
    // Set by hand, so that the check for a cleared mark below does not pass merely because the
    // mark was never set.
    store.set(sid, &DoneCardNotes::cardShown, true);

    GetParam().signal(gate, sid);
    EXPECT_EQ(cards.cards().size(), GetParam().cardStays ? 1 : 0);
    EXPECT_FALSE(store.notes(sid).done.cardShown);
    EXPECT_FALSE(store.notes(sid).done.notifiedMessage);
    EXPECT_EQ(gate.isDoneTurnAlreadyNotified(done), GetParam().turnStaysNotified);
}

// The flag of reopenSession decides about the card: with true it stays, with false it goes.
// Cancelling is the one signal that also forgets the turn, so the same turn could be presented
// again.
INSTANTIATE_TEST_SUITE_P(
    Signals, DoneTurnSignalTest,
    ::testing::Values(
        TurnSignalCase{"PromptToAListedSession",
                       [](DoneTurnGate& gate, const QString& sid) { gate.reopenSession(sid, true); }, true, true},
        TurnSignalCase{"TranscriptShowsANewTurn",
                       [](DoneTurnGate& gate, const QString& sid) { gate.reopenSession(sid, false); }, false, true},
        TurnSignalCase{"TurnCancelled", [](DoneTurnGate& gate, const QString& sid) { gate.cancelTurn(sid); }, false,
                       false},
        TurnSignalCase{"RequestRaised",
                       [](DoneTurnGate& gate, const QString& sid) {
                           // The just-done check sits inside the signal because this row alone
                           // makes it. The card stays up while the request takes over.
                           gate.reopenForPermission(sid);
                           EXPECT_FALSE(gate.justDone()) << "no longer shown as just done";
                       },
                       true, true}),
    [](const ::testing::TestParamInfo<TurnSignalCase>& info) { return std::string(info.param.name); });

/// One verification's reads, answered by its case, and how the verification ended.
struct VerificationCase {
    const char* name;
    AgentType agent;
    DoneTurnRereadResult reread;
    // Makes the file look modified at the present moment rather than long ago, which breaks the
    // rest a Codex answer has to pass.
    bool writtenWhileSettling;
    // The signals in the order they came, so a missing, extra or swapped one fails the comparison.
    QStringList ends;
    // Empty means that nothing was written back and the session keeps its reported active state.
    std::optional<SessionState> publishedState;  ///< the record written back, if any
};

// Runs the verification without the gate, so its signals can be seen directly. A row gives the
// same answer to each of its reads.
class DoneTurnVerificationTest : public TempHomeTest, public ::testing::WithParamInterface<VerificationCase> {
protected:
    void SetUp() override
    {
        // Each handler appends to one list, which therefore keeps the order between different
        // signals as well as their number.
        QObject::connect(&verification, &DoneTurnVerification::verified,
                         [this](const ConversationInfo& c) { ends << "verified:" + c.lastAssistantMessage.value_or(""); });
        QObject::connect(&verification, &DoneTurnVerification::noNewPrompt,
                         [this](const ConversationInfo&) { ends << "noNewPrompt"; });
        QObject::connect(&verification, &DoneTurnVerification::gaveUp, [this](const QString&) { ends << "gaveUp"; });
        QObject::connect(&verification, &DoneTurnVerification::turnWentOn,
                         [this](const QString&) { ends << "turnWentOn"; });
    }

    // A read still on the pool uses this fixture and the current parameter, so it has to end
    // before they go.
    void TearDown() override { QThreadPool::globalInstance()->waitForDone(5000); }

    /// Lets the read under way land, then moves the clock past the next step.
    void settle()
    {
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(5000));
        processEventsFor(std::chrono::milliseconds(5));
        // Half a second covers the rest a Codex answer needs. The second wait then lets in
        // whatever that step started; a Claude row has ended by this point.
        clock->advance(std::chrono::milliseconds(500));
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(5000));
        processEventsFor(std::chrono::milliseconds(5));
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    SessionStore store{std::make_shared<FakeClock>()};
    ScriptedDoneTurnHost host;
    bool newPrompt = false;
    DoneTurnVerification verification{
        clock, store, host,
        {.reread = [](const DoneVerificationRequest&) { return GetParam().reread; },
         .hasNewUserMessageSince = [this](const ConversationInfo&) { return newPrompt; },
         .modifiedAt = [this](const QString&) {
             // Without a write the file dates from 1970 and counts as at rest. With one, its time
             // moves along with the clock and is newer than the read.
             return GetParam().writtenWhileSettling ? clock->now() : QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
         }}};
    QStringList ends;
};

// Each reread ends the verification one way: a fresh answer (a Codex one once its rollout has
// rested), none, or a turn that went on; a turn it read to the end is written back completed.
TEST_P(DoneTurnVerificationTest, EndsAsTheRereadFoundTheTurn)
{
    // Reported as active on purpose: a completed state afterwards can only come from the
    // write-back.
    ConversationInfo reported{.sessionFile = QStringLiteral("/home/dev/s.jsonl"), .sessionId = QStringLiteral("s"),
                              .lastModified = clock->now(), .state = SessionState::active,
                              .agentType = GetParam().agent};
    store.setPublished({reported});
    // With no retries left the first result is final, so a turn that reads as running gives up at
    // once instead of after twelve more reads.
    verification.verify({.conversation = reported, .retriesLeft = 0});
    settle();
    EXPECT_EQ(ends, GetParam().ends);
    EXPECT_EQ(store.published().first().state, GetParam().publishedState.value_or(SessionState::active));
}

const DoneTurnRereadResult kCancelled{.cancelledOrNewUserMessage = true};
// Not flagged as verified: for Codex the answer text is enough, provided the rollout then stays
// untouched.
const DoneTurnRereadResult kCodexAnswer{.assistantText = QStringLiteral("Done.")};

// A cancelled Claude turn is the one row without a write-back. A Codex answer is written back
// before the rest is over, so the row with a late write ends completed although it presents
// nothing, and it sends gaveUp before turnWentOn.
INSTANTIATE_TEST_SUITE_P(
    Rereads, DoneTurnVerificationTest,
    ::testing::Values(
        VerificationCase{"ClaudeAnswered", AgentType::claude, kVerified, false, {"verified:Fixed it."},
                         SessionState::completed},
        VerificationCase{"ClaudeNeverAnswered", AgentType::claude, kStillRunning, false, {"gaveUp"},
                         SessionState::completed},
        VerificationCase{"ClaudeCancelled", AgentType::claude, kCancelled, false, {"gaveUp"}, std::nullopt},
        VerificationCase{"CodexAnsweredAndRested", AgentType::codex, kCodexAnswer, false, {"verified:Done."},
                         SessionState::completed},
        VerificationCase{"CodexWrittenWhileSettling", AgentType::codex, kCodexAnswer, true, {"gaveUp", "turnWentOn"},
                         SessionState::completed},
        VerificationCase{"CodexCancelled", AgentType::codex, kCancelled, false, {"gaveUp"}, SessionState::completed}),
    [](const ::testing::TestParamInfo<VerificationCase>& info) { return std::string(info.param.name); });

// A refresh's late report gets one look for a newer prompt, shortly after.
TEST_F(DoneTurnGateTest, TheQuickLookTellsWhetherTheSessionWentOn)
{
    for (const bool newPrompt : {false, true}) {
        SCOPED_TRACE(newPrompt);
        QStringList ends;
        // Starts from the standard reads and replaces the one that the quick look asks, so the
        // answer does not depend on a file.
        DoneTurnReads reads = DoneTurnReads::standard();
        reads.hasNewUserMessageSince = [newPrompt](const ConversationInfo&) { return newPrompt; };
        // Made anew in each round and declared after the list its handlers write to, so it is
        // destroyed first.
        DoneTurnVerification verification{clock, store, host, reads};
        QObject::connect(&verification, &DoneTurnVerification::noNewPrompt,
                         [&](const ConversationInfo&) { ends << "noNewPrompt"; });
        QObject::connect(&verification, &DoneTurnVerification::turnWentOn, [&](const QString&) { ends << "turnWentOn"; });
        verification.checkForNewPromptSoon(finishedTurn(QStringLiteral("q")));
        // Gives a look that started too early the chance to land and be noticed.
        waitForRereads();
        EXPECT_TRUE(ends.isEmpty()) << "not before the delay";
        // Moves the clock by the 300 ms delay, which starts the look on the pool. The wait after
        // it brings the result in.
        nextReread();
        waitForRereads();
        // Exactly one signal in each round: the look is not repeated, whichever way it ends.
        EXPECT_EQ(ends, QStringList{newPrompt ? "turnWentOn" : "noNewPrompt"});
    }
}

}  // namespace
