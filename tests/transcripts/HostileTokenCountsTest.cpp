/*
 * Checks that token counts in transcripts are brought into the range from 0 to a fixed cap, and
 * that sums of them stop at the cap too. Each case copies a fixture into the temporary home with
 * one raw JSON value in place of its counts, then runs the Claude or the Codex readers over the
 * copy. The turn and message readers are both compared with figures worked out from what a single
 * count reads as.
 */
#include "CodexRolloutFixtures.h"
#include "support/TempHome.h"
#include "transcripts/Caches.h"
#include "transcripts/ConversationTurn.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/claude/ClaudeTurns.h"
#include "transcripts/codex/CodexRollouts.h"
#include "transcripts/codex/CodexTurns.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace ConversationReader;

// The reproducers carry every token count as the largest 64-bit integer, which the readers once
// added up past its limit. Each case writes another raw JSON value in its place.

namespace {

// The cap for one count as well as for a sum. A 64-bit integer has room for about nine thousand
// values of this size, so adding a few before capping cannot overflow.
constexpr qint64 kMax = 1'000'000'000'000'000;
// Must match the digits in the fixtures exactly, or the replacement changes nothing and the cases
// all read the same file.
const QByteArray kPlaceholder = QByteArrayLiteral("9223372036854775807");

// The json text is pasted in as it stands, so it must be a valid JSON value by itself; the string
// case brings its own quotes.
struct HostileCount {
    const char* json;
    qint64 each;  // what one count reads as
};

// Too large reads as the cap; negative, fractional, quoted and null read as 0. 400000000000000 is
// under the cap alone but over it when added three times, so it tests the sum apart from the
// single count.
const HostileCount kHostileCounts[] = {
    {"9223372036854775807", kMax}, {"-9223372036854775808", 0}, {"1e300", kMax},
    {"400000000000000", 400'000'000'000'000}, {"-7", 0}, {"12.5", 0},
    {"\"100\"", 0}, {"null", 0}, {"1000", 1000},
};

// For 400000000000000, two make 800000000000000 and stay as they are, while three make
// 1200000000000000 and are cut to the cap.
qint64 saturatedSum(qint64 each, int times)
{
    return std::min(each * times, kMax);  // each is at most kMax, so three of them fit
}

class HostileTokenCountsTest : public TempHomeTest {
protected:
    void SetUp() override { resetCachesForTesting(); }
    void TearDown() override { resetCachesForTesting(); }

    QString write(const char* fixture, const HostileCount& count)
    {
        // All cases of one test write to the same path, so a result cached for the previous value
        // could otherwise answer for this one.
        resetCachesForTesting();
        QFile source(QStringLiteral(VESTIBROOK_REPRODUCERS "/") + QLatin1String(fixture));
        EXPECT_TRUE(source.open(QIODevice::ReadOnly)) << fixture;
        const QString path = tempHome.path(QStringLiteral("transcripts/") + QLatin1String(fixture));
        rollout::writeFile(path, source.readAll().replace(kPlaceholder, count.json));
        return path;
    }
};

}  // namespace

TEST_F(HostileTokenCountsTest, ClaudeCountsAreClampedAndSumsSaturate)
{
    for (const HostileCount& count : kHostileCounts) {
        SCOPED_TRACE(count.json);
        const QString path = write("claude-token-overflow.jsonl", count);
        const qint64 context = saturatedSum(count.each, 3);

        const QList<ConversationTurnData> turns = parseClaudeTurns(path, 10);
        ASSERT_EQ(turns.size(), 1);
        EXPECT_EQ(turns[0].ctxTokens, context);
        EXPECT_EQ(turns[0].outTokens, saturatedSum(count.each, 2));
        EXPECT_EQ(lastAssistantContextTokens(path), context);

        const ParsedMessages parsed = parseClaudeMessages(path);
        // The message totals hold one count each, unlike the turn above, whose output is the sum
        // of two.
        EXPECT_EQ(QList<qint64>({parsed.inputTokens, parsed.outputTokens, parsed.cacheReadTokens,
                                 parsed.cacheCreationTokens}),
                  QList<qint64>(4, count.each));
    }
}

TEST_F(HostileTokenCountsTest, CodexCountsAreClampedAndSumsSaturate)
{
    for (const HostileCount& count : kHostileCounts) {
        SCOPED_TRACE(count.json);
        const QString path = write("codex-token-overflow.jsonl", count);

        const CodexMessageState state = parseCodexMessages(path);
        // Input and cached input are the same value in each case, so their difference is 0 even at
        // the cap.
        EXPECT_EQ(state.inputTokens, 0) << "input less the cached input";
        EXPECT_EQ(state.outputTokens, saturatedSum(count.each, 2));
        EXPECT_EQ(state.cachedInputTokens, count.each);

        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const CodexTurnsResult built = buildCodexTurns(file.readAll(), 10);
        ASSERT_EQ(built.turns.size(), 1);
        // The context here is a single count, where the Claude turn adds up three.
        EXPECT_EQ(built.turns[0].ctxTokens, count.each);
        EXPECT_EQ(built.turns[0].outTokens, saturatedSum(count.each, 2));
    }
}
