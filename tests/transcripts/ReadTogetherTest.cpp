#include "transcripts/ReadTogether.h"

#include "platform/HeapTrim.h"

#include <QSet>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace ConversationReader::detail;

TEST(ReadTogetherTest, EachItemIsReadOnceAndItsResultKeepsItsPlace)
{
    QList<int> items;
    for (int item = 0; item < 2000; ++item)
        items << item;
    std::vector<std::atomic<int>> reads(items.size());
    const QList<int> squares = readEach(items, [&](int item) {
        reads[size_t(item)].fetch_add(1);
        return item * item;
    });
    ASSERT_EQ(squares.size(), items.size());
    for (int item = 0; item < items.size(); ++item) {
        EXPECT_EQ(squares.at(item), item * item);
        EXPECT_EQ(reads[size_t(item)].load(), 1) << item;
    }
    EXPECT_TRUE(readEach(QList<int>(), [](int item) { return item; }).isEmpty());
}

// A read on a pool with no thread free, as a pass on a busy pool is, is not left waiting for one.
TEST(ReadTogetherTest, WithEveryPoolThreadBusyTheCallerReadsAll)
{
    QThreadPool& pool = *QThreadPool::globalInstance();
    std::latch release(1);
    std::latch busy(pool.maxThreadCount());
    for (int thread = 0; thread < pool.maxThreadCount(); ++thread)
        pool.start([&] {
            busy.count_down();
            release.wait();
        });
    busy.wait();
    QList<QThread*> readOn;
    readTogether(6, [&](qsizetype) { readOn << QThread::currentThread(); });
    release.count_down();
    pool.waitForDone();
    EXPECT_EQ(readOn, QList<QThread*>(6, QThread::currentThread()));
}

// Reads nested in reads, as a pass reads each agent's files within its read of the agents: the
// pool threads that join them, all told, leave every heap arena one thread.
TEST(ReadTogetherTest, ReadsNestedOrNotShareOnePoolThreadPerHeapArenaButOne)
{
    std::mutex mutex;
    QSet<QThread*> reading;
    qsizetype mostAtOnce = 0;
    readTogether(4, [&](qsizetype) {
        readTogether(50, [&](qsizetype) {
            {
                const std::lock_guard lock(mutex);
                reading.insert(QThread::currentThread());
                mostAtOnce = std::max(mostAtOnce, reading.size());
            }
            QThread::usleep(500);
            const std::lock_guard lock(mutex);
            reading.remove(QThread::currentThread());
        });
    });
    EXPECT_LE(mostAtOnce, tunedHeapArenas());
}

// A read that starts while another holds the heap's room for helpers is joined by one once that
// other read is done, between two of its items: each item waits a moment for a second thread.
TEST(ReadTogetherTest, AReadTakesOnTheHelperAnotherReadLeaves)
{
    std::atomic<bool> innerStarted{false};
    std::atomic<bool> readElsewhere{false};
    const auto waitFor = [](const std::atomic<bool>& flag, int milliseconds) {
        for (int waited = 0; !flag && waited < milliseconds; ++waited)
            QThread::usleep(1000);
    };
    readTogether(2, [&](qsizetype outer) {
        if (outer == 1) {
            waitFor(innerStarted, 10'000);
            return;
        }
        const QThread* reader = QThread::currentThread();
        readTogether(50, [&](qsizetype) {
            if (QThread::currentThread() != reader) {
                readElsewhere = true;
                return;
            }
            innerStarted = true;
            waitFor(readElsewhere, 200);
        });
    });
    EXPECT_TRUE(readElsewhere);
}

}  // namespace
