/*
 * Checks a cache of values read from files, held under a byte budget by evicting the least
 * recently used entry. Each value is stored with the file's stamp, its modification time and size:
 * findCurrent answers only if the stamp still matches, while find looks at the key alone. The
 * cases measure what an entry costs instead of assuming it, then fill the 4096-byte cache to the
 * brim and see which keys survive the next store.
 */
#include "transcripts/FileCache.h"

#include <gtest/gtest.h>

namespace {

using ConversationReader::detail::FileCache;
using ConversationReader::detail::FileStamp;

// The time is fixed, so two stamps differ only in size unless a test changes the time itself.
FileStamp stamp(quint64 size)
{
    return {QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC), size};
}

// Every entry costs the same, so the budget is a count of entries.
struct SmallCache : ::testing::Test {
    FileCache<int> cache{4096};

    std::optional<int> current(const QString& key, const FileStamp& at)
    {
        const auto value = cache.findCurrent(key, at);
        return value ? std::optional(*value) : std::nullopt;
    }

    // Measured in a separate cache with plenty of room, so that nothing is evicted and the
    // fixture's own cache stays empty. The result is the stated cost of 100 plus the cache's
    // overhead for an entry.
    qint64 oneEntry()
    {
        FileCache<int> probe(1 << 20);
        probe.store(QStringLiteral("/p0"), {stamp(1), 0}, 100);
        return probe.bytes();
    }
};

TEST_F(SmallCache, EvictsTheLeastRecentlyUsedNeverEverything)
{
    const qint64 perEntry = oneEntry();
    const int fits = int(4096 / perEntry);
    // With fewer than three entries, losing only the oldest could hardly be told from losing
    // nearly everything.
    ASSERT_GE(fits, 3);
    for (int i = 0; i < fits; ++i)
        cache.store(QStringLiteral("/p%1").arg(i), {stamp(1), i}, 100);
    ASSERT_EQ(cache.size(), fits);

    // Reading /p0 makes /p1 the oldest, so the next store evicts /p1 alone.
    ASSERT_TRUE(cache.find(QStringLiteral("/p0")));
    cache.store(QStringLiteral("/new"), {stamp(1), 99}, 100);
    EXPECT_EQ(cache.size(), fits);
    EXPECT_TRUE(cache.find(QStringLiteral("/p0")));
    EXPECT_FALSE(cache.find(QStringLiteral("/p1")));
    EXPECT_EQ(current(QStringLiteral("/new"), stamp(1)), 99);
    EXPECT_LE(cache.bytes(), 4096);
}

TEST_F(SmallCache, AnswersOnlyForTheFileStateItWasReadAt)
{
    cache.store(QStringLiteral("/a"), {stamp(10), 1}, 0);
    EXPECT_EQ(current(QStringLiteral("/a"), stamp(10)), 1);
    EXPECT_FALSE(cache.findCurrent(QStringLiteral("/a"), stamp(11)));
    // Same size, one second later: a changed time alone makes the entry out of date.
    FileStamp touched = stamp(10);
    touched.modifiedAt = touched.modifiedAt.addSecs(1);
    EXPECT_FALSE(cache.findCurrent(QStringLiteral("/a"), touched));
    // Replacing an entry counts it once, at its new cost.
    const qint64 before = cache.bytes();
    // The stated cost goes from 0 to 50, so the total must grow by exactly 50. If the old entry
    // were still counted, its overhead would be in there twice.
    cache.store(QStringLiteral("/a"), {stamp(11), 2}, 50);
    EXPECT_EQ(cache.bytes(), before + 50);
    EXPECT_EQ(cache.size(), 1);
    EXPECT_EQ(current(QStringLiteral("/a"), stamp(11)), 2);
}

TEST_F(SmallCache, ARefreshedEntryBecomesTheNewest)
{
    const int fits = int(4096 / oneEntry());
    for (int i = 0; i < fits; ++i)
        cache.store(QStringLiteral("/p%1").arg(i), {stamp(1), i}, 100);
    // Storing over /p0 renews its place as well as its value, which leaves /p1 as the oldest when
    // /new needs room.
    cache.store(QStringLiteral("/p0"), {stamp(2), 7}, 100);
    cache.store(QStringLiteral("/new"), {stamp(1), 99}, 100);
    EXPECT_EQ(cache.size(), fits);
    EXPECT_EQ(current(QStringLiteral("/p0"), stamp(2)), 7);
    EXPECT_FALSE(cache.find(QStringLiteral("/p1")));
}

TEST_F(SmallCache, KeepsAnEntryLargerThanTheBudgetUntilTheNextStore)
{
    // The entry is far over the 4096 bytes, yet a store does not evict what it has just added; the
    // next store does.
    cache.store(QStringLiteral("/big"), {stamp(1), 1}, 1 << 20);
    EXPECT_EQ(current(QStringLiteral("/big"), stamp(1)), 1);
    cache.store(QStringLiteral("/s0"), {stamp(1), 2}, 0);
    EXPECT_FALSE(cache.find(QStringLiteral("/big")));
    EXPECT_EQ(cache.size(), 1);
    // /s0 was stored at cost 0 and its key is as long as the probe's, so only the overhead
    // remains: one entry less its 100.
    EXPECT_EQ(cache.bytes(), oneEntry() - 100);
}

TEST_F(SmallCache, StoreMergedSeesThePreviousEntryInTheSameStep)
{
    // Previous.value is dereferenced even on the first call, when the key has no entry, and counts
    // as 0 there: 0 + 5 = 5, then 5 + 7 = 12. The second call has a new stamp, so the merge is
    // handed the old value although its stamp no longer matches.
    const auto sum = [](const FileCache<int>::Found& previous, int value) { return *previous.value + value; };
    const auto noCost = [](int) { return qint64(0); };
    EXPECT_EQ(*cache.storeMerged(QStringLiteral("/m"), stamp(1), 5, sum, noCost), 5);
    EXPECT_EQ(*cache.storeMerged(QStringLiteral("/m"), stamp(2), 7, sum, noCost), 12);
    EXPECT_EQ(current(QStringLiteral("/m"), stamp(2)), 12);
}

// Readers hold what they were handed while the pass goes on; another reader may evict it meanwhile.
TEST_F(SmallCache, AValueHandedOutOutlivesItsEntry)
{
    const auto held = cache.store(QStringLiteral("/h"), {stamp(1), 42}, 0);
    const auto found = cache.findCurrent(QStringLiteral("/h"), stamp(1));
    cache.clear();
    ASSERT_TRUE(held && found);
    EXPECT_EQ(*held, 42);
    EXPECT_EQ(found, held);
}

TEST_F(SmallCache, TheTestingBudgetOverridesEveryCache)
{
    // At one byte every entry is over the budget, so each store evicts the one before it and only
    // /p4 is left.
    ConversationReader::detail::setFileCacheByteLimitForTesting(1);
    for (int i = 0; i < 5; ++i)
        cache.store(QStringLiteral("/p%1").arg(i), {stamp(1), i}, 0);
    // The limit does not belong to this fixture's cache, so leaving it at 1 would carry over into
    // later tests of the process.
    ConversationReader::detail::setFileCacheByteLimitForTesting(0);
    EXPECT_EQ(cache.size(), 1);
    EXPECT_TRUE(cache.find(QStringLiteral("/p4")));
}

}  // namespace
