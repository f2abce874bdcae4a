#include "agents/CodexAppServerProcess.h"
#include "agents/CodexAppServerProtocol.h"
#include "agents/CodexOutputLines.h"
#include "support/TempHome.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace CodexAppServerProtocol;

namespace {

QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

const CodexRemoteSessionState kSession{.shortSessionId = "c352",
                                       .fullThreadId = "01a274c8-c352-7780",
                                       .serverURL = "stdio://",
                                       .projectPath = "/proj",
                                       .serverProcess = {},
                                       .createdAt = {}};

TEST(CodexAppServerProtocolTest, TurnAndThreadRequestsCarryOnlyWhatCodexCanTake)
{
    const QJsonArray input{QJsonObject{{"type", "text"}, {"text", "-rf go"}}};
    EXPECT_EQ(turnStartParams(kSession, "-rf go", QString(), QString(), QStringLiteral("MAX ")),
              QJsonObject({{"threadId", "01a274c8-c352-7780"}, {"input", input}, {"cwd", "/proj"}}))
        << "an empty folder falls back to the project; max and an empty model are left out";
    CodexRemoteSessionState noProject = kSession;
    noProject.projectPath.reset();
    EXPECT_FALSE(turnStartParams(noProject, "x", QString(), {}, QStringLiteral("huge")).contains("cwd"));
    EXPECT_FALSE(turnStartParams(noProject, "x", {}, {}, QStringLiteral("huge")).contains("effort"));
    const QJsonObject chosen = turnStartParams(kSession, "x", QStringLiteral("/other"), QStringLiteral("gpt"),
                                               QStringLiteral("Extra High"));
    EXPECT_EQ(chosen["cwd"], "/other");
    EXPECT_EQ(chosen["model"], "gpt");
    EXPECT_EQ(chosen["effort"], "xhigh");

    EXPECT_EQ(threadStartParams("", QString(), QStringLiteral("default")),
              json(R"({"cwd":"","sandbox":"workspace-write","approvalPolicy":"on-request",
                       "config":{"model_reasoning_effort":"medium"}})"));
    EXPECT_FALSE(threadStartParams("/p", {}, QStringLiteral("notsupported")).contains("config"));
    EXPECT_EQ(threadIdFromResult(json(R"({"thread":{"id":42}})")), std::nullopt);
}

TEST(CodexAppServerProtocolTest, TurnCompletionIsTheThreadsAndOnceKnownTheTurns)
{
    const QJsonObject done = json(R"({"method":"turn/completed","params":{"threadId":"T","turn":{"id":"t1"}}})");
    const QJsonObject bare = json(R"({"method":"turn/completed","params":{"threadId":"T"}})");
    EXPECT_TRUE(isCodexTurnCompletedNotification(done, "T", std::nullopt));
    EXPECT_TRUE(isCodexTurnCompletedNotification(done, "T", QStringLiteral("t1")));
    EXPECT_FALSE(isCodexTurnCompletedNotification(done, "T", QStringLiteral("t2")));
    EXPECT_FALSE(isCodexTurnCompletedNotification(done, "U", std::nullopt));
    EXPECT_TRUE(isCodexTurnCompletedNotification(bare, "T", std::nullopt));
    EXPECT_FALSE(isCodexTurnCompletedNotification(bare, "T", QStringLiteral("t1")));
    EXPECT_EQ(codexTurnIdFromResult(json(R"({})")), std::nullopt);
}

TEST(CodexAppServerProtocolTest, OnlyApprovalRequestsOfTheSessionsThreadAreTaken)
{
    for (const char* foreign :
         {R"({"id":1,"method":"execCommandApproval","params":{"conversationId":"other","callId":"c"}})",
          R"({"id":1,"method":"item/fileChange/requestApproval","params":{"threadId":"01a274c8-c352-7780"}})",
          R"({"id":1,"method":"item/tool/requestUserInput","params":{"threadId":"01a274c8-c352-7780","itemId":"c"}})",
          R"({"method":"item/fileChange/requestApproval","params":{"threadId":"01a274c8-c352-7780","itemId":"c"}})",
          R"({"id":1,"method":"applyPatchApproval","params":"x"})"})
        EXPECT_FALSE(approvalRequest(json(foreign), kSession, {})) << foreign;

    const auto taken = approvalRequest(
        json(R"({"id":"r-7","method":"execCommandApproval","params":{"conversationId":"01a274c8-c352-7780","callId":"c","approvalId":"a","permissions":{"x":1}}})"),
        kSession, {});
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->requestId, QJsonValue("r-7"));
    EXPECT_EQ(taken->requestedPermissions, std::nullopt) << "only the item family asks for permissions";
    EXPECT_EQ(approvalKeys(*taken), QStringList({"c352|c|a", "01a274c8-c352-7780|c|a"}));
}

TEST(CodexAppServerProcessTest, TheChildEnvironmentDropsHostVariablesAndBuildsItsPath)
{
    TempHome home;
    const QString shell = home.write("bin/fake-shell", "#!/bin/sh\nprintf '%s' '/usr/bin::/login/bin'\n");
    QFile::setPermissions(shell, QFile::ReadOwner | QFile::ExeOwner);
    QProcessEnvironment app;
    for (const char* key : {"SUPERSET_PORT", "CODEX_TUI_X", "CODEX_CI", "CODEX_THREAD_ID", "OLDPWD", "CODEX_HOME",
                            "TERM_PROGRAM_VERSION", "KEEP"})
        app.insert(key, "1");
    app.insert("TERM_PROGRAM", "Superset");
    app.insert("SHELL", shell);
    app.insert("PATH", "/app/bin");

    const QProcessEnvironment child =
        CodexAppServerProcess::codexChildEnvironment({"/opt/homebrew/bin", ""}, QStringLiteral("/proj"), app);
    QStringList kept = child.keys();
    kept.sort();
    EXPECT_EQ(kept, QStringList({"CODEX_HOME", "KEEP", "PATH", "PWD", "SHELL"}));
    EXPECT_EQ(child.value("PATH"), "/opt/homebrew/bin:/usr/bin:/login/bin:/usr/local/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(child.value("PWD"), "/proj");

    app.insert("TERM_PROGRAM", "kitty");
    app.insert("SHELL", home.path("bin/no-such-shell"));
    const QProcessEnvironment plain = CodexAppServerProcess::codexChildEnvironment({}, std::nullopt, app);
    EXPECT_TRUE(plain.contains("TERM_PROGRAM_VERSION")) << "only the host terminal's own variables go";
    EXPECT_TRUE(plain.value("PATH").startsWith("/app/bin:")) << "without a login shell the app's own PATH serves";
    EXPECT_FALSE(plain.contains("PWD"));
}

}  // namespace

TEST(CodexOutputLinesTest, ACharacterOrLineCutBetweenReadsIsKeptForTheNextRead)
{
    CodexOutputLines lines;
    const QByteArray text = QStringLiteral("{\"t\":\"caf\u00e9 \u2603\"}\r\nnext").toUtf8();
    const qsizetype cut = text.indexOf("\xc3") + 1;  // inside the two bytes of the accented e
    EXPECT_TRUE(lines.feed(text.left(cut)).isEmpty());
    EXPECT_EQ(lines.feed(text.mid(cut)), QStringList{QStringLiteral("{\"t\":\"caf\u00e9 \u2603\"}")});
    EXPECT_EQ(lines.finish(), "next");
}
