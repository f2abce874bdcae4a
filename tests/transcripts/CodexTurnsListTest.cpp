/*
 * Checks how Codex session logs become a list of recent turns: matching and merging two
 * descriptions of one turn, finding where recent turns begin in the file, and building the
 * numbered list. The first tests work on turns built in memory; the later ones write JSON-line
 * records to a temporary rollout file and parse it. Parsed lists are cached between calls, so the
 * file tests clear the caches around each test and sometimes midway. Many of them also pass a
 * seed, the caller's earlier list, which can supply numbers and details when the part of the file
 * that was read cannot.
 */
#include "CodexRolloutFixtures.h"
#include "support/TempHome.h"
#include "transcripts/Caches.h"
#include "transcripts/ConversationTurn.h"
#include "transcripts/codex/CodexTurns.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace ConversationReader;
using namespace rollout;

namespace {

using Turns = QList<ConversationTurnData>;

// Leaving out the id forces matching to rely on number, prompt, time and preview. The prompt is
// stored twice, as the message and as a user block, so merging has a block to work on.
ConversationTurnData turn(qint64 number, const QString& prompt, std::optional<QString> id = std::nullopt)
{
    ConversationTurnData t;
    t.turnNumber = number;
    t.userMessage = prompt;
    t.turnId = std::move(id);
    t.blocks = {QJsonObject{{"type", "user"}, {"text", prompt}}};
    return t;
}

QList<qint64> numbers(const Turns& turns)
{
    QList<qint64> out;
    for (const auto& t : turns)
        out << t.turnNumber;
    return out;
}

QStringList prompts(const Turns& turns)
{
    QStringList out;
    for (const auto& t : turns)
        out << t.userMessage;
    return out;
}

// ── Matching and merging ──────────────────────────────────────────────────────────────────

TEST(CodexTurnMatching, SameTurn)
{
    // This prompt has 17 characters. A prompt that long matches a longer one it begins, while the
    // two-character "ok" below is too short to count as a shared beginning.
    const QString seventeen = QStringLiteral("refactor the code");
    // Ids outrank the rest: different ids separate turns with equal number and prompt, and equal
    // ids join turns whose number and prompt both differ.
    EXPECT_FALSE(isSameTurn(turn(1, "same", "a"), turn(1, "same", "b")));
    EXPECT_TRUE(isSameTurn(turn(1, "one", "a"), turn(9, "other", "a")));
    // Without ids the numbers must agree, even when the prompts are identical.
    EXPECT_FALSE(isSameTurn(turn(4, "same"), turn(5, "same")));
    EXPECT_TRUE(isSameTurn(turn(3, seventeen), turn(3, seventeen + " in src/ please")));
    EXPECT_FALSE(isSameTurn(turn(3, "ok"), turn(3, "ok then, ship it now")));
    EXPECT_TRUE(isSameTurn(turn(3, "fix\nthe build"), turn(3, " fix the build ")));
    // Two blank prompts are no evidence of a match, although both normalize to the same empty
    // text.
    EXPECT_FALSE(isSameTurn(turn(3, "  "), turn(3, "\n")));

    // Each whitespace character becomes one space and runs are not collapsed. The tab therefore
    // equals a single space, but one space never equals two.
    EXPECT_TRUE(promptTextsMatch("fix\tthe  build", "fix the  build"));
    EXPECT_FALSE(promptTextsMatch("fix the build", "fix the  build"));
    // The ends are trimmed, while the newline and the tab between the letters become two spaces.
    EXPECT_EQ(normalizePromptWhitespace(" a\n\tb "), "a  b");
}

TEST(CodexTurnMatching, WindowTurnAgainstSeed)
{
    const QDateTime at = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);
    // Number and prompt stay equal and no id is set, so only preview, time and running state can
    // decide the outcomes below.
    const auto withPreview = [&](const QString& preview, qint64 offsetMs, bool active = false) {
        ConversationTurnData t = turn(1, "deploy");
        t.assistantPreview = preview;
        t.timestamp = at.addMSecs(offsetMs);
        t.isActive = active;
        return t;
    };
    EXPECT_FALSE(windowTurnMatchesSeed(turn(1, "same", "a"), turn(1, "same", "b")));
    // When both sides have a time, it decides: 500 ms apart matches despite unrelated previews,
    // and 1500 ms apart fails despite equal ones.
    EXPECT_TRUE(windowTurnMatchesSeed(withPreview("one thing", 0), withPreview("unrelated", 500)));
    EXPECT_FALSE(windowTurnMatchesSeed(withPreview("same", 0), withPreview("same", 1500)));
    EXPECT_TRUE(windowTurnMatchesSeed(withPreview("Done", 0), withPreview("Done and tested", 5000 - 5000)));
    // Without times the previews must agree, unless the seed's turn was still running.
    ConversationTurnData w = withPreview("new words", 0);
    ConversationTurnData s = withPreview("old words", 0);
    // Removing the time from one side is enough to make the comparison fall back on the previews.
    w.timestamp.reset();
    EXPECT_FALSE(windowTurnMatchesSeed(w, s));
    s.isActive = true;
    EXPECT_TRUE(windowTurnMatchesSeed(w, s));
    // A missing preview on one side against real words on the other is a disagreement, now that
    // the seed's turn is finished again.
    w.assistantPreview.reset();
    s.isActive = false;
    EXPECT_FALSE(windowTurnMatchesSeed(w, s));
    // A blank preview counts as none, so both sides now lack one and agree.
    s.assistantPreview = "  ";
    EXPECT_TRUE(windowTurnMatchesSeed(w, s));
    // The exception for running turns works one way: a running window turn does not match a
    // finished seed turn.
    w.isActive = true;
    EXPECT_FALSE(windowTurnMatchesSeed(w, s));
}

TEST(CodexTurnMerging, PairOfDescriptions)
{
    ConversationTurnData primary = turn(3, "build it", "t3");
    primary.isActive = true;
    primary.assistantPreview = "Compiling";
    primary.tools = {"Bash:make", "Bash:ls"};
    primary.blocks << QJsonObject{{"type", "text"}, {"text", "Compiling"}, {"source", "agent_message"}};
    // Only one of the two user blocks carries a turn id. They must still merge into one block that
    // keeps the id, rather than show the prompt twice.
    primary.blocks[0].insert("turn_id", "t3");
    ConversationTurnData other = turn(5, "build it");
    other.assistantPreview = "Compiling done";
    other.tools = {"Bash:ls", "Bash:test"};
    other.outTokens = 70;
    other.ctxTokens = 900;
    other.blocks << QJsonObject{{"type", "text"}, {"text", "Compiling done"}, {"source", "task_complete"}};

    const ConversationTurnData merged = mergeTurnPair(primary, other);
    EXPECT_EQ(merged.turnNumber, 5);
    // One finished description is enough to end the turn, even though the primary still says it is
    // running.
    EXPECT_FALSE(merged.isActive);
    EXPECT_EQ(merged.assistantPreview, "Compiling done");
    // The other's tools come first in their own order, then those of the primary not yet listed.
    // "Bash:ls" is in both and appears once.
    EXPECT_EQ(merged.tools, (QStringList{"Bash:ls", "Bash:test", "Bash:make"}));
    EXPECT_EQ(merged.outTokens, 70);
    EXPECT_EQ(merged.ctxTokens, 900);
    EXPECT_EQ(merged.turnId, "t3");
    EXPECT_EQ(merged.blocks, (QList<QJsonObject>{QJsonObject{{"type", "user"}, {"text", "build it"}, {"turn_id", "t3"}},
                                                 other.blocks[1], primary.blocks[1]}));

    // One turn id seen with two prompts: the other's prompt wins.
    EXPECT_EQ(mergeTurnPair(turn(1, "typed later", "x"), turn(1, "what was sent", "x")).userMessage, "what was sent");

    // Unrelated previews are trimmed and joined with the second argument first. If one contains
    // the other, the longer survives in either order, and two empty ones give no value.
    EXPECT_EQ(mergeAssistantPreview(" alpha ", "beta"), "beta\nalpha");
    EXPECT_EQ(mergeAssistantPreview("Done", "Done, tested"), "Done, tested");
    EXPECT_EQ(mergeAssistantPreview("Done, tested", "Done"), "Done, tested");
    EXPECT_EQ(mergeAssistantPreview(" ", std::nullopt), std::nullopt);
    EXPECT_EQ(mergeUniqueStrings({"label 1", "label 2"}, {"label 2", "label 3"}),
              (QStringList{"label 2", "label 3", "label 1"}));
}

TEST(CodexTurnMerging, ListsDedupeAndOffsets)
{
    ConversationTurnData rich = turn(3, "second prompt");
    for (int i = 0; i < 4; ++i)
        rich.blocks << QJsonObject{{"type", "text"}, {"text", QStringLiteral("step %1").arg(i)}};
    // Both turns numbered 3 have different prompts. The one with five blocks beats the one with a
    // single block, and its prompt is kept.
    const Turns deduped = dedupeTurnsByNumber({turn(2, "first"), turn(3, "third prompt"), rich});
    EXPECT_EQ(numbers(deduped), (QList<qint64>{2, 3}));
    EXPECT_EQ(deduped[1].userMessage, "second prompt");

    // Both prompts have five characters and one block, so the timestamp is the only difference.
    // The dated turn must win whichever comes first.
    ConversationTurnData early = turn(4, "alpha");
    ConversationTurnData late = turn(4, "omega");
    late.timestamp = QDateTime::fromSecsSinceEpoch(10, Qt::UTC);
    EXPECT_EQ(dedupeTurnsByNumber({late, early})[0].userMessage, "omega");
    EXPECT_EQ(dedupeTurnsByNumber({early, late})[0].userMessage, "omega");

    // The shared id t2 pairs turn 2 with turn 7 despite different prompts, and the result is
    // numbered 7. Turn 9 matches nothing in the first list and is not added.
    const Turns merged = mergeCodexTurnLists({turn(1, "a", "t1"), turn(2, "b", "t2")}, {turn(7, "x", "t2"), turn(9, "z")});
    EXPECT_EQ(numbers(merged), (QList<qint64>{1, 7}));

    EXPECT_EQ(numbers(offsetTurnNumbers({turn(1, "a"), turn(2, "b")}, 0)), (QList<qint64>{1, 2}));
    // A zero or negative offset leaves the numbers as they are, so turn 1 cannot slip below 1.
    EXPECT_EQ(numbers(offsetTurnNumbers({turn(1, "a")}, -3)), (QList<qint64>{1}));
    EXPECT_EQ(numbers(offsetTurnNumbers({turn(1, "a"), turn(2, "b")}, 10)), (QList<qint64>{11, 12}));

    // The call id is a number here, not a string, and leaves no trace in the key. Absent fields
    // still keep their separators, so later parts do not shift.
    EXPECT_EQ(turnBlockKey({{"type", "tool_use"}, {"name", "Bash"}, {"call_id", 4}, {"text", "t"}}),
              "tool_use|#|Bash|#||#||#|t");
    ConversationTurnData scored = turn(1, "hi");  // 2 characters + 50 for the block
    scored.outTokens = 50'000;
    // The total is 2152, far below the 50,000 output tokens, so a large token count does not enter
    // the score one for one.
    EXPECT_EQ(turnRichnessScore(scored), 2 + 50 + 2000 + 100);
}

// ── Rollout fixtures ──────────────────────────────────────────────────────────────────────

QString timestampOf(int n)
{
    // Turns lie a minute apart, well beyond the 1500 ms that already separates two turns when
    // times are compared.
    return QDateTime::fromSecsSinceEpoch(1'750'000'000 + n * 60, Qt::UTC).toString(Qt::ISODateWithMs);
}

QByteArray reasoning(qint64 bytes)
{
    return item({{"type", "reasoning"}, {"encrypted_content", QString(bytes, QLatin1Char('r'))}});
}

// A finished turn of about `bytes` bytes: task start, prompt, a shell call, answer, usage, end.
QByteArray codexTurn(int n, qint64 bytes = 200, bool finished = true)
{
    const QString id = QStringLiteral("t%1").arg(n);
    QByteArray out = taskStarted(id) + userMessage(QStringLiteral("prompt %1").arg(n), timestampOf(n));
    // The padding leaves about 900 bytes for the other records. The lower bound keeps the length
    // positive: the default 200 would give -700 and becomes 10, while 50,000 gives 49,100.
    out += reasoning(std::max<qint64>(bytes - 900, 10));
    out += functionCall(QStringLiteral("c%1").arg(n), QStringLiteral("make %1").arg(n), false);
    out += functionCallOutput(QStringLiteral("c%1").arg(n), "built");
    out += agentMessage(QStringLiteral("answer %1").arg(n)) + tokenCount("last_token_usage", 1000 + n, 10);
    // Without the end record the turn reads as still running.
    if (finished)
        out += taskComplete(id, QStringLiteral("answer %1").arg(n));
    return out;
}

QByteArray codexTurns(int from, int to, qint64 bytes = 200)
{
    QByteArray out;
    for (int n = from; n <= to; ++n)
        out += codexTurn(n, bytes);
    return out;
}

// Records no turn parser reads, about `bytes` in all (they do not mark a window as cut).
QByteArray quietRecords(qint64 bytes)
{
    // Whole records are added until the size is reached, so the result may overshoot by up to one
    // record of just over 100,000 bytes.
    QByteArray out;
    while (out.size() < bytes)
        out += event({{"type", "item_completed"}, {"note", QString(100'000, QLatin1Char('q'))}});
    return out;
}

class CodexTurnFilesTest : public TempHomeTest {
protected:
    // The tests share one relative path and the caches outlive a test, so they are cleared on both
    // sides to keep one test's list from answering another.
    void SetUp() override { resetCachesForTesting(); }
    void TearDown() override { resetCachesForTesting(); }

    QString path = tempHome.path(QStringLiteral(".codex/sessions/2025/01/15/rollout-turns.jsonl"));
};

// ── Recent-turn window and compaction ─────────────────────────────────────────────────────

TEST_F(CodexTurnFilesTest, RecentTurnsStartAtTheirTaskStart)
{
    QByteArray bytes = sessionMeta("/w", "codex-tui");
    QList<qint64> taskStarts;
    for (int n = 1; n <= 5; ++n) {
        // The size before appending is the offset of the turn's task start, which is where a
        // window should open.
        taskStarts << bytes.size();
        bytes += codexTurn(n);
    }
    writeFile(path, bytes);
    // The last two of five turns are 4 and 5, so the start is the task start of turn 4 (index 3),
    // with three turns before it.
    EXPECT_EQ(findCodexRecentTurnsStart(path, bytes.size(), 2), (CodexRecentTurnsStart{quint64(taskStarts[3]), 3}));
    // Asking for more turns than exist stops at the first task start, after the session header,
    // not at offset 0.
    EXPECT_EQ(findCodexRecentTurnsStart(path, bytes.size(), 50), (CodexRecentTurnsStart{quint64(taskStarts[0]), 0}));
    EXPECT_FALSE(findCodexRecentTurnsStart(path, bytes.size(), 0));
    EXPECT_FALSE(findCodexRecentTurnsStart(path, 0, 2));
    EXPECT_FALSE(findCodexRecentTurnsStart(path + "-missing", 10, 2));
}

TEST_F(CodexTurnFilesTest, WhatCountsAsAUserTurn)
{
    // The first three records look like user turns in part but must not count: a shell command
    // echo, a developer message, and an answer that quotes the markers.
    const QByteArray shell = userMessage("<user_shell_command>ls</user_shell_command>");
    const QByteArray developer = item({{"type", "message"},
                                       {"role", "developer"},
                                       {"content", QJsonArray{QJsonObject{{"type", "input_text"}, {"text", "rules"}}}}});
    const QByteArray mention = agentMessage(R"(I saw "user_message" and "role":"user" in the log)");
    const QByteArray claimed = taskStarted("t1");
    const QByteArray first = userMessage("first");
    const QByteArray second = userMessage("second");
    const QByteArray bytes = shell + developer + mention + claimed + first + second;
    writeFile(path, bytes);

    // The task start belongs to the first prompt after it. The second prompt therefore starts at
    // its own line, while going back two turns also takes in the task start.
    const qint64 secondStart = bytes.size() - second.size();
    EXPECT_EQ(findCodexRecentTurnsStart(path, bytes.size(), 1), (CodexRecentTurnsStart{quint64(secondStart), 1}));
    EXPECT_EQ(findCodexRecentTurnsStart(path, bytes.size(), 2),
              (CodexRecentTurnsStart{quint64(secondStart - first.size() - claimed.size()), 0}));
}

TEST_F(CodexTurnFilesTest, FilteredReadDropsCompactedRecordsAndOverlongLines)
{
    const QByteArray overlong = "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\""
                                + QByteArray(9'000'000, 'u') + "\"}}\n";
    // The type comes after more than 1,100 characters, and the filtered read below keeps this line
    // even though it says compacted. It also lacks a final newline, which the read adds.
    const QByteArray lateType = "{\"payload\":{\"note\":\"" + QByteArray(1100, 'n') + "\"},\"type\":\"compacted\"}";
    const QByteArray before = codexTurn(1);
    const QByteArray kept = userMessage("after the long line") + R"({"type": "compacted","payload":{}})" "\n"
                            + R"({"type":"compacted","payload":{"replacement_history":[]}})" "\n" + lateType;
    writeFile(path, before + overlong + kept);

    const quint64 size = quint64(before.size() + overlong.size() + kept.size());
    const auto start = findCodexRecentTurnsStart(path, size, 1);
    ASSERT_TRUE(start);
    // The count before the start is 1, for the finished turn alone: the 9 MB line is a user
    // message but is not counted.
    EXPECT_EQ(*start, (CodexRecentTurnsStart{quint64(before.size() + overlong.size()), 1}));

    const auto text = readCodexRolloutSkippingCompacted(path, start->offset);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, QString::fromUtf8(userMessage("after the long line") + lateType + "\n"));
    // An offset at the end of the file leaves nothing to read and gives no value rather than an
    // empty text.
    EXPECT_FALSE(readCodexRolloutSkippingCompacted(path, size));
}

// ── Turn list of a session ────────────────────────────────────────────────────────────────

TEST_F(CodexTurnFilesTest, SmallFileIsParsedWholeAndCached)
{
    const QByteArray bytes = sessionMeta("/w", "codex-tui") + codexTurns(1, 6);
    writeFile(path, bytes);
    // The seed calls t6 turn 40, but a file read whole has its own numbering, so the last four of
    // six turns stay 3 to 6.
    const Turns seed{turn(40, "prompt 6", "t6")};

    const Turns turns = parseCodexTurns(path, 4, false, seed);
    EXPECT_EQ(numbers(turns), (QList<qint64>{3, 4, 5, 6}));
    EXPECT_EQ(prompts(turns), (QStringList{"prompt 3", "prompt 4", "prompt 5", "prompt 6"}));
    EXPECT_EQ(turns[3].tools, QStringList{"Bash:make 6"});
    EXPECT_EQ(turns[3].assistantPreview, "answer 6");
    EXPECT_FALSE(turns[3].isActive);

    // Same date and size: the cached list, without reading the changed bytes.
    replaceUnnoticed(path, swapped(bytes, "prompt 6", "prompt X"));
    EXPECT_EQ(parseCodexTurns(path, 4, false, std::nullopt), turns);
    // A shorter file is another file: its cached entry is ignored.
    writeFile(path, sessionMeta("/w", "codex-tui") + codexTurns(1, 2));
    EXPECT_EQ(prompts(parseCodexTurns(path, 4, false, std::nullopt)), (QStringList{"prompt 1", "prompt 2"}));

    writeFile(path, QByteArray());
    // An empty or missing file gives an empty list, not the seed, even when a full scan is
    // allowed.
    EXPECT_TRUE(parseCodexTurns(path, 4, false, seed).isEmpty());
    EXPECT_TRUE(parseCodexTurns(path + "-missing", 4, true, seed).isEmpty());
}

TEST_F(CodexTurnFilesTest, TailWindowIsNumberedInLineWithTheSeed)
{
    // 60 turns of 50 KB: the first window of 2 MB begins inside turn 20 or so.
    const QByteArray bytes = sessionMeta("/w", "codex-tui") + codexTurns(1, 60, 50'000);
    ASSERT_GT(bytes.size(), 2'500'000);
    writeFile(path, bytes);

    // The caller knows turn t58 as its 158th turn (numbered on its side, most recent first).
    ConversationTurnData known = turn(158, "prompt 58", "t58");
    known.tools = {"Bash:earlier"};
    const Turns turns = parseCodexTurns(path, 5, false, Turns{known});
    EXPECT_EQ(numbers(turns), (QList<qint64>{156, 157, 158, 159, 160}));
    EXPECT_EQ(prompts(turns), (QStringList{"prompt 56", "prompt 57", "prompt 58", "prompt 59", "prompt 60"}));
    EXPECT_EQ(turns[2].tools, (QStringList{"Bash:earlier", "Bash:make 58"}));

    // Without a seed the windows grow until one holds the whole file: numbers count from its start.
    resetCachesForTesting();
    EXPECT_EQ(numbers(parseCodexTurns(path, 5, false, std::nullopt)), (QList<qint64>{56, 57, 58, 59, 60}));

    // The file grows: the cached list lines up the new window.
    append(path, codexTurn(61, 50'000));
    const Turns grown = parseCodexTurns(path, 5, false, std::nullopt);
    EXPECT_EQ(numbers(grown), (QList<qint64>{57, 58, 59, 60, 61}));
}

TEST_F(CodexTurnFilesTest, SecondWindowCoversASlightlyLargerFile)
{
    // One turn whose prompt is the first line of a 2,000,001-byte file, just outside the first window.
    QByteArray bytes = userMessage("prompt 1") + functionCall(QStringLiteral("c1"), "make", false);
    bytes += filler(2'000'001 - bytes.size());
    ASSERT_EQ(bytes.size(), 2'000'001);
    writeFile(path, bytes);

    // The seed matches nothing in the file, so its number 9 is not borrowed and the turn is
    // numbered 1 from the start of the file.
    const Turns turns = parseCodexTurns(path, 5, false, Turns{turn(9, "something else", "t9")});
    ASSERT_EQ(turns.size(), 1);
    EXPECT_EQ(turns[0].turnNumber, 1);
    EXPECT_EQ(turns[0].userMessage, "prompt 1");
    EXPECT_EQ(turns[0].tools, QStringList{"Bash:make"});
    EXPECT_TRUE(turns[0].isActive);
}

TEST_F(CodexTurnFilesTest, RunningTurnBeyondTheLargestWindowTakesTheSeedsNumber)
{
    // Turn 3 runs on: its prompt is more than 8 MB back, behind a stream of reasoning.
    QByteArray bytes = codexTurns(1, 2) + codexTurn(3, 200, false);
    for (int i = 0; i < 9; ++i)
        bytes += reasoning(1'000'000);
    // This call is the only tool use near the end. The turn's earlier "make 3" lies behind the 9
    // MB of reasoning and so is missing from the expected tools.
    bytes += functionCall(QStringLiteral("late"), "make check", false);
    writeFile(path, bytes);

    // With no id here and no prompt within reach, the running state is what ties the seed to the
    // unfinished tail. The seed then supplies both prompt and number.
    ConversationTurnData running = turn(33, "prompt 3");
    running.isActive = true;
    const Turns turns = parseCodexTurns(path, 5, false, Turns{running});
    ASSERT_EQ(turns.size(), 1);
    EXPECT_EQ(turns[0].turnNumber, 33);
    EXPECT_EQ(turns[0].userMessage, "prompt 3");
    EXPECT_EQ(turns[0].tools, QStringList{"Bash:make check"});
    EXPECT_TRUE(turns[0].isActive);
}

TEST_F(CodexTurnFilesTest, UnsettledTailFallsBackToSeedOrFullScan)
{
    // Twenty turns with a compaction, then more than 8 MB without any turn activity.
    const QByteArray bytes = codexTurns(1, 10) + R"({"type":"compacted","payload":{"message":"summary"}})" "\n"
                             + codexTurns(11, 20) + quietRecords(8'100'000);
    writeFile(path, bytes);
    // Both entries share number 7 on purpose: getting them back unchanged shows that the fallback
    // does not remove duplicate numbers.
    const Turns seed{turn(7, "x"), turn(7, "y")};

    // Without a full scan the seed comes back as given, and nothing is cached.
    EXPECT_EQ(parseCodexTurns(path, 3, false, seed), seed);
    EXPECT_TRUE(parseCodexTurns(path, 3, false, std::nullopt).isEmpty());

    const Turns scanned = parseCodexTurns(path, 3, true, std::nullopt);
    // The compaction after turn 10 does not restart the count, so the last three of twenty turns
    // are 18 to 20.
    EXPECT_EQ(numbers(scanned), (QList<qint64>{18, 19, 20}));
    EXPECT_EQ(prompts(scanned), (QStringList{"prompt 18", "prompt 19", "prompt 20"}));
    // The answer is recorded twice, as a message and in the end record, yet yields one block;
    // reasoning and token usage yield none.
    EXPECT_EQ(scanned[2].blocks.size(), 4);  // user, call, result, answer

    // A large file whose known turn still runs is not scanned again.
    resetCachesForTesting();
    ConversationTurnData running = turn(50, "prompt 50", "t50");
    running.isActive = true;
    // The same running turn is passed twice and comes back once, and none of the file's turns
    // appear although a full scan was allowed.
    EXPECT_EQ(parseCodexTurns(path, 3, true, Turns{running, running}), Turns{running});
}

}  // namespace
