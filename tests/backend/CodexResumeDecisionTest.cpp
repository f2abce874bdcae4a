// Decisions typed into the hidden terminal of a Codex resume (a scripted "codex" on a real
// pseudo-terminal shows a recorded approval prompt and keeps what it is sent), the session a
// successful resume leaves, read from real rollouts, and a resume job killed or dropped midway.

#include "backend/BackendMirror.h"
#include "backend/SessionRowsSync.h"
#include "backend/CodexRemoteSession.h"
#include "backend/CodexRemoteSessions.h"
#include "backend/CodexResumes.h"
#include "backend/SessionRowMirror.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/ProcessTable.h"

#include "support/EventLoop.h"
#include "support/Recordings.h"
#include "support/TempHome.h"
#include "support/FakeMirrorHost.h"

#include <QFile>

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const QString kSession = QStringLiteral("0197a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4");
// Has to be the command in the recorded approval screen, since prompts are matched against it.
const QString kCommand = QStringLiteral("echo hello > hello.txt && cat hello.txt");

class CodexResumeDecisionTest : public TempHomeTest {
protected:
    // The script prints working, waits for the file go, shows the recorded prompt, then stores two
    // bytes of input in keys and exits. A test thus decides when the prompt appears, and the run
    // ends by itself once an answer is typed. In raw mode the terminal passes Enter on as \r
    // instead of turning it into a newline.
    CodexResumeDecisionTest()
    {
        // Raw input before the prompt shows, so the keys arrive as typed, whenever they come.
        const QString script = tempHome.write(
            "bin/codex", QStringLiteral("#!/bin/sh\nstty raw -echo\necho working\n"
                                        "while [ ! -e '%1' ]; do sleep 0.05; done\ncat '%2'\nhead -c 2 > '%3'\n")
                             .arg(tempHome.path("go"), agentRecording("approval-screens/codex-exec-command.txt"),
                                  tempHome.path("keys"))
                             .toUtf8());
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        host->onFindCodexBinary = [script](const std::optional<QString>&) { return script; };
        resumes->limit = 60s;
    }

    // The job belongs to resumes, so the pointer is good at most as long as that object lives.
    [[nodiscard]] CodexResumeJob* startResume()
    {
        return resumes->start({.commandId = "cmd-1", .sessionId = kSession, .prompt = "go on"});
    }

    [[nodiscard]] static QString realtimeLog()
    {
        QFile log(Paths::runtimeFile("vestibrook-realtime.log").value_or(QString()));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    [[nodiscard]] bool showsOutput(const QString& text) const
    {
        // The session is looked up again on each poll, because it may not be registered yet and
        // goes away when the run ends.
        return waitUntil([&] {
            const auto session = resumes->session(kSession);
            return session && session->outputText().contains(text);
        }, 20s);
    }

    std::shared_ptr<FakeMirrorHost> host = std::make_shared<FakeMirrorHost>();
    std::shared_ptr<MirrorHost> hostSlot = host;
    std::shared_ptr<Clock> clock = Clock::system();
    CodexRemoteSessions sessions{hostSlot, *clock};
    SessionRowMirror rows;
    // Declared last, so it is destroyed before the registry, rows and clock it was built with. It
    // sits behind a pointer so that a test can drop it while a resume is running.
    std::unique_ptr<CodexResumes> resumes =
        std::make_unique<CodexResumes>(hostSlot, nullptr, *clock, sessions, rows, nullptr);  // no backend
};

}  // namespace

TEST_F(CodexResumeDecisionTest, OnlyTheResumeShowingThisCommandsPromptGetsTheKeys)
{
    // Taken before anything else, since the job may be gone by the time the outcome is read.
    QFuture<std::optional<CodexResumeOutcome>> resumed = startResume()->future();
    ASSERT_TRUE(showsOutput("working"));
    const QString refused = QStringLiteral("codex resume PTY decision refused; prompt not visible sid=");
    EXPECT_FALSE(resumes->deliverDecision(kSession, "allow", "Bash", kCommand));
    EXPECT_TRUE(realtimeLog().contains(refused + kSession + " tool=Bash")) << "no prompt on the screen yet";

    // Ends the script's waiting loop, which puts the prompt on the screen.
    tempHome.write("go", {});
    ASSERT_TRUE(showsOutput("Press enter to confirm"));
    struct Refusal {
        QString tool;
        QString description;
        const char* why;
    };
    for (const Refusal& r : {Refusal{"Bash", "rm -rf build", "another command's prompt"},
                             Refusal{"Codex.apply_patch", "hello.txt", "an edit prompt is not on the screen"}}) {
        EXPECT_FALSE(resumes->deliverDecision(kSession, "allow", r.tool, r.description)) << r.why;
        EXPECT_TRUE(realtimeLog().contains(refused + kSession + " tool=" + r.tool)) << r.why;
    }
    EXPECT_FALSE(resumes->deliverDecision("0288aaaa-ffff-0000-1111-222233334444", "allow", "Bash", kCommand))
        << "no resume runs for that session";
    // The shell creates keys before head has read any input, so the check is for emptiness and not
    // for a missing file.
    EXPECT_TRUE(tempHome.read("keys").isEmpty()) << "nothing was typed so far";

    // Delivery works with the short id c3d4 and a description that carries the prompt's leading $,
    // so neither has to repeat the registered id or the bare command exactly.
    EXPECT_TRUE(resumes->deliverDecision("c3d4", "allow", "Bash", "$ " + kCommand))
        << "found by the short form of its id";
    EXPECT_TRUE(realtimeLog().contains("codex resume PTY decision sid=c3d4 tool=Bash decision=allow delivered=1"));
    ASSERT_TRUE(waitUntil([&] { return resumed.isFinished(); }, 20s));
    // The letter and Enter are the two bytes the script reads; with them it exits and the run
    // completes.
    EXPECT_EQ(tempHome.read("keys"), "y\r");
    ASSERT_TRUE(resumed.result());
    EXPECT_TRUE(resumed.result()->completed);
    EXPECT_EQ(resumed.result()->text, "Prompt sent via Codex resume");
    EXPECT_FALSE(resumes->session(kSession)) << "unregistered once the run ended";
}

TEST_F(CodexResumeDecisionTest, OnlyTheLastPromptStillWaitingInTheOutputCounts)
{
    QFile recorded(agentRecording("approval-screens/codex-exec-command.txt"));
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    const QByteArray prompt = recorded.readAll();
    QByteArray drawn = prompt;  // as a terminal receives it: line ends and colours
    drawn.replace("\n", "\r\n").replace("$ echo", "\x1b[1m$ echo\x1b[0m");
    // The prompt's text remains in the output after the answer; the Running line that follows it
    // is what marks it as settled.
    const QByteArray answered = prompt + "\n\xe2\x80\xa2 Running echo hello > hello.txt && cat hello.txt\n";
    // Codex 0.177.3 marks the running command otherwise.
    const QByteArray answeredNewer = prompt + "\n    \xe2\x96\xb8 Running echo hello > hello.txt && cat hello.txt\n";
    struct Case {
        QByteArray output;
        QString tool;
        QString description;
        bool shown;
        const char* why;
    };
    const QList<Case> cases{
        {prompt, "Bash", kCommand, true, "the command's own prompt"},
        {prompt, "Bash", "$ " + kCommand + "\n1. Yes, proceed (y)", true, "the description's prompt line and options"},
        {drawn, "Bash", kCommand, true, "escapes and carriage returns aside"},
        {prompt, "Bash", "", true, "no command: the prompt still waits"},
        {prompt, "Bash", "rm -rf build", false, "another command"},
        {answered, "Bash", kCommand, false, "answered: Codex runs it already"},
        {answered, "Bash", "", false, "answered, whatever the command"},
        {answeredNewer, "Bash", kCommand, false, "answered: the newer release runs it already"},
        {prompt, "Codex.apply_patch", "hello.txt", false, "no edit prompt"},
        {"", "Bash", kCommand, false, "nothing written yet"},
    };
    for (const Case& c : cases) {
        // Built by hand with no child process behind it; its output comes from appendOutput()
        // alone, and resumes serves merely to judge it.
        CodexResumePTYSession session(kSession, kSession, "/dev/pts/0", 0, -1, QDateTime::currentDateTimeUtc());
        (void)session.appendOutput(c.output);
        EXPECT_EQ(resumes->showsPrompt(session, c.tool, c.description), c.shown) << c.why;
    }
}

// Codex's full-screen view places its lines by cursor moves: every byte two releases wrote to
// their terminal in a run whose prompt was answered, then run, and the turn finished.
TEST_F(CodexResumeDecisionTest, TheFullScreenOutputShowsThePromptOnlyUntilItIsAnswered)
{
    for (const char* release : {"0.171.0", "0.177.3"}) {
        SCOPED_TRACE(release);
        QFile recorded(agentRecording(QStringLiteral("codex-tui-output/codex-%1.out").arg(QLatin1String(release))));
        ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
        const QByteArray output = recorded.readAll();
        // The screen as it stood when the prompt was answered: its frames up to the answer's.
        const qsizetype answer = output.indexOf("approved");
        // Guards the cut below: without the word there would be no point to cut at.
        ASSERT_GT(answer, 0);
        // Cuts just before the last end-of-synchronised-update sequence ahead of the word
        // approved. With that sequence at byte 900 and approved at byte 1000, say, asking is bytes
        // 0 to 899, so the frame that draws the answer is left out whole.
        const QByteArray asking = output.left(output.lastIndexOf("\x1b[?2026l", answer));
        // The same recording is judged at two moments: up to the answer the prompt counts as
        // shown, and with the rest appended it no longer does, even when no command is given to
        // compare.
        const struct {
            QByteArray output;
            QString description;
            bool shown;
            const char* why;
        } cases[] = {
            {asking, kCommand, true, "the prompt waits"},
            {asking, "rm -rf build", false, "another command"},
            {output, kCommand, false, "answered, run and done"},
            {output, "", false, "answered, whatever the command"},
        };
        for (const auto& c : cases) {
            CodexResumePTYSession session(kSession, kSession, "/dev/pts/0", 0, -1, QDateTime::currentDateTimeUtc());
            (void)session.appendOutput(c.output);
            EXPECT_EQ(resumes->showsPrompt(session, "Bash", c.description), c.shown) << c.why;
        }
    }
}

TEST_F(CodexResumeDecisionTest, TheFinishedSessionIsReadFromItsRolloutAndAnAbortedTurnStaysCancelled)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Both a session id and a folder are handed in, so the checks show which wins: the given id
    // stands in the result, while the rollout's own folder replaces the given one.
    const auto read = [&](const QString& recording) {
        return CodexResumes::completedConversation("0328", agentRecording(recording),
                                                                  tempHome.path("given"), std::nullopt, now);
    };
    const auto aborted = read("codex-interrupt/sessions/2026/12/13/"
                              "rollout-2026-12-13T22-47-31-01a27197-0328-7461-8e1c-af648120e3f9.jsonl");
    ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->state, ConversationReader::SessionState::completed);
    EXPECT_EQ(aborted->agentType, ConversationReader::AgentType::codex);
    EXPECT_EQ(aborted->sessionId, "0328") << "the id the phone knows";
    EXPECT_EQ(aborted->projectPath, "/home/dev/project") << "the rollout's own folder first";
    // An interrupted turn has the state completed yet keeps cancelled as its last message type, so
    // the state alone does not tell how the turn ended.
    EXPECT_EQ(aborted->lastMsgType, "cancelled");
    EXPECT_EQ(aborted->lastAssistantMessage, std::nullopt);
    EXPECT_EQ(aborted->completedAt, now);
    EXPECT_EQ(SessionRowsSync::completedCopy(*aborted, now).lastMsgType, "cancelled")
        << "the mirror's finished copy does not announce it as done";

    const auto answered = read("codex-exec/sessions/2026/12/13/"
                               "rollout-2026-12-13T18-27-44-01a270a9-2a26-79d0-becd-d3f2c16e51b8.jsonl");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->lastMsgType, "done");
    EXPECT_EQ(answered->lastAssistantMessage,
              "Done: hello.txt is in place (and does-not-exist.txt really does not exist).");
    EXPECT_GT(answered->outputTokens, 0);

    // No rollout path, and below a path with no file: both give no conversation rather than an
    // empty one.
    EXPECT_EQ(CodexResumes::completedConversation("0328", std::nullopt, std::nullopt, std::nullopt, now),
              std::nullopt);
    EXPECT_EQ(read("codex-exec/sessions/missing.jsonl"), std::nullopt);
}

TEST_F(CodexResumeDecisionTest, AKilledOrDroppedResumeEndsItsCodexAndItsFlowStopsWithoutAResult)
{
    // The file go is not written in this test, so the scripted codex stays in its loop in both
    // rounds and has to be stopped from outside.
    for (const bool dropOwner : {false, true}) {
        tempHome.write("keys", {});
        CodexResumeJob* job = startResume();
        QFuture<std::optional<CodexResumeOutcome>> resumed = job->future();
        ASSERT_TRUE(showsOutput("working"));
        // Read now, because the session is no longer registered once the resume is stopped.
        const pid_t child = resumes->session(kSession)->processId;
        bool finished = false;
        // Connected before either ending, so a signal sent from within kill() is counted;
        // destroying resumes must send none.
        QObject::connect(job, &RemoteJob::finished, [&] { finished = true; });
        if (dropOwner)
            resumes.reset();
        else
            job->kill();
        EXPECT_EQ(finished, !dropOwner) << "a kill says so at once; a dropped job goes quietly";
        // The future must finish even though the job was stopped or destroyed; a caller awaiting
        // it would otherwise hang.
        ASSERT_TRUE(waitUntil([&] { return resumed.isFinished(); }, 5s));
        EXPECT_EQ(resumed.result(), std::nullopt) << "no outcome: nothing is written for the command";
        EXPECT_TRUE(waitUntil(
            [&] {
                // A killed child stays in the process table as a zombie until its parent collects
                // it, so that counts as ended too.
                const auto process = ProcessTable::system()->process(child);
                return !process || process->isZombie;
            },
            10s))
            << "the scripted codex was ended while it waited";
        // The run's thread comes back to a job that is gone; nothing of it is touched.
        waitUntil([] { return false; }, 300ms);
        if (dropOwner)
            resumes = std::make_unique<CodexResumes>(hostSlot, nullptr, *clock, sessions, rows, nullptr);
        else
            EXPECT_FALSE(resumes->session(kSession)) << "its terminal is unregistered";
    }
}
