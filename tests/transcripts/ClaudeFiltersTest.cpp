/*
 * Pins down how Claude transcript entries are sorted into real conversation and noise, and what is
 * read out of them. The tests build JSON entries with the fixture helpers and hand them straight
 * to the filters, mostly in pairs that differ in one detail, so a failure points at the rule that
 * moved. The marker scan is instead compared with a plain substring search over awkward lines, and
 * the token count reads transcripts written to a temporary home.
 */
#include "ClaudeTranscriptFixtures.h"
#include "support/TempHome.h"
#include "transcripts/claude/ClaudeInternal.h"
#include "transcripts/claude/ClaudeTranscripts.h"

#include <gtest/gtest.h>

using namespace ConversationReader;
using namespace claude_fixture;

namespace {

// Takes any JSON value, so that a test can pass text, an array or a content of the wrong type,
// such as 42.
QJsonObject message(const QJsonValue& content)
{
    return {{"content", content}};
}

}  // namespace

TEST(ClaudeFiltersTest, SystemPromptTextsAreRecognisedAfterTrimming)
{
    // Empty and blank texts count as system text too. The other samples are told by how they start
    // once leading space is gone. In the last but one, the hex escape ends at `[`, which is no hex
    // digit, so the text starts with a real ESC byte.
    for (const char* text : {"", "   \n", "  <system-reminder>x", "<task-notification>", "{\"a\":1}", "toolu_01",
                             "Caveat: local", "Resume: x", "\x1b[2mdim", "This session is being continued"})
        EXPECT_TRUE(isSystemPromptText(QString::fromUtf8(text))) << text;
    // Near misses of the list above: "Resume" without its colon, a colour code without the ESC
    // byte, and a brace that isn't the first character.
    for (const char* text : {"Resume the work", "Hello", "[2m not an escape", "a {b}"})
        EXPECT_FALSE(isSystemPromptText(QString::fromUtf8(text))) << text;
}

TEST(ClaudeFiltersTest, PromptTextIsTheFirstRealTextOfTheContent)
{
    const QJsonObject toolResult{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "output"}};
    // Trimming serves only to judge the text; what comes back keeps its spaces.
    EXPECT_EQ(claudePromptText(message(QStringLiteral("  untrimmed  "))), QStringLiteral("  untrimmed  "));
    // The tool result and the empty text are passed over, not taken as the end of the search.
    EXPECT_EQ(claudePromptText(message(QJsonArray{toolResult, text(QString()), text(QStringLiteral("Real"))})),
              QStringLiteral("Real"));
    EXPECT_FALSE(claudePromptText(message(QJsonArray{text(QStringLiteral("Caveat: generated"))})));
    EXPECT_FALSE(claudePromptText(message(QStringLiteral("<command-name>/clear</command-name>"))));
    // One array element that isn't an object voids the whole content, even with a usable text
    // after it.
    EXPECT_FALSE(claudePromptText(message(QJsonArray{"not an object", text(QStringLiteral("x"))})));
    EXPECT_FALSE(claudePromptText(message(42)));

    EXPECT_EQ(claudeMessageText(message(QJsonArray{text(QStringLiteral("a")), toolResult, text(QStringLiteral("b"))})),
              QStringLiteral("a\nb"));
    // The result is a set of string ids: the empty id is kept, the numeric 7 is dropped, and the
    // text part adds nothing. QString() matches the empty id because Qt compares null and empty
    // strings as equal.
    EXPECT_EQ(toolResultIds(QJsonArray{toolResult, text(QStringLiteral("x")),
                                       QJsonObject{{"type", "tool_result"}, {"tool_use_id", ""}},
                                       QJsonObject{{"type", "tool_result"}, {"tool_use_id", 7}}}),
              QSet<QString>({QStringLiteral("t"), QString()}));
}

TEST(ClaudeFiltersTest, SyntheticMetaAndTranscriptOnlyEntries)
{
    // The same words as in the entry below, so the text alone must not mark a reply as synthetic.
    const QJsonObject realNoResponse
        = assistant({text(QStringLiteral("No response requested."))}, QStringLiteral("end_turn"));
    const QJsonObject syntheticNoResponse = assistant({text(QStringLiteral("No response requested."))},
                                                      QStringLiteral("end_turn"), 0, QStringLiteral("<synthetic>"));
    QJsonObject meta = prompt(QStringLiteral("anything"));
    meta.insert(QStringLiteral("isMeta"), true);

    EXPECT_FALSE(isSyntheticOrMetaEntry(realNoResponse));
    EXPECT_TRUE(isSyntheticOrMetaEntry(syntheticNoResponse));
    EXPECT_TRUE(isSyntheticOrMetaEntry(meta));
    // Compared after trimming and as a whole: the spaces don't matter, but "Continue" alone is a
    // user's own prompt.
    EXPECT_TRUE(isSyntheticOrMetaEntry(prompt(QStringLiteral(" Continue from where you left off. "))));
    EXPECT_FALSE(isSyntheticOrMetaEntry(prompt(QStringLiteral("Continue"))));

    EXPECT_FALSE(isTranscriptOnlyEntry({{"isVisibleInTranscriptOnly", false}}));
    // Either flag is enough, and a false one doesn't cancel the other. The value must be a JSON
    // boolean, so the string "true" below doesn't count.
    EXPECT_TRUE(isTranscriptOnlyEntry({{"isVisibleInTranscriptOnly", true}, {"isCompactSummary", false}}));
    EXPECT_TRUE(isTranscriptOnlyEntry({{"isCompactSummary", true}}));
    EXPECT_FALSE(isTranscriptOnlyEntry({{"isCompactSummary", "true"}}));
}

TEST(ClaudeFiltersTest, TurnEndWithoutStopReasonNeedsNullStopReasonNoEntryPointAndAVersion)
{
    // The entry that passes. Each variant below is a copy with one thing changed; Qt's JSON
    // objects copy on write, so `legacy` itself stays as it is.
    QJsonObject legacy = assistant({text(QStringLiteral("Done."))}, QString());
    legacy.remove(QStringLiteral("entrypoint"));
    // The defaults describe a turn that showed text and used no tool, the one combination tried
    // here that may end a turn.
    const auto ends = [](const QJsonObject& entry, bool sawText = true, bool sawToolUse = false) {
        return endsTurnWithoutStopReason(entry, entry.value(QLatin1String("message")).toObject(), sawText, sawToolUse);
    };
    EXPECT_TRUE(ends(legacy));
    EXPECT_FALSE(ends(legacy, false));
    EXPECT_FALSE(ends(legacy, true, true));

    QJsonObject withEntryPoint = legacy;
    withEntryPoint.insert(QStringLiteral("entrypoint"), QStringLiteral("cli"));
    EXPECT_FALSE(ends(withEntryPoint));
    QJsonObject emptyVersion = legacy;
    emptyVersion.insert(QStringLiteral("version"), QString());
    EXPECT_FALSE(ends(emptyVersion));
    QJsonObject stringStop = legacy;
    QJsonObject stopped = legacy.value(QLatin1String("message")).toObject();
    stopped.insert(QStringLiteral("stop_reason"), QStringLiteral("end_turn"));
    stringStop.insert(QStringLiteral("message"), stopped);
    EXPECT_FALSE(ends(stringStop));
    // A missing stop_reason is not a null one: QJsonObject gives Undefined for an absent key, and
    // the turn then isn't taken as ended.
    stopped.remove(QStringLiteral("stop_reason"));
    stringStop.insert(QStringLiteral("message"), stopped);
    EXPECT_FALSE(ends(stringStop));
}

TEST(ClaudeFiltersTest, ComputerUseAccessSummaryListsAppsThenReason)
{
    EXPECT_EQ(computerUseAccessSummary({}), QStringLiteral("Application access"));
    EXPECT_EQ(computerUseAccessSummary({{"apps", QJsonArray{"Safari", "Mail"}}, {"reason", "  read mail \n"}}),
              QStringLiteral("Safari, Mail\nread mail"));
    // The number spoils the whole apps list, Safari included, so the single "app" is used. An apps
    // list that is empty but valid still wins over "app", as the next check shows.
    EXPECT_EQ(computerUseAccessSummary({{"apps", QJsonArray{"Safari", 3}}, {"app", "Notes"}}), QStringLiteral("Notes"));
    EXPECT_EQ(computerUseAccessApps({{"apps", QJsonArray()}, {"app", "Notes"}}), QStringList());
}

TEST(ClaudeFiltersTest, OnePassMarkerScanAgreesWithThePlainSubstringTests)
{
    // Pins the number of skipped types, so adding or dropping one has to be done here as well.
    EXPECT_EQ(claudeSkippedEntryTypes().size(), 8);
    EXPECT_TRUE(lineContainsAnyMarker({"b", "x"}, "abc"));
    EXPECT_FALSE(lineContainsAnyMarker({}, "abc"));

    // A marker is the quoted key, a colon, at most one space and the quoted value. So two spaces,
    // "username" and "attachment2" must not match, nor must "subtype", which has no quote right
    // before `type`. Other lines stop inside a marker or press stray quotes and letters against
    // one.
    const char* lines[] = {
        R"({"type":"user","message":{}})",
        R"({"type": "assistant"})",
        R"({"type":  "user"})",
        R"({"type":"username"})",
        R"({"subtype":"system","x":""type":"user""})",
        R"({"type":"system","subtype":"turn_duration","inner":{"type":"user"}})",
        R"({"type": "ai-title","aiTitle":"x"})",
        R"({"type":"queue-operation"})",
        R"({"type":"attachment2"})",
        R"({"type":)",
        R"({"type":"summ)",
        R"("type":"file-history-snapshot" "type": "last-prompt")",
        R"({"yy"type":"user"})",
        R"(y"type":"summary")",
        R"({"x":"y","typ)",
        R"({"type":"system","text":"type":"y"})",
        R"({"type":"assistant","content":[{"type":"user"},{"type":"system"}]})",
        "",
    };
    for (const char* line : lines) {
        // No expected flags are written out; the plain search is the reference. The flags speak of
        // the line's bytes, not of the entry's own type: an assistant line with a nested
        // `"type":"user"` sets both `user` and `assistant`.
        const detail::ClaudeTypeMarkers markers = detail::scanClaudeTypeMarkers(line);
        EXPECT_EQ(markers.bookkeeping, lineContainsAnyMarker(detail::claudeBookkeepingMarkers(), line)) << line;
        EXPECT_EQ(markers.role, lineContainsAnyMarker(detail::claudeRoleMarkers(), line)) << line;
        EXPECT_EQ(markers.user, lineContainsAnyMarker({"\"type\":\"user\"", "\"type\": \"user\""}, line)) << line;
        EXPECT_EQ(markers.assistant, lineContainsAnyMarker({"\"type\":\"assistant\"", "\"type\": \"assistant\""}, line))
            << line;
    }
}

class ContextTokensTest : public TempHomeTest { };

TEST_F(ContextTokensTest, OnlyTheLastAssistantEntryCounts)
{
    const QString path = tempHome.write(
        QStringLiteral("a.jsonl"),
        lines({reply(QStringLiteral("one"), 0), prompt(QStringLiteral("next"), 1), reply(QStringLiteral("two"), 2)}));
    // 80 is the usage of a single entry; the earlier reply isn't added to it.
    EXPECT_EQ(lastAssistantContextTokens(path), 10 + 30 + 40);  // input + cache read + cache creation

    // The last assistant entry decides even when it has no usage: the result is 0, not the earlier
    // reply's count. A missing file gives 0 as well, so callers can't tell the two apart.
    const QString noUsage = tempHome.write(
        QStringLiteral("b.jsonl"),
        lines({reply(QStringLiteral("one"), 0),
               assistant({text(QStringLiteral("two"))}, QStringLiteral("end_turn"), 1, QStringLiteral("m"), {})}));
    EXPECT_EQ(lastAssistantContextTokens(noUsage), 0);
    EXPECT_EQ(lastAssistantContextTokens(tempHome.path(QStringLiteral("missing.jsonl"))), 0);
}
