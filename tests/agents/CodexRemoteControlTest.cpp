/*
 * Runs CodexRemoteControl against a Python child process that replays recorded app-server messages
 * over its standard streams or a Unix socket. A typical test starts a session and a turn, waits
 * for the approval request, decides on it, and then checks what the child received, the chunks
 * given out and the log. The fixture's services play the session store, so the members session and
 * pendingCall steer what the control finds; a mutex guards them because decisions come from a
 * worker thread. Messages move only while the main event loop runs, so the waits normally keep it
 * running.
 */
#include "agents/CodexAppServerConnection.h"
#include "agents/CodexRemoteControl.h"
#include "platform/Paths.h"
#include "shared/SessionIds.h"
#include "support/EventLoop.h"
#include "support/TempHome.h"
#include "support/TestJson.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>

#include <QCoroTask>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using CodexAppServerProtocol::ParsedChunk;

namespace {

// Launches a server as the app's Codex launch does, and waits until it answers.
QCoro::Task<CodexAppServerConnection*> startServer(
    CodexRemoteControl& control, QString project, QString codex,
    CodexAppServerProcess::Listen listen = CodexAppServerProcess::Listen::unixSocket)
{
    // Launching and becoming ready can fail separately, and both end as nullptr here, so a test
    // tells them apart by the log. The two strings are taken by value so that they live in the
    // coroutine across its waits.
    const auto launch = co_await CodexAppServerProcess::launchCodexAppServer(project, codex, listen, &control);
    if (!launch)
        co_return nullptr;
    co_return co_await control.waitForCodexAppServerReady(*launch);
}

// These two ids must match turn-accept.jsonl, whose messages carry them. The short session id c352
// used in the tests is the second group of the thread id.
const QString kThread = QStringLiteral("01a274c8-c352-7780-a732-925253cbe11e");
const QString kCall = QStringLiteral("call_1cfbb663fa3c4180");

QString recording(const QString& name)
{
    // The macro must expand to a string literal, because it is joined with the slash at compile
    // time.
    return QStringLiteral(VESTIBROOK_CODEX_APP_SERVER_RECORDINGS "/") + name;
}

/// Runs the stand-in server for the app's own servers: a real child that replays a recording of
/// the real one, on its standard input and output or on a Unix socket as the real one listens.
class CodexRemoteControlTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        project = tempHome.path(QStringLiteral("project"));
        QDir().mkpath(project);
        services.findSession = [this](const QString& id) -> std::optional<CodexRemoteSessionState> {
            // The control may ask from the worker thread of decide() while the test runs on the
            // main thread.
            std::lock_guard guard(lock);
            // Either form of the id finds the session, and nothing is found until a test has filed
            // one.
            if (session && (id == session->fullThreadId || id == session->shortSessionId))
                return session;
            return std::nullopt;
        };
        services.forgetSession = [this](const CodexRemoteSessionState& gone) {
            std::lock_guard guard(lock);
            forgotten << gone.fullThreadId;
        };
        services.pendingCallId = [this](const CodexRemoteSessionState&, const QString&, const QString&) {
            std::lock_guard guard(lock);
            // Gives the same call whatever session and tool are asked about, so a test with
            // another recording has to set pendingCall to the call of that recording.
            return std::optional(pendingCall);
        };
        // Generous: a loaded machine can take seconds to start the stand-in's interpreter.
        timing.readiness = {.attempts = 30, .interval = 1s};
        // Keeps the cleanup tests short: five idle polls of 10 ms are over after about 50 ms.
        timing.cleanupPoll = 10ms;
        timing.cleanupRecheck = 10ms;
        timing.cleanupIdlePolls = 5;
        makeControl();
    }

    // A test that changes timing calls this again before it starts a session. The callback has to
    // be set each time, because it belongs to the control that is being replaced.
    void makeControl()
    {
        control = std::make_unique<CodexRemoteControl>(services, timing, nullptr);
        control->onOutputChunks = [this](const QString& commandId, const QList<ParsedChunk>& produced) {
            // The command id that startTurn() passes must come back with the output of its turn.
            EXPECT_EQ(commandId, "cmd-1");
            chunks << produced;
        };
    }

    /// A "codex" that records its arguments and runs the stand-in with `options` and them.
    QString fakeCodex(const QString& script, const QStringList& options = {})
    {
        QString command = QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\nexec python3 '%2' '%3' '%4'")
                              .arg(tempHome.path("args.txt"), QStringLiteral(VESTIBROOK_CODEX_STANDIN),
                                   recording(script), tempHome.path("received.jsonl"));
        for (const QString& option : options)
            command += QStringLiteral(" '") + option + u'\'';
        // The app's own arguments, such as --listen and its address, come after the options of the
        // test.
        command += QStringLiteral(" \"$@\"");
        const QString path = tempHome.write(QStringLiteral("bin/codex"), command.toUtf8() + '\n');
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    /// A server started and given a thread, filed as the test's remote session.
    CodexAppServerConnection* startSession(const QString& script, const QStringList& options = {},
                                           CodexAppServerProcess::Listen listen = CodexAppServerProcess::Listen::stdio)
    {
        CodexAppServerConnection* connection =
            QCoro::waitFor(startServer(*control, project, fakeCodex(script, options), listen));
        if (!connection)
            return nullptr;
        const auto thread = QCoro::waitFor(control->startCodexAppServerThread(connection, project, {}, {}));
        if (!thread)
            return nullptr;
        std::lock_guard guard(lock);
        // The launch chooses the address of a Unix socket, so it is read back from args.txt. Its
        // lines are app-server, --listen and the address, which makes value(2) the address.
        session = CodexRemoteSessionState{.shortSessionId = SessionIds::compactSessionId(*thread),
                                          .fullThreadId = *thread,
                                          .serverURL = listen == CodexAppServerProcess::Listen::stdio
                                                           ? QStringLiteral("stdio://")
                                                           : QString::fromUtf8(tempHome.read("args.txt").split('\n').value(2)),
                                          .projectPath = project,
                                          .serverProcess = connection->process(),
                                          .createdAt = QDateTime::currentDateTimeUtc()};
        return connection;
    }

    // Needs a filed session, because it reads *session without a check. True means that the server
    // took the turn, not that the turn is over; isTurnRunning() tells that.
    bool startTurn()
    {
        return QCoro::waitFor(
            control->startCodexAppServerTurn(*session, QStringLiteral("Create hello.txt"), {}, {}, {}, QStringLiteral("cmd-1")));
    }

    /// The turn of turn-accept.jsonl from its approval to its end, as the phone sees it.
    [[nodiscard]] bool approveAndFinishTheRecordedTurn()
    {
        // The steps are joined with && so that no decision is made before its approval has come
        // in, and the first step that fails ends the rest.
        return waitUntil([&] { return control->findCodexAppServerPendingApproval(QStringLiteral("c352"), kCall).has_value(); }) &&
               decide(QStringLiteral("c352"), QStringLiteral("allow")) &&
               waitUntil([&] { return !control->isTurnRunning(kThread); });
    }
    // The order is the one in which the chunks must arrive. The tool_use and its tool_result carry
    // the same call id, which is what ties them together.
    [[nodiscard]] static QList<ParsedChunk> recordedChunks()
    {
        return {{"text", {{"text", "I'll create hello.txt."}}},
                {"tool_use",
                 {{"name", "Bash"},
                  {"call_id", kCall},
                  {"input", QJsonObject{{"command", "/bin/bash -lc 'echo hello > hello.txt && cat hello.txt'"}}}}},
                {"tool_result", {{"output", "hello\n"}, {"is_error", false}, {"tool_name", "Bash"}, {"call_id", kCall}}},
                {"text", {{"text", "Created hello.txt containing hello."}}}};
    }

    /// Decides from a worker thread, as the decider does, while the main loop runs.
    bool decide(const QString& sessionId, const QString& decision)
    {
        // The call waits until the main loop has sent the reply, so on the main thread it would be
        // waiting for itself.
        auto answer = std::async(std::launch::async, [&] {
            return control->sendCodexAppServerPermissionDecision(sessionId, decision, QStringLiteral("Bash"),
                                                                 QStringLiteral("echo hello"));
        });
        waitUntil([&] { return answer.wait_for(0s) == std::future_status::ready; });
        // Blocks until the worker has finished, even if the wait above ran out, so the references
        // it captured stay valid for as long as it uses them.
        return answer.get();
    }

    // The file holds one message per line in the order the child read them, and it is read afresh
    // on each call because the child goes on writing. After a plain turn index 0 is initialize, 1
    // initialized, 2 the thread request, 3 turn/start and 4 the reply to the approval.
    [[nodiscard]] QList<QJsonObject> received() const
    {
        QList<QJsonObject> messages;
        for (const QByteArray& line : tempHome.read(QStringLiteral("received.jsonl")).split('\n')) {
            if (!line.isEmpty())
                messages << QJsonDocument::fromJson(line).object();
        }
        return messages;
    }

    [[nodiscard]] QString realtimeLog() const
    {
        // Without a runtime path or a log file the result is an empty text, so a check for a log
        // line fails in the usual way.
        QFile file(Paths::runtimeFile(QStringLiteral("vestibrook-realtime.log")).value_or(QString()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QString project;
    std::mutex lock;
    std::optional<CodexRemoteSessionState> session;
    QStringList forgotten;
    QString pendingCall = kCall;  ///< the call the rollout shows waiting
    QList<ParsedChunk> chunks;
    CodexRemoteControl::Services services;
    CodexRemoteControl::Timing timing;
    // Declared last and so destroyed first: the services and the output callback use the members
    // above, which must still exist while the control does.
    std::unique_ptr<CodexRemoteControl> control;
};

TEST_F(CodexRemoteControlTest, ATurnRunsFromPromptToCompletionWithItsApprovalAndOutput)
{
    ASSERT_TRUE(startSession(QStringLiteral("turn-accept.jsonl")));
    EXPECT_EQ(session->fullThreadId, kThread);
    EXPECT_EQ(tempHome.read(QStringLiteral("args.txt")), "app-server\n--listen\nstdio://\n")
        << "stdio: no listening socket another local user could reach";

    EXPECT_TRUE(startTurn());
    // turn/start is answered before the approval request has to be there, so the test waits for
    // the request and does not just look once.
    ASSERT_TRUE(waitUntil([&] { return control->findCodexAppServerPendingApproval(QStringLiteral("c352"), kCall).has_value(); }));
    EXPECT_TRUE(control->findCodexAppServerPendingApproval(kThread, kCall)) << "found by the full thread id too";
    EXPECT_TRUE(decide(QStringLiteral("c352"), QStringLiteral("allow")));
    ASSERT_TRUE(waitUntil([&] { return !control->isTurnRunning(kThread); }));

    const QList<QJsonObject> sent = received();
    ASSERT_EQ(sent.size(), 5);
    EXPECT_EQ(sent[0], json(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"Vestibrook","version":"dev"}}})"));
    EXPECT_EQ(sent[1], json(R"({"method":"initialized"})"));
    // No model and no effort were chosen, so the params have neither a model nor a config.
    EXPECT_EQ(sent[2]["params"].toObject(),
              QJsonObject({{"cwd", project}, {"sandbox", "workspace-write"}, {"approvalPolicy", "on-request"}}));
    EXPECT_EQ(sent[3]["method"], "turn/start");
    EXPECT_EQ(sent[3]["params"].toObject(),
              QJsonObject({{"threadId", kThread},
                           {"cwd", project},
                           {"input", QJsonArray{QJsonObject{{"type", "text"}, {"text", "Create hello.txt"}}}}}));
    // The id 0 is the server's own, taken from its request. The app numbers its requests
    // separately, starting at 1 with initialize.
    EXPECT_EQ(sent[4], json(R"({"id":0,"result":{"decision":"accept"}})"));

    EXPECT_EQ(chunks, recordedChunks());

    const QString log = realtimeLog();
    // Only the start of the turn id is compared, since HasSubstr does not look at what follows.
    EXPECT_THAT(log.toStdString(), testing::HasSubstr("codex app-server turn/start accepted sid=c352 turn=01a274c8-c4b0"));
    EXPECT_THAT(log.toStdString(), testing::HasSubstr("codex app-server permission sent sid=c352 thread=" +
                                                      kThread.toStdString() + " item=" + kCall.toStdString() +
                                                      " method=item/commandExecution/requestApproval decision=accept"));
    // The first decision used up the pending request, so a second one finds nothing to answer and
    // gives false.
    EXPECT_FALSE(decide(QStringLiteral("c352"), QStringLiteral("allow"))) << "answered once only";
    EXPECT_THAT(realtimeLog().toStdString(), testing::HasSubstr("reason=noPendingRequest"));
}

TEST_F(CodexRemoteControlTest, ARefusalIsDeclinedAndTheTurnStillCompletes)
{
    ASSERT_TRUE(startSession(QStringLiteral("turn-decline.jsonl")));
    EXPECT_TRUE(startTurn());
    // This recording has a call id of its own. With the fixture's default the decision would look
    // for a call that is not in this turn.
    pendingCall = QStringLiteral("call_26d37a4bfe6c41fb");
    ASSERT_TRUE(waitUntil([&] { return control->hasPendingApprovals(session->shortSessionId); }));
    // Uses the full thread id where other tests use the short one; a decision must reach its
    // approval by either.
    EXPECT_TRUE(decide(session->fullThreadId, QStringLiteral("deny")));
    ASSERT_TRUE(waitUntil([&] { return !control->isTurnRunning(session->fullThreadId); }));
    EXPECT_EQ(received().last(), json(R"({"id":0,"result":{"decision":"decline"}})"));
}

// The decider goes on to its next road when a reply is not sent in time, so a reply the main
// loop takes up too late must never go out: the approval would be answered twice.
TEST_F(CodexRemoteControlTest, AReplyNotSentWithinItsLimitIsNeverSentLate)
{
    timing.replyLimit = 50ms;
    makeControl();
    ASSERT_TRUE(startSession(QStringLiteral("turn-accept.jsonl")));
    EXPECT_TRUE(startTurn());
    ASSERT_TRUE(waitUntil([&] { return control->findCodexAppServerPendingApproval(QStringLiteral("c352"), kCall).has_value(); }));

    // The main loop stays busy until the sender has given up.
    auto late = std::async(std::launch::async, [&] {
        // Called on the worker thread directly and not through decide(), because decide() would
        // keep the main loop running.
        return control->sendCodexAppServerPermissionDecision(QStringLiteral("c352"), QStringLiteral("deny"),
                                                             QStringLiteral("Bash"), QStringLiteral("echo hello"));
    });
    // wait_for() blocks the main thread without running its event loop. With waitUntil() here the
    // deny would be sent in time and the limit of 50 ms would not be tested.
    ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(late.get());
    // Giving up must leave the approval in place, so that another decision can still answer it.
    EXPECT_TRUE(control->findCodexAppServerPendingApproval(QStringLiteral("c352"), kCall)) << "still unanswered";

    // The main loop runs again from here on. A deny still in its queue would go out now, ahead of
    // the accept, and show up as an extra reply below.
    EXPECT_TRUE(decide(QStringLiteral("c352"), QStringLiteral("allow")));
    ASSERT_TRUE(waitUntil([&] { return !control->isTurnRunning(kThread); }));
    QList<QJsonObject> replies;
    for (const QJsonObject& message : received())
        if (message.contains(QStringLiteral("result")))
            replies << message;
    EXPECT_EQ(replies, QList{json(R"({"id":0,"result":{"decision":"accept"}})")});
}

struct ApprovalKind {
    const char* request;  ///< method and params the server asks with
    // The app's own word for the choice. The reply column shows how each method wants it put.
    const char* decision;
    const char* reply;  ///< the "result" sent back
};

class ApprovalKindTest : public CodexRemoteControlTest, public testing::WithParamInterface<ApprovalKind> {};

TEST_P(ApprovalKindTest, EachKindGetsTheReplyShapeOfItsMethod)
{
    // The request passes through the script of fakeCodex() inside single quotes, so the JSON of a
    // row may not contain one.
    ASSERT_TRUE(startSession(QStringLiteral("turn-accept.jsonl"), {QStringLiteral("--approval"), GetParam().request}));
    EXPECT_TRUE(startTurn());
    ASSERT_TRUE(waitUntil([&] { return control->findCodexAppServerPendingApproval(QStringLiteral("c352"), kCall).has_value(); }));
    EXPECT_TRUE(decide(QStringLiteral("c352"), GetParam().decision));
    // Waits for the reply itself, not for the end of the turn: it is the fifth message, after
    // initialize, initialized, the thread request and turn/start.
    ASSERT_TRUE(waitUntil([&] { return received().size() == 5; }));
    EXPECT_EQ(received().last(), QJsonObject({{"id", 0}, {"result", json(GetParam().reply)}}));
}

// The command and file methods answer accept or decline, and the two methods without a slash
// answer approved or denied. The permissions method sends back what is granted: the permissions
// asked for on allow, and an empty object on deny or when the request named none. The word cancel
// counts as a refusal.
INSTANTIATE_TEST_SUITE_P(
    Methods, ApprovalKindTest,
    testing::Values(
        ApprovalKind{R"({"method":"item/commandExecution/requestApproval","params":{"threadId":"","itemId":"call_1cfbb663fa3c4180"}})",
                     "deny", R"({"decision":"decline"})"},
        ApprovalKind{R"({"method":"item/fileChange/requestApproval","params":{"threadId":"","itemId":"call_1cfbb663fa3c4180","approvalId":"a1"}})",
                     "allow", R"({"decision":"accept"})"},
        ApprovalKind{R"({"method":"item/fileChange/requestApproval","params":{"threadId":"","itemId":"call_1cfbb663fa3c4180"}})",
                     "cancel", R"({"decision":"decline"})"},
        ApprovalKind{R"({"method":"item/permissions/requestApproval","params":{"threadId":"","itemId":"call_1cfbb663fa3c4180","permissions":{"network":true}}})",
                     "allow", R"({"permissions":{"network":true},"scope":"turn"})"},
        ApprovalKind{R"({"method":"item/permissions/requestApproval","params":{"threadId":"","itemId":"call_1cfbb663fa3c4180","permissions":{"network":true}}})",
                     "deny", R"({"permissions":{},"scope":"turn"})"},
        ApprovalKind{R"({"method":"item/permissions/requestApproval","params":{"threadId":"","itemId":"call_1cfbb663fa3c4180"}})",
                     "allow", R"({"permissions":{},"scope":"turn"})"},
        ApprovalKind{R"({"method":"execCommandApproval","params":{"conversationId":"","callId":"call_1cfbb663fa3c4180"}})",
                     "allow", R"({"decision":"approved"})"},
        ApprovalKind{R"({"method":"applyPatchApproval","params":{"conversationId":"","callId":"call_1cfbb663fa3c4180"}})",
                     "deny", R"({"decision":"denied"})"}));

TEST_F(CodexRemoteControlTest, ADroppedConnectionEndsTheTurnAndItsApprovals)
{
    ASSERT_TRUE(startSession(QStringLiteral("turn-accept.jsonl"), {QStringLiteral("--exit-after"), QStringLiteral("reply")}));
    EXPECT_TRUE(startTurn());
    ASSERT_TRUE(waitUntil([&] { return control->findCodexAppServerPendingApproval(QStringLiteral("c352"), kCall).has_value(); }));
    // The server reads the reply and goes away before finishing the turn.
    EXPECT_TRUE(decide(QStringLiteral("c352"), QStringLiteral("allow")));
    ASSERT_TRUE(waitUntil([&] { return !control->isTurnRunning(kThread); }));
    // The error text is left out of the comparison, so only the fixed start of the line has to
    // match.
    EXPECT_THAT(realtimeLog().toStdString(), testing::HasSubstr("codex app-server listener ended sid=c352 error="));
    EXPECT_FALSE(control->connectionForThread(kThread));
    // A stdio server cannot be dialled again once its streams are closed, so a further turn ends
    // at once with noConnection.
    EXPECT_FALSE(QCoro::waitFor(control->startCodexAppServerTurn(*session, "again", {}, {}, {})));
    EXPECT_THAT(realtimeLog().toStdString(), testing::HasSubstr("turn/start failed sid=c352 reason=noConnection"));
}

TEST_F(CodexRemoteControlTest, ATurnThatNeverGetsAnAnswerIsFalseAndLeavesNoApprovals)
{
    ASSERT_TRUE(startSession(QStringLiteral("turn-accept.jsonl"), {QStringLiteral("--exit-after"), QStringLiteral("turn/start")}));
    // No answer can come once the server has gone, so the call has to end by itself with false and
    // leave no approval behind.
    EXPECT_FALSE(startTurn());
    EXPECT_FALSE(control->hasPendingApprovals(QStringLiteral("c352")));
}

TEST_F(CodexRemoteControlTest, AServerThatNeverAnswersIsGivenUpAfterItsPolls)
{
    // Four polls of 250 ms give up after about a second, where the fixture would allow 30 s. The
    // control is built without the output callback because no turn runs here.
    timing.readiness = {.attempts = 4, .interval = 250ms};
    control = std::make_unique<CodexRemoteControl>(services, timing, nullptr);
    EXPECT_FALSE(QCoro::waitFor(startServer(*control, 
        project, fakeCodex(QStringLiteral("turn-accept.jsonl"), {QStringLiteral("--silent")}), CodexAppServerProcess::Listen::stdio)));
    EXPECT_THAT(realtimeLog().toStdString(), testing::HasSubstr("codex app-server not ready after 4 polls"));

    // One that never listens on its socket is ended once the polls run out.
    const QString neverListens = tempHome.write(QStringLiteral("bin/codex-asleep"),
                                                "#!/bin/sh\necho $$ > '" + tempHome.path("pid.txt").toUtf8() + "'\nexec sleep 60\n");
    QFile::setPermissions(neverListens, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Uses the default of startServer(), a Unix socket, which this script never creates. It writes
    // its process id and then becomes sleep through exec, so the id in the file is that of the
    // process to be ended.
    EXPECT_FALSE(QCoro::waitFor(startServer(*control, project, neverListens)));
    EXPECT_THAT(realtimeLog().toStdString(), testing::HasSubstr("codex app-server not ready after 4 polls error="));
    const QByteArray pid = tempHome.read(QStringLiteral("pid.txt")).trimmed();
    // With an empty id the path below would be /proc/ itself, which exists on each look, and the
    // wait would run out without saying why.
    ASSERT_FALSE(pid.isEmpty());
    // On Linux the entry in /proc stays until an ended process has been reaped, so this also shows
    // that no zombie is left.
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists("/proc/" + QString::fromLatin1(pid)); })) << "the server was ended";

    // A program that does not exist fails at the launch, before the first poll, and has a log line
    // of its own.
    EXPECT_FALSE(QCoro::waitFor(startServer(*control, project, tempHome.path("bin/missing-codex"))));
    EXPECT_THAT(realtimeLog().toStdString(), testing::HasSubstr("failed to launch codex app-server: "));
}

TEST_F(CodexRemoteControlTest, CleanupWaitsForTheRunningTurnThenFollowsTheRollout)
{
    CodexAppServerConnection* connection = startSession(QStringLiteral("turn-accept.jsonl"));
    ASSERT_TRUE(connection);
    EXPECT_TRUE(startTurn());
    ASSERT_TRUE(waitUntil([&] { return control->hasPendingApprovals(QStringLiteral("c352")); }));
    control->startCodexRemoteAppServerCleanupWatcher(*session, true);
    // Far more polls than the idle limit pass while the approval waits: the server stays.
    processEventsFor(300ms);
    // 300 ms at one poll every 10 ms are about 30 polls, against a limit of 5.
    EXPECT_TRUE(connection->isOpen());
    EXPECT_TRUE(forgotten.isEmpty());

    QByteArray rollout;
    QFile fixture(recording(QStringLiteral("rollout-accept.jsonl")));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    // The recording has {PROJECT} in place of the project path, because that path differs in each
    // run.
    rollout = fixture.readAll().replace("{PROJECT}", project.toUtf8());
    // Written before the decision, so the watcher can already find it when the turn ends. The file
    // name ends with the thread id, which ties it to the session.
    tempHome.write(".codex/sessions/2026/12/14/rollout-2026-12-14T13-40-44-" + kThread + ".jsonl", rollout);
    EXPECT_TRUE(decide(QStringLiteral("c352"), QStringLiteral("allow")));
    ASSERT_TRUE(waitUntil([&] { return !forgotten.isEmpty(); }));
    // A single entry shows that the session was forgotten once and not again on a later poll.
    EXPECT_EQ(forgotten, QStringList{kThread});
    EXPECT_FALSE(control->connectionForThread(kThread));
    EXPECT_THAT(realtimeLog().toStdString(), testing::HasSubstr("codex remote app-server cleaned up sid=c352"));
}

TEST_F(CodexRemoteControlTest, AnIdleServerWhoseTurnNeverFinishesIsEndedAfterItsIdlePolls)
{
    CodexAppServerConnection* connection = startSession(QStringLiteral("turn-accept.jsonl"));
    ASSERT_TRUE(connection);
    // A QPointer becomes null when its object is deleted. It is taken now because the connection
    // may be gone by the time the process is checked.
    QPointer<QProcess> process = connection->process();
    // No turn was started and no rollout written, so nothing can tell the watcher that the work is
    // done. After five idle polls it gives up, with the timeout line in the log and not the
    // cleaned up one.
    control->startCodexRemoteAppServerCleanupWatcher(*session, true);
    ASSERT_TRUE(waitUntil([&] { return !forgotten.isEmpty(); }));
    EXPECT_THAT(realtimeLog().toStdString(), testing::HasSubstr("codex remote app-server cleanup timeout sid=c352"));
    EXPECT_TRUE(waitUntil([&] { return !process; }));
}

TEST_F(CodexRemoteControlTest, OverAUnixSocketOfThePrivateDirectoryATurnRunsEndToEndAndTheSocketGoesWithTheServer)
{
    CodexAppServerConnection* connection =
        startSession(QStringLiteral("turn-accept.jsonl"), {}, CodexAppServerProcess::Listen::unixSocket);
    ASSERT_TRUE(connection);
    const QString runtime = *Paths::runtimeDir();
    const QStringList args = QString::fromUtf8(tempHome.read(QStringLiteral("args.txt"))).split(u'\n');
    // Three arguments give four pieces, because printf ends each with a newline and the last piece
    // is empty.
    ASSERT_EQ(args.size(), 4);
    EXPECT_EQ(args.mid(0, 2), QStringList({"app-server", "--listen"}));
    // The directory is escaped because characters such as a dot have a meaning in a pattern. The
    // file name must hold exactly 16 lower-case hexadecimal digits.
    const QRegularExpression address("^unix://" + QRegularExpression::escape(runtime) + "/codex-app-server-[0-9a-f]{16}\\.sock$");
    EXPECT_TRUE(address.match(args[2]).hasMatch()) << args[2].toStdString();
    EXPECT_EQ(session->serverURL, args[2]);
    const QString socket = args[2].mid(7);
    EXPECT_TRUE(QFileInfo(socket).exists());
    // Qt gives each class of user its own hexadecimal digit: 0x0070 covers the group and 0x0007
    // everyone else. A result of 0 means that neither may read, write or enter.
    EXPECT_EQ(QFile::permissions(runtime) & 0x0077, 0) << "only the user may enter the socket's directory";

    EXPECT_TRUE(startTurn());
    ASSERT_TRUE(approveAndFinishTheRecordedTurn());
    EXPECT_EQ(chunks, recordedChunks());
    const QList<QJsonObject> sent = received();
    ASSERT_EQ(sent.size(), 5);
    EXPECT_EQ(sent[0]["method"], "initialize");
    EXPECT_EQ(sent[1], json(R"({"method":"initialized"})"));
    EXPECT_EQ(sent[2]["method"], "thread/start");
    EXPECT_EQ(sent[3]["method"], "turn/start");
    EXPECT_EQ(sent[4], json(R"({"id":0,"result":{"decision":"accept"}})"));

    // Killed, the server cannot remove its socket: the app does.
    QPointer<QProcess> server = connection->process();
    ASSERT_TRUE(server);
    server->kill();
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(socket); }));
    EXPECT_FALSE(control->connectionForThread(kThread));
}

TEST_F(CodexRemoteControlTest, ASessionKnownAgainAfterARestartIsReachedAtItsSocketWithItsThreadResumedFirst)
{
    // The server of a session this app launched before it restarted: still running, not its child.
    const QString thread = QStringLiteral("01a2763c-3b1c-7043-b4d8-73f2cbc65419");
    const QString socket = *Paths::runtimeDir() + QStringLiteral("/codex-app-server-0123456789abcdef.sock");
    // The test starts this process itself, so the control holds no process for it. That is why
    // serverProcess is empty in the restored session.
    QProcess server;
    server.setProgram(QStringLiteral("python3"));
    server.setArguments({QStringLiteral(VESTIBROOK_CODEX_STANDIN), recording(QStringLiteral("turn-reattach.jsonl")),
                         tempHome.path("received.jsonl"), QStringLiteral("--listen"), "unix://" + socket});
    server.start();
    // The turn below could not connect before the socket exists. The 30 s leave room for a slow
    // start of the interpreter.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(socket); }, 30s));
    const auto restored = [&](const QString& address) {
        return CodexRemoteSessionState{.shortSessionId = QStringLiteral("3b1c"),
                                       .fullThreadId = thread,
                                       .serverURL = address,
                                       .projectPath = project,
                                       .serverProcess = {},
                                       .createdAt = QDateTime::currentDateTimeUtc()};
    };

    // A socket outside the private directory is never dialled.
    QFile::link(socket, tempHome.path("elsewhere.sock"));
    // The link leads to the live socket, so dialling it would succeed. The failure can only come
    // from the check on the address.
    EXPECT_FALSE(QCoro::waitFor(control->startCodexAppServerTurn(restored("unix://" + tempHome.path("elsewhere.sock")),
                                                                 QStringLiteral("Create hello.txt"), {}, {}, {})));
    EXPECT_THAT(realtimeLog().toStdString(), testing::HasSubstr("turn/start failed sid=3b1c reason=noConnection"));
    // Even an initialize would show up here, so an empty list proves that the server was not
    // spoken to.
    EXPECT_TRUE(received().isEmpty());

    {
        // The block ends before startTurn() so that the lock is free by then. A service called on
        // this thread would otherwise lock the same std::mutex twice, which is undefined
        // behaviour.
        std::lock_guard guard(lock);
        session = restored("unix://" + socket);
        pendingCall = QStringLiteral("call_ebc698aa597940bc");
    }
    EXPECT_TRUE(startTurn());
    ASSERT_TRUE(waitUntil([&] { return control->hasPendingApprovals(QStringLiteral("3b1c")); }));
    EXPECT_TRUE(decide(thread, QStringLiteral("allow")));
    ASSERT_TRUE(waitUntil([&] { return !control->isTurnRunning(thread); }));
    const QList<QJsonObject> sent = received();
    ASSERT_EQ(sent.size(), 5);
    EXPECT_EQ(sent[0]["method"], "initialize");
    // Stands where a new session has thread/start. The thread already exists, but this connection
    // is new, so the thread is resumed on it before a turn is started.
    EXPECT_EQ(sent[2], QJsonObject({{"id", 2}, {"method", "thread/resume"},
                                    {"params", QJsonObject{{"threadId", thread}, {"excludeTurns", true}}}}));
    EXPECT_EQ(sent[3]["method"], "turn/start");
    EXPECT_EQ(sent[4], json(R"({"id":0,"result":{"decision":"accept"}})"));
    // Checks only that output arrives over the new connection; the exact chunks are compared in
    // the tests that replay turn-accept.jsonl.
    EXPECT_FALSE(chunks.isEmpty());
    EXPECT_THAT(realtimeLog().toStdString(), testing::HasSubstr("codex app-server attached sid=3b1c server=unix://" + socket.toStdString()));
    EXPECT_TRUE(control->connectionForThread(thread)) << "kept for the session's next turns";

    control.reset();  // a server this app did not start outlives it
    EXPECT_EQ(server.state(), QProcess::Running);
    // Only the app's part is under test: a stand-in slow to end on a loaded machine is killed
    // after a short grace, and ~QProcess reaps it.
    server.terminate();
    if (!server.waitForFinished(2000))
        server.kill();
}

}  // namespace
