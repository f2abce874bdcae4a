// Binding sessions to their terminals from hook payloads, and the payload readers behind it.

#include "LifecycleFixture.h"

#include "platform/Defaults.h"
#include "platform/TtyDevice.h"
#include "session/HookPayloads.h"
#include "session/SessionStore.h"
#include "session/StoredTerminalBindings.h"
#include "session/TerminalBindings.h"
#include "session/TranscriptNames.h"
#include "support/FakeProcTree.h"
#include "support/FakeWorkspace.h"

#include <gtest/gtest.h>

namespace {

// The process group is given as text, and the first test below expects to read it back as the
// number 4242. The default folder also matters to the restart test, whose fake agent runs in a
// subfolder of it.
QJsonObject ttyPayload(const QString& tty, const QString& cwd = QStringLiteral("/work/proj"))
{
    return {{QStringLiteral("terminal_tty"), tty}, {QStringLiteral("cwd"), cwd},
            {QStringLiteral("terminal_pgrp"), QStringLiteral("4242")}};
}

}  // namespace

class TerminalBindingTest : public LifecycleTest {};

// Three sessions report nearly the same terminal in turn. The second value equals the first once
// its surrounding blanks are trimmed, so "b" takes the tty from "a". Ttys are compared as text,
// without resolving "pts/3" to a device path, so "c" takes nothing from "b".
TEST_F(TerminalBindingTest, TtyMovesToTheSessionThatReportedItLast)
{
    model->terminalBindings().record(QStringLiteral("a"), ttyPayload(QStringLiteral("/dev/pts/3")), AgentType::claude);
    model->terminalBindings().record(QStringLiteral("b"), ttyPayload(QStringLiteral(" /dev/pts/3\n")), AgentType::claude);
    model->terminalBindings().record(QStringLiteral("c"), ttyPayload(QStringLiteral("pts/3")), AgentType::claude);
    advance(1);
    const auto bindings = model->terminalBindings().snapshot();
    EXPECT_FALSE(bindings.contains(QStringLiteral("a")));
    EXPECT_EQ(bindings.value(QStringLiteral("b")).tty, QStringLiteral("/dev/pts/3"));
    EXPECT_EQ(bindings.value(QStringLiteral("b")).processGroup, 4242);
    EXPECT_TRUE(bindings.contains(QStringLiteral("c")));  // another spelling is another tty
    // Losing the tty clears the session's terminal note in the store as well as its binding, so
    // the two do not disagree about "a".
    EXPECT_FALSE(model->sessionStore().notes(QStringLiteral("a")).terminal.tty.has_value());
    // The saved copy must drop "a" too: two entries remain, for "b" and "c". Otherwise a restart
    // could bring back a binding that had already moved on.
    const auto persisted =
        StoredTerminalBindings::decode(Defaults::standard()->data(QStringLiteral("Vestibrook.TerminalSessions.v1")));
    ASSERT_TRUE(persisted);
    EXPECT_EQ(persisted->size(), 2);
}

// Screens are captured by several scans; the session's terminal note follows the screen's tty
// while the binding its hooks made stays.
TEST_F(TerminalBindingTest, AShownScreenNotesItsTerminalAndLeavesTheBinding)
{
    TerminalBindings& bindings = model->terminalBindings();
    // Fetches the notes afresh at each use, because the checks before and after the complete
    // screen need the state of that moment.
    const auto notes = [&] { return model->sessionStore().notes(QStringLiteral("s")); };
    bindings.record(QStringLiteral("s"), ttyPayload(QStringLiteral("/dev/pts/3")), AgentType::codex);
    const QDateTime at = clock->now();
    // Each of these three screens lacks one thing: a tty, any text besides blanks, or a session.
    // None of them may change the note, so it keeps the tty from the hook and has no screen.
    bindings.noteScreen(QStringLiteral("s"), {QString(), QStringLiteral("Allow?"), at});
    bindings.noteScreen(QStringLiteral("s"), {QStringLiteral("/dev/pts/5"), QStringLiteral(" \n "), at});
    bindings.noteScreen(QString(), {QStringLiteral("/dev/pts/5"), QStringLiteral("Allow?"), at});
    EXPECT_EQ(notes().terminal.tty, QStringLiteral("/dev/pts/3"));
    EXPECT_FALSE(notes().terminal.codexScreen.has_value());

    // A complete screen moves the note to /dev/pts/5 and is stored whole, while the snapshot still
    // answers /dev/pts/3. Code that needs the terminal reported by the hooks must therefore read
    // the binding, not the note.
    const CodexVisibleScreenSnapshot shown{QStringLiteral("/dev/pts/5"), QStringLiteral("Allow?"), at};
    bindings.noteScreen(QStringLiteral("s"), shown);
    EXPECT_EQ(notes().terminal.tty, QStringLiteral("/dev/pts/5"));
    EXPECT_EQ(notes().terminal.codexScreen, shown);
    EXPECT_EQ(bindings.snapshot().value(QStringLiteral("s")).tty, QStringLiteral("/dev/pts/3"));
}

TEST_F(TerminalBindingTest, UnusableOrForeignTtysBindNothingButAPaneAsksTheHost)
{
    terminals.paneTTYs.insert(QStringLiteral("pane-1"), QStringLiteral("/dev/pts/9"));
    ttyDevice->foreignTerminals.insert(QStringLiteral("/dev/pts/66"));
    // All four payloads go to the same session, so one empty snapshot afterwards covers them all.
    // The first three name no device; the last is well formed but is listed as foreign above.
    for (const char* tty : {"NONE", "??", "  ", "/dev/pts/66"})
        model->terminalBindings().record(QStringLiteral("s"), ttyPayload(QString::fromUtf8(tty)), AgentType::claude);
    EXPECT_TRUE(model->terminalBindings().snapshot().isEmpty());
    // The tty is unusable here, which leaves the pane id to find the terminal. Its surrounding
    // blanks are trimmed before the host is asked, and the trimmed id is what the binding keeps.
    QJsonObject withPane = ttyPayload(QStringLiteral("??"));
    withPane.insert(QStringLiteral("superset_pane_id"), QStringLiteral(" pane-1 "));
    model->terminalBindings().record(QStringLiteral("s"), withPane, AgentType::claude);
    // The host is asked off the main thread; the binding follows its answer.
    EXPECT_TRUE(model->terminalBindings().snapshot().isEmpty());
    // Asserted rather than expected, since value() would return a default-made binding for a
    // missing session and the checks below would then fail for a misleading reason.
    ASSERT_TRUE(waitUntil([&] { return model->terminalBindings().snapshot().contains(QStringLiteral("s")); }));
    EXPECT_EQ(model->terminalBindings().snapshot().value(QStringLiteral("s")).tty, QStringLiteral("/dev/pts/9"));
    EXPECT_EQ(model->terminalBindings().snapshot().value(QStringLiteral("s")).supersetPaneId, QStringLiteral("pane-1"));
}

TEST_F(TerminalBindingTest, SessionHostedByTheDesktopAppLosesItsBinding)
{
    // The session starts out bound, so the second payload has to remove a binding and not merely
    // decline to add one. It does so although its tty is usable and is the very one already bound.
    model->terminalBindings().record(QStringLiteral("x"), ttyPayload(QStringLiteral("/dev/pts/4")), AgentType::codex);
    QJsonObject desktop = ttyPayload(QStringLiteral("/dev/pts/4"));
    desktop.insert(QStringLiteral("originator"), QStringLiteral("Codex Desktop"));
    model->terminalBindings().record(QStringLiteral("x"), desktop, AgentType::codex);
    EXPECT_FALSE(model->terminalBindings().snapshot().contains(QStringLiteral("x")));

    // A listed rollout of the desktop app names the session by its id, short or compact form.
    ConversationReader::ConversationInfo listed;
    listed.sessionId = QStringLiteral("session-0123-4567abcd");
    listed.agentType = AgentType::codex;
    listed.originator = QStringLiteral("Codex Desktop");
    model->sessionStore().setPublished({listed});
    // These payloads carry no originator, so the published conversation decides. The full id and
    // its whole hyphen-separated parts "4567abcd" and "0123" count as the desktop session and stay
    // unbound. "0123-456" stops inside the last part, names another session and is bound.
    for (const char* id : {"session-0123-4567abcd", "4567abcd", "0123", "0123-456"}) {
        const QString sessionId = QString::fromUtf8(id);
        model->terminalBindings().record(sessionId, ttyPayload(QStringLiteral("/dev/pts/4")), AgentType::codex);
        EXPECT_EQ(model->terminalBindings().snapshot().contains(sessionId), sessionId == QLatin1String("0123-456"))
            << id;
    }
}

TEST_F(TerminalBindingTest, LookUpAgesOutAtTwelveHoursAndRestoresPersistedBindings)
{
    model->terminalBindings().record(QStringLiteral("old"), ttyPayload(QStringLiteral("/dev/pts/5")), AgentType::claude);
    // The limit is exclusive: a binding is valid at twelve hours less one millisecond and gone at
    // exactly twelve hours, both from valid() and from the snapshot.
    clock->advance(std::chrono::hours(12) - std::chrono::milliseconds(1));
    EXPECT_TRUE(model->terminalBindings().valid(QStringLiteral("old")));
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(model->terminalBindings().valid(QStringLiteral("old")));
    EXPECT_FALSE(model->terminalBindings().snapshot().contains(QStringLiteral("old")));

    // Bindings saved by an earlier run come back once their agent is found still running; a
    // binding whose terminal no longer runs the agent stays gone.
    FakeProcTree tree;
    // Stands for the agent of "kept": it is on terminal 6, in the payload's process group 4242 and
    // in a folder below the payload's /work/proj. Nothing runs on terminal 7, which is why "dead"
    // must not return.
    tree.add(FakeProcess(600, QStringLiteral("node")).tty(6).group(4242).cwd(QStringLiteral("/work/proj/src"))
                 .args({QStringLiteral("node"), QStringLiteral("/usr/local/bin/claude")}));
    // Declared before the second model, so it is destroyed after it, and the fake process table
    // stays in place for as long as that model lives.
    const ScopedSystemProcessTable processes(tree);
    model->terminalBindings().record(QStringLiteral("kept"), ttyPayload(QStringLiteral("/dev/pts/6")), AgentType::claude);
    model->terminalBindings().record(QStringLiteral("dead"), ttyPayload(QStringLiteral("/dev/pts/7")), AgentType::claude);
    advance(1);
    // A second model on the same clock plays the restarted app. It is never told of the bindings
    // directly, so "kept" can reach it only through what the first model saved.
    auto restarted = std::make_unique<IslandViewModel>(trust, TtyDevice::system(), std::make_shared<FakeWorkspace>(),
                                                       clock, SessionSources::standard(clock), services->provider,
                                                       services->player);
    // Restoring does not finish within the constructor, so the test waits for the binding to
    // appear before looking at its details.
    ASSERT_TRUE(waitUntil([&] { return restarted->terminalBindings().snapshot().contains(QStringLiteral("kept")); }));
    const auto restored = restarted->terminalBindings().valid(QStringLiteral("kept"));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->tty, QStringLiteral("/dev/pts/6"));
    // The restore fills the session's terminal note as well, just as a hook's record does.
    EXPECT_EQ(restarted->sessionStore().notes(QStringLiteral("kept")).terminal.tty, QStringLiteral("/dev/pts/6"));
    EXPECT_FALSE(restarted->terminalBindings().valid(QStringLiteral("dead")));
}

TEST_F(TerminalBindingTest, SessionTheStoreForgetsLosesItsBinding)
{
    SessionStore store(clock);
    // `store` and `none` are declared before the bindings that refer to them, so they outlive
    // them.
    const QList<ConversationReader::ConversationInfo> none;
    TerminalBindings bindings(clock, ttyDevice, store,
                              [&]() -> const QList<ConversationReader::ConversationInfo>& { return none; });
    bindings.record(QStringLiteral("gone"), ttyPayload(QStringLiteral("/dev/pts/4")), AgentType::claude);
    bindings.record(QStringLiteral("kept"), ttyPayload(QStringLiteral("/dev/pts/5")), AgentType::claude);
    ASSERT_TRUE(bindings.snapshot().contains(QStringLiteral("gone")));
    // The test tells only the store, never the bindings, so the removal has to follow from the
    // store's own forgetting. "kept" shows that other sessions are left alone.
    store.forget(QStringLiteral("gone"));
    EXPECT_FALSE(bindings.snapshot().contains(QStringLiteral("gone")));
    EXPECT_FALSE(bindings.valid(QStringLiteral("gone")));
    EXPECT_EQ(store.notes(QStringLiteral("kept")).terminal.tty, QStringLiteral("/dev/pts/5"));
}

struct SessionIdCase {
    const char* name;
    const char* transcript;
    const char* sessionId;
    const char* agentType;
    const char* expected;
};

class HookSessionIdTest : public ::testing::TestWithParam<SessionIdCase> {};

// A transcript path takes precedence: for abc.jsonl the id is "abc", even though the event itself
// says "zzz". Where the event's own id is used, the agent's rule shapes it.
TEST_P(HookSessionIdTest, EventSessionIdFollowsTheTranscriptThenTheAgentsRule)
{
    const SessionIdCase& c = GetParam();
    const QJsonObject payload{{QStringLiteral("agent_type"), QString::fromUtf8(c.agentType)}};
    EXPECT_EQ(HookPayloads::hookEventSessionId(QString::fromUtf8(c.transcript), QString::fromUtf8(c.sessionId), payload),
              QString::fromUtf8(c.expected));
}

// A rollout file name loses its leading timestamp and keeps the full id after it. The codex rule
// ignores the case of the agent's name and cuts 0123456789abcdef to its first eight characters,
// 01234567, but leaves an id with hyphens whole. The gemini form keeps just the part after the
// timestamp.
INSTANTIATE_TEST_SUITE_P(
    Cases, HookSessionIdTest,
    ::testing::Values(
        SessionIdCase{"rolloutName", "/h/.codex/sessions/rollout-2026-12-13T22-47-31-01a27197-0328-7461-8e1c-af648120e3f9.jsonl",
                      "", "", "01a27197-0328-7461-8e1c-af648120e3f9"},
        SessionIdCase{"claudeName", "/h/.claude/projects/p/abc.jsonl", "zzz", "", "abc"},
        SessionIdCase{"geminiPrefixed", "", "session-2025-01-01T10-00-abcd1234", "", "abcd1234"},
        SessionIdCase{"codexShortened", "", "0123456789abcdef", "CODEX", "01234567"},
        SessionIdCase{"codexHyphenated", "", "session-0123-4567", "codex", "session-0123-4567"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HookPayloadsTest, PayloadNamesAConversationByIdContainmentOrFolder)
{
    // Designated initializers have to follow the order in which the struct declares its fields, so
    // projectPath must stay ahead of sessionId.
    ConversationReader::ConversationInfo c{.projectPath = QStringLiteral("/work/proj"), .sessionId = QStringLiteral("abcd1234")};
    const auto matches = [&](const QJsonObject& payload) { return HookPayloads::matchesConversation(c, payload); };
    EXPECT_TRUE(matches({{QStringLiteral("session_id"), QStringLiteral("session-2025-01-01T10-00-abcd1234")}}));
    // An id found inside a longer one counts when hyphens set it apart; the same letters run
    // together with others, as in the next check, do not.
    EXPECT_TRUE(matches({{QStringLiteral("session_id"), QStringLiteral("x-abcd1234-y")}}));
    EXPECT_FALSE(matches({{QStringLiteral("session_id"), QStringLiteral("xabcd1234y")}}));
    EXPECT_TRUE(matches({{QStringLiteral("cwd"), QStringLiteral("/work/proj/")}}));
    // A session id that names another conversation settles the matter, even when the folder is the
    // same. The folder decides in the check above, where the payload has no session id; there a
    // trailing slash makes no difference.
    EXPECT_FALSE(matches({{QStringLiteral("session_id"), QStringLiteral("other")}, {QStringLiteral("cwd"), QStringLiteral("/work/proj")}}));
    EXPECT_FALSE(matches({{QStringLiteral("session_id"), 42}}));
}

TEST(HookPayloadsTest, PromptAndProcessGroupAreReadFromTheirFallbackKeys)
{
    // A prompt of blanks counts as missing, so the search goes on to the text nested under
    // "input". A prompt that is not a string, as in the third check, is not converted: 3 does not
    // become "3".
    EXPECT_EQ(HookPayloads::promptFromHookPayload({{QStringLiteral("prompt"), QStringLiteral("  ")},
                                                   {QStringLiteral("input"), QJsonObject{{QStringLiteral("text"), QStringLiteral("nested")}}}}),
              QStringLiteral("nested"));
    EXPECT_EQ(HookPayloads::promptFromHookPayload({{QStringLiteral("context"), QJsonObject{{QStringLiteral("prompt"), QStringLiteral("ctx")}}}}),
              QStringLiteral("ctx"));
    EXPECT_FALSE(HookPayloads::promptFromHookPayload({{QStringLiteral("prompt"), 3}}));
    EXPECT_EQ(HookPayloads::terminalProcessGroupFromPayload({{QStringLiteral("terminal_process_group"), 17}}), 17);
    // Text must be a number as a whole: "12x" gives no group rather than 12, while the "4242" of
    // ttyPayload is accepted.
    EXPECT_FALSE(HookPayloads::terminalProcessGroupFromPayload({{QStringLiteral("terminal_pgrp"), QStringLiteral("12x")}}));
}
