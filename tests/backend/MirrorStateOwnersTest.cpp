// The small owners of the mirror's state, each through its own interface: the queue of the
// phone's commands, the poll's due rule, the turns ledger and the registry of remote Codex
// sessions.
#include "backend/CodexRemoteRegistry.h"
#include "backend/RemoteCommandPoll.h"
#include "backend/RemoteCommandQueue.h"
#include "backend/TurnsMirrorLedger.h"

#include "support/EventLoop.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

RemotePromptCommand command(const QString& id, const QString& sessionId)
{
    return {.commandId = id, .sessionId = sessionId, .prompt = QStringLiteral("fix the build")};
}

// Turns an empty result into the text none, so one string comparison covers both the command
// handed out and nothing to hand out.
QString idOf(const std::optional<RemotePromptCommand>& taken)
{
    return taken ? taken->commandId : QStringLiteral("none");
}

using Admission = RemoteCommandQueue::Admission;

CodexRemoteSessionState session(const QString& shortId, const QString& fullId, const QString& server)
{
    CodexRemoteSessionState state;
    state.shortSessionId = shortId;
    state.fullThreadId = fullId;
    state.serverURL = server;
    return state;
}

}  // namespace

// admit() starts a command or queues it behind the one running in its session; finish() ends that
// one and hands out the next, which is then admitted in its turn.
TEST(RemoteCommandQueueTest, OneCommandRunsPerSessionAndTheOthersFollowInOrder)
{
    RemoteCommandQueue queue;
    EXPECT_EQ(queue.admit(command("a", "s1")), Admission::admitted);
    EXPECT_EQ(queue.admit(command("a", "s1")), Admission::duplicate);
    EXPECT_EQ(queue.admit(command("x", "s2")), Admission::admitted) << "another session runs beside it";
    EXPECT_EQ(queue.admit(command("b", "s1")), Admission::queued);
    EXPECT_EQ(queue.admit(command("c", "s1")), Admission::queued);
    EXPECT_EQ(queue.admit(command("b", "s1")), Admission::queued) << "seen again by the poll";

    EXPECT_EQ(idOf(queue.finish("a", "s1")), "b");
    EXPECT_EQ(queue.admit(command("b", "s1")), Admission::admitted);
    EXPECT_EQ(idOf(queue.finish("b", "s1")), "c") << "b was held once";
    EXPECT_EQ(queue.admit(command("c", "s1")), Admission::admitted);
    EXPECT_EQ(idOf(queue.finish("c", "s1")), "none");
    EXPECT_EQ(idOf(queue.finish("x", "s2")), "none");
}

// A command held behind a permission card can still be admitted by the poll or the channel
// once the card is old, or be held while it runs: either way it is delivered once.
TEST(RemoteCommandQueueTest, AHeldCommandThatRunsIsNotTakenAgainWhenItEnds)
{
    // Two orders of the same events, each run on a fresh queue: hold() then admit(), and admit()
    // then hold().
    const struct {
        const char* name;
        bool heldBeforeItRuns;
    } cases[] = {{"held, then admitted", true}, {"held while it runs", false}};
    for (const auto& c : cases) {
        RemoteCommandQueue queue;
        if (c.heldBeforeItRuns) {
            EXPECT_TRUE(queue.hold(command("a", "s1"))) << c.name;
        }
        EXPECT_EQ(queue.admit(command("a", "s1")), Admission::admitted) << c.name;
        if (!c.heldBeforeItRuns) {
            // hold() answers whether it took the command; a running one is refused, so finish()
            // has no copy left to hand out.
            EXPECT_FALSE(queue.hold(command("a", "s1"))) << c.name << ": it runs already";
        }
        EXPECT_EQ(idOf(queue.finish("a", "s1")), "none") << c.name;
        // Asked separately because finish() and takeNext() are two ways out of the queue, and the
        // command must come out of neither.
        EXPECT_EQ(idOf(queue.takeNext("s1")), "none") << c.name << ": the card's answer drains nothing";
    }
}

TEST(RemoteCommandQueueTest, IgnoredRowsAreTheLatestTwoHundredAndACancellationIsClaimedOnce)
{
    RemoteCommandQueue queue;
    // Rows 0 to 204 make 205 entries, so the five oldest, row-0 to row-4, drop out and row-5
    // becomes the first.
    for (int i = 0; i < 205; ++i)
        queue.ignore(QStringLiteral("row-%1").arg(i));
    // A repeat of the newest row must not be stored twice: a second entry would push out row-5 and
    // leave row-6 in front.
    queue.ignore(QStringLiteral("row-204"));
    EXPECT_EQ(queue.ignoredIds().size(), 200);
    EXPECT_EQ(queue.ignoredIds().first(), "row-5");
    EXPECT_EQ(queue.ignoredIds().last(), "row-204");

    EXPECT_TRUE(queue.claimCancellation("a"));
    EXPECT_FALSE(queue.claimCancellation("a"));
    EXPECT_TRUE(queue.claimCancellation("b"));
}

TEST(RemoteCommandPollTest, ATickIsDueAfterAnIntervalWhileTheChannelIsDownAndTwoAndAHalfWhileItIsUp)
{
    FakeClock clock;
    RemoteCommandPoll poll(10s, clock, nullptr);
    EXPECT_TRUE(poll.claim(true)) << "the first poll is always due";
    // Time counts from the last claim that was granted; refused ones do not restart it. With a 10
    // s interval, 9 s is early and 10 s is due while the channel is down. With it up the limit is
    // 25 s, so 10 and 24 s are refused and 25 s is granted; the last step is back at 10 s with the
    // channel down.
    const struct {
        std::chrono::milliseconds after;
        bool channelUp;
        bool due;
    } steps[] = {
        {9s, false, false}, {1s, false, true},  {10s, true, false},
        {14s, true, false}, {1s, true, true},   {10s, false, true},
    };
    for (const auto& step : steps) {
        clock.advance(step.after);
        EXPECT_EQ(poll.claim(step.channelUp), step.due)
            << "after " << step.after.count() << " ms, channel up " << step.channelUp;
    }
}

TEST(RemoteCommandPollTest, ItTicksEveryIntervalOnceStarted)
{
    FakeClock clock;
    RemoteCommandPoll poll(20ms, clock, nullptr);
    int ticks = 0;
    QObject::connect(&poll, &RemoteCommandPoll::ticked, [&] { ++ticks; });
    processEventsFor(100ms);
    EXPECT_EQ(ticks, 0) << "not before start";
    poll.start();
    EXPECT_TRUE(waitUntil([&] { return ticks >= 2; }, 2s));
}

TEST(TurnsMirrorLedgerTest, AParseIsClaimedOncePerTranscriptStateAndSession)
{
    TurnsMirrorLedger ledger;
    const TranscriptSignature first{QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC), 120};
    const TranscriptSignature grown{first.modified.addSecs(5), 300};

    // An empty result grants the claim, a text is the reason for refusing it: inflight for the
    // same key, session-inflight for another key of a session that is still parsing.
    EXPECT_EQ(ledger.claimParse("s1", first, "s1@120"), std::nullopt);
    EXPECT_TRUE(ledger.isParsing("s1"));
    EXPECT_EQ(ledger.claimParse("s1", first, "s1@120"), QStringLiteral("inflight"));
    EXPECT_EQ(ledger.claimParse("s1", grown, "s1@300"), QStringLiteral("session-inflight"));
    EXPECT_EQ(ledger.claimParse("s2", first, "s2@120"), std::nullopt) << "another session parses beside it";

    // Recorded before the release, so that the next claim for this signature finds it already
    // synced. Releasing by itself frees the key and the session, but it is this memory that gives
    // the answer unchanged.
    ledger.withMemory([&](TurnSyncMemory& memory) { memory.recordSyncedSignatures({{"s1", first}}); });
    ledger.releaseParses({"s1@120"}, {"s1"});
    EXPECT_FALSE(ledger.isParsing("s1"));
    EXPECT_EQ(ledger.claimParse("s1", first, "s1@120"), QStringLiteral("unchanged"));
    EXPECT_EQ(ledger.claimParse("s1", grown, "s1@300"), std::nullopt);
}

TEST(TurnsMirrorLedgerTest, ARetryWaitsOncePerSessionAndThePassRunsOncePerInterval)
{
    TurnsMirrorLedger ledger;
    EXPECT_TRUE(ledger.claimDeferredRetry("s1"));
    EXPECT_FALSE(ledger.claimDeferredRetry("s1"));
    EXPECT_TRUE(ledger.claimDeferredRetry("s2"));
    ledger.endDeferredRetry("s1");
    EXPECT_TRUE(ledger.claimDeferredRetry("s1"));

    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    // 29,999 ms is one short of the interval and 30,000 is enough. After resetPass() the next
    // claim passes although just 1 ms has gone by since the last one.
    EXPECT_TRUE(ledger.claimPass(start, 30'000));
    EXPECT_FALSE(ledger.claimPass(start.addMSecs(29'999), 30'000));
    EXPECT_TRUE(ledger.claimPass(start.addMSecs(30'000), 30'000));
    ledger.resetPass();
    EXPECT_TRUE(ledger.claimPass(start.addMSecs(30'001), 30'000));
}

TEST(CodexRemoteRegistryTest, ASessionIsFoundByItsFullThreadIdOrByAShortIdAlone)
{
    CodexRemoteRegistry registry;
    const QString full = QStringLiteral("0197a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    registry.file(session("0197a1b2", full, "stdio://"));
    // Refused because the full thread id is taken, even though the short id and the server differ.
    EXPECT_FALSE(registry.fileIfAbsent(session("other", full, "ws://127.0.0.1:4500")));
    EXPECT_TRUE(registry.fileIfAbsent(session("5b5b5b5b", "5b5b5b5b-0000-7000-8000-000000000000", "stdio://")));

    // A full id must match entirely; its first eight characters find the session just when they
    // are given alone. Empty and unknown ids find nothing.
    const struct {
        const char* id;
        std::optional<QString> found;
    } lookups[] = {
        {"0197a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", full},
        {"0197a1b2", full},
        // A full id of another thread that happens to share the short form names no session.
        {"0197a1b2-0000-7000-8000-000000000000", std::nullopt},
        {"", std::nullopt},
        {"ffffffff", std::nullopt},
    };
    for (const auto& lookup : lookups) {
        const std::optional<CodexRemoteSessionState> session = registry.find(QString::fromLatin1(lookup.id));
        EXPECT_EQ(session ? std::optional(session->fullThreadId) : std::nullopt, lookup.found) << lookup.id;
    }
    EXPECT_EQ(registry.find(full)->serverURL, "stdio://") << "the first filing stands";

    registry.remove({full});
    EXPECT_FALSE(registry.contains(full));
    // The session filed under 5b5b5b5b is the one left.
    EXPECT_EQ(registry.sessions().size(), 1);
}

TEST(CodexRemoteRegistryTest, TheMissingCodexNoticeIsClaimedOncePerCooldown)
{
    CodexRemoteRegistry registry;
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    EXPECT_TRUE(registry.claimMissingNotice(start, 300));
    EXPECT_FALSE(registry.claimMissingNotice(start.addSecs(299), 300));
    // This claim restarts the cooldown. The one at 301 is 1 s after it and is refused; counted
    // from the first notice it would have passed.
    EXPECT_TRUE(registry.claimMissingNotice(start.addSecs(300), 300));
    EXPECT_FALSE(registry.claimMissingNotice(start.addSecs(301), 300)) << "counted from the last notice";
}
