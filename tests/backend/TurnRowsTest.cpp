/*
 * Checks how two readings of one conversation turn become a single row, and how that row is held
 * steady across uploads. The merge lets a running turn gather what earlier readings saw, while a
 * finished turn with a different answer replaces them; the guard for older turns does the opposite
 * and holds on to what was uploaded. Snapshots from the backend are turned into turn data and back
 * into rows. These functions take and return plain values, but TurnSyncMemory has state, so in its
 * tests the order of the calls matters.
 */
#include "backend/TurnRows.h"
#include "backend/TurnSyncMemory.h"

#include <gtest/gtest.h>

using namespace TurnRows;

namespace {

ConversationTurnRow turnRow(qint64 number, const QString& prompt, std::optional<QString> preview, bool active = false)
{
    return {.userId = "u", .sessionId = "s", .turnNumber = number, .timestamp = "2026-03-02T09:00:00Z",
            .userMessage = prompt, .assistantPreview = std::move(preview), .subAgents = "[]", .isActive = active,
            .deviceId = "d"};
}

// Two readings of an answer and the text they make together. A blank text counts as none, so
// nothing and "  " give no value, not an empty string.
struct PreviewCase {
    const char* name;
    std::optional<QString> newer;
    std::optional<QString> previous;
    std::optional<QString> merged;
};

class MergeAssistantPreviewsTest : public ::testing::TestWithParam<PreviewCase> {};

}  // namespace

TEST_P(MergeAssistantPreviewsTest, KeepsEveryTextOnce)
{
    const PreviewCase& c = GetParam();
    EXPECT_EQ(mergeAssistantPreviews(c.newer, c.previous), c.merged);
}

// Texts are trimmed, and one contained in the other is dropped: "Done." adds nothing to "Done.
// More", whichever came first. Otherwise both are kept on separate lines, the longer first, so
// "much longer" (11 characters) precedes "short" (5). At equal length the previous one leads,
// which puts "bbbb" before "aaaa".
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeAssistantPreviewsTest,
    ::testing::Values(PreviewCase{"bothBlank", std::nullopt, QString("  "), std::nullopt},
                      PreviewCase{"onlyPrevious", std::nullopt, QString(" kept "), QString("kept")},
                      PreviewCase{"onlyNewer", QString("new "), std::nullopt, QString("new")},
                      PreviewCase{"newerGrew", QString("Done. More"), QString("Done."), QString("Done. More")},
                      PreviewCase{"newerIsPart", QString("Done."), QString("Done. More"), QString("Done. More")},
                      PreviewCase{"distinctLongerFirst", QString("short"), QString("much longer"),
                                  QString("much longer\nshort")},
                      PreviewCase{"distinctEqualLengthsPreviousFirst", QString("aaaa"), QString("bbbb"),
                                  QString("bbbb\naaaa")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergeTurnRowsTest, AFinishedTurnWithADifferentAnswerReplacesTheOldOne)
{
    ConversationTurnRow previous = turnRow(3, "fix it", "old answer");
    previous.tools = {"Bash"};
    previous.outTokens = 900;
    const ConversationTurnRow newer = turnRow(3, "fix it", "  brand new reply  ");
    // The turn is finished and neither answer contains the other, so nothing of the old row is
    // gathered: its tools and its 900 tokens went with the old answer. The new text is still
    // trimmed.
    const ConversationTurnRow merged = mergeTurnRows(newer, previous);
    EXPECT_EQ(merged.assistantPreview, "brand new reply");
    EXPECT_TRUE(merged.tools.isEmpty());
    EXPECT_EQ(merged.outTokens, 0);
}

TEST(MergeTurnRowsTest, ARunningTurnKeepsThePreviousTextToolsTokensAndRicherDetail)
{
    ConversationTurnRow previous = turnRow(3, "fix it", "first part of the answer");
    previous.tools = {"Read", "Bash"};
    previous.outTokens = 900;
    previous.turnDetail = R"([{"type":"text","text":"first part of the answer"}])";
    ConversationTurnRow newer = turnRow(3, "fix it", "second", true);
    newer.tools = {"Bash", "Edit"};
    newer.ctxTokens = 5000;
    newer.turnDetail = "[]";
    // Each side gives what the other lacks: ctxTokens 5000 from the newer row, outTokens 900 from
    // the previous one. Bash is in both tool lists and appears once, at its earlier place. An
    // empty detail from a fresh reading must not wipe out the detail already there.
    const ConversationTurnRow merged = mergeTurnRows(newer, previous);
    EXPECT_EQ(merged.assistantPreview, "first part of the answer\nsecond");
    EXPECT_EQ(merged.tools, QStringList({"Read", "Bash", "Edit"}));
    EXPECT_EQ(merged.ctxTokens, 5000);
    EXPECT_EQ(merged.outTokens, 900);
    EXPECT_EQ(merged.turnDetail, previous.turnDetail);
    EXPECT_TRUE(merged.isActive);
}

TEST(MergeTurnRowsTest, ARunningTurnKeepsEachToolCallAndThePhonesCommand)
{
    ConversationTurnRow previous{.userMessage = "fix it", .assistantPreview = "Looking",
                                 .tools = {"Bash: make", "Bash: make"}, .isActive = true,
                                 .sourceCommandId = "cmd-1"};
    ConversationTurnRow newer = previous;
    newer.tools = {"Bash: make", "Read: notes.txt", "Bash: make", "Bash: make"};
    newer.sourceCommandId.reset();
    // The lists are matched call by call. The two previous makes stay in front; of the newer four
    // calls, two makes are already covered, which leaves the Read and the third make to be
    // appended. Merging by name alone would shrink the repeated calls to one.
    const ConversationTurnRow merged = mergeTurnRows(newer, previous);
    EXPECT_EQ(merged.tools, QStringList({"Bash: make", "Bash: make", "Read: notes.txt", "Bash: make"}))
        << "two identical calls are two calls";
    EXPECT_EQ(merged.sourceCommandId, "cmd-1");
    // With the sides swapped the count is still the larger of 2 and 3, not their sum.
    EXPECT_EQ(mergeTurnRows(previous, newer).tools.count("Bash: make"), 3);
}

TEST(MergeTurnRowsTest, AnUnchangedTurnComesBackAsItIs)
{
    ConversationTurnRow previous = turnRow(3, "fix it", "same");
    previous.modelName = "Claude";
    previous.outTokens = 5000;
    const ConversationTurnRow newer = turnRow(3, "fix it", "same");
    // Both rows are finished with the same answer, so the newer row is the result untouched: the
    // model name and the 5000 tokens of the previous one are not carried over.
    EXPECT_EQ(mergeTurnRows(newer, previous), newer);
}

TEST(MergeTurnRowsTest, MergedPreviewsStopAtTheLimit)
{
    const ConversationTurnRow previous = turnRow(1, "p", QString(80'000, 'a'));
    // Marked as running because a finished turn with another answer would replace the text instead
    // of joining it. Joined, the two make 160,001 characters with the line break, and the result
    // is cut to the limit.
    const ConversationTurnRow newer = turnRow(1, "p", QString(80'000, 'b'), true);
    EXPECT_EQ(mergeTurnRows(newer, previous).assistantPreview->size(), assistantPreviewMergeLimit);
}

TEST(PreserveUploadedTurnRowTest, AnUploadedTurnKeepsItsPrompt)
{
    const ConversationTurnRow uploaded = turnRow(2, "the prompt as first uploaded", "answer");
    const ConversationTurnRow reparsed = turnRow(2, "a different reading", "answer");
    EXPECT_EQ(preserveUploadedTurnRow(reparsed, uploaded).userMessage, "the prompt as first uploaded");
    EXPECT_EQ(preserveUploadedTurnRow(reparsed, std::nullopt), reparsed);
}

TEST(DedupeTurnRowsTest, OneRowPerTurnAtItsFirstPosition)
{
    ConversationTurnRow a1 = turnRow(1, "please fix the failing test", "partial", true);
    a1.outTokens = 50;
    const ConversationTurnRow b = turnRow(2, "prompt two", "x");
    ConversationTurnRow a2 = turnRow(1, "please fix the failing test now", "partial answer");
    a2.ctxTokens = 70;
    // The prompt of a2 continues that of a1, so both count as one turn. The merged row takes a1's
    // place before b, with outTokens 50 from a1 and ctxTokens 70 from a2, and is finished because
    // a2 is.
    const QList<ConversationTurnRow> rows = dedupeTurnRows({a1, b, a2});
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].turnNumber, 1);
    EXPECT_EQ(rows[0].userMessage, "please fix the failing test now");
    EXPECT_EQ(rows[0].assistantPreview, "partial answer");
    EXPECT_EQ(rows[0].outTokens, 50);
    EXPECT_EQ(rows[0].ctxTokens, 70);
    EXPECT_FALSE(rows[0].isActive);
    EXPECT_EQ(rows[1], b);
}

TEST(DedupeTurnRowsTest, DifferentPromptsKeepTheRicherRow)
{
    const ConversationTurnRow poor = turnRow(1, "first", std::nullopt, true);
    const ConversationTurnRow rich = turnRow(1, "something else", "a full answer");
    // Neither prompt continues the other, so the rows are not merged and one has to go. The one
    // with an answer stays, whichever order they come in.
    EXPECT_EQ(dedupeTurnRows({poor, rich}), QList<ConversationTurnRow>{rich});
    EXPECT_EQ(dedupeTurnRows({rich, poor}), QList<ConversationTurnRow>{rich});
}

TEST(SubAgentsJsonTest, CompactArrayOfNameDurationAndState)
{
    EXPECT_EQ(encodeSubAgentsJSON({}), "[]");
    const QString json = encodeSubAgentsJSON({{.name = "explore", .duration = "12s", .isRunning = true}});
    // The text is compared as it stands, so the key order counts: it is alphabetical, not the
    // order of the fields set here.
    EXPECT_EQ(json, R"([{"duration":"12s","isRunning":true,"name":"explore"}])");
}

// ── The backend's copy ───────────────────────────────────────────────────────────────────────

TEST(RemoteSeedTest, NewestTurnsFirstWithoutBlankPromptsOrFractionalTimes)
{
    const QList<ExistingConversationTurnSnapshot> snapshots{
        {.sessionId = "s", .turnNumber = 4, .timestamp = "2026-03-02T09:00:00.250Z", .userMessage = "four"},
        {.sessionId = "s", .turnNumber = 7, .timestamp = "2026-03-02T09:00:00Z", .userMessage = "seven", .ctxTokens = 9},
        {.sessionId = "s", .turnNumber = 6, .userMessage = "  "},
        {.sessionId = "s", .turnNumber = 5, .userMessage = "five"}};
    // The limit is applied to the newest turns before blank prompts are dropped, so turn 4 does
    // not move up into the place of turn 6.
    const auto turns = turnDataFromRemoteSnapshots(snapshots, 3);
    ASSERT_EQ(turns.size(), 2);  // 7, 6 (blank) and 5 kept; 6 gives nothing
    EXPECT_EQ(turns[0].turnNumber, 7);
    EXPECT_EQ(turns[0].ctxTokens, 9);
    EXPECT_TRUE(turns[0].timestamp);
    EXPECT_EQ(turns[1].turnNumber, 5);
    // With four snapshots taken, turn 4 is the third result. Its time has fractions of a second
    // and is left out, while the turn itself is kept.
    EXPECT_FALSE(turnDataFromRemoteSnapshots(snapshots, 4)[2].timestamp);
}

TEST(RemoteSeedTest, RestoreNeedsTheSamePromptAndFillsGapsFromTheRow)
{
    ConversationTurnRow row = turnRow(7, "seven days\n", "local");
    row.modelName = "Codex";
    row.sourceCommandId = "cmd";
    const ExistingConversationTurnSnapshot stored{.sessionId = "s", .turnNumber = 7, .userMessage = "seven days",
                                                  .assistantPreview = "stored"};
    // The prompts match although the row's ends in a line break. The stored answer wins over
    // "local"; the model, device, command and time are absent from the snapshot and come from the
    // row.
    const auto restored = restoreTurnRowFromSnapshot(stored, row);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->assistantPreview, "stored");
    EXPECT_EQ(restored->modelName, "Codex");
    EXPECT_EQ(restored->deviceId, "d");
    EXPECT_EQ(restored->sourceCommandId, "cmd");
    EXPECT_EQ(restored->timestamp, row.timestamp);
    row.userMessage = "another prompt";
    EXPECT_FALSE(restoreTurnRowFromSnapshot(stored, row));
}

// ── Older turns ──────────────────────────────────────────────────────────────────────────────

TEST(OlderTurnGuardTest, ADifferentAnswerUnderTheSamePromptKeepsTheUploadedOne)
{
    ConversationTurnRow cached = turnRow(3, "fix it", "the uploaded answer");
    cached.timestamp = "2026-03-02T08:00:00Z";
    cached.tools = {"Bash"};
    cached.outTokens = 400;
    ConversationTurnRow reparsed = turnRow(3, "fix it", "something unrelated", true);
    reparsed.outTokens = 100;
    reparsed.ctxTokens = 800;
    // The prompt is the same but the answer does not continue the uploaded one, so the older turn
    // is pinned to its cached content. The token counts are the larger of both sides: outTokens
    // stays at 400 against 100, ctxTokens rises from 0 to 800.
    const OlderTurnGuard guarded = guardOlderTurn(reparsed, cached, std::nullopt);
    EXPECT_EQ(guarded.outcome, OlderTurnGuard::Outcome::divergentPin);
    EXPECT_EQ(guarded.baselineSource, "cache");
    EXPECT_EQ(guarded.row.assistantPreview, "the uploaded answer");
    EXPECT_EQ(guarded.row.tools, QStringList{"Bash"});
    EXPECT_EQ(guarded.row.outTokens, 400);
    EXPECT_EQ(guarded.row.ctxTokens, 800);
    EXPECT_EQ(guarded.row.timestamp, "2026-03-02T08:00:00Z");
    EXPECT_FALSE(guarded.row.isActive);
}

TEST(OlderTurnGuardTest, AGrownAnswerOnlyPinsTimeAndRunningState)
{
    ConversationTurnRow cached = turnRow(3, "fix it", "the answer");
    cached.timestamp = "2026-03-02T08:00:00Z";
    const ConversationTurnRow grown = turnRow(3, "fix it", "the answer, and more", true);
    // Here the new answer contains the cached one, so it counts as growth and its text is let
    // through.
    const OlderTurnGuard guarded = guardOlderTurn(grown, cached, std::nullopt);
    EXPECT_EQ(guarded.outcome, OlderTurnGuard::Outcome::timestampPin);
    EXPECT_EQ(guarded.row.assistantPreview, grown.assistantPreview);
    EXPECT_EQ(guarded.row.timestamp, "2026-03-02T08:00:00Z");
    EXPECT_FALSE(guarded.row.isActive);

    const ConversationTurnRow settled = turnRow(3, "fix it", "the answer");
    EXPECT_EQ(guardOlderTurn(settled, std::nullopt, std::nullopt).outcome, OlderTurnGuard::Outcome::unchanged);
}

// ── Memory between runs ──────────────────────────────────────────────────────────────────────

TEST(TurnSyncMemoryTest, StaleTurnsAreDueForNewMaximaAndShrunkTranscriptsOnly)
{
    TurnSyncMemory memory;
    const QDateTime t(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
    // A signature is a time and a size for the session's transcript. The second differs from the
    // first in time alone, the third is also smaller.
    const TurnSyncMemory::Signatures big{{"s", {t, 5000}}};
    const TurnSyncMemory::Signatures same{{"s", {t.addSecs(5), 5000}}};
    const TurnSyncMemory::Signatures shrunk{{"s", {t.addSecs(9), 3000}}};

    EXPECT_TRUE(memory.staleTurnsDue("s", 5, big));  // first upload in this process
    EXPECT_TRUE(memory.staleTurnsDue("s", 5, big));  // not recorded until its delete went through
    memory.recordTurnMax("s", 5, big);
    EXPECT_FALSE(memory.staleTurnsDue("s", 5, big));
    EXPECT_TRUE(memory.staleTurnsDue("s", 6, big));
    EXPECT_FALSE(memory.staleTurnsDue("s", 3, same));  // a partial read of a file that did not shrink
    EXPECT_FALSE(memory.staleTurnsDue("s", 3, {}));
    // The same maximum of 3 is due here because the size fell from 5000 to 3000, so the lower
    // number means that turns were removed.
    EXPECT_TRUE(memory.staleTurnsDue("s", 3, shrunk));
}

TEST(TurnSyncMemoryTest, PrunesRowsOfSessionsNoLongerMirroredOnlyAboveTheLimit)
{
    TurnSyncMemory memory;
    QList<ConversationTurnRow> rows;
    for (int i = 0; i < 400; ++i)
        rows << ConversationTurnRow{.sessionId = "gone", .turnNumber = i};
    for (int i = 0; i < 112; ++i)
        rows << ConversationTurnRow{.sessionId = "kept", .turnNumber = i};
    memory.commitUploadedRows({}, rows, {"kept"});
    // 400 and 112 rows make exactly 512, which is not above the limit, so the rows of a session no
    // longer mirrored stay for now.
    EXPECT_EQ(memory.uploadedRowCount(), 512);
    memory.commitUploadedRows({}, {ConversationTurnRow{.sessionId = "kept", .turnNumber = 112}}, {"kept"});
    // One more row makes 513 and passes the limit, which drops the 400 rows of "gone" and leaves
    // 112 + 1.
    EXPECT_EQ(memory.uploadedRowCount(), 113);
    EXPECT_TRUE(memory.hasUploadedRows("kept"));
    EXPECT_FALSE(memory.hasUploadedRows("gone"));
}
