// A phone's prompt handed to a stand-in of the Codex desktop app over its IPC socket.
#include "app/CodexDesktopPrompt.h"

#include "support/FakeCodexDesktopApp.h"
#include "support/FakeWorkspace.h"
#include "support/TempHome.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

using Reply = FakeCodexDesktopApp::Reply;

const QString startTurn = QStringLiteral("thread-follower-start-turn");

struct PromptCase {
    const char* name;
    Reply reply;
    bool sent;
    QString logLine;
};

class CodexDesktopPromptTest : public TempHomeTest, public ::testing::WithParamInterface<PromptCase> {
protected:
    void SetUp() override
    {
        const QString folder = QFileInfo(CodexDesktopIPCClient::defaultCodexIPCSocketPath()).path();
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    [[nodiscard]] static QString realtimeLog()
    {
        QFile file(Paths::runtimeFile(QStringLiteral("vestibrook-realtime.log")).value_or(QString()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

// Only an app with no window for the thread is tried again; any other refusal ends the route.
TEST_P(CodexDesktopPromptTest, TheTurnIsSentOnceAndItsOutcomeLogged)
{
    FakeCodexDesktopApp app(CodexDesktopIPCClient::defaultCodexIPCSocketPath());
    app.setReply(startTurn, GetParam().reply);
    FakeWorkspace workspace;

    EXPECT_EQ(CodexDesktopPrompt::send(workspace, QStringLiteral("s-1"),
                                       {.threadId = QStringLiteral("019a-thread"), .text = QStringLiteral("fix it")}),
              GetParam().sent);
    EXPECT_EQ(app.requestsOf(startTurn).size(), 1);
    EXPECT_TRUE(workspace.openedUrls().isEmpty());
    EXPECT_TRUE(realtimeLog().contains(GetParam().logLine)) << realtimeLog().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CodexDesktopPromptTest,
    ::testing::Values(
        PromptCase{"taken",
                   Reply{true, QJsonObject{{QStringLiteral("turnId"), QStringLiteral("t-1")}}},
                   true,
                   QStringLiteral("codex desktop IPC sent sid=s-1 thread=019a-thread mode=start turn=t-1")},
        PromptCase{"refused", Reply{false, {}, QStringLiteral("thread is archived")}, false,
                   QStringLiteral("codex desktop IPC first attempt failed sid=s-1 thread=019a-thread error=")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
