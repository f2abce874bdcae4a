#include "agents/EventWatcher.h"

#include "HookTestSupport.h"
#include "platform/Paths.h"
#include "support/EventLoop.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/UnixSocketClient.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

using UnixSocketClient::connectTo;
using UnixSocketClient::sendAll;
using UnixSocketClient::sendPieces;

QByteArray line(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QStringList eventsLog()
{
    QFile file(*Paths::runtimeFile(QStringLiteral("vestibrook-events.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// ---- Parsing and the events-log line ---------------------------------------------------

TEST(EventWatcherParse, KeysAndFallbacksOfEachLine)
{
    const QByteArray bytes = R"({"event":"Stop","session_id":"s1","cwd":"/p","extra":[1]})"
                             "\n"
                             R"([1,2])"
                             "\n"
                             "not json\n"
                             R"({"session":"s2"})"
                             "\n"
                             R"({"event":"A","session_id":7,"session":"s3","project":"/proj"})"
                             "\r\n"
                             R"({"event":5,"cwd":null})"
                             "\n";
    const auto events = EventWatcher::parseConnection(bytes);
    ASSERT_EQ(events.size(), 4);
    EXPECT_EQ(events[0].event, QStringLiteral("Stop"));
    EXPECT_EQ(events[0].sessionId, QStringLiteral("s1"));
    EXPECT_EQ(events[0].cwd, QStringLiteral("/p"));
    EXPECT_EQ(events[0].payload.value(QLatin1String("extra")).toArray().size(), 1);
    EXPECT_EQ((std::tuple{events[1].event, events[1].sessionId, events[1].cwd}),
              (std::tuple{QStringLiteral("unknown"), QStringLiteral("s2"), QString()}));
    EXPECT_EQ((std::tuple{events[2].event, events[2].sessionId, events[2].cwd}),
              (std::tuple{QStringLiteral("A"), QStringLiteral("s3"), QStringLiteral("/proj")}));
    EXPECT_EQ((std::tuple{events[3].event, events[3].sessionId, events[3].cwd}),
              (std::tuple{QStringLiteral("unknown"), QString(), QString()}));
}

TEST(EventWatcherParse, BytesThatAreNotUtf8DropTheWholeConnection)
{
    EXPECT_TRUE(EventWatcher::parseConnection("{\"event\":\"Stop\"}\n{\"event\":\"x\xff\"}\n").isEmpty());
    EXPECT_TRUE(EventWatcher::parseConnection("").isEmpty());
    EXPECT_EQ(EventWatcher::parseConnection("{\"event\":\"caf\xc3\xa9\"}").value(0).event, QStringLiteral("café"));
}

TEST(EventWatcherParse, EventsLogLine)
{
    auto event = [](const char* name, const char* sid) {
        EventWatcher::Event e;
        e.event = QString::fromUtf8(name);
        e.sessionId = QString::fromUtf8(sid);
        e.payload = QJsonObject{{QStringLiteral("path"), QStringLiteral("/a")}, {QStringLiteral("b"), 1}};
        return e;
    };
    EXPECT_EQ(EventWatcher::eventsLogLine(event("Stop", "abcde")), QStringLiteral("Stop sid=abcde"));
    EXPECT_EQ(EventWatcher::eventsLogLine(event("Stop", "9e3e7e88-702e-4f94-8673-93e284cbe454")),
              QStringLiteral("Stop sid=9e3e7e88"));
    EXPECT_EQ(EventWatcher::eventsLogLine(event("Stop", "")), QStringLiteral("Stop sid="));
    EXPECT_EQ(EventWatcher::eventsLogLine(event("PermissionRequest", "abc")),
              QStringLiteral(R"(PermissionRequest sid=abc data={"b":1,"path":"\/a"})"));
    EXPECT_EQ(EventWatcher::eventsLogLine(event("permissionrequest", "abc")), QStringLiteral("permissionrequest sid=abc"));
}

// ---- The live socket -------------------------------------------------------------------

class EventWatcherLive : public TempHomeTest {
protected:
    LiveWatcher live;
};

class EventWatcherHome : public TempHomeTest {};

TEST_F(EventWatcherLive, ListensOwnerOnlyInThePrivateRuntimeFolder)
{
    ASSERT_TRUE(live.watcher.isListening());
    EXPECT_EQ(live.watcher.socketPath(), *Paths::runtimeFile(QStringLiteral("vestibrook.sock")));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(live.watcher.socketPath()).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(EventWatcherLive, LinesOfOneConnectionArriveInOrderWithTheirLogLines)
{
    LogCapture log;
    sendPieces(live.watcher.socketPath(),
               {line({{"event", "UserPromptSubmit"}, {"session_id", "9e3e7e88-702e-4f94"}, {"cwd", "/p"}}) +
                line({{"event", "PermissionRequest"}, {"session_id", "9e3e7e88-702e-4f94"}, {"tool_name", "Bash"}})});
    ASSERT_TRUE(live.waitForEvents(2));
    EXPECT_EQ(live.events[0].event, QStringLiteral("UserPromptSubmit"));
    EXPECT_EQ(live.events[0].sessionId, QStringLiteral("9e3e7e88-702e-4f94"));
    EXPECT_EQ(live.events[0].cwd, QStringLiteral("/p"));
    EXPECT_EQ(live.events[1].event, QStringLiteral("PermissionRequest"));
    EXPECT_EQ(live.events[1].payload.value(QLatin1String("tool_name")).toString(), QStringLiteral("Bash"));
    EXPECT_EQ(eventsLog(), (QStringList{QStringLiteral("UserPromptSubmit sid=9e3e7e88"),
                                        QStringLiteral(R"(PermissionRequest sid=9e3e7e88 data={"event":"PermissionRequest","session_id":"9e3e7e88-702e-4f94","tool_name":"Bash"})")}));
    EXPECT_TRUE(log.contains(QStringLiteral("[EventWatcher] event=UserPromptSubmit session=9e3e7e88")));
}

TEST_F(EventWatcherLive, ControlCharactersFromAHookCannotForgeEventsLogLines)
{
    QFile fixture(fixturePath(QStringLiteral("reproducers/hook-event-line-feed.jsonl")));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    sendPieces(live.watcher.socketPath(), {fixture.readAll()});
    ASSERT_TRUE(live.waitForEvents(1));
    EXPECT_EQ(live.events[0].event, QStringLiteral("Stop\nPermissionRequest sid=forged")) << "delivered as sent";
    EXPECT_EQ(eventsLog(), (QStringList{QStringLiteral(R"(Stop\nPermissionRequest sid=forged sid=abc\r\x1b[2J)")}));
}

TEST_F(EventWatcherLive, APayloadWrittenInSlowPiecesArrivesWhole)
{
    QJsonObject payload{{"event", "PermissionRequest"}, {"session_id", "big"}};
    payload.insert(QStringLiteral("content"), QString(100 * 1024, QLatin1Char('x')));
    const QByteArray bytes = line(payload);
    ASSERT_GT(bytes.size(), 64 * 1024);
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < bytes.size(); at += 9000)
        pieces.append(bytes.mid(at, 9000));  // not a multiple of the server's read size

    std::thread client([&] { sendPieces(live.watcher.socketPath(), pieces, 20ms); });
    const bool arrived = live.waitForEvents(1);
    client.join();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(live.events[0].payload, payload);
}

TEST_F(EventWatcherLive, BadConnectionsAndSilentClientsDoNotDisturbOthers)
{
    const int idle = connectTo(live.watcher.socketPath());
    ASSERT_GE(idle, 0);
    sendPieces(live.watcher.socketPath(), {"garbage\n[1]\n"});
    sendPieces(live.watcher.socketPath(), {"{\"event\":\"x\xfe\"}\n"});
    sendPieces(live.watcher.socketPath(), {line({{"event", "Stop"}, {"session_id", "s"}})});
    ASSERT_TRUE(live.waitForEvents(1));
    processEventsFor(100ms);
    ASSERT_EQ(live.events.size(), 1);
    EXPECT_EQ(live.events[0].event, QStringLiteral("Stop"));
    char byte = 0;
    EXPECT_EQ(::recv(idle, &byte, 1, MSG_DONTWAIT), -1) << "the silent client is still connected";
    ::close(idle);
}

TEST_F(EventWatcherHome, ASilentClientIsClosedAfterTheIdleTimeAndAPartLineIsStillRead)
{
    LiveWatcher live;
    live.watcher.setIdleTimeout(150ms);
    live.watcher.startListening();
    const int silent = connectTo(live.watcher.socketPath());
    const int partial = connectTo(live.watcher.socketPath());
    sendAll(partial, R"({"event":"Stop","session_id":"no-newline"})");
    char byte = 0;
    EXPECT_TRUE(waitUntil([&] { return ::recv(silent, &byte, 1, MSG_DONTWAIT) == 0; }, 3s))
        << "closed by the server";
    ASSERT_TRUE(live.waitForEvents(1));
    EXPECT_EQ(live.events[0].sessionId, QStringLiteral("no-newline"));
    ::close(silent);
    ::close(partial);
}

TEST_F(EventWatcherHome, TheSocketGoesWithTheWatcherAndOneLeftByACrashIsReplaced)
{
    QString path;
    {
        EventWatcher earlier;
        earlier.startListening();
        path = earlier.socketPath();
    }
    EXPECT_FALSE(QFileInfo::exists(path)) << "hooks of an app that quit find no socket";

    const int crashed = bindWithoutListening(path);
    ASSERT_GE(crashed, 0);
    ::close(crashed);
    LiveWatcher live;
    ASSERT_TRUE(live.watcher.isListening());
    sendPieces(path, {line({{"event", "Stop"}})});
    ASSERT_TRUE(live.waitForEvents(1));

    // A watcher that lost its socket file to a newer one leaves that file alone when it goes.
    {
        EventWatcher older;
        older.startListening();
        live.watcher.startListening();
    }
    sendPieces(path, {line({{"event", "Stop"}})});
    EXPECT_TRUE(live.waitForEvents(2));
}

TEST_F(EventWatcherHome, APathTooLongForASocketIsRefusedNotCut)
{
    LogCapture log;
    EventWatcher watcher(tempHome.temp() + QLatin1Char('/') + QString(120, QLatin1Char('s')));
    watcher.startListening();
    EXPECT_FALSE(watcher.isListening());
    EXPECT_TRUE(log.contains(QStringLiteral("[EventWatcher] bind() failed: %1").arg(ENAMETOOLONG)));
}

TEST_F(EventWatcherHome, EventsQueuedForAWatcherThatIsGoneAreDropped)
{
    int calls = 0;
    QString socketPath;
    {
        EventWatcher watcher;
        watcher.onEvent = [&](const QString&, const QString&, const QString&) { ++calls; };
        watcher.startListening();
        socketPath = watcher.socketPath();
        // Events are logged and handed over one after another: once the second is logged, the
        // first one's delivery is queued. The main loop must not run meanwhile, or the delivery
        // would happen before the watcher is gone.
        sendPieces(socketPath, {line({{"event", "Stop"}}) + line({{"event", "Stop"}})});
        for (int i = 0; i < 500 && eventsLog().size() < 2; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(eventsLog().size(), 2);
    }
    processEventsFor(100ms);
    EXPECT_EQ(calls, 0);
}

TEST_F(EventWatcherLive, ManyConcurrentClientsLoseAndRepeatNothingAndEachKeepsItsOrder)
{
    LogCapture quiet;
    constexpr int kClients = 20;
    constexpr int kPerClient = 50;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kPerClient; ++i)
                sendPieces(live.watcher.socketPath(),
                           {line({{"event", "Stop"}, {"session_id", QStringLiteral("c%1").arg(c)}, {"seq", i}})});
        });
    }
    const bool all = waitUntil([&] { return live.events.size() >= kClients * kPerClient; }, 60s);
    for (auto& client : clients)
        client.join();
    processEventsFor(100ms);
    ASSERT_TRUE(all) << live.events.size();
    // Each client is one session whose hooks run one after another: its events keep their order.
    QHash<QString, int> next;
    int outOfOrder = 0;
    for (const auto& event : live.events) {
        int& expected = next[event.sessionId];
        outOfOrder += event.payload.value(QLatin1String("seq")).toInt() != expected;
        ++expected;
    }
    EXPECT_EQ(live.events.size(), kClients * kPerClient);
    EXPECT_EQ(next.size(), kClients);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(eventsLog().size(), kClients * kPerClient);
    EXPECT_EQ(live.unpairedCalls, 0);
}

// ---- Hooks that wait for an answer -----------------------------------------------------

QByteArray waitingRequest(const QString& id, const char* event = "PermissionRequest")
{
    return line({{"event", QLatin1String(event)}, {"session_id", "s1"}, {"hook_request_id", id}});
}

QJsonObject status(const QString& id, const char* state)
{
    return {{"hook_request_id", id}, {"status", QLatin1String(state)}};
}

TEST_F(EventWatcherLive, AWaitingHookHearsAtOnceAndLaterItsAnswerOnItsOwnConnection)
{
    QList<QString> calls;
    live.watcher.onWaitingRequest = [&](const EventWatcher::Event& event) {
        calls.append(QStringLiteral("decide ") + event.requestId + (MainQueue::isCurrent() ? " on main" : ""));
        return true;
    };
    live.watcher.onEvent = [&, forward = live.watcher.onEvent](const QString& e, const QString& s, const QString& c) {
        calls.append(QStringLiteral("event ") + e);
        forward(e, s, c);
    };
    SocketClient hook(live.watcher.socketPath());
    hook.send(waitingRequest(QStringLiteral("r-1")));
    EXPECT_EQ(hook.readReply(), status(QStringLiteral("r-1"), "waiting"));
    ASSERT_TRUE(live.waitForEvents(1));
    EXPECT_EQ(calls, (QList<QString>{QStringLiteral("decide r-1 on main"), QStringLiteral("event PermissionRequest")}));
    EXPECT_EQ(live.events[0].payload.value(QLatin1String("hook_request_id")).toString(), QStringLiteral("r-1"));
    EXPECT_TRUE(live.watcher.isWaiting(QStringLiteral("r-1")));

    EXPECT_FALSE(live.watcher.deliverDecision(QStringLiteral("r-1"), QStringLiteral("ask")));
    EXPECT_FALSE(live.watcher.deliverDecision(QStringLiteral("r-2"), QStringLiteral("allow")));
    ASSERT_TRUE(live.watcher.deliverDecision(QStringLiteral("r-1"), QStringLiteral("deny"), QStringLiteral("not now")));
    EXPECT_EQ(hook.readReply(), (QJsonObject{{"hook_request_id", "r-1"}, {"decision", "deny"}, {"reason", "not now"}}));
    EXPECT_TRUE(hook.waitForClose());
    EXPECT_FALSE(live.watcher.isWaiting(QStringLiteral("r-1")));
}

TEST_F(EventWatcherHome, ByDefaultOnlyPermissionRequestsThatReachAHandlerAreTakenUp)
{
    struct Case {
        const char* name;
        bool handled;
        const char* event;
        const char* expected;
    };
    const Case cases[] = {
        {"handled permission request", true, "PermissionRequest", "waiting"},
        {"another event", true, "Stop", "refused"},
        {"nobody receives events", false, "PermissionRequest", "refused"},
    };
    for (const Case& c : cases) {
        EventWatcher watcher;
        if (c.handled)
            watcher.onRawEvent = [](const QString&, const QJsonObject&) {};
        watcher.startListening();
        SocketClient hook(watcher.socketPath());
        hook.send(waitingRequest(QStringLiteral("id"), c.event));
        EXPECT_EQ(hook.readReply(), status(QStringLiteral("id"), c.expected)) << c.name;
        if (std::string(c.expected) == "waiting")
            EXPECT_TRUE(watcher.isWaiting(QStringLiteral("id"))) << c.name;
        else
            EXPECT_TRUE(hook.waitForClose()) << c.name;
    }
}

TEST_F(EventWatcherLive, ARequestIdThatIsTakenOrUnusableNeverWaits)
{
    SocketClient first(live.watcher.socketPath());
    first.send(waitingRequest(QStringLiteral("same")));
    EXPECT_EQ(first.readReply(), status(QStringLiteral("same"), "waiting"));
    SocketClient second(live.watcher.socketPath());
    second.send(waitingRequest(QStringLiteral("same")));
    EXPECT_EQ(second.readReply(), status(QStringLiteral("same"), "refused"));
    EXPECT_TRUE(second.waitForClose());

    SocketClient unusable(live.watcher.socketPath());
    unusable.send(waitingRequest(QStringLiteral("../x")));
    EXPECT_TRUE(unusable.waitForClose()) << "closed like any event's connection, without a reply";
    ASSERT_TRUE(live.waitForEvents(3)) << "each still reaches the app";
    EXPECT_TRUE(live.watcher.isWaiting(QStringLiteral("same")));

    ASSERT_TRUE(live.watcher.endRequest(QStringLiteral("same")));
    EXPECT_EQ(first.readReply(), status(QStringLiteral("same"), "ended"));
    EXPECT_TRUE(first.waitForClose());
}

TEST_F(EventWatcherLive, AHookThatGoesAwayNoLongerWaits)
{
    {
        SocketClient hook(live.watcher.socketPath());
        hook.send(waitingRequest(QStringLiteral("gone")));
        EXPECT_EQ(hook.readReply(), status(QStringLiteral("gone"), "waiting"));
    }
    EXPECT_TRUE(waitUntil([&] { return !live.watcher.isWaiting(QStringLiteral("gone")); }));
    EXPECT_FALSE(live.watcher.endRequest(QStringLiteral("gone")));
}

}  // namespace

// ---- Peers -------------------------------------------------------------------------------

TEST_F(EventWatcherHome, AnotherUsersProcessIsRefusedWithOneLogLine)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // A folder and socket the other user can reach, so only the peer check stands in the way.
    QTemporaryDir folder(QStringLiteral("/tmp/vb-peer-XXXXXX"));  // outside the private test folders
    ASSERT_TRUE(folder.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    const QString path = folder.filePath(QStringLiteral("s.sock"));
    EventWatcher watcher(path);
    QStringList delivered;
    watcher.onRawEvent = [&](const QString& event, const QJsonObject&) { delivered << event; };
    watcher.startListening();
    ASSERT_TRUE(watcher.isListening());
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0777), 0);

    LogCapture log;
    QProcess other;
    other.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                 QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                 QStringLiteral("import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
                                "try: s.sendall(b'{\"event\":\"Forged\"}\\n')\nexcept OSError: pass  # refused at once"),
                 path});
    ASSERT_TRUE(other.waitForFinished(10000));
    ASSERT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
    sendPieces(path, {line({{"event", "Own"}})});
    ASSERT_TRUE(waitUntil([&] { return !delivered.isEmpty(); }));
    EXPECT_EQ(delivered, QStringList{QStringLiteral("Own")});
    EXPECT_EQ(log.lines().filter(QStringLiteral("refused a connection from uid 65534")).size(), 1);
}
