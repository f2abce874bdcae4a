// The installed hook scripts, run as the agents run them, against a live socket:
// once with the compiled helper and once with their Python fallback.

#include "agents/HookInstaller.h"
#include "hookhelper/HookLog.h"

#include "HookTestSupport.h"
#include "platform/Paths.h"
#include "platform/ProcessTable.h"
#include "shared/PermissionDedup.h"
#include "support/EventLoop.h"
#include "support/PermissionDedupVectors.h"
#include "support/TempHome.h"
#include "support/TestJson.h"
#include "support/TmuxServer.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Chooses the implementation that install() sets up behind the scripts. The suites instantiated
// with both values run each of their tests twice, so an expectation in such a test has to hold for
// both engines.
enum class Engine { Helper, Python };

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Engine. Without it a failing parameterized test would show the raw value instead of the
// engine.
void PrintTo(Engine engine, std::ostream* out)
{
    *out << (engine == Engine::Helper ? "the compiled helper" : "the Python fallback");
}

// The terminal that a hook started by the test, in a session of its own, reports: the one the
// test itself runs in, if any.
QString terminalSeenByHook()
{
    // A failed lookup and a process without a terminal both become a null QString. That compares
    // equal to an empty string and to toString() of a member that is absent, so tests can compare
    // it directly with terminal_tty.
    const std::optional<ProcessInfo> self = ProcessTable::system()->process(::getpid());
    return self && self->tty ? *self->tty : QString();
}

QString ttyInLog()
{
    const QString tty = terminalSeenByHook();
    // The log spells out "none" where the payload's terminal would be empty, so log checks go
    // through this and payload checks use terminalSeenByHook().
    return QStringLiteral("tty=") + (tty.isEmpty() ? QStringLiteral("none") : tty);
}

QByteArray jsonBytes(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString runtimeFile(const QString& name)
{
    return *Paths::runtimeFile(name);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so a check on its content fails as an ordinary
    // mismatch, and a test may ask for a log that has not been written yet.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    // ASSERT_TRUE returns from this function only; the calling test goes on. It also requires the
    // function to return void. The QFile closes when the function returns, so place() renames a
    // file whose content is already flushed.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Puts a file in place in one step, as the app does, so the waiting hook never reads half of it.
void place(const QString& path, const QByteArray& content, const std::function<void(const QString&)>& prepare = {})
{
    // The temporary file sits beside its target so that rename() stays within one file system,
    // which it needs in order to swap the file in atomically.
    const QString temporary = path + QStringLiteral(".test-tmp");
    writeFile(temporary, content);
    // Changes such as a new owner are made while the file still has its temporary name. Done after
    // the rename, they would leave a moment in which the hook could read the file in its earlier
    // state.
    if (prepare)
        prepare(temporary);
    ASSERT_EQ(::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()), 0);
}

class HookScriptsBase : public TempHomeTest {
protected:
    // The engine has to be chosen before installAll() runs, because the installed result depends
    // on it: the check that follows expects an executable helper for Engine::Helper and none for
    // Engine::Python.
    void install(Engine engine)
    {
        QDir().mkpath(tempHome.path(QStringLiteral(".kiro")));
        engine == Engine::Helper ? useBuiltHookHelper() : useNoHookHelper();
        HookInstaller::installAll();
        // The comparison works in both directions. A helper left in place during a Python run
        // would fail here, instead of letting the suite exercise the same engine twice under two
        // names.
        ASSERT_EQ(QFileInfo(HookInstaller::hookHelperPath()).isExecutable(), engine == Engine::Helper);
        ASSERT_TRUE(live.watcher.isListening());
    }

    // Runs a forwarding script and returns the one event it delivered.
    DeliveredEvent forward(const QString& script, const QByteArray& input, const ScriptOptions& options = {})
    {
        // The number of events so far is the index of the one this run will add. With 3 events
        // recorded, the code waits for 4 and returns events[3]. This works as long as no other
        // hook delivers at the same time.
        const qsizetype before = live.events.size();
        const ScriptRun run = runScript(script, input, options);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.standardOutput, QByteArray()) << "a forwarding hook prints nothing for the agent";
        EXPECT_TRUE(live.waitForEvents(before + 1)) << script.toStdString();
        // value() yields a default-constructed event when nothing arrived, so after a failed wait
        // the caller's comparisons fail too, but nothing reads past the end of the list.
        return live.events.value(before);
    }

    // Reads the current log afresh on each call. Lines of earlier runs are still in it unless it
    // was rotated, so a contains() check tells that a line was written at some point, not that the
    // latest run wrote it.
    static QString permhookLog() { return QString::fromUtf8(readFile(runtimeFile(QStringLiteral("vestibrook-permhook.log")))); }

    // As a member of this class it is constructed after the TempHomeTest base and destroyed before
    // it, so the temporary home outlasts the watcher. It is expected to be listening by the time
    // install() ends.
    LiveWatcher live;
};

// Adds the engine parameter to the base. PermissionHook derives from this class to reuse SetUp(),
// but googletest registers tests per suite name, so the tests of HookScripts are not repeated
// there.
class HookScripts : public HookScriptsBase, public ::testing::WithParamInterface<Engine> {
protected:
    void SetUp() override { install(GetParam()); }
};

// googletest accepts only letters, digits and underscores in these names and needs them to be
// unique within an instantiation. That is why the wording of PrintTo(), which has spaces, cannot
// serve here.
std::string engineName(const ::testing::TestParamInfo<Engine>& info)
{
    return info.param == Engine::Helper ? "Helper" : "Python";
}

// ---- Event forwarding ------------------------------------------------------------------

TEST_P(HookScripts, EveryRecordedEventArrivesWholeWithWhatTheAppAdds)
{
    // Taken once before both loops, so the 60 seconds allowed for "ts" below have to cover the
    // whole set of recordings and not a single run.
    const qint64 start = QDateTime::currentSecsSinceEpoch();
    for (const QString& agent : {QStringLiteral("claude"), QStringLiteral("codex")}) {
        for (const QString& name : fixtureEvents(agent)) {
            const QJsonObject original = fixturePayload(agent, name);
            const DeliveredEvent event = forward(HookInstaller::hookScriptPath(), jsonBytes(original));
            const std::string label = QString(agent + QLatin1Char(' ') + name).toStdString();
            // A recording without hook_event_name gives the hook no name to find in the payload,
            // so the event's name is checked only when the member is there.
            if (original.contains(QLatin1String("hook_event_name"))) {
                EXPECT_EQ(event.event, name) << label;
            }
            EXPECT_EQ(event.sessionId, original.value(QLatin1String("session_id")).toString()) << label;
            // Walks the original members, not the delivered ones: each has to arrive unchanged,
            // while members that the hook adds do not count as differences.
            for (auto it = original.begin(); it != original.end(); ++it)
                EXPECT_EQ(event.payload.value(it.key()), it.value()) << label << " " << it.key().toStdString();
            const QJsonValue ts = event.payload.value(QLatin1String("ts"));
            EXPECT_TRUE(ts.isDouble() && ts.toInteger() >= start && ts.toInteger() <= start + 60) << label;
            // Only the type is checked, since the process group differs from run to run and the
            // test has no value to compare it with.
            EXPECT_TRUE(event.payload.value(QLatin1String("terminal_pgrp")).isDouble());
            // Agents start hooks without a controlling terminal, and the test does too.
            EXPECT_EQ(event.payload.value(QLatin1String("terminal_tty")).toString(), terminalSeenByHook()) << label;
        }
    }
}

TEST_P(HookScripts, EventSessionAndFolderComeFromTheFirstSourceThatHasThem)
{
    struct Case {
        const char* input;
        QHash<QString, QString> environment;
        const char* expected;  // members the delivered payload must hold
    };
    const QString home = tempHome.home();
    // The rows fix the order of the sources. An empty "event" falls through to hook_event_name,
    // giving "Stop", yet an empty session_id counts as given and "env-sid" is not used. Input that
    // is not JSON still sends "unknown" with the environment's session. Gemini variables come
    // before Codex ones. An empty superset_pane_id is filled with "p1", while the payload's own
    // "mine" wins over "t1".
    const Case cases[] = {
        {R"({"event":"","hook_event_name":"Stop"})", {}, R"({"event":"Stop"})"},
        {"{}", {{"CLAUDE_HOOK_EVENT_NAME", "Notification"}, {"hook_event_name", "Other"}}, R"({"event":"Notification"})"},
        {"{}", {{"hook_event_name", "Other"}}, R"({"event":"Other"})"},
        {"", {}, R"({"event":"unknown"})"},
        {"this is not json", {{"CLAUDE_SESSION_ID", "env-sid"}}, R"({"event":"unknown","session_id":"env-sid"})"},
        {R"({"session_id":""})", {{"CLAUDE_SESSION_ID", "env-sid"}}, R"({"session_id":""})"},
        {R"({"sessionId":"camel","session":"other"})", {{"CLAUDE_SESSION_ID", "env-sid"}}, R"({"session_id":"camel"})"},
        {"{}", {{"GEMINI_SESSION_ID", "gem"}, {"CODEX_SESSION_ID", "cdx"}}, R"({"session_id":"gem"})"},
        {"{}", {{"GEMINI_CWD", "/g"}, {"CODEX_CWD", "/c"}}, R"({"cwd":"/g"})"},
        {R"({"cwd":"/given"})", {{"CLAUDE_CWD", "/c"}}, R"({"cwd":"/given"})"},
        {R"({"superset_tab_id":"mine","superset_pane_id":""})",
         {{"SUPERSET_PANE_ID", "p1"}, {"SUPERSET_TAB_ID", "t1"}, {"SUPERSET_WORKSPACE_ID", "w1"}},
         R"({"superset_pane_id":"p1","superset_tab_id":"mine","superset_workspace_id":"w1"})"},
    };
    for (const Case& c : cases) {
        // Only the environment is set; the other two script options stay empty, so each run
        // differs from the next in its input and variables alone.
        const DeliveredEvent event = forward(HookInstaller::hookScriptPath(), c.input, {c.environment, {}, {}});
        const QJsonObject expected = json(c.expected);
        for (auto it = expected.begin(); it != expected.end(); ++it)
            EXPECT_EQ(event.payload.value(it.key()), it.value()) << c.input << " -> " << it.key().toStdString();
    }
    // With no source at all the two members behave differently: cwd falls back to the folder the
    // hook runs in, whereas session_id is left out altogether instead of being sent empty.
    const DeliveredEvent plain = forward(HookInstaller::hookScriptPath(), "{}");
    EXPECT_EQ(plain.payload.value(QLatin1String("cwd")).toString(), home) << "the hook's own folder";
    EXPECT_FALSE(plain.payload.contains(QLatin1String("session_id")));
}

TEST_P(HookScripts, PayloadsOfAnyJsonShapeArriveAsTheAgentMeantThem)
{
    struct Case {
        QByteArray input;
        QByteArray expected;  // members as the app must read them
    };
    // Of duplicate keys the last wins, and the invalid byte 0xff becomes U+FFFD, written here as
    // its bytes ef bf bd. Those literals are split before "b" because a hex escape would swallow
    // it as another digit. -1e-400 is not zero but would round to it, so it travels as text;
    // 5e-324 still fits a double and 0e-999 is exactly zero, so both stay numbers.
    const Case cases[] = {
        {"{\n  \"list\": [1, -2.5e3, {\"deep\": [null, true, false]}],\n  \"n\": 12345678901234567890\n}\n",
         R"({"list":[1,-2500,{"deep":[null,true,false]}],"n":12345678901234567890})"},
        {R"({"s":"q\"b\\s\/n\n\t\u00e9\ud83d\ude00"})", R"({"s":"q\"b\\s/n\n\té😀"})"},
        {"{\"s\":\"na\xc3\xafve \xe2\x9c\x93 \xe6\x97\xa5\"}", R"({"s":"naïve ✓ 日"})"},
        {"{\"s\":\"a\xff" "b\"}", "{\"s\":\"a\xef\xbf\xbd" "b\"}"},
        {R"({"k":1,"k":2})", R"({"k":2})"},
        // Numbers beyond a double's range would make the app refuse the whole line: they go on as text.
        {R"({"big":1e400,"negative":-1e400,"underflow":-1e-400,"tiny":5e-324,"zero":0e-999,"digits":1)"
             + QByteArray(400, '0') + "}",
         R"({"big":"1e400","negative":"-1e400","underflow":"-1e-400","tiny":5e-324,"zero":0,"digits":"1)"
             + QByteArray(400, '0') + "\"}"},
    };
    for (const Case& c : cases) {
        const DeliveredEvent event = forward(HookInstaller::hookScriptPath(), c.input);
        const QJsonObject expected = json(c.expected.constData());
        // If the expected text yielded no members, the loop below would compare nothing and the
        // case would pass, so an empty object stops the test.
        ASSERT_FALSE(expected.isEmpty()) << c.expected.constData();
        for (auto it = expected.begin(); it != expected.end(); ++it)
            EXPECT_EQ(event.payload.value(it.key()), it.value()) << c.input.constData() << " -> " << it.key().toStdString();
    }
}

TEST_P(HookScripts, APayloadOfVeryManyKeysIsReadAtOnceAndKeepsItsFirstTenThousandAndWhatTheAppReads)
{
    // 160,000 keys once kept the helper's reader busy for a minute while the agent waited;
    // the run's time limit is far below that. The members the app reads are kept wherever they
    // come and take none of the ten thousand places.
    const QJsonObject needed = json(R"({"session_id":"s-1","transcript_path":"/home/dev/.claude/projects/p/s-1.jsonl",
        "cwd":"/home/dev/project","tool_name":"Bash","tool_input":{"command":"ls"},"permission_mode":"default",
        "tool_use_id":"toolu_1"})");
    // Makes sure the literal above parsed completely; an empty object would turn the later loop
    // over these members into no check at all.
    ASSERT_EQ(needed.size(), 7);
    // Strips the outer braces so that the members can be spliced into a larger object: {"a":1}
    // becomes "a":1.
    const QByteArray neededMembers = jsonBytes(needed).mid(1).chopped(1);
    struct Case {
        int keys;
        int kept;
    };
    // One case stays just below the limit and one far above it. In the first, 9,999 numbered keys
    // plus hook_event_name and the seven needed members make 10,007, so the case would lose keys
    // if those eight took places. In the second, k0 to k9999 survive and k10000 is the first one
    // gone.
    for (const Case c : {Case{9'999, 9'999}, Case{160'000, 10'000}}) {
        QByteArray input = R"({"hook_event_name":"PreToolUse",)";
        for (int i = 0; i < c.keys; ++i)
            input += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ',';
        // The needed members come after all the numbered keys, so a reader that simply stopped at
        // its limit would lose them. hook_event_name comes first, which covers the other end.
        input += neededMembers + '}';
        const DeliveredEvent event = forward(HookInstaller::hookScriptPath(), input);
        int kept = 0;
        // A key counts only if its value still belongs to it, as in "k12" with 12. The default of
        // -1 keeps a value that is not a number from matching, because no key carries a negative
        // number.
        for (auto it = event.payload.begin(); it != event.payload.end(); ++it)
            kept += it.key().startsWith(QLatin1Char('k')) && it.value().toInt(-1) == it.key().mid(1).toInt() ? 1 : 0;
        EXPECT_EQ(kept, c.kept) << c.keys;
        // Checks that the first keys are the ones kept: for 160,000 keys k10000 must be gone. For
        // 9,999 keys the name asked for is k9999, which was never sent, as the last one is k9998.
        EXPECT_FALSE(event.payload.contains(QStringLiteral("k%1").arg(c.kept))) << c.keys;
        EXPECT_EQ(event.event, "PreToolUse") << c.keys;
        for (auto it = needed.begin(); it != needed.end(); ++it)
            EXPECT_EQ(event.payload.value(it.key()), it.value()) << c.keys << " " << it.key().toStdString();
        EXPECT_TRUE(event.payload.value(QLatin1String("ts")).isDouble()) << "what the hook adds is kept too";
    }
}

TEST_P(HookScripts, InputThatIsJsonButNotAnObjectSendsNothing)
{
    for (const QByteArray& input : {QByteArray("[1, 2]"), QByteArray("\"text\""), QByteArray("3")}) {
        // Uses runScript() directly because forward() waits for an event, and here none may come.
        // Text that does not parse as JSON is a different case: it is still delivered, as an
        // "unknown" event.
        const ScriptRun run = runScript(HookInstaller::hookScriptPath(), input);
        EXPECT_EQ(run.exitCode, 0);
    }
    // A wrongly sent event would be received through the event loop. Without this pause the list
    // would be empty simply because nothing had been processed yet.
    processEventsFor(300ms);
    EXPECT_TRUE(live.events.isEmpty());
}

TEST_P(HookScripts, TheTerminalOfTheHooksShellIsNamedByItsDevicePath)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // ttyname() returns a buffer that a later call may overwrite, so the name is copied into a
    // QString at once, while the descriptor is still open.
    const QString device = QString::fromLocal8Bit(::ttyname(slave));
    ScriptOptions options;
    // TIOCSCTTY makes the pseudo-terminal the controlling terminal of the child. Linux grants this
    // to a session leader that has none yet, which fits a hook started in a session of its own.
    // Both ends stay open until forward() has returned.
    options.childSetup = [slave] { ::ioctl(slave, TIOCSCTTY, 0); };
    const DeliveredEvent event = forward(HookInstaller::hookScriptPath(), R"({"hook_event_name":"Stop"})", options);
    ::close(slave);
    ::close(master);
    ASSERT_TRUE(device.startsWith(QStringLiteral("/dev/pts/")));
    EXPECT_EQ(event.payload.value(QLatin1String("terminal_tty")).toString(), device);
}

TEST_P(HookScripts, WithoutTheAppTheHookReturnsQuietly)
{
    // Covers two ways of being away: first the app has stopped listening in an orderly manner,
    // then a socket is bound to the path but refuses connections. The hook has to behave the same
    // in both, with nothing on standard error either.
    live.watcher.stopListening();
    const ScriptRun gone = runScript(HookInstaller::hookScriptPath(), R"({"hook_event_name":"Stop"})");
    // An app that crashed leaves its socket file, which refuses connections.
    const int stale = bindWithoutListening(live.watcher.socketPath());
    ASSERT_GE(stale, 0);
    const ScriptRun crashed = runScript(HookInstaller::hookScriptPath(), R"({"hook_event_name":"Stop"})");
    ::close(stale);
    for (const ScriptRun& run : {gone, crashed}) {
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.standardOutput, QByteArray());
        EXPECT_EQ(run.standardError, QByteArray());
    }
}

TEST_P(HookScripts, TheOtherForwardersNameTheirEventAndAgent)
{
    struct Case {
        QString script;
        const char* input;
        QHash<QString, QString> environment;
        const char* expected;
        bool probesTerminal;
    };
    // The first script replaces the payload's "PreToolUse" with "PreToolUseDecision". The others
    // take the event's name from the payload or from their agent's variable and add agent_type. In
    // the first Kiro row the payload's sessionId "k-1" wins over the variable's "env", while cwd
    // comes from the variable because the payload has none.
    const Case cases[] = {
        {HookInstaller::preToolUseHookScriptPath(), R"({"event":"PreToolUse","tool_name":"Bash"})",
         {{"CLAUDE_SESSION_ID", "c1"}, {"CLAUDE_CWD", "/w"}},
         R"({"event":"PreToolUseDecision","tool_name":"Bash","session_id":"c1","cwd":"/w"})", false},
        {HookInstaller::copilotHookScriptPath(), "{}",
         {{"COPILOT_HOOK_EVENT_NAME", "sessionStart"}, {"COPILOT_SESSION_ID", "cp"}, {"COPILOT_CWD", "/cw"}},
         R"({"event":"sessionStart","agent_type":"Copilot","session_id":"cp","cwd":"/cw"})", false},
        {HookInstaller::kiroHookFilePath(), R"({"hook_event_name":"agentStop","sessionId":"k-1"})",
         {{"KIRO_SESSION_ID", "env"}, {"KIRO_CWD", "/kw"}},
         R"({"event":"agentStop","agent_type":"Kiro","session_id":"k-1","cwd":"/kw"})", false},
        {HookInstaller::kiroHookFilePath(), "{}", {{"KIRO_HOOK_EVENT_NAME", "promptSubmit"}},
         R"({"event":"promptSubmit","agent_type":"Kiro"})", false},
    };
    for (const Case& c : cases) {
        const DeliveredEvent event = forward(c.script, c.input, {c.environment, {}, {}});
        const QJsonObject expected = json(c.expected);
        for (auto it = expected.begin(); it != expected.end(); ++it)
            EXPECT_EQ(event.payload.value(it.key()), it.value()) << c.script.toStdString() << " " << it.key().toStdString();
        EXPECT_TRUE(event.payload.value(QLatin1String("ts")).isDouble());
        // Compared in both directions, so a script that starts to send terminal_pgrp fails here as
        // surely as one that stops doing so.
        EXPECT_EQ(event.payload.contains(QLatin1String("terminal_pgrp")), c.probesTerminal) << c.script.toStdString();
    }
}

TEST_P(HookScripts, GeminiToolCallsArePermissionRequestsThatNeverWait)
{
    // forward() returns only after the script has ended, and nothing here answers the request, so
    // getting this far shows that the script does not block. "BeforeTool" is delivered under the
    // name PermissionRequest.
    const DeliveredEvent event = forward(HookInstaller::geminiPermissionHookScriptPath(),
                                         R"({"hook_event_name":"BeforeTool","tool_name":"run_shell_command"})",
                                         {{{"GEMINI_SESSION_ID", "gem-1"}}, {}, {}});
    EXPECT_EQ(event.event, QStringLiteral("PermissionRequest"));
    EXPECT_EQ(event.sessionId, QStringLiteral("gem-1"));
    EXPECT_EQ(event.payload.value(QLatin1String("agent_type")).toString(), QStringLiteral("Gemini"));
    EXPECT_FALSE(event.payload.contains(QLatin1String("terminal_pgrp")));
    // Without a request id the app has nothing to address an answer to, which is what tells this
    // event from the blocking hook's request.
    EXPECT_FALSE(event.payload.contains(QLatin1String("hook_request_id")));
    // sid8 is the session id cut to eight characters; "gem-1" is shorter and appears whole. The
    // line break pins the terminal as the last entry, with no process group after it.
    EXPECT_TRUE(permhookLog().contains(QStringLiteral("[gemini] sid=gem-1 sid8=gem-1 ") + ttyInLog() + '\n'));
    EXPECT_TRUE(permhookLog().contains(QStringLiteral("[gemini] exiting (non-blocking, allow by default)")));
}

TEST_P(HookScripts, APermissionLogAtItsCapIsMovedAsideBeforeTheNextLine)
{
    const QString log = runtimeFile(QStringLiteral("vestibrook-permhook.log"));
    const QString older = log + QStringLiteral(".1");
    // An older rotation has to exist first, so that the test covers replacing it and not just
    // creating it.
    writeFile(older, "an older rotation\n");
    QFile full(log);
    ASSERT_TRUE(full.open(QIODevice::WriteOnly));
    // Ten bytes below the cap leave no room for the next log line, so the hook has to move the
    // file before it writes. resize() reaches that size without any real content.
    ASSERT_TRUE(full.resize(HookLog::sizeCap - 10));
    full.close();

    forward(HookInstaller::geminiPermissionHookScriptPath(), R"({"hook_event_name":"BeforeTool"})",
            {{{"GEMINI_SESSION_ID", "gem-1"}}, {}, {}});
    // The exact size shows two things: the old rotation was overwritten, and nothing was appended
    // to the full log before it was moved.
    EXPECT_EQ(QFileInfo(older).size(), HookLog::sizeCap - 10) << "the full log replaced the older rotation";
    EXPECT_LT(permhookLog().size(), 4096) << "the log starts afresh";
    EXPECT_TRUE(permhookLog().contains(QStringLiteral("[gemini] exiting (non-blocking, allow by default)")));
}

// ---- Status line -----------------------------------------------------------------------

TEST_P(HookScripts, TheWrappedStatusLineRunsTheUsersCommandAsWrittenAndKeepsTheRateLimits)
{
    // The user's own status line, with quotes, a pipe, "~" and a glob, as Claude Code would run it.
    writeFile(tempHome.path(QStringLiteral("notes.md")), "x");
    // Has to be written before the hooks are installed again on the next line, because the
    // installer wraps the status line it finds in the settings at that moment.
    tempHome.write(QStringLiteral(".claude/settings.json"),
                   R"({"statusLine":{"type":"command","command":"printf '%s|' \"it's\" 'a b' | tr '|' '+'; echo ~/x *.md; head -c 13"}})");
    HookInstaller::installClaudeCodeHooks();
    // Takes the command from the settings as the installer left it, so the test runs the real
    // wrapping, with its quoting, and not a command line put together here.
    const QString command = json(tempHome.read(QStringLiteral(".claude/settings.json")))
                                .value(QLatin1String("statusLine")).toObject().value(QLatin1String("command")).toString();
    const QString shell = tempHome.write(QStringLiteral("statusline-run.sh"), "#!/bin/sh\n" + command.toUtf8() + '\n');
    ASSERT_EQ(::chmod(QFile::encodeName(shell).constData(), 0755), 0);

    const QByteArray status = R"({"model":{"id":"m"},"rate_limits":{"five_hour":{"used_percentage":12}}})";
    const ScriptRun run = runScript(shell, status);
    EXPECT_EQ(run.exitCode, 0);
    // How the output comes about: printf writes "it's|a b|" and tr turns it into "it's+a b+"
    // without a line break. echo expands "~" to the home folder and the glob to notes.md. head
    // then takes the first 13 bytes of the status, {"model":{"id, which shows that standard input
    // reaches the user's command untouched.
    EXPECT_EQ(QString::fromUtf8(run.standardOutput),
              QStringLiteral("it's+a b+") + tempHome.home() + QStringLiteral("/x notes.md\n{\"model\":{\"id"));
    const QString rateLimits = runtimeFile(QStringLiteral("vestibrook-rl.json"));
    // Only the object under "rate_limits" is saved, without the rest of the status, and the file
    // is readable and writable for its owner alone.
    EXPECT_EQ(json(readFile(rateLimits).constData()), json(R"({"five_hour":{"used_percentage":12}})"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(rateLimits).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // No rate limits this time: the saved ones stay; the wrapped command's status is the hook's.
    const ScriptRun second = runScript(HookInstaller::statusLineHookScriptPath(), R"({"model":{},"rate_limits":{}})",
                                       {{{"VESTIBROOK_STATUSLINE_ORIG", "echo shown; exit 3"}}, {}, {}});
    EXPECT_EQ(second.exitCode, 3);
    EXPECT_EQ(second.standardOutput, QByteArray("shown\n"));
    EXPECT_EQ(json(readFile(rateLimits).constData()), json(R"({"five_hour":{"used_percentage":12}})"));

    // Without VESTIBROOK_STATUSLINE_ORIG there is no command to run: the hook prints nothing and
    // reports success.
    const ScriptRun bare = runScript(HookInstaller::statusLineHookScriptPath(), status);
    EXPECT_EQ(bare.exitCode, 0);
    EXPECT_EQ(bare.standardOutput, QByteArray());
}

TEST_P(HookScripts, TheUsersStatusLineKeepsBashMeaningWhetherPlainOrNot)
{
    struct Case {
        const char* command;
        QByteArray output;
        int exitCode;
    };
    // The input is {"model":{}}, so five bytes are {"mod and three are {"m; runs of blanks and a
    // tab still separate arguments. "exit 4" and the missing program show that the shell's own
    // status comes through, 127 being its code for a command not found. The [[ ]] test is bash
    // syntax that a plain POSIX shell need not know, and $((2+3)) gives the 5 in "1-5".
    const Case cases[] = {
        {"head -c 5", "{\"mod", 0},
        {"/usr/bin/head   -c\t3", "{\"m", 0},
        {"exit 4", "", 4},
        {"echo -n plain", "plain", 0},
        {"X=1; echo \"$X-$((2+3))\"", "1-5\n", 0},
        {"[[ a == a ]] && echo 'yes' | tr y Y", "Yes\n", 0},
        {"no-such-program-here --flag", "", 127},
    };
    for (const Case& c : cases) {
        const ScriptRun run = runScript(HookInstaller::statusLineHookScriptPath(), R"({"model":{}})",
                                        {{{"VESTIBROOK_STATUSLINE_ORIG", QString::fromUtf8(c.command)}}, {}, {}});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.command;
        EXPECT_EQ(run.standardOutput, c.output) << c.command;
    }
}

TEST_P(HookScripts, TheUsersStatusLineGetsAnInputLargerThanAPipeHoldsWhole)
{
    // 300,000 bytes exceed the 64 KiB a Linux pipe holds by default, so the hook has to keep
    // writing while the command reads. Of the two line breaks at the end one is dropped, hence
    // size() - 1 below.
    const QByteArray status = R"({"model":{"id":"m"},"note":")" + QByteArray(300000, 'x') + "\"}\n\n";
    const ScriptRun run = runScript(HookInstaller::statusLineHookScriptPath(), status,
                                    {{{"VESTIBROOK_STATUSLINE_ORIG", "wc -c"}}, {}, {}});
    EXPECT_EQ(run.exitCode, 0);
    // trimmed() removes the line break after the count and any padding that wc may print before
    // it.
    EXPECT_EQ(run.standardOutput.trimmed().toLongLong(), status.size() - 1) << "trailing newlines become one";
}

INSTANTIATE_TEST_SUITE_P(Engines, HookScripts, ::testing::Values(Engine::Helper, Engine::Python), engineName);

// ---- The blocking permission hook ------------------------------------------------------

class PermissionHook : public HookScripts {
protected:
    // Owns the running hook. Destroying a QProcess kills its process, so a test has to hold on to
    // this object for as long as the hook should go on waiting.
    struct Waiting {
        std::unique_ptr<QProcess> process;
        QString requestId;  ///< as the app received it
    };

    // Starts the blocking hook and waits until its request reached the app.
    Waiting request(const QJsonObject& payload, const QHash<QString, QString>& environment = {})
    {
        return request(jsonBytes(payload), environment);
    }

    // Sends the bytes exactly as given. Tests about the agent's own spelling, such as lone
    // surrogates or huge numbers, need this overload, since a QJsonObject would be written out
    // anew.
    Waiting request(const QByteArray& input, const QHash<QString, QString>& environment = {})
    {
        const qsizetype before = live.events.size();
        auto process = startScript(HookInstaller::permissionRequestHookScriptPath(), input, {environment, {}, {}});
        EXPECT_TRUE(live.waitForEvents(before + 1));
        const QString id = live.events.value(before).payload.value(QLatin1String("hook_request_id")).toString();
        // The event can be seen before the watcher lists the request as waiting. A decision
        // delivered in between could find no one to receive it, so both conditions are awaited
        // before a test goes on.
        EXPECT_TRUE(waitUntil([&] { return live.watcher.isWaiting(id); }));
        return {std::move(process), id};
    }

    static void expectStillWaiting(QProcess& process)
    {
        // Running the event loop matters as much as the time: QProcess learns of an exit through
        // it, and state() would otherwise go on saying Running for a hook that had ended.
        processEventsFor(700ms);  // longer than one look for a response file
        EXPECT_EQ(process.state(), QProcess::Running);
    }

    // Builds the exact bytes expected from both engines, including the blanks after colons and
    // commas and the final line break. The tests compare text and not parsed JSON, so the two
    // engines have to agree on the spacing as well.
    static QByteArray decisionLine(const QByteArray& decision)
    {
        return R"({"hookSpecificOutput": {"hookEventName": "PermissionRequest", "decision": )" + decision + "}}\n";
    }

    static QJsonObject bashRequest() { return fixturePayload(QStringLiteral("claude"), QStringLiteral("PermissionRequest")); }
};

TEST_P(PermissionHook, WithoutAnAnswerFromTheAppTheAgentAsksItself)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* logged;
    };
    // Shared by the cases below, which have to run in the order listed: each prepare() starts from
    // the state that the one before it left behind.
    int stale = -1;
    std::thread oldApp;  // reads the request and closes, as an app that never answers does
    const Case cases[] = {
        {"app away", [&] { live.watcher.stopListening(); }, "socket skipped: the app is not running"},
        {"app crashed", [&] { stale = bindWithoutListening(live.watcher.socketPath()); },
         "no decision (the app is not reachable)"},
        {"no acknowledgement",
         [&] {
             ::close(stale);
             ::unlink(QFile::encodeName(live.watcher.socketPath()).constData());
             const int server = bindWithoutListening(live.watcher.socketPath());
             // Listening starts before the thread does, so the hook's connection is queued by the
             // kernel even if accept() has not been reached yet.
             ASSERT_EQ(::listen(server, 1), 0) << "a listening socket in place of the app";
             // Accepts one connection, reads once and closes it. The hook thus sees its request
             // taken and the connection end without an acknowledgement, which is a different
             // result from being refused.
             oldApp = std::thread([server] {
                 const int client = ::accept(server, nullptr, nullptr);
                 char buffer[65536];
                 (void)!::read(client, buffer, sizeof buffer);
                 ::close(client);
                 ::close(server);
             });
         },
         "no decision (no acknowledgement)"},
        {"refused",
         [&] {
             // The thread closes the old server socket, so it has to be finished before the
             // watcher listens again. A std::thread that is still joinable when destroyed would
             // also terminate the program.
             oldApp.join();
             live.watcher.startListening();
             // Returning false tells the watcher that nobody takes the request up. The hook is
             // turned away at once and does not wait for its limit.
             live.watcher.onWaitingRequest = [](const EventWatcher::Event&) { return false; };
         },
         "no decision (the app does not take it up)"},
    };
    for (const Case& c : cases) {
        c.prepare();
        const ScriptRun run = runScript(HookInstaller::permissionRequestHookScriptPath(), jsonBytes(bashRequest()));
        EXPECT_EQ(run.exitCode, 0) << c.name;
        EXPECT_EQ(run.standardOutput, QByteArray()) << c.name << ": no decision, so the agent asks in its own way";
        EXPECT_TRUE(permhookLog().contains(QLatin1String(c.logged))) << c.name;
    }
    // Of the four runs only the last one meets the real watcher, so event 0 is the refused
    // request.
    EXPECT_TRUE(live.waitForEvents(1)) << "the app still hears of the request it refused";
    EXPECT_FALSE(live.watcher.isWaiting(live.events.value(0).payload.value(QLatin1String("hook_request_id")).toString()));
}

TEST_P(PermissionHook, TheAppsDecisionReachesTheAgentOnTheHooksOwnConnection)
{
    struct Case {
        const char* decision;
        const char* reason;
        QByteArray output;
    };
    const Case cases[] = {
        {"allow", "", decisionLine(R"({"behavior": "allow"})")},
        {"deny", "", decisionLine(R"({"behavior": "deny"})")},
        {"deny", "Not in \"prod\" — ask Ana", decisionLine(R"({"behavior": "deny", "message": "Not in \"prod\" \u2014 ask Ana"})")},
        {"allow", "ignored for an allow", decisionLine(R"({"behavior": "allow"})")},
    };
    for (const Case& c : cases) {
        Waiting waiting = request(bashRequest());
        EXPECT_EQ(waiting.requestId.size(), 32) << "a fresh random id";
        ASSERT_TRUE(live.watcher.deliverDecision(waiting.requestId, QLatin1String(c.decision), QString::fromUtf8(c.reason)));
        const ScriptRun run = finishScript(*waiting.process, 10s);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.standardOutput, c.output) << c.decision << " " << c.reason;
        // The first decision uses the request up, so a second one for the same id has to be turned
        // down.
        EXPECT_FALSE(live.watcher.deliverDecision(waiting.requestId, QStringLiteral("allow"))) << "answered once";
    }
    // An app that decides while it takes the request up.
    live.watcher.onWaitingRequest = [this](const EventWatcher::Event& event) {
        // The decision is delivered from inside the callback that asks whether the app takes the
        // request up, and its result is returned as the answer to that question. An answer this
        // early still has to reach the hook.
        return live.watcher.deliverDecision(event.requestId, QStringLiteral("allow"));
    };
    // runScript() is used because request() waits until the watcher lists the request as waiting,
    // a state that a request decided at once may never be seen in.
    EXPECT_EQ(runScript(HookInstaller::permissionRequestHookScriptPath(), jsonBytes(bashRequest())).standardOutput,
              decisionLine(R"({"behavior": "allow"})"));

    const QString log = permhookLog();
    EXPECT_TRUE(log.contains(QStringLiteral("=== PermissionRequest hook (blocking) ===")));
    EXPECT_TRUE(log.contains(QStringLiteral("sid=9e3e7e88-702e-4f94-8673-93e284cbe454 sid8=9e3e7e88 ") + ttyInLog() +
                             QStringLiteral(" pgrp=")));
    EXPECT_TRUE(log.contains(QStringLiteral("acknowledged request=") + live.events.first().payload.value("hook_request_id").toString()));
    EXPECT_TRUE(log.contains(QStringLiteral("emitting decision=deny")));
}

TEST_P(PermissionHook, ARequestTheAppEndsLeavesTheQuestionToTheAgent)
{
    Waiting waiting = request(bashRequest());
    // Shows that the hook really waits before the request is ended, so that its exit afterwards
    // can be put down to endRequest().
    expectStillWaiting(*waiting.process);
    ASSERT_TRUE(live.watcher.endRequest(waiting.requestId));
    const ScriptRun run = finishScript(*waiting.process, 10s);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.standardOutput, QByteArray());
    EXPECT_TRUE(permhookLog().contains(QStringLiteral("no decision (the app ended the request)")));
    EXPECT_FALSE(live.watcher.isWaiting(waiting.requestId));
    // Ending is final: the id is no longer known, so a second call reports that there was nothing
    // to end.
    EXPECT_FALSE(live.watcher.endRequest(waiting.requestId));
}

TEST_P(PermissionHook, TwoIdenticalRequestsEachGetOnlyTheirOwnAnswer)
{
    Waiting first = request(bashRequest());
    Waiting second = request(bashRequest());
    ASSERT_NE(first.requestId, second.requestId);

    // The later request is answered first. A watcher that matched decisions by order of arrival,
    // or by the content the two share, would release the wrong hook.
    ASSERT_TRUE(live.watcher.deliverDecision(second.requestId, QStringLiteral("deny")));
    EXPECT_EQ(finishScript(*second.process, 10s).standardOutput, decisionLine(R"({"behavior": "deny"})"));
    expectStillWaiting(*first.process);
    // The response file of the one answered is not the other's either.
    ASSERT_TRUE(PermissionResponseFile::write(QStringLiteral("Bash"), live.events.value(1).payload, QStringLiteral("deny")).written);
    // Both requests have the same tool and description and therefore the same hash. What keeps the
    // first hook from taking this file is the request id, on which the file's name depends.
    expectStillWaiting(*first.process);

    ASSERT_TRUE(live.watcher.deliverDecision(first.requestId, QStringLiteral("allow")));
    EXPECT_EQ(finishScript(*first.process, 10s).standardOutput, decisionLine(R"({"behavior": "allow"})"));
}

TEST_P(PermissionHook, TheWaitEndsAtItsLimitWithoutADecision)
{
    // The variable gives the wait's limit in seconds; the log line expected below repeats it as "1
    // s".
    Waiting waiting = request(bashRequest(), {{QStringLiteral("VESTIBROOK_PERMISSION_WAIT"), QStringLiteral("1")}});
    const ScriptRun run = finishScript(*waiting.process, 10s);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.standardOutput, QByteArray());
    EXPECT_TRUE(permhookLog().contains(QStringLiteral("no decision (none within 1 s)")));
    // The watcher notices the closed connection in its event loop, a little after the process has
    // ended, so the state is awaited and not read once.
    EXPECT_TRUE(waitUntil([&] { return !live.watcher.isWaiting(waiting.requestId); })) << "the app sees the hook go";
}

TEST_P(PermissionHook, AHookTheAgentStopsIsNoLongerWaiting)
{
    QStringList abandoned;
    live.watcher.onWaitAbandoned = [&](const QString& id) { abandoned << id; };
    // This hook also closes its connection at the end, but after an answer. It is here to prove
    // that such a normal end is not reported as abandoned.
    Waiting answered = request(bashRequest());
    ASSERT_TRUE(live.watcher.deliverDecision(answered.requestId, QStringLiteral("allow")));
    finishScript(*answered.process, 10s);

    Waiting waiting = request(bashRequest());
    // A killed process gets no chance to send anything, so the closing of its connection is all
    // the watcher has to go by.
    waiting.process->kill();
    EXPECT_TRUE(waitUntil([&] { return !live.watcher.isWaiting(waiting.requestId); }));
    EXPECT_FALSE(live.watcher.deliverDecision(waiting.requestId, QStringLiteral("allow")));
    // Awaited separately, so the test does not depend on whether the callback comes before or
    // after the request stops being listed.
    EXPECT_TRUE(waitUntil([&] { return !abandoned.isEmpty(); }));
    EXPECT_EQ(abandoned, QStringList{waiting.requestId}) << "only the hook that went away unanswered";
}

// The app and the hook hash a request alike for every tool shape the agents send: the hook
// takes the response the app writes for its request, and logs the hash the app computes.
TEST_P(PermissionHook, TheResponseFileTheAppWritesAnswersTheRequestForEveryToolShape)
{
    struct Case {
        const char* name;
        QJsonObject payload;
        const char* hash;  // a fixed vector where one is known
    };
    // The two Bash rows come from different agents yet share a hash, which depends on the tool's
    // name and description alone. Rows without a fixed hash still test that app and hook agree,
    // because the hook compares the hash in the file with its own. The last rows cover payloads
    // that use "tool" and "input", or put the description beside the input.
    const Case cases[] = {
        {"Bash command", bashRequest(), "845591d043c80117"},
        {"Codex Bash command", fixturePayload(QStringLiteral("codex"), QStringLiteral("PermissionRequest")), "845591d043c80117"},
        {"Write file_path", json(R"({"session_id":"s","tool_name":"Write","tool_input":{"file_path":"/home/dev/naïve ✓/日本.txt","content":"x"}})"),
         "240b49e4e0766e0e"},
        {"Edit file_path", json(R"({"session_id":"s","tool_name":"Edit","tool_input":{"file_path":"/home/dev/project/notes.md","old_string":"first draft","new_string":"second draft","replace_all":false}})"),
         nullptr},
        {"Grep pattern", json(R"j({"session_id":"s","tool_name":"Grep","tool_input":{"pattern":"TODO\\(\\w+\\)","path":"src","output_mode":"content"}})j"),
         nullptr},
        {"WebFetch prompt", json(R"({"session_id":"s","tool_name":"WebFetch","tool_input":{"url":"https://example.com/a?b=1","prompt":"Summarise the page"}})"),
         nullptr},
        {"Task description", json(R"({"session_id":"s","tool_name":"Task","tool_input":{"description":"Count files","prompt":"Count the files in the project directory.","subagent_type":"general-purpose"}})"),
         nullptr},
        {"MCP tool", json(R"({"session_id":"s","tool_name":"mcp__github__create_issue","tool_input":{"owner":"dev","repo":"x","title":"Crash on start"}})"),
         nullptr},
        {"input instead of tool_input", json(R"({"session_id":"s","tool":"Bash","input":{"cmd":"ls -la"}})"), nullptr},
        {"description beside the input", json(R"({"session_id":"s","tool_name":"Custom","tool_input":{"n":1},"description":"Do it"})"),
         nullptr},
    };
    for (const Case& c : cases) {
        // Computed from the payload as sent, whereas the response below is written from the
        // payload as delivered. The two must give the same hash, so forwarding may not change what
        // goes into it.
        const QString hash = PermissionDedup::hash(PermissionDedup::toolName(c.payload), PermissionDedup::description(c.payload));
        if (c.hash) {
            EXPECT_EQ(hash, QLatin1String(c.hash)) << c.name;
        }
        Waiting waiting = request(c.payload);
        // Uses the delivered event because that is the payload holding the hook_request_id,
        // without which the file could not be matched to the hook that waits.
        const auto written =
            PermissionResponseFile::write(PermissionDedup::toolName(c.payload), live.events.last().payload, QStringLiteral("allow"));
        ASSERT_TRUE(written.written) << c.name;
        const ScriptRun run = finishScript(*waiting.process, 10s);
        EXPECT_EQ(run.standardOutput, decisionLine(R"({"behavior": "allow"})")) << c.name;
        EXPECT_FALSE(QFileInfo::exists(written.path)) << "the response is used up";
        // The leading blank and the closing line break pin the whole hash, so a longer value that
        // merely starts with it would not match.
        EXPECT_TRUE(permhookLog().contains(QStringLiteral(" hash=") + hash + QLatin1Char('\n'))) << c.name;
    }
    EXPECT_TRUE(permhookLog().contains(QStringLiteral("tool=Bash desc=echo hello > hello.txt && cat hello.txt hash=845591d043c80117")));
}

// The request as the agent wrote it, not rewritten by a JSON writer of the test's own.
TEST_P(PermissionHook, TheAppAndTheHookHashLoneSurrogatesAndEveryOtherCharacterAlike)
{
    // Sends raw bytes, answers through a response file and returns the app's hash for the caller
    // to compare. It uses EXPECT_ throughout, as ASSERT_ macros do not compile in a function that
    // returns a value.
    const auto answerByFile = [&](const QByteArray& input, const char* name) {
        Waiting waiting = request(input);
        const QJsonObject delivered = live.events.last().payload;
        const QString hash = PermissionDedup::hash(PermissionDedup::toolName(delivered), PermissionDedup::description(delivered));
        EXPECT_TRUE(PermissionResponseFile::write(PermissionDedup::toolName(delivered), delivered, QStringLiteral("allow")).written)
            << name;
        EXPECT_EQ(finishScript(*waiting.process, 10s).standardOutput, decisionLine(R"({"behavior": "allow"})")) << name;
        EXPECT_TRUE(permhookLog().contains(QStringLiteral(" hash=") + hash + QLatin1Char('\n'))) << name;
        return hash;
    };
    // These vectors come with a known hash, so both sides agreeing on a wrong value would be
    // noticed. The reproducer after the loop has no such value and checks agreement alone.
    for (const PermissionDedupVector& vector : kPermissionDedupVectors)
        EXPECT_EQ(answerByFile(vector.payload, vector.name), QLatin1String(vector.hash)) << vector.name;
    (void)answerByFile(readFile(fixturePath(QStringLiteral("reproducers/hook-lone-surrogate.json"))), "reproducer");
}

TEST_P(PermissionHook, ARequestHoldingANumberBeyondTheAppsRangeIsTakenUpWithTheNumberAsText)
{
    // Compares the complete tool_input, so the number nested inside it has to arrive as the text
    // "1e400" and its neighbour has to stay as it was. The request must then be answerable like
    // any other.
    Waiting waiting = request(readFile(fixturePath(QStringLiteral("reproducers/hook-huge-number.json"))));
    const QJsonObject input = live.events.last().payload.value(QLatin1String("tool_input")).toObject();
    EXPECT_EQ(input, json(R"({"command":"ls","timeout":"1e400"})"));
    ASSERT_TRUE(live.watcher.deliverDecision(waiting.requestId, QStringLiteral("deny")));
    EXPECT_EQ(finishScript(*waiting.process, 10s).standardOutput, decisionLine(R"({"behavior": "deny"})"));
}

TEST_P(PermissionHook, ResponsesItMustNotTrustAreRemovedUnread)
{
    Waiting waiting = request(bashRequest());
    // The file's name follows from the request id, so the test can put candidates exactly where
    // this one hook looks for its answer.
    const QString path = runtimeFile(PermissionResponseFile::fileName(waiting.requestId));
    // The link's target holds an approval with the matching hash. If the hook followed the link it
    // would accept the answer and end, and the later check that it still waits would fail.
    const QString elsewhere = tempHome.write(QStringLiteral("elsewhere.json"),
                                             PermissionResponseFile::content(QStringLiteral("allow"), QStringLiteral("845591d043c80117")));

    // A symbolic link, then a file answering another request.
    ASSERT_TRUE(QFile::link(elsewhere, path));
    // Asks whether the link itself is gone. QFileInfo::exists() follows links, so it would
    // describe the target instead.
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo(path).isSymLink(); }, 5s));
    EXPECT_TRUE(QFileInfo::exists(elsewhere)) << "the link's target is left alone";
    // Answers that name another request, or none: a wrong hash, no hash, a bare word.
    for (const QByteArray& stranger : {PermissionResponseFile::content(QStringLiteral("allow"), QStringLiteral("0000000000000000")),
                                       QByteArray(R"({"decision":"allow"})"), QByteArray("allow"), QByteArray("  deny\n")}) {
        // Each candidate has to be removed before the next one is placed, since place() replaces
        // whatever is there and the hook would then never see the earlier one.
        place(path, stranger);
        EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(path); }, 5s)) << stranger.constData();
    }
    if (::getuid() == 0) {
        // Only root can hand a file to another user.
        place(path, "allow", [](const QString& file) {
            ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 65534, 65534), 0);
        });
        EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(path); }, 5s));
    }
    // None of the removed files may have ended the wait. This also leaves the hook running for the
    // valid answer at the end.
    expectStillWaiting(*waiting.process);
    // The three messages tell the reasons apart: a hash that differs, a decision object without a
    // hash, and content that is no decision object, as with the bare words.
    const QString log = permhookLog();
    EXPECT_TRUE(log.contains(QStringLiteral("ignoring response hash=0000000000000000 expected=845591d043c80117")));
    EXPECT_TRUE(log.contains(QStringLiteral("ignoring response hash=none expected=845591d043c80117")));
    EXPECT_TRUE(log.contains(QStringLiteral("ignoring response that is not a decision object")));

    // The same hook now gets an answer with its own hash. The blanks and the line break around it
    // are allowed, so it was not the spacing of the bare "  deny" that had it turned down.
    place(path, "  " + PermissionResponseFile::content(QStringLiteral("deny"), QStringLiteral("845591d043c80117")) + "\n");
    EXPECT_EQ(finishScript(*waiting.process, 10s).standardOutput, decisionLine(R"({"behavior": "deny"})"));
}

// Needed although the base class has an instantiation of its own: parameters belong to a suite's
// name, and without this line no PermissionHook test would run.
INSTANTIATE_TEST_SUITE_P(Engines, PermissionHook, ::testing::Values(Engine::Helper, Engine::Python), engineName);

// ---- Hooks that do not run through the helper --------------------------------------------

class PlugInAndCodexHooks : public HookScriptsBase {
protected:
    // The engine is fixed because these hooks do not go through the helper, and running them for
    // both values would repeat the same test.
    void SetUp() override { install(Engine::Helper); }
};

TEST_F(PlugInAndCodexHooks, TheOpenCodePlugInIsAModuleThatForwardsItsEvents)
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty())
        GTEST_SKIP() << "no node on this machine";
    // A .js file is checked as a module only under a module's name.
    const QString copy = tempHome.write(QStringLiteral("check/vestibrook.mjs"), readFile(HookInstaller::openCodePluginPath()));
    QProcess check;
    // --check parses the module without running it, so no event is sent here and the blocking wait
    // on the next line holds nothing up.
    check.start(node, {QStringLiteral("--check"), copy});
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().constData();

    // The .mjs ending lets node accept the imports and the top-level await. The plug-in's path
    // arrives as argv[2], and status 2 marks a wrong name or version. The onPostToolUse call
    // leaves out sessionId and cwd on purpose, for the checks on missing values below.
    const QString driver = tempHome.write(QStringLiteral("drive.mjs"), QStringLiteral(R"(
import { pathToFileURL } from "node:url";
const plugin = (await import(pathToFileURL(process.argv[2]).href)).default;
if (plugin.name !== "vestibrook" || plugin.version !== "1.0.0") process.exit(2);
const h = plugin.hooks;
await h.onSessionStart({ sessionId: "oc-1", cwd: "/w" });
await h.onUserPromptSubmit({ sessionId: "oc-1", prompt: "hi" });
await h.onPreToolUse({ sessionId: "oc-1", toolName: "bash", toolInput: { command: "ls" } });
await h.onPostToolUse({ toolName: "bash" });
await h.onStop({ sessionId: "oc-1" });
await h.onSessionEnd();
)").toUtf8());
    QProcess run;
    // Sets the folder that the plug-in should report when a call gives no cwd, as the PostToolUse
    // check at the end expects.
    run.setWorkingDirectory(tempHome.home());
    run.start(node, {driver, HookInstaller::openCodePluginPath()});
    // waitForFinished() would block the event loop in which the watcher receives the plug-in's
    // connections. This loop keeps serving them while node runs.
    ASSERT_TRUE(waitUntil([&] { return run.state() == QProcess::NotRunning; }, 30s));
    EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().constData();
    ASSERT_TRUE(live.waitForEvents(6));
    // One connection per event: their processing may finish in any order.
    QHash<QString, DeliveredEvent> byName;
    for (const DeliveredEvent& event : live.events) {
        byName.insert(event.event, event);
        EXPECT_EQ(event.payload.value(QLatin1String("agent_type")).toString(), QStringLiteral("OpenCode"));
        EXPECT_TRUE(event.payload.value(QLatin1String("ts")).isDouble());
    }
    // Events of the same name would replace one another in the hash, so six entries mean that six
    // different names arrived.
    EXPECT_EQ(byName.size(), 6);
    const QJsonObject start = byName.value(QStringLiteral("SessionStart")).payload;
    // Compares the whole object, so an extra member fails too. The time cannot be known beforehand
    // and is copied from the event itself; its type was checked in the loop.
    EXPECT_EQ(start, (QJsonObject{{"event", "SessionStart"}, {"session_id", "oc-1"}, {"cwd", "/w"},
                                  {"agent_type", "OpenCode"}, {"ts", start.value("ts")}}));
    EXPECT_EQ(byName.value(QStringLiteral("UserPromptSubmit")).payload.value(QLatin1String("prompt")).toString(), QStringLiteral("hi"));
    EXPECT_EQ(byName.value(QStringLiteral("PreToolUse")).payload.value(QLatin1String("tool_input")).toObject(),
              (QJsonObject{{"command", "ls"}}));
    const DeliveredEvent post = byName.value(QStringLiteral("PostToolUse"));
    EXPECT_EQ(post.payload.value(QLatin1String("tool_name")).toString(), QStringLiteral("bash"));
    EXPECT_EQ(post.sessionId, QString());
    EXPECT_EQ(post.cwd, tempHome.home()) << "the process's folder when the context has none";
}

TEST_F(PlugInAndCodexHooks, CodexCallsCarryThePendingEscalationOfTheirRollout)
{
    // The id at the end of this name, from 01a270a9 on, is the one the hook is expected to report
    // as the session further down.
    const QString rolloutName = QStringLiteral("rollout-2026-12-13T18-27-47-01a270a9-35ce-76c0-ac91-358373279a67.jsonl");
    const QList<QByteArray> recorded = readFile(fixturePath(rolloutName)).split('\n');
    const QByteArray pendingPart = recorded.mid(0, 12).join('\n') + '\n';  // ends with the escalated call
    // A second escalated call, without a call_id and with another tool's name, to show which call
    // the hook takes when two are open.
    const QByteArray noCallId =
        R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":{"cmd":"rm x","sandbox_permissions":"require_escalated"}}})"
        "\n";
    struct Case {
        const char* name;
        QByteArray rollout;
        const char* expected;  // members that must hold; "" for none added
        bool enriched;
    };
    // "pending" ends with a call that has no result yet, so its details are added. The full
    // recording goes on to answer it, and a task_started event begins a new turn; either one
    // leaves nothing to add. In the last row the newer call wins, giving "shell" instead of
    // "exec_command".
    const Case cases[] = {
        {"pending", pendingPart,
         R"({"tool_name":"exec_command","sandbox_permissions":"require_escalated","permission_request_id":"call_3c3c5182f21c451c","call_id":"call_3c3c5182f21c451c"})",
         true},
        {"answered", readFile(fixturePath(rolloutName)), "{}", false},
        {"new turn", pendingPart + R"({"type":"event_msg","payload":{"type":"task_started"}})" "\n", "{}", false},
        {"no call id", pendingPart + noCallId, R"({"tool_name":"shell","sandbox_permissions":"require_escalated"})", true},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same file, because the name has to keep its form for the hook
        // to find the session id in it.
        const QString path = tempHome.write(QStringLiteral(".codex/sessions/") + rolloutName, c.rollout);
        QJsonObject payload = fixturePayload(QStringLiteral("codex"), QStringLiteral("PreToolUse"));
        payload.insert(QStringLiteral("transcript_path"), path);
        const DeliveredEvent event = forward(HookInstaller::codexPermissionHookScriptPath(), jsonBytes(payload));
        EXPECT_EQ(event.event, QStringLiteral("PreToolUse")) << c.name;
        EXPECT_EQ(event.payload.value(QLatin1String("agent_type")).toString(), QStringLiteral("Codex"));
        EXPECT_EQ(event.sessionId, QStringLiteral("01a270a9-35ce-76c0-ac91-358373279a67")) << "the rollout's own id";
        const QJsonObject expected = json(c.expected);
        for (auto it = expected.begin(); it != expected.end(); ++it)
            EXPECT_EQ(event.payload.value(it.key()), it.value()) << c.name << " " << it.key().toStdString();
        EXPECT_EQ(event.payload.contains(QLatin1String("sandbox_permissions")), c.enriched) << c.name;
        // The older call in this rollout does have an id. It must not be borrowed for the newer
        // one, so the member has to be absent.
        if (QByteArray(c.name) == "no call id") {
            EXPECT_FALSE(event.payload.contains(QLatin1String("permission_request_id")));
        }
        if (QByteArray(c.name) == "pending") {
            EXPECT_EQ(event.payload.value(QLatin1String("tool_input")).toObject().value(QLatin1String("cmd")).toString(),
                      QStringLiteral("echo hello > hello.txt && cat hello.txt"));
        }
        if (!c.enriched) {
            // With nothing pending the agent's own tool name stays. In the enriched cases it is
            // replaced by the name from the rollout.
            EXPECT_EQ(event.payload.value(QLatin1String("tool_name")).toString(), QStringLiteral("Bash")) << c.name;
        }
    }
}

TEST_F(PlugInAndCodexHooks, ACodexTranscriptNameWithoutAnIdKeepsTheAgentsSession)
{
    // "short-name.jsonl" holds no id, so the session comes from the payload. The file does exist
    // but is empty, so there is no pending call to find either.
    QJsonObject payload = json(R"({"session_id":"agent-sid"})");
    payload.insert(QStringLiteral("transcript_path"), tempHome.write(QStringLiteral("short-name.jsonl"), ""));
    EXPECT_EQ(forward(HookInstaller::codexPermissionHookScriptPath(), jsonBytes(payload)).sessionId,
              QStringLiteral("agent-sid"));
}

// ---- The agent's terminal --------------------------------------------------------------

class AgentTerminal : public HookScriptsBase, public ::testing::WithParamInterface<Engine> {
protected:
    void SetUp() override { install(GetParam()); }

    // A pane whose shell stands for the agent: it holds the pane's terminal and starts the hook
    // as agents do, in a session of its own without a controlling terminal, the payload (not the
    // terminal) on its standard input.
    std::optional<TmuxServer::Pane> agentPane(const QString& sessionId)
    {
        // The payload is kept in a file named after the session, so two panes started one after
        // the other do not overwrite each other's input.
        const QString payload = tempHome.write(sessionId + QStringLiteral(".json"),
                                               R"({"hook_event_name":"Stop","session_id":")" + sessionId.toUtf8() + "\"}");
        // setsid -w waits for the hook, so the shell is still there, holding the pane's terminal,
        // while the hook looks for it. The exec then keeps the pane open for as long as the test
        // needs its terminal. The three-argument arg() fills the places in one pass, so a "%1"
        // inside a path is not replaced again.
        const QString command = QStringLiteral("cd '%1' && setsid -w '%2' < '%3'; exec sleep 60")
                                    .arg(tempHome.home(), HookInstaller::hookScriptPath(), payload);
        return tmux.newSession({QStringLiteral("/bin/sh"), QStringLiteral("-c"), command});
    }

    // Declared in the derived class, so it is destroyed before the watcher and the temporary home
    // that its panes make use of.
    TmuxServer tmux;
};

TEST_P(AgentTerminal, TwoAgentsInOneFolderEachNameTheirOwnPane)
{
    // Both agents work in the same folder, so cwd cannot tell them apart; the terminal is what
    // links an event to its pane.
    QHash<QString, QString> paneTty;
    for (const QString& sessionId : {QStringLiteral("agent-a"), QStringLiteral("agent-b")}) {
        const auto pane = agentPane(sessionId);
        ASSERT_TRUE(pane) << sessionId.toStdString();
        ASSERT_TRUE(pane->tty.startsWith(QStringLiteral("/dev/pts/")));
        paneTty.insert(sessionId, pane->tty);
    }
    // If both panes had the same terminal, the comparison below would pass even for a hook that
    // mixed them up.
    ASSERT_NE(paneTty.value(QStringLiteral("agent-a")), paneTty.value(QStringLiteral("agent-b")));
    ASSERT_TRUE(live.waitForEvents(2));
    // The events may arrive in either order, so each is matched to its pane by session id and not
    // by position.
    for (const DeliveredEvent& event : live.events) {
        EXPECT_EQ(event.cwd, tempHome.home());
        EXPECT_EQ(event.payload.value(QLatin1String("terminal_tty")).toString().toStdString(),
                  paneTty.value(event.sessionId).toStdString())
            << event.sessionId.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, AgentTerminal, ::testing::Values(Engine::Helper, Engine::Python), engineName);

}  // namespace
