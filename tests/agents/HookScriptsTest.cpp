// The installed hook scripts, run with bash as the agents run them, against a live socket.

#include "agents/HookInstaller.h"

#include "HookTestSupport.h"
#include "platform/Paths.h"
#include "shared/PermissionDedup.h"
#include "support/EventLoop.h"
#include "support/TempHome.h"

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
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

QByteArray jsonBytes(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

QString runtimeFile(const QString& name)
{
    return *Paths::runtimeFile(name);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Puts a file in place in one step, as the app does, so the waiting hook never reads half of it.
void place(const QString& path, const QByteArray& content, const std::function<void(const QString&)>& prepare = {})
{
    const QString temporary = path + QStringLiteral(".test-tmp");
    writeFile(temporary, content);
    if (prepare)
        prepare(temporary);
    ASSERT_EQ(::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()), 0);
}

class HookScripts : public TempHomeTest {
protected:
    void SetUp() override
    {
        QDir().mkpath(tempHome.path(QStringLiteral(".kiro")));
        HookInstaller::installAll();
        ASSERT_TRUE(live.watcher.isListening());
    }

    // Runs a forwarding script and returns the one event it delivered.
    DeliveredEvent forward(const QString& script, const QByteArray& input, const ScriptOptions& options = {})
    {
        const qsizetype before = live.events.size();
        const ScriptRun run = runScript(script, input, options);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.standardOutput, QByteArray()) << "a forwarding hook prints nothing for the agent";
        EXPECT_TRUE(live.waitForEvents(before + 1)) << script.toStdString();
        return live.events.value(before);
    }

    LiveWatcher live;
};

// ---- Event forwarding ------------------------------------------------------------------

TEST_F(HookScripts, EveryRecordedClaudeEventArrivesWholeWithWhatTheAppAdds)
{
    const qint64 start = QDateTime::currentSecsSinceEpoch();
    for (const QString& name : fixtureEvents(QStringLiteral("claude"))) {
        const QJsonObject original = fixturePayload(QStringLiteral("claude"), name);
        const DeliveredEvent event = forward(HookInstaller::hookScriptPath(), jsonBytes(original));
        EXPECT_EQ(event.event, name);
        EXPECT_EQ(event.sessionId, original.value(QLatin1String("session_id")).toString());
        for (auto it = original.begin(); it != original.end(); ++it)
            EXPECT_EQ(event.payload.value(it.key()), it.value()) << name.toStdString() << " " << it.key().toStdString();
        const QJsonValue ts = event.payload.value(QLatin1String("ts"));
        EXPECT_TRUE(ts.isDouble() && ts.toInteger() >= start && ts.toInteger() <= start + 60) << name.toStdString();
        EXPECT_TRUE(event.payload.value(QLatin1String("terminal_pgrp")).isDouble());
        // The hook's shell has no terminal: Linux ps answers "?", which is no terminal.
        EXPECT_FALSE(event.payload.contains(QLatin1String("terminal_tty"))) << name.toStdString();
    }
}

TEST_F(HookScripts, EventSessionAndFolderComeFromTheFirstSourceThatHasThem)
{
    struct Case {
        const char* input;
        QHash<QString, QString> environment;
        const char* expected;  // members the delivered payload must hold
    };
    const QString home = tempHome.home();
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
        const DeliveredEvent event = forward(HookInstaller::hookScriptPath(), c.input, {c.environment, {}, {}});
        const QJsonObject expected = json(c.expected);
        for (auto it = expected.begin(); it != expected.end(); ++it)
            EXPECT_EQ(event.payload.value(it.key()), it.value()) << c.input << " -> " << it.key().toStdString();
    }
    const DeliveredEvent plain = forward(HookInstaller::hookScriptPath(), "{}");
    EXPECT_EQ(plain.payload.value(QLatin1String("cwd")).toString(), home) << "the hook's own folder";
    EXPECT_FALSE(plain.payload.contains(QLatin1String("session_id")));
}

TEST_F(HookScripts, InputThatIsJsonButNotAnObjectSendsNothing)
{
    const ScriptRun run = runScript(HookInstaller::hookScriptPath(), "[1, 2]");
    EXPECT_EQ(run.exitCode, 0);
    processEventsFor(300ms);
    EXPECT_TRUE(live.events.isEmpty());
}

TEST_F(HookScripts, TheTerminalOfTheHooksShellIsNamedByItsDevicePath)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const QString device = QString::fromLocal8Bit(::ttyname(slave));
    ScriptOptions options;
    options.childSetup = [slave] { ::ioctl(slave, TIOCSCTTY, 0); };
    const DeliveredEvent event = forward(HookInstaller::hookScriptPath(), R"({"hook_event_name":"Stop"})", options);
    ::close(slave);
    ::close(master);
    ASSERT_TRUE(device.startsWith(QStringLiteral("/dev/pts/")));
    EXPECT_EQ(event.payload.value(QLatin1String("terminal_tty")).toString(), device);
}

TEST_F(HookScripts, WithoutTheAppTheHookGivesUpQuietly)
{
    live.watcher.stopListening();
    const ScriptRun run = runScript(HookInstaller::hookScriptPath(), R"({"hook_event_name":"Stop"})");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.standardOutput, QByteArray());
    EXPECT_EQ(run.standardError, QByteArray());
}

TEST_F(HookScripts, TheOtherForwardersNameTheirEventAndAgent)
{
    struct Case {
        QString script;
        const char* input;
        QHash<QString, QString> environment;
        const char* expected;
        bool probesTerminal;
    };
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
        EXPECT_EQ(event.payload.contains(QLatin1String("terminal_pgrp")), c.probesTerminal) << c.script.toStdString();
    }
}

// ---- Status line -----------------------------------------------------------------------

TEST_F(HookScripts, TheWrappedStatusLineRunsTheUsersCommandAsWrittenAndKeepsTheRateLimits)
{
    // The user's own status line, with quotes, a pipe, "~" and a glob, as Claude Code would run it.
    writeFile(tempHome.path(QStringLiteral("notes.md")), "x");
    tempHome.write(QStringLiteral(".claude/settings.json"),
                   R"({"statusLine":{"type":"command","command":"printf '%s|' \"it's\" 'a b' | tr '|' '+'; echo ~/x *.md; head -c 13"}})");
    HookInstaller::installClaudeCodeHooks();
    const QString command = json(tempHome.read(QStringLiteral(".claude/settings.json")))
                                .value(QLatin1String("statusLine")).toObject().value(QLatin1String("command")).toString();
    const QString shell = tempHome.write(QStringLiteral("statusline-run.sh"), command.toUtf8() + '\n');

    const QByteArray status = R"({"model":{"id":"m"},"rate_limits":{"five_hour":{"used_percentage":12}}})";
    const ScriptRun run = runScript(shell, status);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(QString::fromUtf8(run.standardOutput),
              QStringLiteral("it's+a b+") + tempHome.home() + QStringLiteral("/x notes.md\n{\"model\":{\"id"));
    const QString rateLimits = runtimeFile(QStringLiteral("vestibrook-rl.json"));
    EXPECT_EQ(json(readFile(rateLimits).constData()), json(R"({"five_hour":{"used_percentage":12}})"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(rateLimits).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // No rate limits this time: the saved ones stay; the wrapped command's status is the hook's.
    const ScriptRun second = runScript(HookInstaller::statusLineHookScriptPath(), R"({"model":{}})",
                                       {{{"VESTIBROOK_STATUSLINE_ORIG", "echo shown; exit 3"}}, {}, {}});
    EXPECT_EQ(second.exitCode, 3);
    EXPECT_EQ(second.standardOutput, QByteArray("shown\n"));
    EXPECT_EQ(json(readFile(rateLimits).constData()), json(R"({"five_hour":{"used_percentage":12}})"));

    const ScriptRun bare = runScript(HookInstaller::statusLineHookScriptPath(), status);
    EXPECT_EQ(bare.exitCode, 0);
    EXPECT_EQ(bare.standardOutput, QByteArray());
}

// ---- Permission hooks ------------------------------------------------------------------

class PermissionHook : public HookScripts {
protected:
    // Starts the blocking hook and waits until its request reached the app.
    std::unique_ptr<QProcess> request(const QJsonObject& payload, const QHash<QString, QString>& environment = {})
    {
        const qsizetype before = live.events.size();
        auto process = startScript(HookInstaller::permissionRequestHookScriptPath(), jsonBytes(payload),
                                   {environment, {}, {}});
        EXPECT_TRUE(live.waitForEvents(before + 1));
        return process;
    }

    static QString responsePath(const QJsonObject& payload, const QString& sessionPart)
    {
        const QString hash = PermissionDedup::hash(PermissionDedup::toolName(payload), PermissionDedup::description(payload));
        return runtimeFile(PermissionResponseFile::fileName(sessionPart, hash));
    }

    static void expectStillWaiting(QProcess& process)
    {
        processEventsFor(700ms);  // longer than one poll of the hook
        EXPECT_EQ(process.state(), QProcess::Running);
    }

    static QByteArray decisionLine(const char* decision)
    {
        return QByteArray(R"({"hookSpecificOutput": {"hookEventName": "PermissionRequest", "decision": {"behavior": ")") +
               decision + "\"}}}\n";
    }

    static QString permhookLog() { return QString::fromUtf8(readFile(runtimeFile(QStringLiteral("vestibrook-permhook.log")))); }
};

TEST_F(PermissionHook, WaitsForTheResponseTheAppWritesAndHandsTheDecisionToTheAgent)
{
    const QJsonObject payload = fixturePayload(QStringLiteral("claude"), QStringLiteral("PermissionRequest"));
    const auto process = request(payload);
    EXPECT_EQ(live.events.last().event, QStringLiteral("PermissionRequest"));
    expectStillWaiting(*process);

    const QString sessionPart = PermissionDedup::sessionPart(payload.value(QLatin1String("session_id")).toString());
    const auto written = PermissionResponseFile::write(sessionPart, PermissionDedup::toolName(payload), payload,
                                                       QStringLiteral("allow"));
    ASSERT_TRUE(written.written);
    const ScriptRun run = finishScript(*process, 10s);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.standardOutput, decisionLine("allow"));
    EXPECT_FALSE(QFileInfo::exists(written.path)) << "the response is used up";
    // The script and the app agree on the hash of this request: the test vector.
    EXPECT_TRUE(permhookLog().contains(QStringLiteral("tool=Bash desc=echo hello > hello.txt && cat hello.txt hash=845591d043c80117")));
    EXPECT_TRUE(permhookLog().contains(QStringLiteral("emitting decision=allow")));
}

TEST_F(PermissionHook, AgreesWithTheAppOnTheHashOfTextBeyondAscii)
{
    const QJsonObject payload = json(R"({"session_id":"naive-01-x","tool_name":"Write","tool_input":{"file_path":"/home/dev/naïve ✓/日本.txt"}})");
    const auto process = request(payload);
    ASSERT_TRUE(PermissionResponseFile::write(QStringLiteral("naive-01"), QStringLiteral("Write"), payload, QStringLiteral("deny")).written);
    EXPECT_EQ(finishScript(*process, 10s).standardOutput, decisionLine("deny"));
    EXPECT_TRUE(permhookLog().contains(QStringLiteral("hash=240b49e4e0766e0e")));
}

TEST_F(PermissionHook, AnAnswerLeftFromAnEarlierIdenticalRequestIsNeverApplied)
{
    const QJsonObject payload = fixturePayload(QStringLiteral("claude"), QStringLiteral("PermissionRequest"));
    ASSERT_TRUE(PermissionResponseFile::write(QStringLiteral("9e3e7e88"), QStringLiteral("Bash"), payload, QStringLiteral("allow")).written);
    const auto process = request(payload);
    EXPECT_FALSE(QFileInfo::exists(responsePath(payload, QStringLiteral("9e3e7e88"))));
    expectStillWaiting(*process);
    ASSERT_TRUE(PermissionResponseFile::write(QStringLiteral("9e3e7e88"), QStringLiteral("Bash"), payload, QStringLiteral("deny")).written);
    EXPECT_EQ(finishScript(*process, 10s).standardOutput, decisionLine("deny"));
}

TEST_F(PermissionHook, ResponsesItMustNotTrustAreRemovedUnread)
{
    const QJsonObject payload = fixturePayload(QStringLiteral("claude"), QStringLiteral("PermissionRequest"));
    const QString path = responsePath(payload, QStringLiteral("9e3e7e88"));
    const QString elsewhere = tempHome.write(QStringLiteral("elsewhere.json"),
                                             PermissionResponseFile::content(QStringLiteral("allow"), QStringLiteral("845591d043c80117")));
    const auto process = request(payload);

    // A symbolic link, then a file answering another request.
    ASSERT_TRUE(QFile::link(elsewhere, path));
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo(path).isSymLink(); }, 5s));
    EXPECT_TRUE(QFileInfo::exists(elsewhere)) << "the link's target is left alone";
    place(path, PermissionResponseFile::content(QStringLiteral("allow"), QStringLiteral("0000000000000000")));
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(path); }, 5s));
    if (::getuid() == 0) {
        // Only root can hand a file to another user.
        place(path, "allow", [](const QString& file) {
            ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 65534, 65534), 0);
        });
        EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(path); }, 5s));
    }
    expectStillWaiting(*process);
    EXPECT_TRUE(permhookLog().contains(QStringLiteral("ignoring response hash=0000000000000000 expected=845591d043c80117")));

    place(path, "deny");
    EXPECT_EQ(finishScript(*process, 10s).standardOutput, decisionLine("deny"));
}

TEST_F(PermissionHook, TheSessionsLegacyFileAnswersOnlyWithoutAnotherRequestsHash)
{
    const QJsonObject payload = fixturePayload(QStringLiteral("claude"), QStringLiteral("PermissionRequest"));
    const QString legacy = runtimeFile(PermissionResponseFile::legacyFileName(QStringLiteral("9e3e7e88")));
    const auto process = request(payload);
    place(legacy, R"({"decision":"allow","dedup_hash":"ffffffffffffffff"})");
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(legacy); }, 5s));
    expectStillWaiting(*process);
    EXPECT_TRUE(permhookLog().contains(QStringLiteral("ignoring stale legacy response hash=ffffffffffffffff expected=845591d043c80117")));
    place(legacy, R"({"behavior":"allow"})");
    EXPECT_EQ(finishScript(*process, 10s).standardOutput, decisionLine("allow"));
}

TEST_F(PermissionHook, ARequestWithoutSessionWaitsOnTheNamelessFile)
{
    const QJsonObject payload = json(R"({"tool_name":"Bash","tool_input":{"command":"ls"}})");
    const auto process = request(payload);
    const QString path = responsePath(payload, QString());
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("vestibrook-perm--")));
    place(path, "  deny\n");
    EXPECT_EQ(finishScript(*process, 10s).standardOutput, decisionLine("deny"));
}

TEST_F(PermissionHook, ASessionIdThatCannotNameAFileLeavesTheQuestionToTheAgent)
{
    const QJsonObject payload = json(R"({"session_id":"../../etc","tool_name":"Bash"})");
    const ScriptRun run = runScript(HookInstaller::permissionRequestHookScriptPath(), jsonBytes(payload));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.standardOutput, QByteArray()) << "no decision: the agent asks the user itself";
    EXPECT_TRUE(live.waitForEvents(1)) << "the app still hears of the request";
}

TEST_F(HookScripts, GeminiToolCallsArePermissionRequestsThatNeverWait)
{
    const DeliveredEvent event = forward(HookInstaller::geminiPermissionHookScriptPath(),
                                         R"({"hook_event_name":"BeforeTool","tool_name":"run_shell_command"})",
                                         {{{"GEMINI_SESSION_ID", "gem-1"}}, {}, {}});
    EXPECT_EQ(event.event, QStringLiteral("PermissionRequest"));
    EXPECT_EQ(event.sessionId, QStringLiteral("gem-1"));
    EXPECT_EQ(event.payload.value(QLatin1String("agent_type")).toString(), QStringLiteral("Gemini"));
    EXPECT_FALSE(event.payload.contains(QLatin1String("terminal_pgrp")));
    EXPECT_TRUE(QString::fromUtf8(readFile(runtimeFile(QStringLiteral("vestibrook-permhook.log"))))
                    .contains(QStringLiteral("[gemini] exiting (non-blocking, allow by default)")));
}

// ---- OpenCode --------------------------------------------------------------------------

TEST_F(HookScripts, TheOpenCodePlugInIsAModuleThatForwardsItsEvents)
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty())
        GTEST_SKIP() << "no node on this machine";
    // A .js file is checked as a module only under a module's name.
    const QString copy = tempHome.write(QStringLiteral("check/vestibrook.mjs"), readFile(HookInstaller::openCodePluginPath()));
    QProcess check;
    check.start(node, {QStringLiteral("--check"), copy});
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().constData();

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
    run.setWorkingDirectory(tempHome.home());
    run.start(node, {driver, HookInstaller::openCodePluginPath()});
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
    EXPECT_EQ(byName.size(), 6);
    const QJsonObject start = byName.value(QStringLiteral("SessionStart")).payload;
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

// ---- Codex escalations -----------------------------------------------------------------

TEST_F(HookScripts, CodexCallsCarryThePendingEscalationOfTheirRollout)
{
    const QString rolloutName = QStringLiteral("rollout-2026-12-13T18-27-47-01a270a9-35ce-76c0-ac91-358373279a67.jsonl");
    const QList<QByteArray> recorded = readFile(fixturePath(rolloutName)).split('\n');
    const QByteArray pendingPart = recorded.mid(0, 12).join('\n') + '\n';  // ends with the escalated call
    const QByteArray noCallId =
        R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":{"cmd":"rm x","sandbox_permissions":"require_escalated"}}})"
        "\n";
    struct Case {
        const char* name;
        QByteArray rollout;
        const char* expected;  // members that must hold; "" for none added
        bool enriched;
    };
    const Case cases[] = {
        {"pending", pendingPart,
         R"({"tool_name":"exec_command","sandbox_permissions":"require_escalated","permission_request_id":"call_3c3c5182f21c451c","call_id":"call_3c3c5182f21c451c"})",
         true},
        {"answered", readFile(fixturePath(rolloutName)), "{}", false},
        {"new turn", pendingPart + R"({"type":"event_msg","payload":{"type":"task_started"}})" "\n", "{}", false},
        {"no call id", pendingPart + noCallId, R"({"tool_name":"shell","sandbox_permissions":"require_escalated"})", true},
    };
    for (const Case& c : cases) {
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
        if (QByteArray(c.name) == "no call id") {
            EXPECT_FALSE(event.payload.contains(QLatin1String("permission_request_id")));
        }
        if (QByteArray(c.name) == "pending") {
            EXPECT_EQ(event.payload.value(QLatin1String("tool_input")).toObject().value(QLatin1String("cmd")).toString(),
                      QStringLiteral("echo hello > hello.txt && cat hello.txt"));
        }
        if (!c.enriched) {
            EXPECT_EQ(event.payload.value(QLatin1String("tool_name")).toString(), QStringLiteral("Bash")) << c.name;
        }
    }
}

TEST_F(HookScripts, ACodexTranscriptNameWithoutAnIdKeepsTheAgentsSession)
{
    QJsonObject payload = json(R"({"session_id":"agent-sid"})");
    payload.insert(QStringLiteral("transcript_path"), tempHome.write(QStringLiteral("short-name.jsonl"), ""));
    EXPECT_EQ(forward(HookInstaller::codexPermissionHookScriptPath(), jsonBytes(payload)).sessionId,
              QStringLiteral("agent-sid"));
}

}  // namespace
