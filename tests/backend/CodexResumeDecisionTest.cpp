// Decisions typed into the hidden terminal of a Codex resume: a scripted "codex" on a real
// pseudo-terminal shows a recorded approval prompt and keeps what it is sent.

#include "backend/SupabaseUploader.h"
#include "platform/Paths.h"

#include "support/EventLoop.h"
#include "support/Recordings.h"
#include "support/TempHome.h"

#include <QFile>

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const QString kSession = QStringLiteral("0197a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4");
const QString kCommand = QStringLiteral("echo hello > hello.txt && cat hello.txt");

class CodexResumeDecisionTest : public TempHomeTest {
protected:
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
        uploader.onFindCodexBinary = [script](const std::optional<QString>&) { return script; };
        uploader.codexResumeLimit = 60s;
    }

    [[nodiscard]] static QString realtimeLog()
    {
        QFile log(Paths::runtimeFile("vestibrook-realtime.log").value_or(QString()));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    [[nodiscard]] bool showsOutput(const QString& text) const
    {
        return waitUntil([&] {
            const auto session = uploader.codexResumePTYSession(kSession);
            return session && session->outputText().contains(text);
        }, 20s);
    }

    SupabaseUploader uploader{SupabaseUploader::Environment{}, nullptr};  // no backend
};

}  // namespace

TEST_F(CodexResumeDecisionTest, OnlyTheResumeShowingThisCommandsPromptGetsTheKeys)
{
    auto resume = uploader.resumeCodexSessionWithPrompt("cmd-1", kSession, "go on", std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt);
    ASSERT_TRUE(showsOutput("working"));
    const QString refused = QStringLiteral("codex resume PTY decision refused; prompt not visible sid=");
    EXPECT_FALSE(uploader.deliverCodexResumePTYDecision(kSession, "allow", "Bash", kCommand));
    EXPECT_TRUE(realtimeLog().contains(refused + kSession + " tool=Bash")) << "no prompt on the screen yet";

    tempHome.write("go", {});
    ASSERT_TRUE(showsOutput("Press enter to confirm"));
    struct Refusal {
        QString tool;
        QString description;
        const char* why;
    };
    for (const Refusal& r : {Refusal{"Bash", "rm -rf build", "another command's prompt"},
                             Refusal{"Codex.apply_patch", "hello.txt", "an edit prompt is not on the screen"}}) {
        EXPECT_FALSE(uploader.deliverCodexResumePTYDecision(kSession, "allow", r.tool, r.description)) << r.why;
        EXPECT_TRUE(realtimeLog().contains(refused + kSession + " tool=" + r.tool)) << r.why;
    }
    EXPECT_FALSE(uploader.deliverCodexResumePTYDecision("0288aaaa-ffff-0000-1111-222233334444", "allow", "Bash", kCommand))
        << "no resume runs for that session";
    EXPECT_TRUE(tempHome.read("keys").isEmpty()) << "nothing was typed so far";

    EXPECT_TRUE(uploader.deliverCodexResumePTYDecision("c3d4", "allow", "Bash", "$ " + kCommand))
        << "found by the short form of its id";
    EXPECT_TRUE(realtimeLog().contains("codex resume PTY decision sid=c3d4 tool=Bash decision=allow delivered=1"));
    QCoro::waitFor(resume);
    EXPECT_EQ(tempHome.read("keys"), "y\r");
    EXPECT_FALSE(uploader.codexResumePTYSession(kSession)) << "unregistered once the run ended";
}
