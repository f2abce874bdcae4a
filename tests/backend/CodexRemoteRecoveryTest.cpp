/*
 * Checks how remote Codex sessions are kept, found again and reopened. Sessions enter the registry
 * by being filed or registered, restored from the stored list, or recovered from command lines in
 * a fake process table; they leave by being forgotten. The tests watch both stores, the map in
 * memory through find() and resolveThreadId() and the saved JSON through stored(). Rollout files
 * in a temporary home supply what is otherwise lacking, namely the project folder or the full
 * thread id. Opening a terminal closes the circle, since the command it launches must be one that
 * recovery can read back.
 */
#include "agents/CodexRemoteSessionState.h"
#include "backend/BackendMirror.h"
#include "backend/CodexRemoteSessions.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"
#include "platform/TerminalLauncher.h"
#include "transcripts/Caches.h"

#include "support/FakeProcTree.h"
#include "support/FakeTerminalLauncher.h"
#include "support/HttpStandIn.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/FakeMirrorHost.h"
#include "support/TestSettings.h"

#include <QDir>
#include <QProcess>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

const QString kKey = QStringLiteral("Vestibrook.persistedCodexRemoteSessions");
// The short id is the second hyphen-separated group: c3d4 here, and bbbb for an id such as
// aaaa-bbbb-1.
const QString kRecoveredThread = QStringLiteral("0197a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4");
// Shares kRecoveredThread's second group, so a short id would file both under "c3d4".
const QString kTwin = QStringLiteral("0288aaaa-c3d4-0000-1111-222233334444");

class CodexRemoteRecoveryTest : public TempHomeTest {
protected:
    CodexRemoteRecoveryTest() { ConversationReader::resetCachesForTesting(); }

    /// A Codex terminal interface attached to `server`, as its argument vector reads.
    void tui(pid_t pid, const QString& server, const QString& thread, const QStringList& tail = {})
    {
        procs.add(FakeProcess(pid, "codex").args(QStringList{"codex", "resume", "--remote", server, thread} + tail));
    }
    // Malformed JSON and a JSON object also come out as an empty array, so a size of 0 does not
    // tell an empty list from an unreadable value; the test that cares compares the raw bytes.
    [[nodiscard]] QJsonArray stored() const
    {
        return QJsonDocument::fromJson(Defaults::standard()->data(kKey)).array();
    }
    void writeRollout(const QString& thread, const std::optional<QString>& cwd)
    {
        QJsonObject payload{{"id", thread}};
        if (cwd)
            payload.insert("cwd", *cwd);
        const QJsonObject meta{{"type", "session_meta"}, {"payload", payload}};
        // The counter gives each rollout its own day folder (01, 02 and so on), so two files for
        // one thread do not overwrite each other. The leading 0 is fixed, so the folder keeps two
        // digits up to nine rollouts a test.
        tempHome.write(".codex/sessions/2026/03/0" + QString::number(++rollouts) + "/rollout-2026-03-01T10-00-00-"
                           + thread + ".jsonl",
                       QJsonDocument(meta).toJson(QJsonDocument::Compact) + '\n');
    }

    FakeProcTree procs;
    // Built after procs and so torn down before it; recoverFromProcessTable() takes no table and
    // reads the one put in place here.
    ScopedSystemProcessTable system{procs};
    std::shared_ptr<FakeMirrorHost> fakeHost = std::make_shared<FakeMirrorHost>();
    std::shared_ptr<MirrorHost> host = fakeHost;
    std::shared_ptr<Clock> clock = Clock::system();
    CodexRemoteSessions sessions{host, *clock};
    int rollouts = 0;
};

}  // namespace

// The fake processes vary scheme, host, thread id, socket path and owner. Pids 100, 101, 108 and
// 110 qualify; the others must leave no trace in the map or the stored list.
TEST_F(CodexRemoteRecoveryTest, OnlyTheUsersOwnTerminalsOnLoopbackServersOrOwnSocketsAreRecovered)
{
    const QString project = tempHome.path("proj");
    QDir().mkpath(project);
    tui(100, "ws://127.0.0.1:4500", kRecoveredThread, {"-C", project});
    tui(101, "ws://localhost:4501", kTwin);
    tui(102, "wss://127.0.0.1:4502", "aaaa-bbbb-1");
    tui(103, "ws://attacker.example:80", "aaaa-bbbb-2");
    tui(104, "http://127.0.0.1:4503", "aaaa-bbbb-3");
    tui(105, "ws://127.0.0.1:4504", "nohyphen");
    tui(106, "ws://127.0.0.1:4505", "aaaa-bbbb;rm");
    // Has a server but no thread id, so there is nothing to look it up by; the stored count of 4
    // is what shows that it was passed over.
    procs.add(FakeProcess(107, "codex").args({"codex", "resume", "--remote", "ws://127.0.0.1:4506"}));
    tui(108, "ws://[::1]:4507", "aaaa-bbbb-8");
    const QString runtime = *Paths::runtimeDir();
    tui(110, "unix://" + runtime + "/codex-app-server-0123456789abcdef.sock", "aaaa-bbbb-10");
    tui(111, "unix:///tmp/codex.sock", "aaaa-bbbb-11");
    // Begins with the private directory's path as text but resolves to a file beside that
    // directory, so a plain prefix comparison would let it in.
    tui(112, "unix://" + runtime + "/../codex.sock", "aaaa-bbbb-12");
    tui(113, "unix://" + runtime + "/sub/codex.sock", "aaaa-bbbb-13");
    tui(114, "unix://", "aaaa-bbbb-14");  // the server's default socket, under its own home
    tui(115, "unix://" + runtime + "/vestibrook.sock", "aaaa-bbbb-15");  // the hook socket is no server
    const bool otherUser = ::geteuid() == 0;  // only root can plant a process owned by someone else
    if (otherUser) {
        // Everything about it would qualify except the owner of its process entry. When the test
        // does not run as root it is not added, and the later check on aaaa-bbbb-9 holds by its
        // absence.
        tui(109, "ws://127.0.0.1:4508", "aaaa-bbbb-9");
        ASSERT_EQ(::chown(QFile::encodeName(procs.root() + "/109").constData(), 65534, 65534), 0);
    }
    LogCapture logs;

    sessions.recoverFromProcessTable();

    const auto first = sessions.find(kRecoveredThread);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->shortSessionId, "c3d4");
    EXPECT_EQ(first->serverURL, "ws://127.0.0.1:4500");
    EXPECT_EQ(first->projectPath, project);
    EXPECT_FALSE(first->serverProcess);
    ASSERT_TRUE(sessions.find(kTwin)) << "a shared short id never hides a second thread";
    EXPECT_TRUE(sessions.find("aaaa-bbbb-8"));
    ASSERT_TRUE(sessions.find("aaaa-bbbb-10")) << "a socket of the user's private directory";
    EXPECT_EQ(sessions.find("aaaa-bbbb-10")->serverURL,
              "unix://" + runtime + "/codex-app-server-0123456789abcdef.sock");
    // The numbered ids here share the short form bbbb with the accepted aaaa-bbbb-8 and
    // aaaa-bbbb-10, so a lookup that fell back from a full id to its short form would find a
    // session where there must be none.
    for (const char* refused : {"aaaa-bbbb-1", "aaaa-bbbb-2", "aaaa-bbbb-3", "nohyphen", "aaaa-bbbb;rm", "aaaa-bbbb-9",
                                "aaaa-bbbb-11", "aaaa-bbbb-12", "aaaa-bbbb-13", "aaaa-bbbb-14", "aaaa-bbbb-15"})
        EXPECT_FALSE(sessions.find(refused)) << refused;
    // kRecoveredThread, kTwin, aaaa-bbbb-8 and aaaa-bbbb-10: recovery saves what it finds without
    // a separate persist().
    EXPECT_EQ(stored().size(), 4);
    EXPECT_TRUE(logs.contains("ignored Codex remote session on a foreign server sid=bbbb server=unix:///tmp/codex.sock"));
    EXPECT_TRUE(logs.contains("ignored Codex remote session on a foreign server sid=bbbb server=ws://attacker.example:80"));
    EXPECT_TRUE(logs.contains("recovered live Codex remote session sid=c3d4 server=ws://127.0.0.1:4500"));
    EXPECT_TRUE(logs.contains("recoverLiveCodexRemoteSessionsFromProcessTable end"));
}

TEST_F(CodexRemoteRecoveryTest, WithoutAUsableFolderTheRolloutsWorkingFolderIsTheProject)
{
    writeRollout("x" + kRecoveredThread, "/elsewhere");  // a longer id ending in the wanted one
    writeRollout(kRecoveredThread, std::nullopt);         // no working folder: skipped
    writeRollout(kRecoveredThread, "/from/rollout");
    // The folder is not created, so it is ignored and the project falls back to the rollouts: of
    // the three files above, the last is the one that both names this exact thread and records a
    // folder.
    tui(100, "ws://127.0.0.1:4500", kRecoveredThread, {"-C", tempHome.path("missing")});
    tui(101, "ws://127.0.0.1:4501", "aaaa-bbbb-1");

    sessions.recoverFromProcessTable();

    EXPECT_EQ(sessions.find(kRecoveredThread)->projectPath, "/from/rollout");
    EXPECT_EQ(sessions.find("aaaa-bbbb-1")->projectPath, std::nullopt);
}

TEST_F(CodexRemoteRecoveryTest, PersistedSessionsComeBackAndAreNeverReplacedByRecoveredOnes)
{
    const QDateTime created(QDate(2026, 2, 1), QTime(9, 30, 15), Qt::UTC);
    sessions.file({.shortSessionId = "c3d4",
                                    .fullThreadId = kRecoveredThread,
                                    .serverURL = "ws://127.0.0.1:9000",
                                    .projectPath = "/launched",
                                    .serverProcess = {},
                                    .createdAt = created.addMSecs(400)});
    sessions.persist();
    ASSERT_EQ(stored().size(), 1);

    // A second registry plays the restarted app; the stored list is its one source for the
    // session.
    CodexRemoteSessions relaunched{host, *clock};
    relaunched.restorePersisted();
    const auto restored = relaunched.find(kRecoveredThread);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->serverURL, "ws://127.0.0.1:9000");
    EXPECT_EQ(restored->projectPath, "/launched");
    EXPECT_EQ(restored->createdAt, created.addMSecs(400)) << "stored with its milliseconds";

    // The same thread, now seen on port 4500: recovery must keep the restored entry on port 9000
    // rather than overwrite it with what the process shows.
    tui(100, "ws://127.0.0.1:4500", kRecoveredThread);
    relaunched.recoverFromProcessTable();
    EXPECT_EQ(relaunched.find(kRecoveredThread)->serverURL, "ws://127.0.0.1:9000");
}

TEST_F(CodexRemoteRecoveryTest, AnUnreadableStoredListRestoresNothingAndAnEmptyMapStoresAnEmptyList)
{
    const QJsonObject good{{"shortSessionId", "c3d4"}, {"fullThreadId", kRecoveredThread}, {"serverURL", "ws://127.0.0.1:1"},
                           {"createdAt", "2026-02-01T09:30:15Z"}};
    // A single entry without createdAt spoils the whole list: the complete entry next to it is not
    // restored either.
    QJsonObject undated = good;
    undated["fullThreadId"] = kTwin;
    undated.remove("createdAt");
    for (const QByteArray& value :
         {QJsonDocument(QJsonArray{good, undated}).toJson(), QByteArray("not json"), QByteArray("{}")}) {
        Defaults::standard()->set(kKey, value);
        CodexRemoteSessions fresh{host, *clock};
        fresh.restorePersisted();
        EXPECT_FALSE(fresh.find(kRecoveredThread)) << value.toStdString();
        EXPECT_EQ(Defaults::standard()->data(kKey), value) << "left as it was";
    }

    // The fixture's own registry has had nothing filed. Its save replaces the {} left by the
    // loop's last round with an explicit empty list.
    sessions.persist();
    EXPECT_EQ(Defaults::standard()->data(kKey), "[]");
}

TEST_F(CodexRemoteRecoveryTest, AConfiguredUploaderRestoresAtLaunchThenRecoversInTheBackground)
{
    sessions.file({.shortSessionId = "c3d4",
                                    .fullThreadId = kRecoveredThread,
                                    .serverURL = "ws://127.0.0.1:9000",
                                    .projectPath = std::nullopt,
                                    .serverProcess = {},
                                    .createdAt = QDateTime::currentDateTimeUtc()});
    sessions.persist();
    tui(100, "ws://127.0.0.1:4501", kTwin);
    HttpStandIn backend;
    TestSettings userSettings;
    LogCapture logs;
    {
        // The one-hour intervals keep stale cleanup and resubscribing from firing within the test.
        // The inner scope matters too: recovery runs in the background, and its log line and
        // stored result are checked after the destructor has waited for it.
        BackendMirror launched(BackendMirror::Environment{.baseAddress = backend.baseUrl(),
                                                                .publicKey = "anon",
                                                                .deviceId = "desk",
                                                                .staleCleanupInterval = std::chrono::hours(1),
                                                                .resubscribeDelay = std::chrono::hours(1)},
                                  userSettings.manager, nullptr);
        EXPECT_FALSE(launched.codexRemoteSession(kRecoveredThread)) << "nothing starts before the host is given";
        launched.setHost(std::make_shared<MirrorHost>());
        // Expected straight after setHost(), so restoring cannot be moved into the background
        // part.
        EXPECT_TRUE(launched.codexRemoteSession(kRecoveredThread)) << "restored as the work starts";
    }  // destruction waits for the recovery
    EXPECT_TRUE(logs.contains("SupabaseUploader.init recoverLiveCodexRemoteSessionsFromProcessTable done"));
    EXPECT_EQ(stored().size(), 2);
}

TEST_F(CodexRemoteRecoveryTest, AShortIdFindsItsSessionButAFullIdNeverFindsAnotherThreadsTwin)
{
    sessions.registerSession({.shortSessionId = "c3d4",
                                         .fullThreadId = kRecoveredThread,
                                         .serverURL = "stdio://",
                                         .projectPath = std::nullopt,
                                         .serverProcess = {},
                                         .createdAt = QDateTime::currentDateTimeUtc()});
    EXPECT_EQ(stored().size(), 1) << "registering persists";
    EXPECT_EQ(sessions.find("c3d4")->fullThreadId, kRecoveredThread);
    EXPECT_FALSE(sessions.find(kTwin)) << "the twin shares only the short form";
    EXPECT_FALSE(sessions.find(""));
    EXPECT_EQ(sessions.resolveThreadId("c3d4", std::nullopt), kRecoveredThread);

    sessions.forget(kRecoveredThread);
    EXPECT_FALSE(sessions.find("c3d4"));
    EXPECT_EQ(stored().size(), 0) << "forgetting persists";
}

// A full id stands for itself. A short id is answered by the registry first, then by a rollout if
// just one thread has that id, then by the rollouts of the given project. An id that stays
// ambiguous or unknown gives no value rather than a guess.
TEST_F(CodexRemoteRecoveryTest, AThreadIdComesFromTheRegistryTheOneRolloutOfAShortIdOrTheRolloutsOfTheProject)
{
    const QString first = tempHome.path("first");
    const QString second = tempHome.path("second");
    const QString lone = QStringLiteral("03a0b1c2-9e8f-0000-1111-222233334444");
    writeRollout(lone, first);
    const auto realtimeLog = [] {
        QFile log(Paths::runtimeFile("vestibrook-realtime.log").value_or(QString()));
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    };
    struct Case {
        QString id;
        std::optional<QString> project;
        std::optional<QString> expected;
        const char* why;
    };
    const auto check = [&](const QList<Case>& cases) {
        for (const Case& c : cases)
            EXPECT_EQ(sessions.resolveThreadId(c.id, c.project), c.expected) << c.why;
    };
    // So far lone is the one rollout on disk, which makes 9e8f unique; e5f6 is the third group of
    // kRecoveredThread, whose own rollout is not written yet.
    check({{kTwin, std::nullopt, kTwin, "a full id is its own thread id"},
           {"9e8f", std::nullopt, lone, "the one rollout of a short id names its thread"},
           {"e5f6", first, std::nullopt, "no rollout of that id anywhere"}});

    // Two threads share "c3d4": their short id names neither, their folders tell them apart.
    writeRollout(kRecoveredThread, first);
    writeRollout(kTwin, second);
    // The folder first now holds two rollouts, those of lone and kRecoveredThread, so the folder
    // by itself does not decide; the short id and the folder have to match together.
    check({{"c3d4", std::nullopt, std::nullopt, "no folder, no scan"},
           {"c3d4", second, kTwin, "the thread recorded in the project"},
           {"c3d4", first + "/.", kRecoveredThread, "the folder compared standardised"},
           {"c3d4", tempHome.path("elsewhere"), std::nullopt, "no thread of that id ran there"}});

    // Resolving through rollouts is taken to leave a line in this log, so an unchanged size stands
    // for no rollout read.
    const qsizetype logBefore = realtimeLog().size();
    sessions.file({.shortSessionId = "c3d4",
                                    .fullThreadId = kRecoveredThread,
                                    .serverURL = "stdio://",
                                    .projectPath = std::nullopt,
                                    .serverProcess = {},
                                    .createdAt = QDateTime::currentDateTimeUtc()});
    // With this same id and folder the rollouts named kTwin above; once the session is filed, the
    // registry overrides them.
    EXPECT_EQ(sessions.resolveThreadId("c3d4", second), kRecoveredThread) << "the registry answers first";
    EXPECT_EQ(realtimeLog().size(), logBefore) << "without reading a rollout";
}

TEST_F(CodexRemoteRecoveryTest, ARemoteSessionsTerminalOpensOnlyWhereItsServerTakesOne)
{
    auto launcher = std::make_shared<FakeTerminalLauncher>();
    fakeHost->onFindCodexBinary = [](const std::optional<QString>&) { return std::optional<QString>("/opt/codex"); };
    const auto session = [](const QString& thread, const QString& server, const std::optional<QString>& project) {
        return CodexRemoteSessionState{.shortSessionId = "c3d4", .fullThreadId = thread, .serverURL = server,
                                       .projectPath = project, .serverProcess = {}, .createdAt = {}};
    };
    const QString ownSocket = "unix://" + *Paths::runtimeDir() + "/codex-app-server-0123456789abcdef.sock";
    const QString own = QStringLiteral("0399aaaa-bbbb-cccc-dddd-eeeeffff0000");
    sessions.registerSession(session(kRecoveredThread, "ws://127.0.0.1:4500", std::nullopt));
    sessions.registerSession(session(own, ownSocket, "/proj"));
    sessions.registerSession(session(kTwin, "stdio://", "/proj"));
    sessions.registerSession(session("0400aaaa-bbbb-1", "unix:///tmp/elsewhere.sock", "/proj"));

    EXPECT_TRUE(sessions.openTerminal(kRecoveredThread, launcher.get()));
    EXPECT_TRUE(sessions.openTerminal(own, launcher.get()));
    EXPECT_FALSE(sessions.openTerminal(kTwin, launcher.get())) << "no terminal can attach to a server on our pipes";
    EXPECT_FALSE(sessions.openTerminal("0400aaaa-bbbb-1", launcher.get())) << "nor to a socket outside the private directory";
    EXPECT_FALSE(sessions.openTerminal("unknown", launcher.get()));
    // Exactly two requests: the refused sessions were turned away before the launcher was asked.
    const QList<TerminalLauncher::Request> opened = launcher->requests();
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0].command, QStringList({"/opt/codex", "resume", "--remote", "ws://127.0.0.1:4500", kRecoveredThread, "-C",
                                              tempHome.home(), "--no-alt-screen"}))
        << "without a project the home folder";
    EXPECT_EQ(opened[0].workingDirectory, tempHome.home());
    EXPECT_EQ(opened[1].command,
              QStringList({"/opt/codex", "resume", "--remote", ownSocket, own, "-C", "/proj", "--no-alt-screen"}));
    EXPECT_EQ(opened[1].workingDirectory, "/proj");

    launcher->result = {.opened = false, .tty = std::nullopt, .route = {}, .error = "no terminal program"};
    EXPECT_FALSE(sessions.openTerminal(own, launcher.get()));

    // What opened is found again after a restart.
    procs.add(FakeProcess(77, "codex").args(opened[0].command));
    // The launched command lines are replayed as processes, which ties the argument order
    // openTerminal() writes to the order recovery reads. Both sessions are forgotten before the
    // recovery, so finding them again can come from recovery alone.
    procs.add(FakeProcess(78, "codex").args(opened[1].command));
    sessions.forget(kRecoveredThread);
    sessions.forget(own);
    sessions.recoverFromProcessTable();
    EXPECT_TRUE(sessions.find(kRecoveredThread));
    ASSERT_TRUE(sessions.find(own));
    EXPECT_EQ(sessions.find(own)->serverURL, ownSocket);
}
