/*
 * Drives TurnsSyncScheduler with a clock the test moves by hand and checks its decisions from the
 * log lines it writes. The scheduler takes requests on its own queue, while the syncs and the
 * clock's timers need the main loop. A test therefore picks between two waits: queueWrote sleeps
 * and keeps the syncs held, mainLoopReaches lets them run. A request's log line has to be seen
 * before the clock moves on, or the request could be handled at a later time than the test means.
 */
#include "backend/AccountLink.h"
#include "backend/MirrorParts.h"
#include "backend/SessionRowMirror.h"
#include "backend/TurnsSync.h"
#include "backend/TurnsSyncScheduler.h"
#include "platform/Paths.h"

#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/TempHome.h"

#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ConversationReader::ConversationInfo;

namespace {

/// The scheduler's decisions, with the time stamps cut off.
QStringList schedulerLog()
{
    QStringList lines;
    const auto folder = Paths::runtimeDir();
    QFile file(folder.value_or(QString()) + "/vestibrook-sync.log");
    if (!folder || !file.open(QIODevice::ReadOnly))
        return lines;
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
        // Drops the first space-separated field, the time stamp: "T fire sid=a queueWait=200ms"
        // becomes "fire sid=a queueWait=200ms".
        const QString message = line.section(' ', 1);
        if (!message.startsWith("turn-sync skip"))
            lines << message;
    }
    return lines;
}

/// Waits for the scheduler's queue to write `line` without running the main loop, so the
/// worker it started cannot run meanwhile.
bool queueWrote(const QString& line, qsizetype times = 1)
{
    // 400 rounds of 5 ms give the queue at least two seconds. A log that does not exist yet reads
    // as an empty list and counts as zero.
    for (int i = 0; i < 400; ++i) {
        if (schedulerLog().count(line) >= times)
            return true;
        QThread::msleep(5);
    }
    return false;
}

class TurnsSchedulerTest : public ::testing::Test {
protected:
    // Members are built top down and destroyed bottom up. turns takes parts declared above it and
    // scheduler takes turns, so this order has to stay.
    TempHome home;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    struct NoCommands : TurnsSync::Host {
        std::optional<QString> takeDispatchedCommand(const QString&, const QString&) override { return {}; }
    } commands;
    AccountLink account{{}, {}};
    SessionRowMirror sessionRows;
    // No backend: every sync ends at once, so only the scheduler's own steps take time.
    TurnsSync turns{{.client = nullptr, .deviceId = {}, .account = account, .clock = *clock}, 45s, sessionRows, commands};
    TurnsSyncScheduler scheduler{turns, *clock};

    static ConversationInfo session(const QString& id) { return {.sessionId = id}; }
    /// Runs the main loop (the workers and the clock's timers) until the log shows `line`.
    static bool mainLoopReaches(const QString& line)
    {
        return waitUntil([&] { return schedulerLog().contains(line); }, 5s);
    }
};

}  // namespace

TEST_F(TurnsSchedulerTest, RequestsCloserThanASecondWaitAndTheNewestReplacesTheHeldOne)
{
    scheduler.schedule(session("a"), 200ms);
    ASSERT_TRUE(mainLoopReaches("done sid=a upload=0ms total=0ms"));

    clock->advance(300ms);
    // At 300 ms the last sync is less than a second old, so this request is held. The one at 400
    // ms replaces it and moves the due time from 500 to 600 ms; queueWait counts from the newer
    // request, 600 - 400 = 200.
    scheduler.schedule(session("a"), 200ms);
    ASSERT_TRUE(queueWrote("schedule sid=a delay=200ms"));
    clock->advance(100ms);
    scheduler.schedule(session("a"), 200ms);
    ASSERT_TRUE(queueWrote("reschedule sid=a delay=200ms"));
    processEventsFor(50ms);  // the clock's timers start on the main thread
    clock->advance(200ms);
    ASSERT_TRUE(mainLoopReaches("done sid=a upload=0ms total=200ms"));
    // Only the newest request fired.
    EXPECT_EQ(schedulerLog(), QStringList({"immediate sid=a", "done sid=a upload=0ms total=0ms",
                                           "schedule sid=a delay=200ms", "reschedule sid=a delay=200ms",
                                           "fire sid=a queueWait=200ms", "done sid=a upload=0ms total=200ms"}));
}

TEST_F(TurnsSchedulerTest, OneSyncAtATimeWithFollowUpsBeforeWaitingSessions)
{
    scheduler.schedule(session("a"), 0ms);
    scheduler.schedule(session("b"), 0ms);
    // The worker for a needs the main loop, which stands still here, so a stays active and b has
    // to queue.
    ASSERT_TRUE(queueWrote("queue sid=b active=1"));
    // A full second makes the next requests immediate again, and gives a's first sync its total of
    // 1000ms.
    clock->advance(1s);
    scheduler.schedule(session("a"), 0ms);  // runs: folded into one follow-up
    scheduler.schedule(session("b"), 0ms);  // waits: keeps its place
    ASSERT_TRUE(queueWrote("queue sid=b active=1", 2));

    ASSERT_TRUE(mainLoopReaches("done sid=b upload=0ms total=0ms"));
    EXPECT_EQ(schedulerLog(),
              QStringList({"immediate sid=a", "immediate sid=b", "queue sid=b active=1", "immediate sid=a",
                           "coalesce sid=a", "immediate sid=b", "queue sid=b active=1",
                           "done sid=a upload=0ms total=1000ms", "followup sid=a", "done sid=a upload=0ms total=0ms",
                           "dequeue sid=b", "done sid=b upload=0ms total=0ms"}));
}

TEST_F(TurnsSchedulerTest, SessionsSyncedOverASecondAgoAndTheQueuesRoomAreNotKept)
{
    for (const char* id : {"a", "b", "c"})
        scheduler.schedule(session(id), 0ms);
    ASSERT_TRUE(mainLoopReaches("done sid=c upload=0ms total=0ms"));
    EXPECT_EQ(scheduler.heldCount(), 3) << "the emptied queue keeps no room";

    // An age of exactly one second is enough: a, b and c were synced at 0 ms and are no longer
    // held once d is done.
    clock->advance(1s);
    scheduler.schedule(session("d"), 0ms);
    ASSERT_TRUE(mainLoopReaches("done sid=d upload=0ms total=0ms"));
    EXPECT_EQ(scheduler.heldCount(), 1) << "only the session synced within the second";
}
