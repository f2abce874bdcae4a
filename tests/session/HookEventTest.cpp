/*
 * Checks how HookEvent::parse turns an event name and a JSON payload into typed fields, and how
 * kindOf sorts event names into kinds. The tests share no state and need no model: they go from
 * literal payloads straight to the parsed event. The one thing parse asks of the outside is
 * whether a compact id belongs to a known Codex session, and the first test answers that with a
 * lambda. Throughout, a value of the wrong type is expected to read as if the key were missing,
 * not to be converted.
 */
#include "session/HookEvent.h"

#include "session/TranscriptNames.h"
#include "support/TestJson.h"

#include <gtest/gtest.h>

namespace {

using Kind = HookEvent::Kind;

// One row of the table below, in plain C strings so that payloads can be written as raw literals;
// they become QString when they are compared.
struct SessionIdCase {
    const char* payload;
    const char* knownCodex;  // the compact id a Codex session is listed under, or ""
    const char* expected;
};

TEST(HookEventParse, SessionIdsAsTheModelKeysThem)
{
    // The compact id of 9e3e7e88-702e-... is its second group: knowing 702e replaces the long id,
    // while knowing 9e3e, the mere start of the first group, changes nothing. An id that begins
    // with session- is cut to its last part, abcdefgh.
    const std::vector<SessionIdCase> cases{
        // A Claude id stays whole; a known Codex session's compact id wins over it.
        {R"({"session_id":"9e3e7e88-702e-4f94-8673-93e284cbe454"})", "", "9e3e7e88-702e-4f94-8673-93e284cbe454"},
        {R"({"session_id":"9e3e7e88-702e-4f94-8673-93e284cbe454"})", "702e", "702e"},
        {R"({"session_id":"9e3e7e88-702e-4f94-8673-93e284cbe454"})", "9e3e", "9e3e7e88-702e-4f94-8673-93e284cbe454"},
        // Codex: a hyphenated id stays, a bare one keeps 8 characters.
        {R"({"session_id":"019a2b3c-4d5e","agent_type":"codex"})", "", "019a2b3c-4d5e"},
        {R"({"session_id":"abcdef0123456789","agent_type":"Codex"})", "", "abcdef01"},
        {R"({"session_id":"abcdef0123456789","transcript_path":"/home/dev/.codex/sessions/x.jsonl"})", "", "abcdef01"},
        // A rollout's file name names the session, whatever the payload's id.
        {R"({"session_id":"x","transcript_path":"/home/dev/.codex/sessions/rollout-2025-01-02T03-04-05-0199aabb-ccdd-7eef-8001-123456789abc.jsonl"})",
         "", "0199aabb-ccdd-7eef-8001-123456789abc"},
        {R"({"session_id":"session-20250101-1200-abcdefgh"})", "", "abcdefgh"},
        // No id, or one of the wrong type: no session, even with a rollout path.
        {R"({"session_id":42,"transcript_path":"/home/dev/.codex/sessions/rollout-2025-01-02T03-04-05-0199aabb-ccdd-7eef-8001-123456789abc.jsonl"})",
         "", ""},
        {R"({})", "", ""},
    };
    for (const auto& c : cases) {
        const QString known = QString::fromUtf8(c.knownCodex);
        // The lambda takes the place of the model's list of Codex sessions and says yes to one id
        // at most, so a row shows exactly which compact form was asked about.
        const HookEvent event = HookEvent::parse(QStringLiteral("PostToolUse"), json(c.payload),
                                                 [&](const QString& compact) { return compact == known; });
        EXPECT_EQ(event.sessionId, QString::fromUtf8(c.expected)) << c.payload << " known=" << c.knownCodex;
    }
}

TEST(HookEventParse, WrongTypedKeysReadAsAbsent)
{
    // Nearly every key has the wrong JSON type. The text "1" is not turned into an exit code, and
    // a string as tool input gives an empty object, so later readers can look up keys in it
    // without a check.
    const HookEvent event = HookEvent::parse(
        QStringLiteral("PostToolUseFailure"),
        json(R"({"session_id":"s1","parent_session_id":7,"cwd":["/home/dev/project"],"transcript_path":{},
                 "tool_name":3,"tool_input":"rm -rf","terminal_tty":1,"superset_pane_id":null,"exit_code":"1",
                 "agent_type":5,"prompt":"hi"})"));
    EXPECT_EQ(event.sessionId, QStringLiteral("s1"));
    // The raw id equals the session id here because s1 needs no shortening; the two can differ
    // when a compact form is used.
    EXPECT_EQ(event.rawSessionId, QStringLiteral("s1"));
    EXPECT_TRUE(event.parentSessionId.isEmpty());
    EXPECT_TRUE(event.cwd.isEmpty());
    EXPECT_TRUE(event.transcriptPath.isEmpty());
    EXPECT_TRUE(event.toolInput.isEmpty());
    EXPECT_FALSE(event.terminalTty);
    EXPECT_FALSE(event.terminalPane);
    EXPECT_FALSE(event.exitCode);
    EXPECT_EQ(event.agentType, AgentType::claude);
    EXPECT_FALSE(event.isCodex);
    EXPECT_FALSE(event.prompt) << "only a prompt submit reads a prompt";
    EXPECT_EQ(event.kind, Kind::toolFailure);
}

TEST(HookEventParse, FieldsOfAToolHookAndAPrompt)
{
    // A Codex payload, so the bare parent id abcdef0123456789 is shortened to its first eight
    // characters by the same rule as a session's own id.
    const HookEvent tool = HookEvent::parse(
        QStringLiteral("PreToolUse"),
        json(R"({"session_id":"9e3e7e88-702e","agent_type":"codex","parent_session_id":"abcdef0123456789",
                 "cwd":"/home/dev/project","tool_name":"Bash","tool_input":{"command":"ls"},
                 "terminal_tty":" /dev/pts/3 ","superset_pane_id":"p1","exit_code":2})"));
    EXPECT_EQ(tool.kind, Kind::toolStart);
    EXPECT_EQ(tool.agentType, AgentType::codex);
    EXPECT_TRUE(tool.isCodex);
    EXPECT_EQ(tool.parentSessionId, QStringLiteral("abcdef01"));
    EXPECT_EQ(tool.cwd, QStringLiteral("/home/dev/project"));
    EXPECT_EQ(tool.toolName, QStringLiteral("Bash"));
    EXPECT_EQ(tool.toolInput.value(QStringLiteral("command")).toString(), QStringLiteral("ls"));
    // The spaces around the terminal name are trimmed. These optional fields are compared with
    // plain values, which fails when the field is empty.
    EXPECT_EQ(tool.terminalTty, QStringLiteral("/dev/pts/3"));
    EXPECT_EQ(tool.terminalPane, QStringLiteral("p1"));
    // The exit code is kept as a double, the type JSON numbers have in Qt, hence 2.0 for the 2 in
    // the payload.
    EXPECT_EQ(tool.exitCode, 2.0);
    EXPECT_EQ(tool.payload.value(QStringLiteral("session_id")).toString(), QStringLiteral("9e3e7e88-702e"))
        << "the raw payload stays for those that forward it";

    // The prompt sits one level down, under input, and is still found, because this event is a
    // prompt submit.
    const HookEvent prompt = HookEvent::parse(QStringLiteral("UserPromptSubmit"),
                                              json(R"({"session_id":"s1","input":{"prompt":"fix the build"}})"));
    EXPECT_EQ(prompt.kind, Kind::promptSubmit);
    EXPECT_EQ(prompt.prompt, QStringLiteral("fix the build"));
}

// The window a Claude hook reports; anything but a positive whole number reads as none.
TEST(HookEventParse, ReportedContextWindow)
{
    // 200000.0 passes because its value is whole, whereas 1.5 does not. 1e300 is whole too but far
    // beyond the range of qint64, so it has to be refused before any conversion, which C++ leaves
    // undefined for such a value.
    const std::vector<std::pair<const char*, std::optional<qint64>>> cases{
        {R"({"context_window":{"context_window_size":1000000}})", 1'000'000},
        {R"({"context_window":{"context_window_size":200000.0}})", 200'000},
        {R"({"context_window":{"context_window_size":"1000000"}})", std::nullopt},
        {R"({"context_window":{"context_window_size":0}})", std::nullopt},
        {R"({"context_window":{"context_window_size":-5}})", std::nullopt},
        {R"({"context_window":{"context_window_size":1.5}})", std::nullopt},
        {R"({"context_window":{"context_window_size":1e300}})", std::nullopt},
        {R"({"context_window":1000000})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& [payload, expected] : cases)
        EXPECT_EQ(HookEvent::parse(QStringLiteral("Stop"), json(payload)).contextWindowSize, expected) << payload;
}

TEST(HookEventParse, KindsByEventName)
{
    // Several spellings lead to the same kind, as Stop and afterAgentResponse both end a turn. The
    // match is exact in case, so stop falls to other, and so does PermissionRequest, which has no
    // kind of its own.
    const std::vector<std::pair<const char*, Kind>> kinds{
        {"SessionStart", Kind::sessionStart},   {"Stop", Kind::turnEnd},
        {"afterAgentResponse", Kind::turnEnd},  {"Notification", Kind::notification},
        {"BeforeAgent", Kind::promptSubmit},    {"pre_mcp_tool_use", Kind::toolStart},
        {"post_write_code", Kind::toolEnd},     {"PostToolUseFailure", Kind::toolFailure},
        {"PreCompress", Kind::compaction},      {"SubagentStop", Kind::subagent},
        {"PermissionRequest", Kind::other},     {"stop", Kind::other},
    };
    for (const auto& [name, kind] : kinds)
        EXPECT_EQ(HookEvent::kindOf(QString::fromUtf8(name)), kind) << name;
}

}  // namespace
