/*
 * Pins what the tail probes answer about a Claude transcript: whether it ends interrupted, ends
 * with an unanswered prompt, or shows thinking or a stop confirmation near its end. The tests
 * build JSONL with the shared fixture helpers, write it to one fixed path and probe that path.
 * Answers are cached by file state, so a test that rewrites the file either resets the caches or
 * relies on the changed size, and the cache tests keep the old entry to see when it is reused.
 */
#include "ClaudeTranscriptFixtures.h"
#include "support/TempHome.h"
#include "transcripts/Caches.h"
#include "transcripts/claude/ClaudeInternal.h"
#include "transcripts/claude/ClaudeTranscripts.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace ConversationReader;
using namespace claude_fixture;

namespace {

class ClaudeTailProbesTest : public TempHomeTest {
protected:
    // The caches live outside the fixture, so answers from one test could otherwise reach the
    // next.
    void SetUp() override { resetCachesForTesting(); }
    void TearDown() override { resetCachesForTesting(); }

    QString write(const QByteArray& content) { return tempHome.write(QStringLiteral("p/s.jsonl"), content); }
};

QJsonObject userText(const QString& value, int second = 0)
{
    return entry(QStringLiteral("user"), {{"content", QJsonArray{text(value)}}}, second);
}

// Sits at second 1, between the prompt at 0 and the interrupt at 2.
const QJsonObject kToolCall
    = assistant({toolUse(QStringLiteral("Bash"), {{"command", "make"}})}, QStringLiteral("tool_use"), 1);

}  // namespace

TEST_F(ClaudeTailProbesTest, InterruptedEndingLooksPastBookkeepingAndToolResultsOnly)
{
    QJsonObject sidechain = reply(QStringLiteral("side"), 4);
    // Without the flag this reply would count as an answer, as the case "answered afterwards"
    // shows.
    sidechain.insert(QStringLiteral("isSidechain"), true);
    const QByteArray interrupted = lines({prompt(QStringLiteral("Build it"), 0), kToolCall,
                                          userText(QStringLiteral("[Request interrupted by user]"), 2)});

    struct Case {
        const char* name;
        QByteArray content;
        bool interrupted;
    };
    // The marker has to be the full text in a user entry: the tool-use variant starts alike but
    // goes on after "user", and an assistant quoting the marker doesn't count. A transcript of
    // nothing but skipped entries is not interrupted, the same as an empty one.
    const Case cases[] = {
        {"interrupt last", interrupted, true},
        {"skipped entries after it",
         interrupted + lines({stopHookSummary(3), sidechain, toolResults({QStringLiteral("toolu_1")}, 5)})
             + R"({"type":"file-history-snapshot","snapshot":{}})" + '\n',
         true},
        {"tool-use interrupt",
         lines({prompt(QStringLiteral("Build"), 0), kToolCall,
                userText(QStringLiteral("[Request interrupted by user for tool use]"), 2)}),
         false},
        {"answered afterwards", interrupted + line(reply(QStringLiteral("Stopped."), 3)), false},
        {"only inside an assistant text",
         lines({prompt(QStringLiteral("Quote it"), 0), reply(QStringLiteral("[Request interrupted by user]"), 1)}),
         false},
        {"empty file", QByteArray(), false},
        {"bookkeeping only", line(stopHookSummary(0)), false},
    };
    for (const Case& c : cases) {
        // The cases share one path and may agree in size and date, so a kept answer could pass for
        // the next case's.
        resetCachesForTesting();
        EXPECT_EQ(claudeTranscriptEndsInterrupted(write(c.content)), c.interrupted) << c.name;
    }
    EXPECT_FALSE(claudeTranscriptEndsInterrupted(tempHome.path(QStringLiteral("missing.jsonl"))));
}

TEST_F(ClaudeTailProbesTest, InterruptedEndingIsCachedPerFileState)
{
    const QByteArray interrupted = lines({prompt(QStringLiteral("Build it"), 0), kToolCall,
                                          userText(QStringLiteral("[Request interrupted by user]"), 2)});
    const QString path = write(interrupted);
    const QDateTime modified = QFileInfo(path).lastModified();
    EXPECT_TRUE(claudeTranscriptEndsInterrupted(path));

    // Same size and date: the answer is reused without reading.
    QByteArray same = interrupted;
    // Both words have 11 letters, so the size stays the same while the marker is gone.
    same.replace("[Request interrupted by user]", "[Request xxxxxxxxxxx by user]");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
        file.write(same);
        // The bytes must reach the file before the date is put back, since a later write would
        // move it again. Leaving the block closes the file before it is probed.
        file.flush();
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }
    EXPECT_TRUE(claudeTranscriptEndsInterrupted(path));

    // An append changes the size.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    // The blank line adds no entry; the answer turns false because the text replaced above is now
    // read.
    file.write("\n");
    file.close();
    EXPECT_FALSE(claudeTranscriptEndsInterrupted(path));

}

// The probes of one file share a cache entry: answers found at one file state never stand in
// for the next one, whichever question comes first.
TEST_F(ClaudeTailProbesTest, EveryTailAnswerIsProbedAgainOnceTheFileGrew)
{
    const QString path = write(lines({prompt(QStringLiteral("Build it"), 0)}));
    EXPECT_TRUE(claudeTranscriptEndsWithUserPrompt(path));
    EXPECT_FALSE(transcriptTailHasThinking(path));
    EXPECT_FALSE(claudeTailHasStopConfirmation(path));

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    const QJsonArray thoughtAndAnswer{QJsonObject{{"type", "thinking"}, {"thinking", "plan"}},
                                      text(QStringLiteral("Done."))};
    file.write(lines({assistant(thoughtAndAnswer, QStringLiteral("end_turn"), 1), stopHookSummary(2)}));
    file.close();
    // Asked in the reverse order, and each answer is the opposite of the one before the append, so
    // a leftover from the earlier state would show.
    EXPECT_TRUE(claudeTailHasStopConfirmation(path));
    EXPECT_TRUE(transcriptTailHasThinking(path));
    EXPECT_FALSE(claudeTranscriptEndsWithUserPrompt(path));
}

TEST_F(ClaudeTailProbesTest, UserPromptEndingNeedsAnUnansweredRealPrompt)
{
    const QJsonObject asked = prompt(QStringLiteral("Do it"), 0);
    // Takes the entry by value, so the object passed in stays unflagged.
    const auto flagged = [](QJsonObject entry, const char* flag) {
        entry.insert(QLatin1String(flag), true);
        return entry;
    };
    const QJsonObject synthetic
        = assistant({text(QStringLiteral("No response requested."))}, QStringLiteral("end_turn"), 1, QStringLiteral("<synthetic>"));
    struct Case {
        const char* name;
        QByteArray content;
        bool waiting;
    };
    const Case cases[] = {
        {"prompt last", lines({reply(QStringLiteral("Hi"), 0), prompt(QStringLiteral("Do it"), 1)}), true},
        {"prompt then tool results", lines({prompt(QStringLiteral("Do it"), 0), toolResults({"toolu_1"}, 1)}), true},
        {"answered", lines({prompt(QStringLiteral("Do it"), 0), reply(QStringLiteral("Done"), 1)}), false},
        {"tool id text", line(prompt(QStringLiteral("toolu_01abc"), 0)), false},
        {"notification text", line(prompt(QStringLiteral("task-notification finished"), 0)), false},
        {"tool id mention", line(prompt(QStringLiteral("see tool-use-id 7"), 0)), false},
        {"meta entry only",
         R"({"type":"user","isMeta":true,"message":{"content":"note"}})"
         "\n",
         false},
        {"nothing", QByteArray(), false},
        // Entries that are no prompt leave the reply before them the last word.
        {"the automatic continue entry",
         lines({reply(QStringLiteral("Hi"), 0), prompt(QStringLiteral(" Continue from where you left off. "), 1)}), false},
        {"an injected text", lines({reply(QStringLiteral("Hi"), 0), prompt(QStringLiteral("<system-reminder>x"), 1)}), false},
        {"a text of tags only", lines({reply(QStringLiteral("Hi"), 0), prompt(QStringLiteral("<b></b>"), 1)}), false},
        // Replies the readers pass over leave the prompt before them unanswered.
        {"a sub-agent's reply", lines({asked, flagged(reply(QStringLiteral("Done"), 1), "isSidechain")}), true},
        {"a meta reply", lines({asked, flagged(reply(QStringLiteral("Done"), 1), "isMeta")}), true},
        {"a transcript-only reply", lines({asked, flagged(reply(QStringLiteral("Done"), 1), "isVisibleInTranscriptOnly")}), true},
        {"a synthetic reply", lines({asked, synthetic}), true},
        {"a synthetic reply whose model is escaped", lines({asked, synthetic}).replace("\"<synthetic>\"", "\"\\u003csynthetic>\""), true},
    };
    for (const Case& c : cases) {
        resetCachesForTesting();
        EXPECT_EQ(claudeTranscriptEndsWithUserPrompt(write(c.content)), c.waiting) << c.name;
    }
}

TEST_F(ClaudeTailProbesTest, ThinkingProbeReadsTheLast50000BytesOnly)
{
    // The block's type has a space after the colon, so the probe can't count on compact JSON.
    const QByteArray thinking = R"({"type":"assistant","message":{"content":[{"type": "thinking","thinking":"x"}]}})"
                                "\n";
    EXPECT_TRUE(transcriptTailHasThinking(write(thinking)));

    // 60,000 letters in a later prompt push the thinking line out of the last 50,000 bytes. The
    // file has also grown, so the answer cached above no longer applies.
    const QByteArray later = line(prompt(QString(60'000, QLatin1Char('p'))));
    EXPECT_FALSE(transcriptTailHasThinking(write(thinking + later)));
    EXPECT_FALSE(transcriptTailHasThinking(tempHome.path(QStringLiteral("missing.jsonl"))));
}

TEST_F(ClaudeTailProbesTest, LongTranscriptIsWalkedFromACleanLineStart)
{
    // The window's first line is cut; the walk still reaches the last real entry.
    const QByteArray filler = line(prompt(QString(600'000, QChar(0x00E9)), 0));
    const QByteArray content
        = filler + lines({kToolCall, userText(QStringLiteral("[Request interrupted by user]"), 2)});
    EXPECT_TRUE(claudeTranscriptEndsInterrupted(write(content)));
    resetCachesForTesting();
    // The tool call counts as a reply, so no prompt is left waiting.
    EXPECT_FALSE(claudeTranscriptEndsWithUserPrompt(write(filler + line(kToolCall))));
}
