/*
 * Tests the client that sends prompts to terminals inside an IDE. The cases follow a prompt's
 * path: registry files in a folder name the running bridges, each bridge lists its terminals, one
 * terminal is chosen from the hints about the session, and the request goes out over the bridge's
 * socket. The folder tests write registry files into a temporary directory, the choice tests work
 * on plain values, and the request tests talk to a fake bridge that is scripted and keeps what it
 * was asked. Throughout, doubt has to end in no target or a typed error, not in text sent to the
 * wrong terminal.
 */
#include "terminal/IDETerminalBridgeClient.h"

#include "support/FakeIDEBridge.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gmock/gmock.h>

#include <unistd.h>

using Client = IDETerminalBridgeClient;
using BridgeErrorKind = IDETerminalBridgeError::Kind;
using Terminal = Client::Terminal;
using Target = Client::TerminalTarget;

namespace {

// Leaves out workspaceFolders, so a terminal made here can be tied to a project only through its
// cwd.
QJsonObject terminalJson(const QString& id, const QString& tty, const QString& cwd, const QString& name = QStringLiteral("zsh"))
{
    return {{QStringLiteral("terminalId"), id}, {QStringLiteral("name"), name}, {QStringLiteral("tty"), tty}, {QStringLiteral("cwd"), cwd}};
}

class BridgeFolderTest : public ::testing::Test {
protected:
    // Returns void because ASSERT_TRUE needs that, and a failed open leaves only this helper, not
    // the calling test. The file is closed when the helper ends, so its content is on disk before
    // the folder is loaded.
    void writeRegistry(const QString& name, const QJsonObject& object)
    {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(object).toJson());
    }
    // The defaults make a registry that loads. The test's own pid is used because that process is
    // certain to be alive, so a test spoils one entry to see a file dropped.
    QJsonObject registry(qint64 pid = ::getpid()) const
    {
        return {{QStringLiteral("socketPath"), socketFile}, {QStringLiteral("token"), QStringLiteral("t")}, {QStringLiteral("pid"), pid}};
    }
    // Makes a new client for each load, so nothing found earlier can colour the result.
    QList<Client::Registry> load() const { return Client(dir.path()).loadBridgeRegistries(); }

    QTemporaryDir dir;
    // Members are initialised in the order they are declared: the directory must exist before this
    // path is formed, and the path before the file below is created.
    QString socketFile = dir.filePath(QStringLiteral("bridge.sock"));
    // Opening for writing creates an empty file, which is run for that effect. Nothing listens on
    // it: loading is satisfied once the path exists, and no test of this fixture connects.
    bool made = QFile(socketFile).open(QIODevice::WriteOnly);
};

TEST_F(BridgeFolderTest, KindComesFromTheFileNameAndMustAgreeWithTheFile)
{
    // The kind is the part of the name before the dash, so cursor-abc.json gives cursor, while
    // vscode.json has no dash and counts whole. The display name follows from the kind when the
    // file has none.
    writeRegistry(QStringLiteral("cursor-abc.json"), registry());
    writeRegistry(QStringLiteral("vscode.json"), registry());
    QJsonObject named = registry();
    // Codeium is accepted as agreeing with a windsurf file name, and the loaded registry carries
    // the kind from the name, not this text.
    named.insert(QStringLiteral("kind"), QStringLiteral("Codeium"));
    // An appName that is present but empty is kept as it is. Only a missing one gets the default
    // for its kind.
    named.insert(QStringLiteral("appName"), QString());
    writeRegistry(QStringLiteral("windsurf-1.json"), named);
    const auto found = load();
    // Must stop the test on a wrong size, since the checks below index into the list. They also
    // rely on its order: cursor, vscode, windsurf.
    ASSERT_EQ(found.size(), 3);
    EXPECT_EQ(std::pair(found[0].kind, found[0].appName), std::pair(QStringLiteral("cursor"), QStringLiteral("Cursor")));
    EXPECT_EQ(std::pair(found[1].kind, found[1].appName), std::pair(QStringLiteral("vscode"), QStringLiteral("VS Code")));
    EXPECT_EQ(std::pair(found[2].kind, found[2].appName), std::pair(QStringLiteral("windsurf"), QString()));
}

TEST_F(BridgeFolderTest, UnusableRegistryFilesAreLeftOut)
{
    // All the files share one folder and the result must be empty, so a single file let through
    // fails the test. This first one is named for cursor but says vscode inside.
    QJsonObject mismatched = registry();
    mismatched.insert(QStringLiteral("kind"), QStringLiteral("vscode"));
    writeRegistry(QStringLiteral("cursor-1.json"), mismatched);
    writeRegistry(QStringLiteral("zed-1.json"), registry());
    // Zero needs a rule of its own: kill() takes pid 0 as the caller's process group, so a probe
    // by signal would find it alive.
    writeRegistry(QStringLiteral("vscode-zero.json"), registry(0));
    // The largest pid_t lies above any pid Linux hands out, so this stands for a bridge whose
    // process has ended.
    writeRegistry(QStringLiteral("vscode-gone.json"), registry(std::numeric_limits<pid_t>::max()));
    QJsonObject noSocket = registry();
    noSocket.insert(QStringLiteral("socketPath"), dir.filePath(QStringLiteral("missing.sock")));
    writeRegistry(QStringLiteral("vscode-nosock.json"), noSocket);
    // The token key is absent here, though the socket path exists.
    writeRegistry(QStringLiteral("vscode-text.json"), {{QStringLiteral("socketPath"), socketFile}, {QStringLiteral("pid"), 5}});
    // The content would load; only the .txt ending keeps it out.
    writeRegistry(QStringLiteral("vscode-extra.txt"), registry());
    EXPECT_TRUE(load().isEmpty());
}

TEST(BridgeTerminalParse, DefaultsAndDropsFollowTheObjectRules)
{
    // Lenient on the optional parts: the missing name becomes "terminal", and of the folders 1 and
    // "/p" the number is dropped while the string stays.
    const auto terminal = Client::parseBridgeTerminal(
        {{QStringLiteral("terminalId"), QStringLiteral("7")}, {QStringLiteral("workspaceFolders"), QJsonArray{1, QStringLiteral("/p")}}});
    ASSERT_TRUE(terminal);
    EXPECT_EQ(terminal->name, QStringLiteral("terminal"));
    EXPECT_EQ(terminal->workspaceFolders, QStringList{QStringLiteral("/p")});
    // Strict on the id: requests address a terminal by it, so an empty one makes the whole object
    // unusable.
    EXPECT_EQ(Client::parseBridgeTerminal({{QStringLiteral("terminalId"), QString()}}), std::nullopt);
}

// ── Target choice ─────────────────────────────────────────────────────────────────────────────

Target target(const char* id, const std::optional<QString>& tty, const QString& cwd, const QString& name = QStringLiteral("zsh"),
              const QStringList& folders = {})
{
    // The registry is the same for every target, so a case's outcome can depend only on the
    // terminal's fields and the hints.
    return {Client::Registry{QStringLiteral("vscode"), QStringLiteral("VS Code"), 1, QStringLiteral("/s"), QStringLiteral("t")},
            Terminal{QString::fromLatin1(id), name, tty, cwd, folders, std::nullopt}};
}

// One row of the table. The hints stand in the order tty, project, agent, and chosen is the
// expected terminal id, or nullopt where no terminal may be picked.
struct ChoiceCase {
    const char* name;
    QList<Target> candidates;
    Client::SessionHints hints;
    std::optional<QString> chosen;
};

class BridgeTargetChoice : public ::testing::TestWithParam<ChoiceCase> {};

const QString app = QStringLiteral("/p/app");

INSTANTIATE_TEST_SUITE_P(
    Table, BridgeTargetChoice,
    ::testing::Values(
        ChoiceCase{"nothingListed", {}, {QStringLiteral("/dev/pts/1"), app, QStringLiteral("claude")}, std::nullopt},
        ChoiceCase{"projectAndAgentWithoutTTY",
                   {target("a", std::nullopt, app, QStringLiteral("claude")), target("b", std::nullopt, QStringLiteral("/q"), QStringLiteral("claude"))},
                   {std::nullopt, app, QStringLiteral("Claude")}, QStringLiteral("a")},
        ChoiceCase{"twoEqualProjectTerminals",
                   {target("a", std::nullopt, app, QStringLiteral("claude")), target("b", std::nullopt, app, QStringLiteral("claude"))},
                   {std::nullopt, app, QStringLiteral("claude")}, std::nullopt},
        ChoiceCase{"bareTTYMatchesDevicePath", {target("a", QStringLiteral("/dev/pts/4"), QStringLiteral("/x"))},
                   {QStringLiteral("pts/4"), std::nullopt, std::nullopt}, QStringLiteral("a")},
        ChoiceCase{"questionMarksNeverMatch", {target("a", QStringLiteral("??"), QStringLiteral("/x"))},
                   {QStringLiteral("??"), std::nullopt, QStringLiteral("codex")}, std::nullopt},
        ChoiceCase{"projectTerminalOverforeignTTYMatch",
                   {target("tty", QStringLiteral("/dev/pts/4"), QStringLiteral("/x")), target("proj", QStringLiteral("/dev/pts/9"), app, QStringLiteral("codex"))},
                   {QStringLiteral("/dev/pts/4"), app, QStringLiteral("Codex CLI")}, QStringLiteral("proj")},
        ChoiceCase{"twoWindowsOneTTY",
                   {target("a", QStringLiteral("/dev/pts/4"), QStringLiteral("/x")), target("b", QStringLiteral("/dev/pts/4"), QStringLiteral("/y"))},
                   {QStringLiteral("/dev/pts/4"), std::nullopt, QStringLiteral("claude")}, std::nullopt},
        ChoiceCase{"twoWindowsOneTTYProjectDecides",
                   {target("a", QStringLiteral("/dev/pts/4"), QStringLiteral("/x")), target("b", QStringLiteral("/dev/pts/4"), app)},
                   {QStringLiteral("/dev/pts/4"), app, std::nullopt}, QStringLiteral("b")},
        ChoiceCase{"workspaceFolderOnly",
                   {target("a", std::nullopt, QStringLiteral("/elsewhere"), QStringLiteral("claude"), {QStringLiteral(" "), app})},
                   {std::nullopt, app, QStringLiteral("claude")}, QStringLiteral("a")},
        ChoiceCase{"wholeComponentsOnly", {target("a", std::nullopt, QStringLiteral("/p/app-v2"), QStringLiteral("claude"))},
                   {std::nullopt, app, QStringLiteral("claude")}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(BridgeTargetChoice, PicksOnlyAnUnambiguousTerminal)
{
    const auto chosen = Client::chooseBridgeTarget(GetParam().candidates, GetParam().hints);
    // Reduces the target to its id, so a wrong pick, a missing pick and an unwanted pick all fail
    // in one comparison.
    EXPECT_EQ(chosen ? std::optional(chosen->terminal.terminalId) : std::nullopt, GetParam().chosen);
}

TEST(BridgeTargetChoiceHome, ProjectWithTildeAndTrailingSlashMatchesTheSpelledOutFolder)
{
    // Must exist before the choice is made, because the tilde is resolved against this home:
    // "~/src/app/" has to equal the full path of src/app without its last slash.
    TempHome home;
    const auto chosen = Client::chooseBridgeTarget({target("a", std::nullopt, home.path(QStringLiteral("src/app")), QStringLiteral("claude"))},
                                                   {std::nullopt, QStringLiteral("~/src/app/"), QStringLiteral("claude")});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->terminal.terminalId, QStringLiteral("a"));
}

// ── Requests over a real bridge socket ────────────────────────────────────────────────────────

class BridgeRequestTest : public ::testing::Test {
protected:
    Client::Registry registryOf(const FakeIDEBridge& bridge) const
    {
        // Filled in by hand, so a request can be tested without loading the folder. The path and
        // token come from the fake, as the client needs both to reach it.
        return {QStringLiteral("cursor"), QStringLiteral("Cursor"), ::getpid(), bridge.socketPath(), QString::fromLatin1(FakeIDEBridge::token)};
    }
    // Turns a success into a noTarget error with a telling text, so a request that wrongly
    // succeeds shows up as a readable mismatch. No caller may therefore expect noTarget from it.
    static IDETerminalBridgeError errorOf(const Client::Reply& reply)
    {
        const auto* error = std::get_if<IDETerminalBridgeError>(&reply);
        return error ? *error : IDETerminalBridgeError{BridgeErrorKind::noTarget, QStringLiteral("(succeeded)")};
    }

    QTemporaryDir dir;
};

TEST_F(BridgeRequestTest, PromptGoesToTheChosenTerminalOfALiveBridge)
{
    // The fake puts its registry file into the folder the client reads, so this test covers the
    // whole route from file to delivery. Both the tty and the project point to t1.
    FakeIDEBridge bridge(dir.path(), QStringLiteral("cursor-w1.json"),
                         {terminalJson(QStringLiteral("t1"), QStringLiteral("/dev/pts/3"), app, QStringLiteral("claude")),
                          terminalJson(QStringLiteral("t2"), QStringLiteral("/dev/pts/5"), QStringLiteral("/q"))},
                         ::getpid());
    const auto delivery = Client(dir.path()).sendPrompt({QStringLiteral("/dev/pts/3"), app, QStringLiteral("claude")}, QStringLiteral("go on"));

    // Has to be an ASSERT: std::get below throws when the variant holds an error.
    ASSERT_TRUE(std::holds_alternative<IDETerminalBridgeDelivery>(delivery));
    EXPECT_EQ(std::get<IDETerminalBridgeDelivery>(delivery),
              (IDETerminalBridgeDelivery{QStringLiteral("cursor"), QStringLiteral("Cursor"), QStringLiteral("claude"), QStringLiteral("t1"), bridge.socketPath()}));
    // Listing the terminals is a request too, so the send is looked for at the end.
    const QJsonObject send = bridge.requests().last();
    EXPECT_EQ(send.value(QStringLiteral("method")).toString(), QStringLiteral("terminal.send"));
    // The whole object is compared, so an added or lost parameter fails. The text carries no line
    // end, because the Return that submits it travels apart as submitKey.
    EXPECT_EQ(send.value(QStringLiteral("params")).toObject(),
              (QJsonObject{{QStringLiteral("terminalId"), QStringLiteral("t1")}, {QStringLiteral("text"), QStringLiteral("go on")},
                           {QStringLiteral("submitKey"), QStringLiteral("\r")}, {QStringLiteral("clearBefore"), true},
                           {QStringLiteral("focus"), false}}));
}

TEST_F(BridgeRequestTest, NoTargetIsLoggedAsASkip)
{
    QStringList lines;
    // The two functions below take no folder, so a temporary home keeps them from finding bridges
    // that really run on the machine.
    TempHome home;
    EXPECT_EQ(sendPromptViaIDETerminalBridge({std::nullopt, app, std::nullopt}, QStringLiteral("x"), [&](const QString& l) { lines << l; }),
              std::nullopt);
    EXPECT_EQ(interruptViaIDETerminalBridge({QStringLiteral("pts/9"), std::nullopt, QStringLiteral("claude")},
                                            [&](const QString& l) { lines << l; }),
              std::nullopt);
    // Each call logs exactly one line. A missing tty or project is written as nil and a missing
    // agent as unknown, while a given tty appears as passed, without /dev/ added.
    EXPECT_EQ(lines, (QStringList{QStringLiteral("IDE bridge prompt skipped reason=noTarget tty=nil project=/p/app agent=unknown"),
                                  QStringLiteral("IDE bridge interrupt skipped reason=noTarget tty=pts/9 project=nil agent=claude")}));
}

TEST_F(BridgeRequestTest, RepliesForOtherRequestsAreSkippedAndRefusalsReported)
{
    FakeIDEBridge bridge(dir.path(), QStringLiteral("vscode-1.json"), {}, ::getpid());
    // This line arrives ahead of the real reply. Its id belongs to another request, so its
    // ok=false must not be taken as a refusal of this one.
    bridge.setBefore("{\"id\":\"other\",\"ok\":false}\n");
    const Client client(dir.path());
    EXPECT_TRUE(std::holds_alternative<QJsonObject>(client.sendBridgeRequest(registryOf(bridge), QStringLiteral("terminal.interrupt"), {})));

    // The string "true" is not the boolean, so it counts as a refusal. As the reply gives no
    // reason, the description falls back to a general one.
    bridge.setReply({{QStringLiteral("ok"), QStringLiteral("true")}});
    EXPECT_EQ(errorOf(client.sendBridgeRequest(registryOf(bridge), QStringLiteral("terminal.list"), {})).description(),
              QStringLiteral("ide-terminal-bridge-error"));

    // The array is there but holds a number instead of an object, which fails the listing as a
    // whole and does not yield an empty list.
    bridge.setReply({{QStringLiteral("ok"), true}, {QStringLiteral("result"), QJsonObject{{QStringLiteral("terminals"), QJsonArray{1}}}}});
    const auto listed = client.listBridgeTerminals(registryOf(bridge));
    EXPECT_EQ(std::get<IDETerminalBridgeError>(listed).description(),
              QStringLiteral("IDE terminal bridge returned an invalid response: terminal.list missing terminals"));
}

TEST_F(BridgeRequestTest, ReplyLineIsLimited)
{
    FakeIDEBridge bridge(dir.path(), QStringLiteral("vscode-1.json"), {}, ::getpid());
    const auto requestWithLimit = [&](qsizetype limit) {
        return Client(dir.path(), 2, limit).sendBridgeRequest(registryOf(bridge), QStringLiteral("terminal.list"), {});
    };
    // The line is 21 bytes up to the padding, 77 of padding and 2 to close: 100 without the
    // newline. A limit of 99 therefore fails and 100 passes, so the newline is not counted. The
    // real reply follows within the same limit, which shows that it applies to each line and not
    // to the sum.
    bridge.setBefore("{\"id\":\"other\",\"pad\":\"" + QByteArray(77, 'x') + "\"}\n");  // 100 bytes for another request
    EXPECT_EQ(errorOf(requestWithLimit(99)).description(), QStringLiteral("IDE terminal bridge returned an invalid response: response line too large"));
    EXPECT_TRUE(std::holds_alternative<QJsonObject>(requestWithLimit(100)));
}

TEST_F(BridgeRequestTest, SilentOrForeignSocketsFailCleanly)
{
    FakeIDEBridge bridge(dir.path(), QStringLiteral("vscode-1.json"), {}, ::getpid());
    // The object is cut off and has no newline, so no complete reply can be read from it.
    bridge.setBefore("{\"id\":\"partial");
    bridge.setReply({});
    Client::Registry registry = registryOf(bridge);
    EXPECT_EQ(errorOf(Client(dir.path()).sendBridgeRequest(registry, QStringLiteral("terminal.list"), {})).kind, BridgeErrorKind::malformedJson);

    // The registry file exists but is no socket, so the path passes a test for existence and only
    // connecting can fail. That has to be reported apart from a bad reply.
    registry.socketPath = dir.filePath(QStringLiteral("vscode-1.json"));
    EXPECT_EQ(errorOf(Client(dir.path()).sendBridgeRequest(registry, QStringLiteral("terminal.list"), {})).kind, BridgeErrorKind::connectFailed);
}

}  // namespace
