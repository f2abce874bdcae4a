// The phone drives this computer through `remote_commands`: a test client under the phone's
// credential inserts rows into the backend stand-in, and a scripted agent in a real tmux pane
// records what reaches it. The uploader takes the rows by realtime and poll and types into the
// pane through the terminal routes the app uses.

#include "PaneRoutes.h"
#include "app/TerminalRemoteCommandRoutes.h"
#include "backend/BackendCredential.h"
#include "backend/BackendMirror.h"
#include "backend/RemoteCommand.h"
#include "platform/Paths.h"
#include "support/BackendStandin.h"
#include "support/EventLoop.h"
#include "support/FakeIDEBridge.h"
#include "support/FakeKeychain.h"
#include "support/TempHome.h"
#include "support/TestSettings.h"
#include "support/TmuxInput.h"
#include "support/TmuxServer.h"
#include "support/FakeMirrorHost.h"
#include "terminal/TerminalInputDriver.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const QString promptAgent = QStringLiteral(VESTIBROOK_PROMPT_AGENT);

// A test writes a row with phoneSends(), the uploader picks it up and types into the pane, and the
// test then compares two records: the row's final state in the backend and the agent's own log.
// The uploader stays without an account until pair() is called, so a test can also send rows
// beforehand.
class RemoteCommandsLiveTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        injector = TmuxInput::injector(server);
        auto deps = TerminalInputServices::system(*injector);
        auto driver = std::make_shared<TerminalInputDriver>(*injector, std::move(deps));
        routes = std::make_shared<PaneRoutes>(*injector, std::move(driver));

        const auto pane = server.newSession({QStringLiteral("/usr/bin/python3"), promptAgent, agentLog()});
        ASSERT_TRUE(pane);
        paneId = pane->id;
        // Keys must not be typed before the agent reads them, so the set-up waits for its prompt
        // sign. The returned screen is checked again, which makes a timeout fail here.
        ASSERT_TRUE(server.waitForScreen(paneId, [](const QString& s) { return s.contains(u'❯'); }).contains(u'❯'));
        routes->terminals.insert(sessionId, {pane->tty, TmuxInput::foregroundGroup(pane->tty)});

        // Registers the device with the backend and stores its token before the uploader is built.
        // The account itself is not yet given to the uploader; that is left to pair().
        credential->replace(standin.pairDevice(account, device, 3600));
        // The short poll and resubscribe delays let a test see several polls and a rejoin within
        // about a second, while the cleanup interval of an hour keeps that job out of the way.
        uploader = std::make_unique<BackendMirror>(
            BackendMirror::Environment{.baseAddress = standin.url().toString(),
                                          .publicKey = standin.anonKey(),
                                          .credential = credential,
                                          .deviceId = device,
                                          .staleCleanupInterval = 1h,
                                          .resubscribeDelay = 50ms,
                                          .remoteCommandPollInterval = 200ms},
            userSettings.manager, nullptr);
        uploader->setRemoteCommandRoutes(routes);
        // The thread flag is combined with its old value, so a single call from another thread
        // leaves it false for the rest of the test.
        fakeHost(*uploader).onRemotePromptDispatched = [this](const QString& sid, const QString& text, const auto&) {
            dispatched << sid + u' ' + text;
            dispatchedOnMainThread = dispatchedOnMainThread && QThread::currentThread() == qApp->thread();
        };
        fakeHost(*uploader).onRemoteInterrupt = [this](const QString& sid, const auto&) { interrupted << sid; };
        fakeHost(*uploader).onDisconnectedByRemote = [this] { ++disconnects; };
        fakeHost(*uploader).onRemoteModeChanged = [this](bool on) { remoteModes << on; };
    }

    void pair()
    {
        // From here on the uploader acts for this account. Rows sent earlier are still pending and
        // are then picked up as well.
        uploader->setUserId(account, false);
        processEventsFor(300ms);  // the channels join with the device token
    }

    /// Inserts a row as the phone does; answers its id.
    QString phoneSends(QJsonObject row)
    {
        // The id is chosen here and not by the backend, so the test can follow the row without
        // reading the insert's answer. A session id given by the caller is kept; otherwise the row
        // goes to the session shown in the pane.
        const QString id = uniqueId("cmd-");
        row.insert("id", id);
        row.insert("user_id", account);
        if (!row.contains("session_id"))
            row.insert("session_id", sessionId);
        const auto sent = standin.phone(account, "POST", "remote_commands", row);
        EXPECT_LT(sent.status, 300) << QJsonDocument(sent.json.toObject()).toJson().toStdString();
        return id;
    }

    [[nodiscard]] QJsonObject row(const QString& id) const
    {
        // Reads with the service credential and not the phone's. An id without a row gives an
        // empty object, whose status equals no text, so waitForStatus() simply goes on polling.
        return standin.service("GET", "remote_commands?id=eq." + id).json[0].toObject();
    }

    bool waitForStatus(const QString& id, const QString& status)
    {
        return waitUntil([&] { return row(id)["status"] == status; }, 15s);
    }

    [[nodiscard]] static QString realtimeLog()
    {
        // A log without a path or one that cannot be opened reads as empty text.
        QFile file(Paths::runtimeFile("vestibrook-realtime.log").value_or(QString()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    [[nodiscard]] QString agentLog() const { return tempHome.path("agent.log"); }
    /// The lines the agent logged of one kind ("PROMPT" or "ESCAPE").
    [[nodiscard]] QStringList agentSaw(const QString& kind) const
    {
        // A log that does not exist yet gives the same empty list as one without matching lines.
        // The kind is cut off and the rest trimmed, so "PROMPT first step" becomes "first step".
        QFile file(agentLog());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines;
        for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n'))
            if (line.startsWith(kind))
                lines << line.mid(kind.size()).trimmed();
        return lines;
    }

    // The backend is shared between tests, so the account, device and session below get unique ids
    // to keep one test's rows out of another's.
    BackendStandin& standin = BackendStandin::shared();
    QString account = uniqueId("acct-");
    QString device = uniqueId("desk-");
    QString sessionId = uniqueId("sess-");
    FakeSecrets secrets;
    std::shared_ptr<KeychainCredential> credential = std::make_shared<KeychainCredential>(secrets.vault);
    TmuxServer server;
    QString paneId;
    std::unique_ptr<TerminalInputInjector> injector;
    std::shared_ptr<PaneRoutes> routes;
    TestSettings userSettings;
    std::unique_ptr<BackendMirror> uploader;
    QStringList dispatched;
    // Starts as true, so it means something only once `dispatched` has an entry.
    bool dispatchedOnMainThread = true;
    QStringList interrupted;
    int disconnects = 0;
    QList<bool> remoteModes;
};

}  // namespace

TEST_F(RemoteCommandsLiveTest, APromptReachesTheAgentInItsTerminalAndTheCommandCompletes)
{
    pair();
    const QString id = phoneSends({{"prompt", "add a test for the parser"}});
    ASSERT_TRUE(waitForStatus(id, "completed")) << row(id)["status"].toString().toStdString();
    EXPECT_EQ(agentSaw("PROMPT"), QStringList{"add a test for the parser"});
    const QJsonObject done = row(id);
    // The result is a JSON text stored in a string field, so it is compared character by
    // character, key order included.
    EXPECT_EQ(done["result"], R"({"kind":"terminal_ui","message":"Prompt injected to terminal"})");
    EXPECT_EQ(done["duration_ms"].toInteger(), 0);
    EXPECT_EQ(done["execution_mode"], QJsonValue::Null) << "the terminal route keeps the mode as sent";
    EXPECT_FALSE(done["completed_at"].isNull());
    // The row can be completed before the host's callback has run on the main thread, hence a wait
    // of its own.
    ASSERT_TRUE(waitUntil([&] { return !dispatched.isEmpty(); }));
    EXPECT_EQ(dispatched.first(), sessionId + " add a test for the parser");
    EXPECT_TRUE(dispatchedOnMainThread) << "the session model changes on the main thread only";
}

TEST_F(RemoteCommandsLiveTest, AKeyCommandReachesTheAgentAsItsKeySequence)
{
    pair();
    // The name is padded and capitalised on purpose: it must still be taken as the down arrow. The
    // agent logs 5b42, which is that key's sequence ESC [ B without the leading escape byte.
    const QString id = phoneSends({{"prompt", " Down "}, {"execution_mode", "terminal_input"}});
    ASSERT_TRUE(waitForStatus(id, "completed")) << row(id)["error"].toString().toStdString();
    EXPECT_EQ(agentSaw("SEQUENCE"), QStringList{"5b42"});
    EXPECT_EQ(row(id)["result"], R"({"kind":"terminal_ui","message":"Terminal input delivered"})");
    EXPECT_FALSE(row(id)["duration_ms"].isNull());
}

TEST_F(RemoteCommandsLiveTest, TwoPromptsForOneSessionRunOneAfterTheOtherInOrder)
{
    pair();
    const QString first = phoneSends({{"prompt", "first step"}});
    const QString second = phoneSends({{"prompt", "second step"}});
    // Waiting for the second row first does not favour either order. The proof is the agent's log,
    // which lists the prompts as they arrived.
    ASSERT_TRUE(waitForStatus(second, "completed"));
    ASSERT_TRUE(waitForStatus(first, "completed"));
    EXPECT_EQ(agentSaw("PROMPT"), QStringList({"first step", "second step"}));
}

TEST_F(RemoteCommandsLiveTest, AnInterruptPressesEscapeOnceHoweverOftenTheRowIsSeen)
{
    pair();
    const QString id = phoneSends({{"execution_mode", "interrupt"}});
    ASSERT_TRUE(waitForStatus(id, "completed"));
    EXPECT_EQ(row(id)["result"], "ESC injected");
    ASSERT_TRUE(waitUntil([&] { return !interrupted.isEmpty(); }));
    EXPECT_EQ(interrupted, QStringList{sessionId});

    // A cancelled row interrupts once, however often the phone writes it and the sweeps see it.
    const QString cancelled = phoneSends({{"prompt", "long job"}, {"status", "cancelled"}});
    // The status is "cancelled" from the start and stays so, which makes the completion time the
    // sign that the row has been handled.
    ASSERT_TRUE(waitUntil([&] { return !row(cancelled)["completed_at"].isNull(); }, 15s));
    // Writes the status it already has. The row changes again for the channel, but it has been
    // handled and must not press Escape a second time.
    standin.phone(account, "PATCH", "remote_commands?id=eq." + cancelled, QJsonObject{{"status", "cancelled"}});
    processEventsFor(1200ms);  // the channel's update and two polls with their sweeps
    EXPECT_EQ(row(cancelled)["status"], "cancelled");
    EXPECT_EQ(row(cancelled)["result"], "ESC injected");
    // The agent logs what it read a moment after the keys arrive.
    EXPECT_TRUE(waitUntil([&] { return agentSaw("ESCAPE").size() >= 2; }, 3s));
    processEventsFor(200ms);
    // One Escape comes from the interrupt row and one from the cancelled row; the repeated write
    // adds none.
    EXPECT_EQ(agentSaw("ESCAPE").size(), 2) << "one Escape per row";
    // The cancelled row carries the prompt "long job", which must not be typed.
    EXPECT_TRUE(agentSaw("PROMPT").isEmpty());
}

// A session no terminal of this machine shows is interrupted through its editor's terminal
// bridge, unless its transcript says it lives in the Claude app or an editor's own panel.
TEST_F(RemoteCommandsLiveTest, AnInterruptWithoutATerminalGoesToTheEditorsBridgeUnlessClaudeIsHostedThere)
{
    const QString project = tempHome.path("projects/vestry");
    ASSERT_TRUE(QDir().mkpath(project));
    // Two sessions of the same project, neither with a pane. They differ in one thing: only the
    // second gets a transcript, whose entry point names an editor.
    const QString bridged = QStringLiteral("5e0c1a2b-1111-4222-8333-444455556666");
    const QString hosted = QStringLiteral("6f1d2b3c-2222-4333-8444-555566667777");
    tempHome.write(".claude/projects/-projects-vestry/" + hosted + ".jsonl",
                   R"({"type":"user","entrypoint":"claude-vscode","cwd":")" + project.toUtf8() + "\"}\n");
    const QString folder = tempHome.path(".vestibrook/ide-bridges");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The bridge offers a single terminal in the project's folder. It is registered under this
    // test's own process id, which belongs to a process that is certainly running.
    FakeIDEBridge bridge(folder, "cursor-w1.json",
                         {QJsonObject{{"terminalId", "t7"}, {"name", "claude"}, {"cwd", project}}},
                         QCoreApplication::applicationPid());
    pair();
    const auto interrupt = [&](const QString& sid) {
        return phoneSends({{"execution_mode", "interrupt"}, {"session_id", sid}, {"agent_type", "claude"},
                           {"project_path", project}});
    };

    // The hosted session goes first, so that the empty request list below proves that the bridge
    // was not asked at all.
    const QString hostedId = interrupt(hosted);
    ASSERT_TRUE(waitForStatus(hostedId, "failed"));
    EXPECT_EQ(row(hostedId)["error"], "No terminal found for session");
    EXPECT_TRUE(realtimeLog().contains("IDE bridge interrupt skipped sid=" + hosted + " reason=claudeNativeAppOrIDE"));
    EXPECT_TRUE(bridge.requests().isEmpty()) << "the editor's panel is no terminal of the bridge";

    const QString bridgedId = interrupt(bridged);
    ASSERT_TRUE(waitForStatus(bridgedId, "completed"));
    EXPECT_EQ(row(bridgedId)["result"], "ESC injected");
    ASSERT_FALSE(bridge.requests().isEmpty());
    const QJsonObject request = bridge.requests().last();
    EXPECT_EQ(request["method"], "terminal.interrupt");
    // Names the terminal that the bridge offered and asks for no focus.
    EXPECT_EQ(request["params"].toObject(), (QJsonObject{{"terminalId", "t7"}, {"focus", false}}));
    EXPECT_TRUE(realtimeLog().contains("IDE bridge interrupt delivered kind=cursor app=Cursor terminal=claude id=t7"));
    EXPECT_TRUE(waitUntil([&] { return interrupted.contains(bridged); }));
    EXPECT_TRUE(agentSaw("ESCAPE").isEmpty()) << "the pane of another session is left alone";
}

TEST_F(RemoteCommandsLiveTest, FolderBrowsingListsTheHomeFolderAndRefusesAPathOutsideIt)
{
    pair();
    ASSERT_TRUE(QDir().mkpath(tempHome.path("projects/vestry")));
    // A folder with a leading dot is listed too: the count below is 2, and "vestry" still comes
    // first, ahead of ".cache".
    ASSERT_TRUE(QDir().mkpath(tempHome.path("projects/.cache")));
    // The device's id in the session id addresses the request to this computer. The next test uses
    // another ending, and those rows are left pending.
    const QString browser = "folder-browser-" + device;
    // The "~" stands for the home folder; the listing is expected to give the full path back.
    const QString id = phoneSends({{"execution_mode", "browse_folders"}, {"session_id", browser}, {"project_path", "~/projects"}});
    const QString outside = phoneSends({{"execution_mode", "browse_folders"}, {"session_id", browser}, {"project_path", "/etc"}});
    ASSERT_TRUE(waitForStatus(id, "completed"));
    const QJsonObject listing = QJsonDocument::fromJson(row(id)["result"].toString().toUtf8()).object();
    EXPECT_EQ(listing["path"], tempHome.path("projects"));
    EXPECT_EQ(listing["home"], tempHome.home());
    EXPECT_EQ(listing["directories"].toArray().size(), 2);
    EXPECT_EQ(listing["directories"][0]["name"], "vestry");
    ASSERT_TRUE(waitForStatus(outside, "failed"));
    EXPECT_EQ(row(outside)["error"], "Folder is outside the home folder: /etc");
}

TEST_F(RemoteCommandsLiveTest, OnlyThePairedAccountsCommandsForThisDeviceRunAndIgnoredRowsNeverBlockThePoll)
{
    // Sent before pair(), so the uploader has no account to act for yet.
    const QString early = phoneSends({{"prompt", "while unpaired"}});
    // Four times the poll interval of 200 ms, so a poll that ran while unpaired would have shown
    // itself.
    processEventsFor(800ms);
    EXPECT_EQ(row(early)["status"], "pending") << "nothing runs while this computer is unpaired";
    EXPECT_TRUE(agentSaw("PROMPT").isEmpty());

    // More rows than one poll reads, all for another computer's folder browser: they stay pending
    // and never expire, and the prompt sent after them runs all the same.
    QStringList others;
    for (int i = 0; i < 12; ++i)
        others << phoneSends({{"execution_mode", "browse_folders"}, {"session_id", "folder-browser-other"}});
    pair();
    ASSERT_TRUE(waitForStatus(early, "completed"));
    // Sent while the channel is down, the next prompt can only come by a poll.
    standin.dropRealtime();
    const QString later = phoneSends({{"prompt", "after the crowd"}});
    ASSERT_TRUE(waitForStatus(later, "completed"));
    // Checked after the later prompt has completed, so the polls that found that prompt have left
    // the crowd untouched.
    for (const QString& other : others)
        EXPECT_EQ(row(other)["status"], "pending");
    EXPECT_EQ(agentSaw("PROMPT"), QStringList({"while unpaired", "after the crowd"}));
}

TEST_F(RemoteCommandsLiveTest, RemoteModeChangesArriveAfterANetworkDropAndARemoteUnpairIsNoticed)
{
    pair();
    standin.dropRealtime();
    processEventsFor(1500ms);  // the client reconnects and joins again
    // Written after the drop, so this change can arrive only if the uploader has recovered from
    // it.
    standin.service("PATCH", "paired_devices?device_id=eq." + device, QJsonObject{{"remote_mode", true}});
    ASSERT_TRUE(waitUntil([&] { return !remoteModes.isEmpty(); }, 10s));
    // The whole list is compared: one report with true, and no repeat or earlier false.
    EXPECT_EQ(remoteModes, QList<bool>{true});

    // Removing the device's row is how an unpairing elsewhere looks to this computer. The callback
    // is expected once.
    standin.service("DELETE", "paired_devices?device_id=eq." + device);
    EXPECT_TRUE(waitUntil([&] { return disconnects == 1; }, 10s));
}
