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

// A reply of the app and what send makes of it. The logLine is matched as a part of the log, so
// the refused row stops at "error=" and leaves the error's wording open.
struct PromptCase {
    const char* name;
    Reply reply;
    bool sent;
    QString logLine;
};

// The desktop app's socket folder in a fresh home, and the log the routes write.
class CodexDesktopSocket : public TempHomeTest {
protected:
    void SetUp() override
    {
        const QString folder = QFileInfo(CodexDesktopIPCClient::defaultCodexIPCSocketPath()).path();
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // Without a runtime path or a log file this returns an empty string, so a check for a log line
    // fails rather than passing unnoticed.
    [[nodiscard]] static QString realtimeLog()
    {
        QFile file(Paths::runtimeFile(QStringLiteral("vestibrook-realtime.log")).value_or(QString()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

class CodexDesktopPromptTest : public CodexDesktopSocket, public ::testing::WithParamInterface<PromptCase> {};

// Only an app with no window for the thread is tried again; any other refusal ends the route.
TEST_P(CodexDesktopPromptTest, TheTurnIsSentOnceAndItsOutcomeLogged)
{
    FakeCodexDesktopApp app(CodexDesktopIPCClient::defaultCodexIPCSocketPath());
    app.setReply(startTurn, GetParam().reply);
    FakeWorkspace workspace;

    EXPECT_EQ(CodexDesktopPrompt::send(workspace, QStringLiteral("s-1"),
                                       {.threadId = QStringLiteral("019a-thread"), .text = QStringLiteral("fix it")}),
              GetParam().sent);
    // One request in both rows: a refusal such as "thread is archived" must lead neither to a
    // second try nor to the thread being opened.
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

// One round of the retry. The first reply is the same noWindow in both rounds, so a row gives only
// the reply to the request made after the thread was opened.
struct RetryCase {
    const char* name;
    Reply second;
    bool sent;
    QString logLine;
};

class CodexDesktopRetryTest : public CodexDesktopSocket {};

// An app with no window for the thread is asked to open it and tried once more, a second later.
TEST_F(CodexDesktopRetryTest, AnAppWithoutTheThreadsWindowOpensItAndIsTriedOnceMore)
{
    const Reply noWindow{false, {}, QStringLiteral("no-client-found")};
    const RetryCase cases[] = {
        {"taken after the thread opens", Reply{true, QJsonObject{{QStringLiteral("turnId"), QStringLiteral("t-2")}}}, true,
         QStringLiteral("codex desktop IPC sent after open sid=s-1 thread=019a-thread mode=start turn=t-2")},
        {"refused again", noWindow, false,
         QStringLiteral("codex desktop IPC retry failed sid=s-1 thread=019a-thread error=")},
    };
    for (const RetryCase& retry : cases) {
        SCOPED_TRACE(retry.name);
        FakeCodexDesktopApp app(CodexDesktopIPCClient::defaultCodexIPCSocketPath());
        // The replies answer the requests in this order: the first try gets noWindow, the second
        // the round's own reply.
        app.setReplies(startTurn, {noWindow, retry.second});
        FakeWorkspace workspace;

        EXPECT_EQ(CodexDesktopPrompt::send(workspace, QStringLiteral("s-1"),
                                           {.threadId = QStringLiteral("019a-thread"), .text = QStringLiteral("fix it")}),
                  retry.sent);
        EXPECT_EQ(app.requestsOf(startTurn).size(), 2);
        // Comparing the whole list shows that the thread is opened just once, even in the round
        // where the second try is refused as well.
        EXPECT_EQ(workspace.openedUrls(), QList<QUrl>{QUrl(QStringLiteral("codex://threads/019a-thread"))});
        EXPECT_TRUE(realtimeLog().contains(retry.logLine)) << realtimeLog().toStdString();
    }
}

// A thread the app cannot be asked to open is not tried again.
TEST_F(CodexDesktopRetryTest, AThreadThatCannotBeOpenedIsNotTriedAgain)
{
    FakeCodexDesktopApp app(CodexDesktopIPCClient::defaultCodexIPCSocketPath());
    app.setReply(startTurn, Reply{false, {}, QStringLiteral("no-client-found")});
    FakeWorkspace workspace;
    // Makes the opening fail. The attempt is still recorded, hence one opened URL below beside a
    // single request.
    workspace.setOpenUrlSucceeds(false);

    EXPECT_FALSE(CodexDesktopPrompt::send(workspace, QStringLiteral("s-1"),
                                          {.threadId = QStringLiteral("019a-thread"), .text = QStringLiteral("fix it")}));
    EXPECT_EQ(app.requestsOf(startTurn).size(), 1);
    EXPECT_EQ(workspace.openedUrls().size(), 1);
}

}  // namespace
