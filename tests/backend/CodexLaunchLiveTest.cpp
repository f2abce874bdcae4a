// Codex sessions the phone starts and resumes, against the backend stand-in: a launch through
// the app-server stand-in, a resume through a scripted "codex" on a hidden terminal, and what
// each writes into the command's row and the response-chunk rows.

#include "agents/CodexAppServerAddress.h"
#include "agents/CodexRemoteControl.h"
#include "agents/CodexRemoteSessionState.h"
#include "agents/CodexRolloutFiles.h"
#include "backend/BackendCredential.h"
#include "backend/BackendMirror.h"
#include "backend/CodexLaunchJob.h"
#include "backend/CodexRemoteSessions.h"
#include "backend/CodexResumes.h"
#include "backend/RemoteCommand.h"
#include "platform/Paths.h"

#include "LiveDesk.h"
#include "support/BackendStandin.h"
#include "support/EventLoop.h"
#include "support/FakeKeychain.h"
#include "support/FakeRemoteCommandRoutes.h"
#include "support/Recordings.h"
#include "support/TempHome.h"
#include "support/FakeMirrorHost.h"
#include "support/TestSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSemaphore>

#include <QCoroTask>

#include <atomic>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// The thread id the replayed recording answers with. The rollout files and the expected
// "launched:" results must use the same one.
const QString kLaunchedThread = QStringLiteral("01a274c8-c352-7780-a732-925253cbe11e");
// Waits end when their condition holds; this only bounds a machine that is very loaded.
constexpr auto kGenerousLimit = 60s;

// The launches here answer no approvals.
std::optional<QString> noPendingCall(const CodexRemoteSessionState&, const QString&, const QString&)
{
    return std::nullopt;
}

/// A temporary home with a project folder, and the scripted "codex" programs the launches run.
class CodexStandinTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        // Tests share one thread id but not one home. A path cached by an earlier test in this
        // process could point into that test's home, so the cache is cleared before anything looks
        // up a rollout.
        CodexRolloutFiles::forgetCachedRolloutPaths();
        project = tempHome.path(QStringLiteral("project"));
        QDir().mkpath(project);
    }

    /// Timings whose polls end as soon as the stand-in's socket answers or the stand-in exits; the
    /// limit only bounds a machine too loaded to start it for a long while.
    static CodexRemoteControl::Timing quickTiming()
    {
        CodexRemoteControl::Timing timing;
        // 600 attempts 100 ms apart allow 60 seconds, the same bound as `kGenerousLimit`.
        timing.readiness = {.attempts = 600, .interval = 100ms};
        timing.cleanupPoll = 20ms;
        timing.cleanupRecheck = 20ms;
        // Five idle polls 20 ms apart come to about 100 ms, so a server without a turn is ended
        // quickly.
        timing.cleanupIdlePolls = 5;
        return timing;
    }

    /// A "codex" that records its arguments, then runs `body` (a shell script).
    QString script(const QString& body)
    {
        // The quoted `"$@"` keeps an argument with spaces on one line of args.txt. The arguments
        // are written before `body` runs, so the absence of that file shows that codex was not
        // run. Both placeholders are filled by a single `arg` call, so a "%1" inside `body` would
        // be left alone.
        const QString path = tempHome.write(QStringLiteral("bin/codex"),
                                            QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\n%2\n")
                                                .arg(tempHome.path("args.txt"), body)
                                                .toUtf8());
        // The file is run directly through its `#!` line, so it needs the execute permission.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    /// The app-server stand-in replaying a recording of the real server, listening as it is told.
    QString appServer(const QString& recording)
    {
        // `exec` replaces the shell, so the process that was started is the server itself and a
        // signal to it reaches the server. The path of received.jsonl is on its command line,
        // which `serverRuns` relies on to recognise it.
        return script(QStringLiteral("exec python3 '%1' '%2/%3' '%4' \"$@\"")
                          .arg(QStringLiteral(VESTIBROOK_CODEX_STANDIN),
                               QStringLiteral(VESTIBROOK_CODEX_APP_SERVER_RECORDINGS), recording,
                               tempHome.path("received.jsonl")));
    }

    // Writes the smallest rollout that ties a thread to the project: one `session_meta` line with
    // its id and folder. A launch with a prompt waits for this file, so leaving it out holds the
    // launch after its first turn has started.
    void writeRollout(const QString& threadId)
    {
        tempHome.write(QStringLiteral(".codex/sessions/2026/12/14/rollout-2026-12-14T10-00-00-") + threadId +
                           QStringLiteral(".jsonl"),
                       QStringLiteral(R"({"type":"session_meta","payload":{"id":"%1","cwd":"%2"}})")
                               .arg(threadId, project)
                               .toUtf8() +
                           '\n');
    }

    QString project;
    // What the codex lookup returns; `std::nullopt` stands for codex not being installed. The
    // lookup reads it when it runs, on a worker, so set it before sending or starting a launch.
    std::optional<QString> codex;
    std::shared_ptr<FakeRemoteCommandRoutes> routes = std::make_shared<FakeRemoteCommandRoutes>();
};

class CodexLaunchLiveTest : public CodexStandinTest {
protected:
    void SetUp() override
    {
        CodexStandinTest::SetUp();
        // The credential is filled for this account and device before the uploader that uses it is
        // made.
        credential->replace(standin.pairDevice(account, device, 3600));
        uploader = std::make_unique<BackendMirror>(pollingDeskEnvironment(credential, device), userSettings.manager, nullptr);
        uploader->setRemoteCommandRoutes(routes);
        CodexRemoteControl::Services services;
        // The control keeps no registry of its own here: it finds and forgets sessions through the
        // uploader, so both see the same ones.
        services.findSession = [this](const QString& id) { return uploader->codexRemoteSession(id); };
        services.forgetSession = [this](const CodexRemoteSessionState& gone) {
            uploader->forgetCodexRemoteSession(gone.fullThreadId);
        };
        services.pendingCallId = noPendingCall;
        control = std::make_unique<CodexRemoteControl>(services, quickTiming(), nullptr);
        uploader->setCodexRemoteControl(control.get());
        // The lambda reads `codex` at each lookup, so a test can choose its program after `SetUp`.
        fakeHost(*uploader).onFindCodexBinary = [this](const std::optional<QString>&) { return codex; };
        fakeHost(*uploader).onCodexMissing = [this](const QString& command) { missingNotices << command; };
        // A failed assertion here makes GoogleTest skip the test body, so no test sends commands
        // without a joined channel.
        ASSERT_TRUE(commandChannelJoined(kGenerousLimit)) << "before pairing";
    }

    // The control's callbacks use the uploader, so the control has to go first.
    void TearDown() override
    {
        control.reset();
        uploader.reset();
    }

    // Without a folder the row has no `project_path` field at all. `sessionId` is read at the
    // call, so a test that needs a particular session must set it first.
    RemotePromptCommand phoneSends(const QString& prompt, const QString& mode, const std::optional<QString>& folder)
    {
        QJsonObject fields{{"prompt", prompt}, {"agent_type", "codex"}, {"execution_mode", mode}};
        if (folder)
            fields.insert("project_path", *folder);
        return phoneInsertsCommand(account, sessionId, fields);
    }

    /// The command's row once this computer is done with it. The first call pairs this computer,
    /// whose poll then takes the rows sent before.
    QJsonObject run(const RemotePromptCommand& command)
    {
        // Later calls in the same test find the user id already cached and do not pair again.
        if (!uploader->cachedUserId())
            uploader->setUserId(account, false);
        return finishedCommandRow(command.commandId, kGenerousLimit);
    }

    // Sorted by index, so a caller can compare `chunk_index` with the position in the array.
    [[nodiscard]] QJsonArray chunks(const QString& commandId) const
    {
        return standin.service("GET", "remote_response_chunks?order=chunk_index.asc&command_id=eq." + commandId)
            .json.toArray();
    }

    BackendStandin& standin = BackendStandin::shared();
    QString account = uniqueId("acct-");
    QString device = uniqueId("desk-");
    QString sessionId = uniqueId("sess-");
    QStringList missingNotices;
    FakeSecrets secrets;
    // Built from `secrets`, so it must be declared after it. The uploader below likewise needs the
    // credential and `userSettings` to exist before it and to outlive it.
    std::shared_ptr<KeychainCredential> credential = std::make_shared<KeychainCredential>(secrets.vault);
    TestSettings userSettings;
    std::unique_ptr<BackendMirror> uploader;
    std::unique_ptr<CodexRemoteControl> control;
};

}  // namespace

TEST_F(CodexLaunchLiveTest, ALaunchWithAPromptStartsTheThreadsFirstTurnAndFilesTheSession)
{
    codex = appServer(QStringLiteral("turn-accept.jsonl"));
    // Written before the launch, so the file is already there when the launch looks for it.
    writeRollout(kLaunchedThread);
    const QJsonObject row = run(phoneSends("Create hello.txt", "launch_codex_remote", project));
    EXPECT_EQ(row["status"], "completed");
    EXPECT_EQ(row["result"].toString(), "launched:" + kLaunchedThread);
    // "c352" is the second group of the thread id: a session can be found by this short form as
    // well as by its full id.
    const auto session = uploader->codexRemoteSession(QStringLiteral("c352"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->projectPath, project);
    EXPECT_TRUE(tempHome.read("received.jsonl").contains("turn/start"));
    // A terminal interface can attach, and no other user can reach the server.
    EXPECT_TRUE(CodexAppServerAddress::ownSocketPath(session->serverURL)) << session->serverURL.toStdString();
    // The exact arguments, one per line. The address codex was told to listen on must be the one
    // filed with the session.
    EXPECT_EQ(tempHome.read("args.txt"), "app-server\n--listen\n" + session->serverURL.toUtf8() + '\n');
}

TEST_F(CodexLaunchLiveTest, ALaunchWithoutAPromptLeavesNoServerRunningOnceItStaysIdle)
{
    codex = appServer(QStringLiteral("turn-accept.jsonl"));
    // A prompt of only white space counts as none, so the thread is launched but no turn is
    // started.
    const QJsonObject row = run(phoneSends(" \n", "launch_codex_remote", project));
    EXPECT_EQ(row["result"].toString(), "launched:" + kLaunchedThread);
    EXPECT_FALSE(tempHome.read("received.jsonl").contains("turn/start"));
    // The launch is the result above; on a loaded machine the idle end may already be past.
    EXPECT_TRUE(waitUntil([&] { return !uploader->codexRemoteSession(kLaunchedThread); }, kGenerousLimit))
        << "the idle server is ended and forgotten";
}

TEST_F(CodexLaunchLiveTest, ALaunchThatCannotStartSaysWhyAndLeavesNothingFiled)
{
    // Written before any launch starts processes: a child forked while the file is still open for
    // writing would keep it busy when it is run.
    const QString failing = script(QStringLiteral("exit 1"));
    // The first two launches find no codex, the third one that fails. Each is sent once the one
    // before has ended: a row's realtime event may come after the poll has taken a later row.
    std::atomic<int> lookups = 0;  // counted on the lookups' workers
    // The first two lookups return nothing and the third returns the failing program. The lambda
    // refers to locals of this test, so no lookup may still be running when it returns; waiting
    // for each row ensures that.
    fakeHost(*uploader).onFindCodexBinary = [&](const std::optional<QString>&) {
        return ++lookups > 2 ? std::optional(failing) : std::nullopt;
    };
    const auto launch = [&] { return run(phoneSends("go", "launch_codex_remote", project)); };
    // A missing folder must be refused before codex is looked up. If this command used a lookup,
    // the second `launch` below would be the third lookup and would get the failing program
    // instead of the missing message.
    EXPECT_EQ(run(phoneSends("go", "launch_codex_remote", std::nullopt))["error"],
              "Project path is required to launch a Codex remote session");

    const QJsonObject first = launch();
    const QJsonObject second = launch();
    EXPECT_EQ(first["status"], "failed");
    EXPECT_EQ(first["error"], CodexRemoteSessions::missingMessage());
    EXPECT_EQ(second["error"], CodexRemoteSessions::missingMessage()) << QJsonDocument(second).toJson().constData();
    // The notice may reach the host after the command's row is finished, so it is waited for.
    EXPECT_TRUE(waitUntil([&] { return !missingNotices.isEmpty(); }));
    EXPECT_EQ(missingNotices, QStringList{"npm install -g @openai/codex"}) << "one notice in 30 minutes";

    const QJsonObject third = launch();
    // This time codex is found but exits with 1 before it listens, so the error is about readiness
    // and not about installation.
    EXPECT_EQ(third["error"], "Codex app-server failed to become ready") << QJsonDocument(third).toJson().constData();
    EXPECT_FALSE(uploader->codexRemoteSession(kLaunchedThread));
}

// ── Resume on a hidden terminal ──────────────────────────────────────────────────────────────

TEST_F(CodexLaunchLiveTest, AResumeStreamsItsOutputToThePhoneAndCompletesTheCommand)
{
    const QString events = agentRecording(QStringLiteral("codex-exec/codex-stdout.jsonl"));
    // `[ -t 1 ]` is true only when standard output is a terminal. On a plain pipe the script exits
    // with 9 and the command would fail.
    codex = script(QStringLiteral("[ -t 1 ] || exit 9\ncat '%1'").arg(events));
    // The prompt begins with a dash, so it would be read as options if it were not kept behind
    // "--".
    const RemotePromptCommand command = phoneSends("-rf [image 1] everything", "inject", project);
    const QJsonObject row = run(command);
    EXPECT_EQ(row["status"], "completed");
    EXPECT_EQ(row["result"], "Prompt sent via Codex resume");
    // The row was sent with the mode "inject"; it is rewritten to show how the prompt was really
    // delivered.
    EXPECT_EQ(row["execution_mode"], "codex_resume");
    EXPECT_EQ(tempHome.read("args.txt"), ("exec\nresume\n--skip-git-repo-check\n--json\n--\n" + sessionId +
                                          "\n-rf [image 1] everything\n")
                                             .toUtf8())
        << "the prompt comes after \"--\": never an option";

    const QJsonArray rows = chunks(command.commandId);
    QStringList kinds;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // Indexes run from 0 without gaps or repeats, so the phone can put the output back in
        // order.
        EXPECT_EQ(rows[i]["chunk_index"].toInt(), i);
        kinds << rows[i]["event_type"].toString();
    }
    // The recorded run gives six chunks: a text, two tool calls each followed by its result, and a
    // closing text.
    EXPECT_EQ(kinds.join(u','), "text,tool_use,tool_result,tool_use,tool_result,text");
    EXPECT_FALSE(uploader->codexResumes().session(sessionId)) << "unregistered once the run ended";
}

// One way a resume can fail: `body` is what the scripted codex does, `error` the exact reason
// expected in the command's row.
struct ResumeFailureCase {
    const char* name;
    const char* body;
    const char* error;
};

class CodexResumeFailureTest : public CodexLaunchLiveTest, public ::testing::WithParamInterface<ResumeFailureCase> {};

TEST_P(CodexResumeFailureTest, AFailedRunFailsTheCommandWithItsReason)
{
    // Set before the command is sent. Only the watchdog case is meant to last longer than this: it
    // sleeps for 30 seconds.
    uploader->codexResumes().limit = 500ms;
    codex = script(QString::fromUtf8(GetParam().body));
    const QJsonObject row = run(phoneSends("go on", "inject", project));
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["error"], GetParam().error);
    // Qt reports JSON numbers as doubles, so this checks that a failed run still records its
    // duration and not null.
    EXPECT_TRUE(row["duration_ms"].isDouble());
}

// The reason depends on what the run left behind. With no output it is the exit code. With output
// it is the trimmed text, so "  no such session " becomes "no such session" and exit code 2 is not
// mentioned. A timeout wins over output already printed. `exec` makes the sleep replace the shell,
// so stopping the run leaves no separate child.
INSTANTIATE_TEST_SUITE_P(Runs, CodexResumeFailureTest,
                         ::testing::Values(ResumeFailureCase{"silentExit", "exit 1", "Codex resume exit code 1"},
                                           ResumeFailureCase{"outputIsTheReason", "echo '  no such session '; exit 2",
                                                             "no such session"},
                                           ResumeFailureCase{"watchdog", "echo working; exec sleep 30",
                                                             "Codex resume timed out"}),
                         [](const auto& info) { return std::string(info.param.name); });

// One recorded session to resume, with the final answer its mirrored row should show.
struct CompletedResumeCase {
    const char* name;
    const char* recording;  ///< a real rollout under tests/fixtures/agents
    const char* lastAssistantMessage;  ///< "" for none
};

class CodexResumeCompletionTest : public CodexLaunchLiveTest,
                                  public ::testing::WithParamInterface<CompletedResumeCase> {};

TEST_P(CodexResumeCompletionTest, ASuccessfulResumeMirrorsTheSessionAsItsRolloutEnds)
{
    const QString recording = QString::fromUtf8(GetParam().recording);
    const QString name = QFileInfo(recording).fileName();
    // The literal serves only for its length, so it also fits the file with another time. It takes
    // 28 characters off the front and `chopped` takes ".jsonl" off the end, leaving the
    // 36-character session id. This must come before `phoneSends`, which puts the id in the
    // command.
    sessionId = name.mid(QStringLiteral("rollout-2026-12-13T18-27-44-").size()).chopped(6);
    QFile rollout(agentRecording(recording));
    ASSERT_TRUE(rollout.open(QIODevice::ReadOnly));
    tempHome.write(".codex/sessions/2026/12/13/" + name, rollout.readAll());
    // Both cases print the same recorded output, so the difference in the last answer can only
    // come from the rollout.
    codex = script(QStringLiteral("cat '%1'").arg(agentRecording("codex-exec/codex-stdout.jsonl")));
    // No folder is sent with the command, so the project path checked below cannot have come from
    // the phone.
    EXPECT_EQ(run(phoneSends("go on", "inject", std::nullopt))["status"], "completed");

    // Read once, without waiting: a row that appeared only after the command had completed could
    // be missed here.
    const QJsonArray rows =
        standin.service("GET", "sessions?user_id=eq." + account + "&session_id=eq." + sessionId).json.toArray();
    ASSERT_EQ(rows.size(), 1) << "the session is mirrored before the command completes";
    EXPECT_EQ(rows[0]["state"], "completed");
    EXPECT_EQ(rows[0]["agent_type"], "Codex");
    EXPECT_EQ(rows[0]["project_path"], "/home/dev/project") << "the folder the rollout ran in";
    const QString answer = QString::fromUtf8(GetParam().lastAssistantMessage);
    if (answer.isEmpty()) {
        // `toString()` gives an empty string for null too, so comparing texts could not tell a
        // missing answer from an empty one.
        EXPECT_TRUE(rows[0]["last_assistant_message"].isNull()) << "an aborted turn has no answer";
    } else {
        EXPECT_EQ(rows[0]["last_assistant_message"].toString(), answer);
    }
}

// The case names become part of the test names, so GoogleTest requires them to be unique and free
// of punctuation such as dashes.
INSTANTIATE_TEST_SUITE_P(
    Rollouts, CodexResumeCompletionTest,
    ::testing::Values(
        CompletedResumeCase{"answered",
                            "codex-exec/sessions/2026/12/13/"
                            "rollout-2026-12-13T18-27-44-01a270a9-2a26-79d0-becd-d3f2c16e51b8.jsonl",
                            "Done: hello.txt is in place (and does-not-exist.txt really does not exist)."},
        CompletedResumeCase{"aborted",
                            "codex-interrupt/sessions/2026/12/13/"
                            "rollout-2026-12-13T22-47-31-01a27197-0328-7461-8e1c-af648120e3f9.jsonl",
                            ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CodexLaunchLiveTest, AResumeWithoutCodexFailsWithTheInstallMessage)
{
    // `codex` is left unset, so the lookup finds nothing. A resume reports this with the same
    // message as a launch.
    EXPECT_EQ(run(phoneSends("go on", "inject", project))["error"], CodexRemoteSessions::missingMessage());
}

namespace {

/// A launch job on its own: no backend, its own registry of the phone's Codex sessions.
class CodexLaunchJobTest : public CodexStandinTest {
protected:
    void SetUp() override
    {
        CodexStandinTest::SetUp();
        fake->onFindCodexBinary = [this](const std::optional<QString>&) {
            ++binaryLookups;
            return codex;
        };
        CodexRemoteControl::Services services;
        // Here the control works on this fixture's own `sessions`, the same registry the job is
        // given, where the uploader served in the live tests.
        services.findSession = [this](const QString& id) { return sessions.find(id); };
        services.forgetSession = [this](const CodexRemoteSessionState& gone) { sessions.forget(gone.fullThreadId); };
        services.pendingCallId = noPendingCall;
        control = std::make_unique<CodexRemoteControl>(services, quickTiming(), nullptr);
    }
    // The control's callbacks refer to `sessions`, so it is destroyed while that still exists.
    void TearDown() override { control.reset(); }

    /// A job for the phone's launch in the project, started; `finished` tells when it ended.
    CodexLaunchJob* launch(const QString& prompt, const std::optional<QString>& folder)
    {
        const RemotePromptCommand command{.commandId = uniqueId("cmd-"),
                                          .sessionId = uniqueId("sess-"),
                                          .prompt = prompt,
                                          .projectPath = folder,
                                          .agentType = "codex",
                                          .executionMode = "launch_codex_remote"};
        // The job has no parent and the tests do not delete it. They take its future before
        // `start`, so that they can read the outcome without going back to the job.
        auto* job = new CodexLaunchJob(command, host, control.get(), sessions, routes, *clock, nullptr);
        QObject::connect(job, &RemoteJob::finished, [this] { ++finished; });
        return job;
    }
    /// Whether the app-server stand-in this test's codex started still runs.
    bool serverRuns() const
    {
        const QByteArray received = QFile::encodeName(tempHome.path("received.jsonl"));
        // Process directories in /proc are named by number, which the pattern selects.
        for (const QString& pid : QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs)) {
            QFile arguments(QStringLiteral("/proc/%1/cmdline").arg(pid));
            // A process can end between the listing and this open; it is then simply passed over.
            // The received.jsonl path lies in this test's own home, so a server of another test
            // does not match.
            if (arguments.open(QIODevice::ReadOnly) && arguments.readAll().contains(received))
                return true;
        }
        return false;
    }
    // Returns nothing both for a killed job and for a wait that ran out, but the second also
    // records a failure. The final check matters because `result()` on an unfinished future would
    // block.
    static std::optional<CodexLaunchOutcome> outcomeOf(QFuture<std::optional<CodexLaunchOutcome>> future)
    {
        EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }, kGenerousLimit));
        return future.isFinished() ? future.result() : std::nullopt;
    }

    // Two handles on one object: `fake` lets a test replace the callbacks, `host` is the interface
    // the job and the registry take.
    std::shared_ptr<FakeMirrorHost> fake = std::make_shared<FakeMirrorHost>();
    std::shared_ptr<MirrorHost> host = fake;
    std::shared_ptr<Clock> clock = Clock::system();
    // Initialized from `host` and `*clock`, so it must stay declared below them.
    CodexRemoteSessions sessions{host, *clock};
    std::unique_ptr<CodexRemoteControl> control;
    std::atomic<int> binaryLookups = 0;  // counted on the lookup's worker
    int finished = 0;
};

}  // namespace

TEST_F(CodexLaunchJobTest, ALaunchEndsWithItsThreadFiledOrWithWhyItCouldNot)
{
    codex = appServer(QStringLiteral("turn-accept.jsonl"));
    writeRollout(kLaunchedThread);
    CodexLaunchJob* job = launch("Create hello.txt", project);
    QFuture<std::optional<CodexLaunchOutcome>> launched = job->future();
    job->start();
    const std::optional<CodexLaunchOutcome> outcome = outcomeOf(launched);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->completed);
    EXPECT_EQ(outcome->text, "launched:" + kLaunchedThread);
    // The count runs on through the whole test: one for this launch, then one for each failing
    // launch, which makes the 3 at the end.
    EXPECT_EQ(finished, 1);
    ASSERT_TRUE(sessions.find(kLaunchedThread));
    EXPECT_EQ(sessions.find(kLaunchedThread)->projectPath, project);

    struct Case {
        const char* name;
        std::optional<QString> folder;
        QString error;
    };
    // From here the lookup finds no codex. The first case therefore lacks both folder and codex,
    // and its error shows that the folder is checked first.
    codex.reset();
    for (const Case& c : {Case{"no project", std::nullopt, "Project path is required to launch a Codex remote session"},
                          Case{"no codex", project, CodexRemoteSessions::missingMessage()}}) {
        CodexLaunchJob* failing = launch("go", c.folder);
        QFuture<std::optional<CodexLaunchOutcome>> failed = failing->future();
        failing->start();
        const std::optional<CodexLaunchOutcome> answer = outcomeOf(failed);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_FALSE(answer->completed) << c.name;
        EXPECT_EQ(answer->text, c.error) << c.name;
    }
    EXPECT_EQ(finished, 3);
}

TEST_F(CodexLaunchJobTest, AKilledLaunchEndsAtOnceAndStartsNoServer)
{
    codex = appServer(QStringLiteral("turn-accept.jsonl"));
    // The lookup ends only once the kill is made: on a busy machine it could otherwise end before
    // `start` returns, and the launch would rightly go on before it is killed.
    QSemaphore killMade;
    fake->onFindCodexBinary = [&](const std::optional<QString>&) {
        // Blocks the lookup's worker until the kill has been made. The ten-second limit keeps the
        // worker from hanging if the release never comes.
        killMade.tryAcquire(1, 10000);
        ++binaryLookups;
        return codex;
    };
    CodexLaunchJob* job = launch("Create hello.txt", project);
    QFuture<std::optional<CodexLaunchOutcome>> launched = job->future();
    job->start();  // now looking for codex off the main thread
    job->kill();
    killMade.release();
    // No events are processed between `kill` and these checks, so the announcement and the
    // finished future must come from within the call itself.
    EXPECT_EQ(finished, 1) << "a kill is announced at once";
    ASSERT_TRUE(launched.isFinished());
    EXPECT_FALSE(launched.result()) << "a killed launch has no result";

    // The counter rises only after the lambda has passed the semaphore. Waiting for it also
    // ensures that the worker no longer uses `killMade`, a local of this test.
    ASSERT_TRUE(waitUntil([&] { return binaryLookups == 1; }, kGenerousLimit));
    processEventsFor(200ms);  // the flow comes back from its lookup to a killed job
    EXPECT_FALSE(QFile::exists(tempHome.path("args.txt"))) << "codex was never run";
    EXPECT_FALSE(sessions.find(kLaunchedThread));
    // The flow's return from its lookup must not announce the end a second time.
    EXPECT_EQ(finished, 1);
}

TEST_F(CodexLaunchJobTest, ALaunchKilledOnceItsServerRunsEndsTheServer)
{
    codex = appServer(QStringLiteral("turn-accept.jsonl"));
    CodexLaunchJob* job = launch("Create hello.txt", project);
    job->start();
    // No rollout is written: the flow waits for it with its first turn started.
    ASSERT_TRUE(waitUntil([&] { return tempHome.read("received.jsonl").contains("turn/start"); }, kGenerousLimit));
    // Shows that the search does find the running server; otherwise its absence after the kill
    // would prove nothing.
    ASSERT_TRUE(serverRuns());
    job->kill();
    // The process takes time to end after `kill` returns, so its disappearance is polled for.
    EXPECT_TRUE(waitUntil([&] { return !serverRuns(); }, kGenerousLimit)) << "a killed launch leaves no server behind";
    EXPECT_FALSE(sessions.find(kLaunchedThread));
}
