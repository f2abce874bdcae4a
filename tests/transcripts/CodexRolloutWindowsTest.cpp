/*
 * Writes Codex rollout files of chosen size and content and checks what parseCodexMessages reports
 * for them. The tests cover which parts of a large file are read, when a stored result answers in
 * place of the file, and what the head supplies. Time is passed in as kNow plus an offset, so the
 * age of a stored result is exact and no test has to wait. A test that wants a fresh read of the
 * same path resets the caches first. The last test covers the buffer that readers share.
 */
#include "CodexRolloutFixtures.h"
#include "TranscriptTestSupport.h"
#include "support/TempHome.h"
#include "transcripts/Caches.h"
#include "transcripts/FileCache.h"
#include "transcripts/codex/CodexInternal.h"
#include "transcripts/codex/CodexRollouts.h"

#include <gtest/gtest.h>

using namespace ConversationReader;
using namespace rollout;

namespace {

class CodexRolloutWindowsTest : public TempHomeTest {
protected:
    // The caches outlive a single parse, so a result left by one test could answer for another;
    // they are cleared on both sides of each test.
    void SetUp() override { resetCachesForTesting(); }
    void TearDown() override { resetCachesForTesting(); }

    QString rolloutPath(int index = 0) const
    {
        return tempHome.path(QStringLiteral(".codex/sessions/2025/01/15/rollout-%1.jsonl").arg(index));
    }

    // This initialiser may use tempHome because the base class that holds it is constructed first.
    QString path = rolloutPath();
};

// A turn with a prompt, an answer, a pending request and usage, all at the start of the file.
QByteArray headTurn()
{
    // The call c1 gets no output record, so its request stays pending, and the 40 in the usage
    // record is what later shows up as outputTokens.
    return sessionMeta("/work/app", "codex-tui") + turnContext("gpt-5") + taskStarted("t1", 128000)
           + userMessage("early prompt") + agentMessage("early answer") + functionCall("c1", "make", true)
           + tokenCount("last_token_usage", 100, 40);
}

TEST_F(CodexRolloutWindowsTest, FilesUpToTenMillionBytesAreReadWhole)
{
    // The pair holds a position from the start of the file and the record put there. At 9,500,000
    // the answer lies about 500,000 bytes before the end, close enough for the tail window to
    // contain it.
    const QList<QPair<qint64, QByteArray>> late{{9'500'000, agentMessage("tail answer")}};

    writeFile(path, rolloutOfSize(10'000'000, headTurn(), late));
    CodexMessageState state = parseCodexMessages(path, kNow);
    EXPECT_EQ(state.user, QStringLiteral("early prompt"));
    EXPECT_EQ(state.assistant, QStringLiteral("tail answer"));
    EXPECT_EQ(state.pendingPermissions.size(), 1);

    // One byte more: head and tail windows, and the head's turn is forgotten at the boundary.
    resetCachesForTesting();
    writeFile(path, rolloutOfSize(10'000'001, headTurn(), late));
    state = parseCodexMessages(path, kNow);
    // The early prompt is some ten million bytes before the end, so the tail cannot reach it.
    // Reporting it beside the tail's answer would join two unrelated turns.
    EXPECT_EQ(state.user, std::nullopt);
    EXPECT_EQ(state.assistant, QStringLiteral("tail answer"));
    EXPECT_TRUE(state.pendingPermissions.isEmpty());
    EXPECT_FALSE(state.isDone);
    // What outlives a turn is kept from the head.
    EXPECT_EQ(state.cwd, QStringLiteral("/work/app"));
    EXPECT_EQ(state.originator, QStringLiteral("codex-tui"));
    EXPECT_EQ(state.modelName, QStringLiteral("gpt-5"));
    EXPECT_EQ(state.contextWindowSize, 128000);
    EXPECT_EQ(state.outputTokens, 40);
}

TEST_F(CodexRolloutWindowsTest, TailGrowsUpToEightMillionBytesToReachThePrompt)
{
    constexpr qint64 size = 20'000'000;
    const auto promptAt = [&](qint64 bytesBeforeEnd) {
        // Positions are counted back from the end. With 5,000,000 the prompt sits at byte
        // 15,000,000, inside the reach of eight million; with 9,000,000 it sits at 11,000,000,
        // outside it. The answer stays at 19,000,000 in both files, so only the prompt's distance
        // differs.
        return QList<QPair<qint64, QByteArray>>{{size - bytesBeforeEnd, userMessage("recent prompt")},
                                                {size - 1'000'000, agentMessage("recent answer")}};
    };

    writeFile(path, rolloutOfSize(size, headTurn(), promptAt(5'000'000)));
    CodexMessageState state = parseCodexMessages(path, kNow);
    EXPECT_EQ(state.user, QStringLiteral("recent prompt"));
    EXPECT_EQ(state.assistant, QStringLiteral("recent answer"));

    resetCachesForTesting();
    writeFile(path, rolloutOfSize(size, headTurn(), promptAt(9'000'000)));
    state = parseCodexMessages(path, kNow);
    EXPECT_EQ(state.user, std::nullopt);
    EXPECT_EQ(state.assistant, QStringLiteral("recent answer"));
}

TEST_F(CodexRolloutWindowsTest, UnchangedFileIsAnsweredWithoutReadingIt)
{
    const QByteArray bytes = taskStarted("t1") + userMessage("first prompt");
    writeFile(path, bytes);
    ASSERT_EQ(parseCodexMessages(path, kNow).user, QStringLiteral("first prompt"));

    // Both words have five letters, so the swap keeps the file's size. The old prompt coming back
    // a minute later shows that age alone does not cause a read.
    replaceUnnoticed(path, swapped(bytes, "first", "other"));
    EXPECT_EQ(parseCodexMessages(path, kNow.addSecs(60)).user, QStringLiteral("first prompt"));

    // A new modification time is enough to have the file read again, even at the same size.
    setModified(path, QFileInfo(path).lastModified().addSecs(1));
    EXPECT_EQ(parseCodexMessages(path, kNow.addSecs(61)).user, QStringLiteral("other prompt"));
}

TEST_F(CodexRolloutWindowsTest, FreshResultSurvivesGrowthThatCannotChangeTheState)
{
    struct Case {
        const char* name;
        QByteArray growth;
        bool reused;
    };
    // Growth may be ignored for a while only if it cannot start or end a turn or raise a request.
    // The reused cases do change the full result, for example the answer from "working" to "more
    // work", so equality with the first result proves that the growth was not read.
    const Case cases[] = {
        {"an answer", agentMessage("more work"), true},
        {"a usage report", tokenCount("last_token_usage", 5, 5), true},
        {"a tool call, its output and an answer",
         functionCall("c2", "ls", false) + functionCallOutput("c2") + agentMessage("listed"), true},
        // Inside the encoded arguments the quotes around the marker are escaped.
        {"an escalation in encoded arguments", functionCall("c3", "curl x", true), false},
        {"the turn's end", taskComplete("t1"), false},
        {"an abort", turnAborted("t1"), false},
        {"a new prompt", userMessage("again"), false},
        {"an escalation in plain arguments", functionCall("c4", "curl x", true, std::nullopt, true), false},
    };
    for (const Case& c : cases) {
        resetCachesForTesting();
        writeFile(path, taskStarted("t1") + userMessage("go") + agentMessage("working"));
        const CodexMessageState first = parseCodexMessages(path, kNow);
        append(path, c.growth);
        // At 1,900 ms the first result is still within its two seconds, so only the kind of growth
        // decides whether it is reused.
        const CodexMessageState second = parseCodexMessages(path, kNow.addMSecs(1900));
        EXPECT_EQ(second == first, c.reused) << c.name;
        // Two seconds after the parse the growth is always read.
        EXPECT_EQ(parseCodexMessages(path, kNow.addMSecs(2000)) == first, false) << c.name;
    }

    // A file that shrank is read again at once.
    resetCachesForTesting();
    writeFile(path, taskStarted("t1") + userMessage("go") + agentMessage("working"));
    const CodexMessageState first = parseCodexMessages(path, kNow);
    writeFile(path, taskStarted("t1"));
    // Only 100 ms have passed, so the short reuse allowed for growth must not extend to a smaller
    // file.
    EXPECT_NE(parseCodexMessages(path, kNow.addMSecs(100)), first);
}

TEST_F(CodexRolloutWindowsTest, HeadGivesWorkingDirectoryAndOriginator)
{
    struct Case {
        const char* name;
        QByteArray head;
        std::optional<QString> cwd;
        std::optional<QString> originator;
    };
    // The first record with a usable payload settles both values. With the turn context first, the
    // directory is "/q" and the originator stays unset, although a session record with both
    // follows.
    const Case cases[] = {
        {"session record", sessionMeta("/p", "codex_exec") + turnContext("m", "/q"), QStringLiteral("/p"),
         QStringLiteral("codex_exec")},
        {"turn context first", turnContext("m", "/q") + sessionMeta("/p", "codex_exec"), QStringLiteral("/q"),
         std::nullopt},
        {"records without a payload object are passed over",
         line({{"type", "session_meta"}, {"payload", "x"}}) + turnContext("m", "/q"), QStringLiteral("/q"),
         std::nullopt},
        {"neither", userMessage("hi"), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        resetCachesForTesting();
        writeFile(path, c.head + taskStarted("t1"));
        const CodexMessageState state = parseCodexMessages(path, kNow);
        EXPECT_EQ(state.cwd, c.cwd) << c.name;
        EXPECT_EQ(state.originator, c.originator) << c.name;
    }
}

TEST_F(CodexRolloutWindowsTest, ManyRolloutsStayCachedAndAnEvictedOneIsReadAgain)
{
    const QByteArray original = userMessage("first prompt");
    for (int i = 0; i < 300; ++i) {
        writeFile(rolloutPath(i), original);
        ASSERT_EQ(parseCodexMessages(rolloutPath(i), kNow).user, QStringLiteral("first prompt"));
    }

    // Rollout 0 is the oldest of the 300 entries. Its old prompt still being returned shows that
    // none of the later ones pushed it out.
    replaceUnnoticed(rolloutPath(0), swapped(original, "first", "other"));
    EXPECT_EQ(parseCodexMessages(rolloutPath(0), kNow).user, QStringLiteral("first prompt"));
    // With a limit of one byte, storing rollout 300 forces older entries out, so the next parse of
    // rollout 0 has to read the replaced text.
    ConversationReader::detail::setFileCacheByteLimitForTesting(1);
    writeFile(rolloutPath(300), original);
    (void)parseCodexMessages(rolloutPath(300), kNow);
    ConversationReader::detail::setFileCacheByteLimitForTesting(0);
    EXPECT_EQ(parseCodexMessages(rolloutPath(0), kNow).user, QStringLiteral("other prompt"));
}

// Each rollout a thread reads goes into the room the one before it used; a read started while
// that room is in use gets room of its own, and room grown for a long rollout is given back.
TEST(RolloutReadRoomTest, ReadsOneAfterAnotherShareRoomAndNoneOverwritesAnotherInUse)
{
    using detail::RolloutReadRoom;
    // Only the address is kept, to tell later whether a reader received the same buffer.
    const QByteArray* shared = nullptr;
    {
        RolloutReadRoom first(RolloutReadRoom::head);
        shared = &first.bytes();
        first.bytes() = "first rollout";
        {
            RolloutReadRoom nested(RolloutReadRoom::head);
            nested.bytes() = "nested rollout";
            EXPECT_NE(&nested.bytes(), shared);
        }
        EXPECT_EQ(first.bytes(), "first rollout");
        // This grows the buffer to 1,048,576 bytes. The next reader must get the same object back
        // with a smaller capacity, or one long rollout would hold that memory from then on.
        first.bytes().resize(1 << 20);
    }
    RolloutReadRoom next(RolloutReadRoom::head);
    EXPECT_EQ(&next.bytes(), shared);
    EXPECT_LT(next.bytes().capacity(), 1 << 20);
}

}  // namespace
