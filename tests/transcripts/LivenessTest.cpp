/*
 * Checks how long answers about files and processes are reused before they are asked for again,
 * and two plain rules on a transcript's age and on which rollouts count as recent. Time is passed
 * in as seconds through at(), which sets the process table's clock and gives back the matching
 * `now`. Processes come from a fake tree, so a test can remove one and watch the old answer stand
 * until its time is up.
 */
#include "support/FakeProcTree.h"
#include "support/TempHome.h"
#include "transcripts/Caches.h"
#include "transcripts/Liveness.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace ConversationReader;

namespace {

const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);

class LivenessTest : public TempHomeTest {
protected:
    // Each test counts from second 0 again, so an answer left by the one before could still pass
    // as fresh.
    void SetUp() override { resetCachesForTesting(); }
    void TearDown() override { resetCachesForTesting(); }

    // Moves both clocks: the reader's `now` and the process table's listing age.
    QDateTime at(int seconds)
    {
        // Set outright rather than advanced, so at(5) means second 5 however often it is called.
        steady = std::chrono::steady_clock::time_point{} + std::chrono::seconds(seconds);
        return t0.addSecs(seconds);
    }

    FakeProcTree tree;
    /// The process table keeps its own short-lived listing; its clock steps with ours.
    std::chrono::steady_clock::time_point steady{};
    // Declared last because it uses both members above, and so destroyed before them.
    ScopedSystemProcessTable system{tree, [this] { return steady; }};
};

}  // namespace

TEST(TranscriptActivityAgeTest, CountsFromTheEarlierOfActivityAndModification)
{
    const QDateTime modified = t0.addSecs(-100);
    EXPECT_DOUBLE_EQ(transcriptActivityAge(t0, modified, std::nullopt), 100.0);
    // The earlier time wins: activity 300 s before a modification 100 s ago makes 400.
    EXPECT_DOUBLE_EQ(transcriptActivityAge(t0, modified, modified.addSecs(-300)), 400.0);
    EXPECT_DOUBLE_EQ(transcriptActivityAge(t0, modified, modified.addSecs(50)), 100.0);
    // A modification 30 s ahead of now gives a negative age, not zero.
    EXPECT_DOUBLE_EQ(transcriptActivityAge(t0, t0.addSecs(30), std::nullopt), -30.0);
}

TEST_F(LivenessTest, FileAttributesAreReusedForTenSeconds)
{
    const QString path = tempHome.write(QStringLiteral("t.jsonl"), "12345");
    const auto first = cachedFileAttributes(path, at(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, 5);

    tempHome.write(QStringLiteral("t.jsonl"), "1234567890");
    // Five seconds on, the old size of 5 still stands; at exactly ten the file is read again.
    EXPECT_EQ(cachedFileAttributes(path, at(5)), first);
    EXPECT_EQ(cachedFileAttributes(path, at(10))->size, 10);

    // A file that cannot be read is asked again next time rather than remembered as missing.
    const QString later = tempHome.path(QStringLiteral("later.jsonl"));
    EXPECT_FALSE(cachedFileAttributes(later, at(10)));
    tempHome.write(QStringLiteral("later.jsonl"), "x");
    EXPECT_TRUE(cachedFileAttributes(later, at(11)));
}

TEST_F(LivenessTest, OpenTranscriptAnswersLastUpToFiveSeconds)
{
    const QString transcript = tempHome.write(QStringLiteral(".claude/projects/-p/s.jsonl"), "{}\n");
    const QString other = tempHome.write(QStringLiteral("other.jsonl"), "{}\n");
    tree.add(FakeProcess(4100, QStringLiteral("claude")).open(transcript).open(QStringLiteral("socket:[9]")));

    EXPECT_TRUE(isFileOpenByProcess(transcript, at(0)));
    EXPECT_FALSE(isFileOpenByProcess(other, at(0)));

    tree.remove(4100);
    // The limit is inclusive here: the answer from second 0 holds at 5 with the process gone, and
    // lapses at 6.
    EXPECT_TRUE(isFileOpenByProcess(transcript, at(5)));
    EXPECT_FALSE(isFileOpenByProcess(transcript, at(6)));
}

TEST_F(LivenessTest, ProcessNamesMatchWholeAndAreRememberedAfterTheyGo)
{
    tree.add(FakeProcess(500, QStringLiteral("claude-helper")));
    EXPECT_FALSE(isAgentProcessRunning(QStringLiteral("claude"), at(0)));

    tree.add(FakeProcess(501, QStringLiteral("claude")));
    EXPECT_FALSE(isAgentProcessRunning(QStringLiteral("claude"), at(4))) << "answers are reused for 5 s";
    EXPECT_TRUE(isAgentProcessRunning(QStringLiteral("claude"), at(6)));

    tree.remove(501);
    // Last seen at second 6: that is 20 s ago at 26, within the 30 asked for, but 40 s ago at 46.
    EXPECT_TRUE(isAgentProcessRecentlyRunning(QStringLiteral("claude"), 30, at(26)));
    EXPECT_FALSE(isAgentProcessRunning(QStringLiteral("claude"), at(26)));
    EXPECT_FALSE(isAgentProcessRecentlyRunning(QStringLiteral("claude"), 30, at(46)));
    EXPECT_FALSE(isAgentProcessRecentlyRunning(QStringLiteral("codex"), 30, at(46)));
}

TEST_F(LivenessTest, RecentCodexRolloutsAreJsonlUnderTheSessionsFolder)
{
    const QString rollout = tempHome.write(QStringLiteral(".codex/sessions/2025/06/01/rollout-a.jsonl"), "{}\n");
    const QString json = tempHome.write(QStringLiteral(".codex/sessions/2025/06/01/rollout-b.json"), "{}\n");
    const QString elsewhere = tempHome.write(QStringLiteral("codex/rollout-c.jsonl"), "{}\n");
    const QDateTime modified = QFileInfo(rollout).lastModified();

    EXPECT_TRUE(isRecentCodexRollout(rollout, modified.addSecs(-3600)));
    EXPECT_FALSE(isRecentCodexRollout(rollout, modified)) << "strictly later than the cut-off";
    EXPECT_FALSE(isRecentCodexRollout(json, modified.addSecs(-3600)));
    // Only the leading dot of the folder is missing, and that is enough to rule it out.
    EXPECT_FALSE(isRecentCodexRollout(elsewhere, modified.addSecs(-3600)));
    EXPECT_FALSE(isRecentCodexRollout(tempHome.path(QStringLiteral(".codex/sessions/gone.jsonl")), t0.addYears(-20)));
}
