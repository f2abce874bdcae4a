/*
 * Writes rollout files and checks what parseCodexSessionMeta takes from their first records:
 * thread id, directory, originator, start time and the details of a sub-agent. A table of record
 * forms fixes which source wins for each field, and a second one compares two ways of reading the
 * same record. Other tests cover times, a head that ends within a record or character, and the
 * cache. parseCodexMessages is run on some of the same files because it reports directory and
 * originator from the head as well.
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

class CodexSessionMetaTest : public TempHomeTest {
protected:
    void SetUp() override { resetCachesForTesting(); }
    void TearDown() override { resetCachesForTesting(); }

    // The table tests write many files to the same path, some perhaps of equal size and within the
    // same moment. Clearing the caches first keeps one case from being answered with the result of
    // the one before.
    CodexSessionMeta read(const QByteArray& bytes)
    {
        resetCachesForTesting();
        writeFile(path, bytes);
        return parseCodexSessionMeta(path);
    }

    QString path = tempHome.path(QStringLiteral(".codex/sessions/2025/01/15/rollout.jsonl"));
};

QDateTime utc(int hour, int minute, int second, int ms = 0)
{
    return QDateTime(QDate(2025, 1, 15), QTime(hour, minute, second, ms), Qt::UTC);
}

// The record carries its own time, 11:00 by default, apart from any time in the payload. Tests
// that do not care about the start time pass "x", which cannot be read as a time and leaves
// startedAt unset.
QByteArray metaRecord(const QJsonObject& payload, const QString& recordTimestamp = QStringLiteral("2025-01-15T11:00:00Z"))
{
    return record(QStringLiteral("session_meta"), payload, recordTimestamp);
}

// Builds the nested source object of a spawned sub-agent; only the parent id varies, so nickname
// and role are the same in each expected result.
QJsonObject scoutSpawnedBy(const QString& parent)
{
    return {{"subagent",
             QJsonObject{{"thread_spawn",
                          QJsonObject{{"parent_thread_id", parent}, {"agent_nickname", "scout"},
                                      {"agent_role", "explorer"}}}}}};
}

TEST_F(CodexSessionMetaTest, SessionRecords)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        CodexSessionMeta expected;
    };
    // An id with dashes is kept whole, whereas "abcdef123456" has none and is cut to its first
    // eight characters, "abcdef12".
    const QString parentUuid = QStringLiteral("0197a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4");
    // Fields left out of an expected value keep their defaults, so these rows also state what must
    // stay unset. The record's time is used only if the payload has none: the unreadable
    // "2025-01-15 10:30" yields no start time instead of falling back to 11:00. A session record
    // overrides an earlier turn context even when it has no directory itself. Quoted keys inside
    // the instruction text, such as a "cwd" of "/wrong", must not be taken for fields.
    const Case cases[] = {
        {"plain session",
         metaRecord({{"id", "T1"}, {"cwd", "/p"}, {"originator", "codex_exec"}, {"timestamp", "2025-01-15T10:30:00.123Z"}}),
         {.fullThreadId = "T1", .cwd = "/p", .originator = "codex_exec", .startedAt = utc(10, 30, 0, 123)}},
        {"time without fraction", metaRecord({{"id", "T1"}, {"timestamp", "2025-01-15T10:30:00Z"}}),
         {.fullThreadId = "T1", .startedAt = utc(10, 30, 0)}},
        {"the record's own time when the payload has none", metaRecord({{"id", "T1"}}),
         {.fullThreadId = "T1", .startedAt = utc(11, 0, 0)}},
        {"a time no parser accepts", metaRecord({{"id", "T1"}, {"timestamp", "2025-01-15 10:30"}}),
         {.fullThreadId = "T1"}},
        {"sub-agent with a full parent id", metaRecord({{"id", "T3"}, {"source", scoutSpawnedBy(parentUuid)}}, "x"),
         {.fullThreadId = "T3", .parentSessionId = parentUuid, .agentNickname = "scout", .agentRole = "explorer"}},
        {"parent id without dashes is shortened", metaRecord({{"source", scoutSpawnedBy("abcdef123456")}}, "x"),
         {.parentSessionId = "abcdef12", .agentNickname = "scout", .agentRole = "explorer"}},
        {"the payload's own nickname wins",
         metaRecord({{"agent_nickname", "alpha"}, {"source", scoutSpawnedBy("abcdef123456")}}, "x"),
         {.parentSessionId = "abcdef12", .agentNickname = "alpha", .agentRole = "explorer"}},
        {"sub-agent named by a text", metaRecord({{"source", QJsonObject{{"subagent", "review"}}}}, "x"),
         {.agentNickname = "review", .agentRole = "review"}},
        {"source as a text", metaRecord({{"source", "cli"}}, "x"), {}},
        {"older start record",
         line({{"dir", "meta"}, {"kind", "session_start"}, {"id", "T2"}, {"cwd", "/q"}, {"model", "gpt-5"},
               {"ts", "2025-01-15T10:30:00Z"}}),
         {.fullThreadId = "T2", .cwd = "/q", .originator = "codex-tui", .agentRole = "gpt-5", .startedAt = utc(10, 30, 0)}},
        {"only turn contexts: the first one's directory",
         turnContext("m", "/first") + turnContext("m", "/second"), {.cwd = "/first"}},
        {"a session record replaces an earlier turn context's directory, also by absence",
         turnContext("m", "/a") + metaRecord({{"id", "T4"}}, "x"), {.fullThreadId = "T4"}},
        {"instructions among the fields, as written today",
         metaRecord({{"agent_nickname", "alpha"},
                     {"base_instructions", QJsonObject{{"text", "Say \"hi\".\n\"cwd\": \"/wrong\"}, {"}}},
                     {"cwd", "/p"}, {"id", "T1"}, {"originator", "codex-tui"}, {"source", scoutSpawnedBy("abcdef123456")},
                     {"timestamp", "2025-01-15T10:30:00Z"}}),
         {.fullThreadId = "T1", .cwd = "/p", .originator = "codex-tui", .parentSessionId = "abcdef12",
          .agentNickname = "alpha", .agentRole = "explorer", .startedAt = utc(10, 30, 0)}},
        {"instructions as a text", metaRecord({{"base_instructions", "\"id\": \"T9\""}, {"id", "T1"}}, "x"),
         {.fullThreadId = "T1"}},
        {"nothing readable", QByteArray("garbage\n[]\n"), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(c.bytes), c.expected) << c.name;
}

// The session record read in place gives what the decoder gives when a line before it makes the
// head decode it, whatever is tricky about the record.
TEST_F(CodexSessionMetaTest, SessionRecordReadInPlaceAsDecoded)
{
    // Raw strings pass the backslashes on to the JSON reader untouched. The two ordinary literals
    // are needed for bytes that have to be in the file itself: invalid UTF-8 and unescaped tabs.
    // The rows include repeated keys, escaped key names and type values, payloads that are not
    // objects, and a last record that lacks its closing brace. No expected values are given,
    // because the test asks only that both ways agree.
    const QByteArray lines[]{
        R"({"timestamp":"2025-01-15T10:30:00.123Z","type":"session_meta","payload":{"id":"T1","cwd":"/p","originator":"codex-tui","base_instructions":{"text":"Say \"hi\".\n"},"source":"cli"}})",
        R"({"type":"session_meta","payload":{"cwd":"/caf\u00e9 \ud83d\ude00","id":"T\"1","timestamp":7,"source":{"subagent":{"thread_spawn":{"parent_thread_id":"abcdef123456","agent_role":"r","agent_role":"s"}}}},"timestamp":"2025-01-15T11:00:00Z"})",
        R"({"type":"session_meta","payload":{"id":"T1","originator":["x"],"agent_nickname":null,"source":{"subagent":"review"}}})",
        R"({"type":"session_meta","payload":{"id":"lenient \q escape","cwd":"/p"}})",
        // Times: escaped, in another form, the record's where the payload's is no text.
        R"({"timestamp":"2025-01-15T11:00:00+01:00","type":"session_meta","payload":{"id":"T1","timestamp":"2025-01-15T10:30:00\u002e5Z"}})",
        R"({"timestamp":"2025-01-15T11:00:00+01:00","type":"session_meta","payload":{"id":"T1","timestamp":null}})",
        R"({"timestamp":"2025-01-15T11:00:00\u005a","type":"session_meta","payload":{"id":"T1"}})",
        R"({"timestamp":"bad \u12","type":"session_meta","payload":{"id":"T1","timestamp":"2025-01-15T10:30:00Z"}})",
        // Left to the decoder.
        R"({"type":"session_meta","payload":{"id":"T1","id":"T2"}})",
        R"({"type":"session_meta","type":"x","payload":{"id":"T1"}})",
        R"({"type":"session_meta","payload":{"i\u0064":"T1"}})",
        R"({"type":"session\u005fmeta","payload":{"id":"T1"}})",
        R"({"type":"session_meta","dir":"meta","kind":"session_start","id":"T2","payload":{"id":"T1"}})",
        R"({"type":"session_meta","payload":"T1"})",
        "{\"type\":\"session_meta\",\"payload\":{\"id\":\"T\xff\",\"base_instructions\":\"\t\xfe\"}}",
        "{\"type\":\"session_meta\",\"payload\":{\"id\":\"T\t1\"}}",
        R"({"type":"session_meta","payload":{"id":"T1","cwd":"/p"})",
    };
    for (const QByteArray& line : lines) {
        // The loop's line and record hide the fixture functions of the same names, so those cannot
        // be called in this body.
        const QByteArray record = line + '\n' + taskStarted("t1");
        // The unreadable first line sends the record to the decoder, and this result becomes the
        // reference for the direct reading below.
        const CodexSessionMeta decoded = read("not a record\n" + record);
        // Both reference values have to be taken now, since the next call to read overwrites the
        // file at the same path. That call also clears the caches, so the second pair comes from
        // the new file.
        const CodexMessageState decodedHead = parseCodexMessages(path, kNow);
        EXPECT_EQ(read(record), decoded) << line.constData();
        const CodexMessageState head = parseCodexMessages(path, kNow);
        EXPECT_EQ(head.cwd, decodedHead.cwd) << line.constData();
        EXPECT_EQ(head.originator, decodedHead.originator) << line.constData();
    }
}

// The quick reading of the times Codex writes agrees with the general parser, which still reads
// every other form.
TEST(CodexInternetDateTimeTest, ReadsAsTheGeneralParser)
{
    // The rows sit on both sides of the limits: 29 February exists in 2024 but not in 2025, second
    // 60 and minute 61 are refused, and a fraction may have two or four digits. A time without a
    // zone is refused, as are a lower-case t and a one-digit month.
    const struct {
        const char* text;
        bool valid;
    } cases[]{
        {"2025-01-15T10:30:00.123Z", true},  {"2025-01-15T10:30:00Z", true},      {"2024-02-29T23:59:59.999Z", true},
        {"2025-01-15T10:30:00.1234Z", true}, {"2025-01-15T10:30:00+02:00", true}, {"2025-02-29T10:00:00.000Z", false},
        {"2025-01-15T10:30:60Z", false},     {"2025-01-15T10:61:00.000Z", false}, {"2025-1-15T10:30:00.000Z", false},
        {"2025-01-15t10:30:00Z", false},     {"2025-01-15T10:30:00.12Z", true},   {"2025-01-15T10:30:00.123", false},
        {"2025-01-15T10:3a:00.123Z", false},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromLatin1(c.text);
        const std::optional<QDateTime> read = detail::parseInternetDateTime(text);
        // The general parser is not consulted for refused texts, so validity comes from the table
        // alone. Agreement with that parser is checked only for accepted ones.
        ASSERT_EQ(read.has_value(), c.valid) << c.text;
        if (!read)
            continue;
        // Converting to UTC makes the offset form comparable: 10:30 at +02:00 becomes 08:30.
        const QDateTime general = QDateTime::fromString(text, Qt::ISODateWithMs).toUTC();
        EXPECT_EQ(*read, general) << c.text;
        // QDateTime equality compares moments and would accept a local time for the same instant,
        // so the UTC form is checked on its own.
        EXPECT_EQ(read->timeSpec(), Qt::UTC) << c.text;
        EXPECT_EQ(read->toString(Qt::ISODateWithMs), general.toString(Qt::ISODateWithMs)) << c.text;
    }
}

TEST_F(CodexSessionMetaTest, FirstRecordLongerThanTheHeadIsStillRead)
{
    // A long instruction text, with two-byte characters so that byte 30,000 falls inside one.
    const QString instructions = QString(39'999, QChar(0x00e9));
    // The instructions take 39,999 times two bytes, 79,998 in all, so the first line runs far past
    // the 30,000 bytes of the head.
    const QByteArray bytes = sessionMeta("/work/app", "codex-tui", {{"base_instructions", instructions}})
                             + taskStarted("t1", 128000) + userMessage("hello");
    // Guards the premise: if the first line ended within the head, the test would pass without
    // reaching the case it is meant for.
    ASSERT_GT(bytes.indexOf('\n'), 30'000);
    writeFile(path, bytes);

    const CodexSessionMeta meta = parseCodexSessionMeta(path);
    EXPECT_EQ(meta.fullThreadId, QStringLiteral("0197a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4"));
    EXPECT_EQ(meta.cwd, QStringLiteral("/work/app"));
    EXPECT_EQ(meta.originator, QStringLiteral("codex-tui"));

    // The message parser must also get past the long first record, and still find the prompt after
    // it.
    const CodexMessageState state = parseCodexMessages(path);
    EXPECT_EQ(state.cwd, QStringLiteral("/work/app"));
    EXPECT_EQ(state.originator, QStringLiteral("codex-tui"));
    EXPECT_EQ(state.user, QStringLiteral("hello"));
}

TEST_F(CodexSessionMetaTest, HeadCutInsideACharacterKeepsItsWholeLines)
{
    // The first record is whole; the one after it is cut at byte 30,000 inside a character.
    const QByteArray first = turnContext("m", "/work/app");
    // The 20,000 two-byte characters fill 40,000 bytes, so byte 30,000 lies within this text. The
    // lead allows the text to be moved by a single byte.
    const auto cutRecord = [](const QString& lead) {
        return record(QStringLiteral("response_item"), {{"text", QString(lead + QString(20'000, QChar(0x00e9)))}});
    };
    QByteArray bytes = first + cutRecord({});
    // The characters start at every second byte from the first one. If that is at byte 200, the
    // distance of 29,800 is even and the cut falls between two characters; one "x" moves it to
    // 201, and the odd distance of 29,799 splits a character.
    if ((30'000 - bytes.indexOf("\xc3\xa9")) % 2 == 0)
        bytes = first + cutRecord(QStringLiteral("x"));
    ASSERT_EQ((30'000 - bytes.indexOf("\xc3\xa9")) % 2, 1);
    // Half a character at the end must not cost the complete line before it, which is the only one
    // holding the directory.
    EXPECT_EQ(read(bytes).cwd, QStringLiteral("/work/app"));
}

TEST_F(CodexSessionMetaTest, CachedUntilTheFileChanges)
{
    const QByteArray bytes = metaRecord({{"id", "AAAA"}});
    writeFile(path, bytes);
    ASSERT_EQ(parseCodexSessionMeta(path).fullThreadId, QStringLiteral("AAAA"));

    // The two ids have the same length, so the size gives no sign of the change and the stored id
    // is returned.
    replaceUnnoticed(path, swapped(bytes, "AAAA", "BBBB"));
    EXPECT_EQ(parseCodexSessionMeta(path).fullThreadId, QStringLiteral("AAAA"));

    // Appending changes the size, which makes the parser read the file again and find the id
    // swapped in before.
    append(path, taskStarted("t1"));
    EXPECT_EQ(parseCodexSessionMeta(path).fullThreadId, QStringLiteral("BBBB"));

    // A file that does not exist gives an empty result, not an error.
    EXPECT_EQ(parseCodexSessionMeta(tempHome.path(QStringLiteral("missing.jsonl"))), CodexSessionMeta{});
}

TEST_F(CodexSessionMetaTest, ManySessionsStayCachedAndAnEvictedOneIsReadAgain)
{
    const auto pathOf = [&](int i) { return tempHome.path(QStringLiteral(".codex/sessions/m-%1.jsonl").arg(i)); };
    const QByteArray bytes = metaRecord({{"id", "AAAA"}});
    for (int i = 0; i < 300; ++i) {
        writeFile(pathOf(i), bytes);
        (void)parseCodexSessionMeta(pathOf(i));
    }

    // The first of the 300 files still answers with its old id, which shows that the later ones
    // did not displace it.
    replaceUnnoticed(pathOf(0), swapped(bytes, "AAAA", "BBBB"));
    EXPECT_EQ(parseCodexSessionMeta(pathOf(0)).fullThreadId, QStringLiteral("AAAA"));
    // Under a one-byte limit, reading one more session drops the earlier entries. File 0 must then
    // be read again, and its replaced id appears.
    ConversationReader::detail::setFileCacheByteLimitForTesting(1);
    writeFile(pathOf(300), bytes);
    (void)parseCodexSessionMeta(pathOf(300));
    ConversationReader::detail::setFileCacheByteLimitForTesting(0);
    EXPECT_EQ(parseCodexSessionMeta(pathOf(0)).fullThreadId, QStringLiteral("BBBB"));
}

}  // namespace
