// The router and the delivery chain against the backend stand-in, with a machine whose routes
// answer as each case sets them: which route takes a prompt, what the row says afterwards, and
// when a command waits. The phone's rows reach the mirror by its own poll.

#include "backend/BackendCredential.h"
#include "backend/BackendMirror.h"
#include "backend/PermissionDecisionIntake.h"
#include "backend/PermissionPublisher.h"
#include "backend/RemoteCommand.h"

#include "LiveDesk.h"
#include "support/BackendStandin.h"
#include "support/EventLoop.h"
#include "support/FakeKeychain.h"
#include "support/FakeMirrorHost.h"
#include "support/FakeRemoteCommandRoutes.h"
#include "support/TempHome.h"
#include "support/TestSettings.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// One run of the delivery chain. `hasTerminal` to `bridge` set up the routes, and `status` to
// `routesTried` are what the row and the recorded calls must show afterwards.
struct DeliveryCase {
    const char* name;
    const char* agent;
    bool hasTerminal;
    bool injectSucceeds;
    bool dirty;
    bool bridge;
    const char* status;
    const char* text;           ///< the row's result, or its error
    const char* executionMode;  ///< as written afterwards; "" for none
    const char* routesTried;    ///< the routes called, in order
};

class RemoteCommandRouterLiveTest : public TempHomeTest {
protected:
    // The order matters here: the credential is filled before the mirror is built on it, and the
    // routes are set before `fakeHost` starts the work, so no command can be taken without them. A
    // failed assertion in SetUp keeps the test body from running.
    void SetUp() override
    {
        credential->replace(standin.pairDevice(account, device, 3600));
        uploader = std::make_unique<BackendMirror>(pollingDeskEnvironment(credential, device), userSettings.manager, nullptr);
        uploader->setRemoteCommandRoutes(routes);
        fakeHost(*uploader);  // starts its work
        ASSERT_TRUE(commandChannelJoined()) << "before pairing";
    }

    /// Rows sent before this are taken by the poll that follows, in the order they came.
    void pair() { uploader->setUserId(account, false); }

    /// A pending row as the phone inserts it, and the command the computer reads from it.
    RemotePromptCommand phoneSends(const QString& prompt, const QString& agent = "claude", const QString& mode = {})
    {
        // Without a mode the key is left out of the row altogether, rather than sent as an empty
        // text.
        QJsonObject fields{{"prompt", prompt}, {"agent_type", agent}};
        if (!mode.isEmpty())
            fields.insert("execution_mode", mode);
        return phoneSendsRow(fields);
    }

    /// A pending row of any kind as the phone inserts it: `fields` completes the row.
    RemotePromptCommand phoneSendsRow(const QJsonObject& fields)
    {
        // `fields` may bring its own `session_id`; the project load test does this to address a
        // loader instead of this fixture's session.
        return phoneInsertsCommand(account, sessionId, fields);
    }

    // Reduces the recorded calls to route names, in call order: "inject <session> select:1"
    // becomes "inject". Entries starting with "injected" or "attachments" are skipped because they
    // are not attempts at a route.
    [[nodiscard]] QStringList routesTried() const
    {
        QStringList routes;
        // `this->` is needed because the local list has the same name as the member that records
        // the calls.
        for (const QString& call : this->routes->calls())
            if (!call.startsWith("injected") && !call.startsWith("attachments"))
                routes << call.section(u' ', 0, 0);
        return routes;
    }

    BackendStandin& standin = BackendStandin::shared();
    QString account = uniqueId("acct-");
    QString device = uniqueId("desk-");
    QString sessionId = uniqueId("sess-");
    FakeSecrets secrets;
    // Built from `secrets.vault`, so `secrets` has to stay declared above it: members are
    // initialised in the order of declaration.
    std::shared_ptr<KeychainCredential> credential = std::make_shared<KeychainCredential>(secrets.vault);
    std::shared_ptr<FakeRemoteCommandRoutes> routes = std::make_shared<FakeRemoteCommandRoutes>();
    TestSettings userSettings;
    // Declared last and so destroyed first, while the settings manager it was given still exists.
    // Moving it above `userSettings` would reverse that.
    std::unique_ptr<BackendMirror> uploader;
};

class DeliveryChainTest : public RemoteCommandRouterLiveTest, public ::testing::WithParamInterface<DeliveryCase> {};

}  // namespace

// The prompt is sent before pairing, so it is already waiting when the first poll runs. The route
// settings come earlier still, because the command may be handled as soon as polling begins.
TEST_P(DeliveryChainTest, TheFirstRouteThatTakesThePromptWritesTheRow)
{
    const DeliveryCase& c = GetParam();
    // The terminal and the bridge are registered only when the case has them; otherwise the fake
    // keeps its defaults, and the chain has to find out for itself that the route is not there.
    if (c.hasTerminal)
        routes->terminals.insert(sessionId, {"/dev/pts/77", std::nullopt});
    routes->injectSucceeds = c.injectSucceeds;
    routes->bufferDirty = c.dirty;
    if (c.bridge)
        routes->bridgeDelivery = IDETerminalBridgeDelivery{"vscode", "Code", "zsh", "t1", "/run/bridge.sock"};
    const RemotePromptCommand command = phoneSends("run the tests", c.agent);
    pair();
    const QJsonObject done = finishedCommandRow(command.commandId);
    EXPECT_EQ(done["status"], c.status);
    // A failed row carries its text in `error`, a completed one in `result`. The status is a C
    // string, so the QLatin1String makes this compare characters and not addresses.
    EXPECT_EQ(done[QLatin1String(c.status) == "failed" ? "error" : "result"], c.text);
    // `toString()` gives an empty text for a null or missing value, which is why "" in a case
    // stands for no mode.
    EXPECT_EQ(done["execution_mode"].toString(), c.executionMode);
    EXPECT_EQ(routesTried().join(u','), c.routesTried);
}

// The cases follow the chain from its first step to its last. A clean failure to inject moves on
// to the bridge, and from there to a resume for claude, while gemini ends in an error that depends
// on whether a terminal was known. A dirty input buffer stops the chain at once: `dirtyTerminal`
// has a working bridge, yet only "inject" is called. Without a terminal "inject" is not called at
// all, even though it is set to succeed.
INSTANTIATE_TEST_SUITE_P(
    Routes, DeliveryChainTest,
    ::testing::Values(
        DeliveryCase{"terminal", "claude", true, true, false, false, "completed",
                     R"({"kind":"terminal_ui","message":"Prompt injected to terminal"})", "", "inject"},
        DeliveryCase{"dirtyTerminal", "claude", true, false, true, true, "failed",
                     "Terminal injection failed and the terminal input buffer could not be cleared", "", "inject"},
        DeliveryCase{"bridge", "claude", false, true, false, true, "completed", "Prompt sent via IDE terminal bridge",
                     "ide_terminal_bridge", "bridge"},
        DeliveryCase{"claudeResume", "claude", true, false, false, false, "completed", "resumed",
                     "claude_terminal_resume", "inject,bridge,resumeClaude"},
        DeliveryCase{"noTerminal", "gemini", false, true, false, false, "failed", "No terminal found for session", "",
                     "bridge"},
        DeliveryCase{"failedTerminal", "gemini", true, false, false, false, "failed", "Terminal injection failed", "",
                     "inject,bridge"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemoteCommandRouterLiveTest, StreamAndClaudeLaunchCommandsOpenClaudeInANewTerminal)
{
    // The resume is set to fail with a duration, to show that a failed launch still writes its
    // mode and its 1500 ms to the row, along with the error.
    routes->resumeOutcome = {false, "Claude terminal opened, but it was not ready for input", 1500};
    // The session id is new and differs from the fixture's, so a session row found under it can
    // only come from the launch outcome that carries this conversation.
    const ConversationReader::ConversationInfo created{
        .projectName = "project", .projectPath = "/home/dev/project", .lastUserMessage = "start here",
        .sessionId = uniqueId("new-"), .lastModified = QDateTime::currentDateTimeUtc(),
        .state = ConversationReader::SessionState::active, .agentType = ConversationReader::AgentType::claude};
    routes->launchOutcome = {true, QStringLiteral("launched:") + created.sessionId, 900, created};
    const RemotePromptCommand stream = phoneSends("carry on", "claude", "stream");
    pair();
    const QJsonObject resumed = finishedCommandRow(stream.commandId);
    // Sent only after the stream command has finished, so the order of the two recorded routes is
    // certain.
    const RemotePromptCommand launch = phoneSends("start here", "claude", "launch_claude_remote");
    const QJsonObject launched = finishedCommandRow(launch.commandId);
    EXPECT_EQ(routesTried().join(u','), "resumeClaude,launchClaude") << "no other route is tried first";
    EXPECT_EQ(resumed["status"], "failed");
    EXPECT_EQ(resumed["error"], "Claude terminal opened, but it was not ready for input");
    EXPECT_EQ(resumed["execution_mode"], "claude_terminal_resume");
    EXPECT_EQ(resumed["duration_ms"].toInt(), 1500);
    EXPECT_EQ(launched["status"], "completed");
    EXPECT_EQ(launched["result"].toString(), "launched:" + created.sessionId);
    EXPECT_EQ(launched["execution_mode"], "launch_claude_remote");
    // Read without waiting once the command row is finished, so the session row must exist by
    // then; a phone that follows the returned id finds it.
    const QJsonArray sessionRows =
        standin.service("GET", "sessions?user_id=eq." + account + "&session_id=eq." + created.sessionId).json.toArray();
    ASSERT_EQ(sessionRows.size(), 1) << "the new session's row is written before its id goes back";
    EXPECT_EQ(sessionRows[0]["last_user_message"], "start here");
}

// The prompt is inserted before the answer, so the answer has to overtake it. The two rows differ
// only in their text: "select:1" passes as an answer, while "and then deploy" waits.
TEST_F(RemoteCommandRouterLiveTest, APromptWaitsBehindAPermissionShownToThePhoneUntilItIsAnswered)
{
    routes->terminals.insert(sessionId, {"/dev/pts/77", std::nullopt});
    const ConversationReader::ConversationInfo conversation{
        .projectName = "project", .projectPath = "/home/dev/project", .sessionId = sessionId,
        .lastModified = QDateTime::currentDateTimeUtc(), .state = ConversationReader::SessionState::permission,
        .agentType = ConversationReader::AgentType::claude};
    pair();
    QCoro::waitFor(uploader->permissionPublisher().publish(conversation, {.tool = "Bash", .description = "ls", .dedupKey = "Bash|ls"}));
    const RemotePromptCommand prompt = phoneSends("and then deploy");
    const RemotePromptCommand answer = phoneSends("select:1");
    EXPECT_EQ(finishedCommandRow(answer.commandId)["status"], "completed") << "an answer is never held back";
    processEventsFor(300ms);  // more polls see the prompt
    // Comparing the whole list shows both that the answer was typed once and that the prompt was
    // not typed at all.
    EXPECT_EQ(routes->callsOf("inject"), QStringList{"inject " + sessionId + " select:1"})
        << "the prompt is held back while the phone answers the permission";
    EXPECT_EQ(commandRow(prompt.commandId)["status"], "pending");

    // The phone answers the permission: once its answer reached the agent, the prompt goes in.
    fakeHost(*uploader).onRemotePermissionDecision = [](const QString&, const QString&, const QString&, const QString&,
                                                        std::function<void(RemoteDecisionOutcome)> done) {
        done(RemoteDecisionOutcome::delivered);
    };
    // From here the decision is picked up by polling for this session. The host callback above has
    // to be in place first, as it is what reports the decision as delivered and so releases the
    // prompt.
    uploader->permissionDecisions().startDecisionPolling(sessionId);
    // The row's id is given by the backend, so it is read back before the phone can patch that
    // row.
    const QJsonObject request = standin.service("GET", "permissions?session_id=eq." + sessionId).json[0].toObject();
    standin.phone(account, "PATCH", "permissions?id=eq." + QString::number(request["id"].toInteger()),
                  QJsonObject{{"status", "approved"}, {"decision", "allow"}});
    ASSERT_TRUE(waitUntil([&] { return commandRow(prompt.commandId)["status"] == "completed"; }, 10s));
    // One call for "select:1" and one for the released prompt. The decision itself goes through
    // the host callback and adds no call here.
    EXPECT_EQ(routes->callsOf("inject").size(), 2);
}

// ── Commands typed into a terminal ──────────────────────────────────────────────────────────

// Each execution mode reaches its handler; the handlers' own cases are TerminalCommandsLiveTest's.
struct TypedCommandCase {
    const char* name;
    const char* mode;
    const char* prompt;
    const char* routesTried;  ///< the terminal routes called, as "<route> <text>"
};

class TypedCommandTest : public RemoteCommandRouterLiveTest, public ::testing::WithParamInterface<TypedCommandCase> {};

// The exact list of calls also proves that nothing was typed twice, since a repeated call would
// make the joined text longer.
TEST_P(TypedCommandTest, EachKindTakesItsRoadAndFinishesTheRowOnce)
{
    const TypedCommandCase& c = GetParam();
    routes->terminals.insert(sessionId, {"/dev/pts/77", std::nullopt});
    routes->typedResult.durationMs = 7;
    const RemotePromptCommand command =
        phoneSendsRow({{"execution_mode", c.mode}, {"agent_type", "claude"}, {"prompt", c.prompt}});
    pair();
    const QJsonObject done = finishedCommandRow(command.commandId);
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["result"], R"({"kind":"terminal_ui","message":"Terminal input delivered"})");
    EXPECT_FALSE(done["duration_ms"].isNull());
    // Unlike `routesTried()`, this keeps the typed text and drops only the second word, the place
    // where a call names its session: "keys <session> enter" becomes "keys enter". Everything from
    // the third word on is kept, so "/effort high" stays whole.
    QStringList tried;
    for (const QString& call : routes->calls())
        if (!call.startsWith("attachments"))
            tried << call.section(u' ', 0, 0) + u' ' + call.section(u' ', 2);
    EXPECT_EQ(tried.join(u','), c.routesTried);
}

// The prompt is plain text for keys but JSON for the other two: `model_value` becomes the argument
// of slashModel, and `command` and `value` are joined by a space.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TypedCommandTest,
    ::testing::Values(TypedCommandCase{"keys", "terminal_input", "enter", "keys enter"},
                      TypedCommandCase{"model", "agent_model_apply", R"({"model_value":"opus"})", "slashModel opus"},
                      TypedCommandCase{"command", "agent_command_apply", R"({"command":"/effort","value":"high"})",
                                       "command /effort high"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemoteCommandRouterLiveTest, AConfirmedChangeIsRecordedOnTheSessionRowAndAFailedCommandHasNoTime)
{
    // The session row is put in place first, so that the confirmed change has a row to be written
    // to.
    standin.service("POST", "sessions",
                    QJsonObject{{"session_id", sessionId}, {"user_id", account}, {"device_id", device},
                                {"project_name", "p"}, {"state", "idle"}, {"agent_type", "claude"}});
    routes->terminals.insert(sessionId, {"/dev/pts/77", std::nullopt});
    // The request asks only for "opus" and names no effort. The row must end up with "Opus 5.5"
    // and "high", which can only come from the confirmation text.
    routes->typedResult = {.message = "Set model to Opus 5.5 with high effort",
                           .confirmations = {"Set model to Opus 5.5 with high effort"}};
    const RemotePromptCommand model =
        phoneSendsRow({{"execution_mode", "agent_model_apply"}, {"agent_type", "claude"}, {"prompt", R"({"model_value":"opus"})"}});
    pair();
    EXPECT_EQ(finishedCommandRow(model.commandId)["status"], "completed");
    // Read straight after the command row has finished, so the change must be recorded on the
    // session before the command is reported as completed.
    const QJsonObject session = standin.service("GET", "sessions?session_id=eq." + sessionId).json[0].toObject();
    EXPECT_EQ(session["model_name"], "Opus 5.5");
    EXPECT_EQ(session["thinking_effort"], "high");

    // Replaced only after the first command has finished, because both commands take their result
    // from this one field.
    routes->typedResult = TerminalCommandResult::failure("Model selector did not appear");
    const RemotePromptCommand failed =
        phoneSendsRow({{"execution_mode", "agent_model_apply"}, {"agent_type", "codex"}, {"prompt", R"({"model_value":"gpt-6"})"}});
    const QJsonObject failure = finishedCommandRow(failed.commandId);
    EXPECT_EQ(failure["status"], "failed");
    EXPECT_EQ(failure["error"], "Model selector did not appear");
    EXPECT_TRUE(failure["duration_ms"].isNull());
}

TEST_F(RemoteCommandRouterLiveTest, AProjectSessionLoadNamesThisComputerAndAFolder)
{
    // Sent first on purpose: when the later rows are finished, the poll has already passed this
    // one, so its pending status means it was left alone and not merely unread.
    const RemotePromptCommand elsewhere = phoneSendsRow(
        {{"execution_mode", "load_project_sessions"}, {"session_id", "project-session-loader-other"}, {"prompt", "{}"}});
    // The device id at the end of the session id decides which computer takes the load.
    const QString loader = "project-session-loader-" + device;
    const RemotePromptCommand noFolder =
        phoneSendsRow({{"execution_mode", "load_project_sessions"}, {"session_id", loader}, {"prompt", "{}"}});
    const QString folder = tempHome.path("empty-project");
    // The trailing slash is there to be removed: the result must name `folder`, not `given`.
    const QString given = folder + "/";
    ASSERT_TRUE(QDir().mkpath(folder));
    const RemotePromptCommand empty =
        phoneSendsRow({{"execution_mode", "load_project_sessions"},
                       {"session_id", loader},
                       {"project_path", given},
                       {"prompt", R"({"limit":50,"offset":-2})"}});
    pair();
    EXPECT_EQ(finishedCommandRow(noFolder.commandId)["error"], "Project path is required");
    // The row holds the result as JSON text, so it is parsed before the comparison, which then
    // doesn't depend on the order of keys.
    const QJsonObject result =
        QJsonDocument::fromJson(finishedCommandRow(empty.commandId)["result"].toString().toUtf8()).object();
    EXPECT_EQ(commandRow(elsewhere.commandId)["status"], "pending") << "taken by the same poll, before the others";
    // The limit of 50 is cut to 20 and the offset of -2 raised to 0. A folder without sessions is
    // a completed load with zero counts, not an error.
    EXPECT_EQ(result, (QJsonObject{{"queued", false}, {"loaded", 0}, {"total", 0}, {"limit", 20}, {"offset", 0},
                                   {"project_path", folder}}));
}
