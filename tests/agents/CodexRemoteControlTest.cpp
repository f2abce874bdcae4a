#include "agents/CodexAppServerConnection.h"
#include "agents/CodexRemoteControl.h"
#include "platform/Paths.h"
#include "shared/SessionIds.h"
#include "support/EventLoop.h"
#include "support/TempHome.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <QCoroTask>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using CodexAppServerProtocol::ParsedChunk;

namespace {

const QString kThread = QStringLiteral("01a274c8-c352-7780-a732-925253cbe11e");
const QString kCall = QStringLiteral("call_1cfbb663fa3c4180");

QString recording(const QString& name)
{
    return QStringLiteral(VESTIBROOK_CODEX_APP_SERVER_RECORDINGS "/") + name;
}

QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

/// Runs the stand-in server for the app's own servers: a real child on standard input and output
/// that replays a recording of the real one.
class CodexRemoteControlTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        project = tempHome.path(QStringLiteral("project"));
        QDir().mkpath(project);
        services.findSession = [this](const QString& id) -> std::optional<CodexRemoteSessionState> {
            std::lock_guard guard(lock);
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
            return std::optional(pendingCall);
        };
        // Generous: a loaded machine can take seconds to start the stand-in's interpreter.
        timing.readiness = {.attempts = 30, .interval = 1s};
        timing.cleanupPoll = 10ms;
        timing.cleanupRecheck = 10ms;
        timing.cleanupIdlePolls = 5;
        control = std::make_unique<CodexRemoteControl>(services, timing, nullptr);
        control->onOutputChunks = [this](const QString& commandId, const QList<ParsedChunk>& produced) {
            EXPECT_EQ(commandId, "cmd-1");
            chunks << produced;
        };
    }

    /// A "codex" that records its arguments and runs the stand-in with `options`.
    QString fakeCodex(const QString& script, const QStringList& options = {})
    {
        QString command = QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\nexec python3 '%2' '%3' '%4'")
                              .arg(tempHome.path("args.txt"), QStringLiteral(VESTIBROOK_CODEX_STANDIN),
                                   recording(script), tempHome.path("received.jsonl"));
        for (const QString& option : options)
            command += QStringLiteral(" '") + option + u'\'';
        const QString path = tempHome.write(QStringLiteral("bin/codex"), command.toUtf8() + '\n');
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    /// A server started and given a thread, filed as the test's remote session.
    CodexAppServerConnection* startSession(const QString& script, const QStringList& options = {})
    {
        CodexAppServerConnection* connection =
            QCoro::waitFor(control->startCodexAppServer(project, fakeCodex(script, options)));
        if (!connection)
            return nullptr;
        const auto thread = QCoro::waitFor(control->startCodexAppServerThread(connection, project, {}, {}));
        if (!thread)
            return nullptr;
        std::lock_guard guard(lock);
        session = CodexRemoteSessionState{.shortSessionId = SessionIds::compactSessionId(*thread),
                                          .fullThreadId = *thread,
                                          .serverURL = QStringLiteral("stdio://"),
                                          .projectPath = project,
                                          .serverProcess = connection->process(),
                                          .createdAt = QDateTime::currentDateTimeUtc()};
        return connection;
    }

    bool startTurn()
    {
        return QCoro::waitFor(
            control->startCodexAppServerTurn(*session, QStringLiteral("Create hello.txt"), {}, {}, {}, QStringLiteral("cmd-1")));
    }

    /// Decides from a worker thread, as the decider does, while the main loop runs.
    bool decide(const QString& sessionId, const QString& decision)
    {
        auto answer = std::async(std::launch::async, [&] {
            return control->sendCodexAppServerPermissionDecision(sessionId, decision, QStringLiteral("Bash"),
                                                                 QStringLiteral("echo hello"));
        });
        waitUntil([&] { return answer.wait_for(0s) == std::future_status::ready; });
        return answer.get();
    }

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
    std::unique_ptr<CodexRemoteControl> control;
};

TEST_F(CodexRemoteControlTest, ATurnRunsFromPromptToCompletionWithItsApprovalAndOutput)
{
    ASSERT_TRUE(startSession(QStringLiteral("turn-accept.jsonl")));
    EXPECT_EQ(session->fullThreadId, kThread);
    EXPECT_EQ(tempHome.read(QStringLiteral("args.txt")), "app-server\n--listen\nstdio://\n")
        << "stdio: no listening socket another local user could reach";

    EXPECT_TRUE(startTurn());
    ASSERT_TRUE(waitUntil([&] { return control->findCodexAppServerPendingApproval(QStringLiteral("c352"), kCall).has_value(); }));
    EXPECT_TRUE(control->findCodexAppServerPendingApproval(kThread, kCall)) << "found by the full thread id too";
    EXPECT_TRUE(decide(QStringLiteral("c352"), QStringLiteral("allow")));
    ASSERT_TRUE(waitUntil([&] { return !control->isTurnRunning(kThread); }));

    const QList<QJsonObject> sent = received();
    ASSERT_EQ(sent.size(), 5);
    EXPECT_EQ(sent[0], json(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"Vestibrook","version":"dev"}}})"));
    EXPECT_EQ(sent[1], json(R"({"method":"initialized"})"));
    EXPECT_EQ(sent[2]["params"].toObject(),
              QJsonObject({{"cwd", project}, {"sandbox", "workspace-write"}, {"approvalPolicy", "on-request"}}));
    EXPECT_EQ(sent[3]["method"], "turn/start");
    EXPECT_EQ(sent[3]["params"].toObject(),
              QJsonObject({{"threadId", kThread},
                           {"cwd", project},
                           {"input", QJsonArray{QJsonObject{{"type", "text"}, {"text", "Create hello.txt"}}}}}));
    EXPECT_EQ(sent[4], json(R"({"id":0,"result":{"decision":"accept"}})"));

    const QList<ParsedChunk> expected{
        {"text", {{"text", "I'll create hello.txt."}}},
        {"tool_use",
         {{"name", "Bash"},
          {"call_id", kCall},
          {"input", QJsonObject{{"command", "/bin/bash -lc 'echo hello > hello.txt && cat hello.txt'"}}}}},
        {"tool_result", {{"output", "hello\n"}, {"is_error", false}, {"tool_name", "Bash"}, {"call_id", kCall}}},
        {"text", {{"text", "Created hello.txt containing hello."}}}};
    EXPECT_EQ(chunks, expected);

    const QString log = realtimeLog();
    EXPECT_THAT(log.toStdString(), testing::HasSubstr("codex app-server turn/start accepted sid=c352 turn=01a274c8-c4b0"));
    EXPECT_THAT(log.toStdString(), testing::HasSubstr("codex app-server permission sent sid=c352 thread=" +
                                                      kThread.toStdString() + " item=" + kCall.toStdString() +
                                                      " method=item/commandExecution/requestApproval decision=accept"));
    EXPECT_FALSE(decide(QStringLiteral("c352"), QStringLiteral("allow"))) << "answered once only";
    EXPECT_THAT(realtimeLog().toStdString(), testing::HasSubstr("reason=noPendingRequest"));
}

TEST_F(CodexRemoteControlTest, ARefusalIsDeclinedAndTheTurnStillCompletes)
{
    ASSERT_TRUE(startSession(QStringLiteral("turn-decline.jsonl")));
    EXPECT_TRUE(startTurn());
    pendingCall = QStringLiteral("call_26d37a4bfe6c41fb");
    ASSERT_TRUE(waitUntil([&] { return control->hasPendingApprovals(session->shortSessionId); }));
    EXPECT_TRUE(decide(session->fullThreadId, QStringLiteral("deny")));
    ASSERT_TRUE(waitUntil([&] { return !control->isTurnRunning(session->fullThreadId); }));
    EXPECT_EQ(received().last(), json(R"({"id":0,"result":{"decision":"decline"}})"));
}

struct ApprovalKind {
    const char* request;  ///< method and params the server asks with
    const char* decision;
    const char* reply;  ///< the "result" sent back
};

class ApprovalKindTest : public CodexRemoteControlTest, public testing::WithParamInterface<ApprovalKind> {};

TEST_P(ApprovalKindTest, EachKindGetsTheReplyShapeOfItsMethod)
{
    ASSERT_TRUE(startSession(QStringLiteral("turn-accept.jsonl"), {QStringLiteral("--approval"), GetParam().request}));
    EXPECT_TRUE(startTurn());
    ASSERT_TRUE(waitUntil([&] { return control->findCodexAppServerPendingApproval(QStringLiteral("c352"), kCall).has_value(); }));
    EXPECT_TRUE(decide(QStringLiteral("c352"), GetParam().decision));
    ASSERT_TRUE(waitUntil([&] { return received().size() == 5; }));
    EXPECT_EQ(received().last(), QJsonObject({{"id", 0}, {"result", json(GetParam().reply)}}));
}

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
    EXPECT_THAT(realtimeLog().toStdString(), testing::HasSubstr("codex app-server listener ended sid=c352 error="));
    EXPECT_FALSE(control->connectionForThread(kThread));
    EXPECT_FALSE(QCoro::waitFor(control->startCodexAppServerTurn(*session, "again", {}, {}, {})));
    EXPECT_THAT(realtimeLog().toStdString(), testing::HasSubstr("turn/start failed sid=c352 reason=noConnection"));
}

TEST_F(CodexRemoteControlTest, ATurnThatNeverGetsAnAnswerIsFalseAndLeavesNoApprovals)
{
    ASSERT_TRUE(startSession(QStringLiteral("turn-accept.jsonl"), {QStringLiteral("--exit-after"), QStringLiteral("turn/start")}));
    EXPECT_FALSE(startTurn());
    EXPECT_FALSE(control->hasPendingApprovals(QStringLiteral("c352")));
}

TEST_F(CodexRemoteControlTest, AServerThatNeverAnswersIsGivenUpAfterItsPolls)
{
    timing.readiness = {.attempts = 4, .interval = 250ms};
    control = std::make_unique<CodexRemoteControl>(services, timing, nullptr);
    EXPECT_FALSE(QCoro::waitFor(
        control->startCodexAppServer(project, fakeCodex(QStringLiteral("turn-accept.jsonl"), {QStringLiteral("--silent")}))));
    EXPECT_THAT(realtimeLog().toStdString(), testing::HasSubstr("codex app-server not ready after 4 polls"));

    EXPECT_FALSE(QCoro::waitFor(control->startCodexAppServer(project, tempHome.path("bin/missing-codex"))));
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
    EXPECT_TRUE(connection->isOpen());
    EXPECT_TRUE(forgotten.isEmpty());

    QByteArray rollout;
    QFile fixture(recording(QStringLiteral("rollout-accept.jsonl")));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    rollout = fixture.readAll().replace("{PROJECT}", project.toUtf8());
    tempHome.write(".codex/sessions/2026/12/14/rollout-2026-12-14T13-40-44-" + kThread + ".jsonl", rollout);
    EXPECT_TRUE(decide(QStringLiteral("c352"), QStringLiteral("allow")));
    ASSERT_TRUE(waitUntil([&] { return !forgotten.isEmpty(); }));
    EXPECT_EQ(forgotten, QStringList{kThread});
    EXPECT_FALSE(control->connectionForThread(kThread));
    EXPECT_THAT(realtimeLog().toStdString(), testing::HasSubstr("codex remote app-server cleaned up sid=c352"));
}

TEST_F(CodexRemoteControlTest, AnIdleServerWhoseTurnNeverFinishesIsEndedAfterItsIdlePolls)
{
    CodexAppServerConnection* connection = startSession(QStringLiteral("turn-accept.jsonl"));
    ASSERT_TRUE(connection);
    QPointer<QProcess> process = connection->process();
    control->startCodexRemoteAppServerCleanupWatcher(*session, true);
    ASSERT_TRUE(waitUntil([&] { return !forgotten.isEmpty(); }));
    EXPECT_THAT(realtimeLog().toStdString(), testing::HasSubstr("codex remote app-server cleanup timeout sid=c352"));
    EXPECT_TRUE(waitUntil([&] { return !process; }));
}

}  // namespace
