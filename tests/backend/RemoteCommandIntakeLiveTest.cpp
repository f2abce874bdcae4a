// The phone's command router through its own interface against the backend stand-in, over
// routes of a machine that exists only in the test: which rows the poll takes, one command at
// a time per session, and a cancellation that ends its command's job.

#include "backend/FunctionsClient.h"
#include "backend/InputTerminalFinder.h"
#include "backend/LiveStatusSync.h"
#include "backend/MirrorParts.h"
#include "backend/PermissionPublisher.h"
#include "backend/PermissionRows.h"
#include "backend/ProjectSessionsLoader.h"
#include "backend/PromptDeliveryJob.h"
#include "backend/RemoteCommandRouter.h"
#include "backend/RemoteCommandRows.h"
#include "backend/RemoteModeSync.h"
#include "backend/TerminalCommands.h"
#include "backend/TurnsSync.h"
#include "agents/CodexRemoteControl.h"
#include "platform/Clock.h"
#include "platform/Paths.h"

#include "CommandParts.h"
#include "LiveDesk.h"
#include "support/EventLoop.h"
#include "support/FakeRemoteCommandRoutes.h"

#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Does nothing and completes at once, so no report about a live status holds up a command.
struct IntakeReports final : LiveStatusSync::Reports {
    QCoro::Task<> statusWritten() override { co_return; }
    QCoro::Task<> statusFailed(QString, QString) override { co_return; }
};

/// The mirror's sides the router reaches through its collaborators; none of these cases asks
/// them for more than a quiet answer.
struct IntakeMirror final : QuietPublisherHost, TerminalCommands::Host, QuietDeliveryHost, TurnsSync::Host {
    // Nothing is kept, as no test here looks at project paths.
    void persistProjectPath(const QString&, const std::optional<QString>&, const std::optional<QString>&) override {}
    std::optional<QString> takeDispatchedCommand(const QString&, const QString&) override { return std::nullopt; }
};

// Builds the router with real collaborators around it and fakes only the machine's terminals. The
// router comes last because it holds references to the members above it; being destroyed in
// reverse order, it goes before them.
class RemoteCommandIntakeLiveTest : public PairedAccountTest {
protected:
    void SetUp() override
    {
        PairedAccountTest::SetUp();
        // The collaborators were built with the slot before this runs. Filling it here puts the
        // fake routes in place before a test sends its first command.
        routesSlot.fill(routes);
    }

    /// A row as the phone inserts it; `fields` completes it. Returns its id.
    QString phoneSends(QJsonObject fields)
    {
        const QString id = uniqueId("cmd-");
        fields.insert("id", id);
        fields.insert("user_id", account);
        // Commands without a session of their own get separate ones, so they do not queue behind
        // each other.
        if (!fields.contains("session_id"))
            fields.insert("session_id", uniqueId("sess-"));
        const auto sent = standin.phone(account, "POST", "remote_commands", fields);
        // Not fatal, since the fatal form cannot be used in a function that returns a value.
        EXPECT_LT(sent.status, 300) << sent.json.toString().toStdString();
        return id;
    }
    [[nodiscard]] RemotePromptCommand command(const QString& id)
    {
        const std::optional<RemotePromptCommand> command = RemotePromptCommand::fromRow(commandRow(id));
        EXPECT_TRUE(command.has_value()) << "row " << id.toStdString() << " reads as a pending command";
        return command.value_or(RemotePromptCommand{});
    }
    // Changes only the row. The tests then hand the cancellation to the router themselves or let
    // the sweep find it.
    void phoneCancels(const QString& id)
    {
        standin.phone(account, "PATCH", "remote_commands?id=eq." + id, QJsonObject{{"status", "cancelled"}});
    }
    // Names no device and has no completion time, so it reads as a cancellation that is still
    // open. Tests add a field to turn it into one the router must ignore.
    [[nodiscard]] QJsonObject cancellationOf(const QString& id, const QString& sessionId)
    {
        return {{"id", id}, {"session_id", sessionId}, {"status", "cancelled"}, {"user_id", account}};
    }

    std::shared_ptr<Clock> clock = Clock::system();
    std::shared_ptr<FakeRemoteCommandRoutes> routes = std::make_shared<FakeRemoteCommandRoutes>();
    RemoteCommandRoutesSlot routesSlot;
    CommandParts parts{client.get(), *clock};
    QPointer<CodexRemoteControl> codexControl;
    IntakeMirror mirror;
    IntakeReports reports;
    const MirrorParts collaboratorParts = mirrorParts(*clock);
    LiveStatusSync liveStatus{collaboratorParts, parts.sessionRows, reports};
    PermissionRows permissionRows{accountLink, device};
    FunctionsClient functions{collaboratorParts};
    PermissionPublisher permissions{collaboratorParts, permissionRows, functions, parts.host, mirror};
    InputTerminalFinder terminals{parts.host, liveStatus};
    RemoteCommandRows rows{collaboratorParts};
    TerminalCommands terminalCommands{routesSlot, terminals, rows, parts.codexSessions, mirror};
    TurnsSync turns{collaboratorParts, 1s, parts.sessionRows, mirror};
    // Hands every path back unchanged, so no project root is looked up.
    ProjectSessionsLoader projectSessions{collaboratorParts, turns, [](const QString& path) { return std::optional(path); }};
    RemoteModeSync remoteMode{collaboratorParts, parts.host};
    // The 50ms interval applies once startPolling() is called. Other tests call process(),
    // handleCancellation() or sweepCancelled() directly and so decide the order of events
    // themselves.
    RemoteCommandRouter router{{.parts = collaboratorParts,
                                .baseAddress = standin.url().toString(),
                                .pollInterval = 50ms,
                                .host = parts.host,
                                .routes = routesSlot,
                                .codexControl = codexControl,
                                .permissions = permissions,
                                .rows = rows,
                                .terminalCommands = terminalCommands,
                                .projectSessions = projectSessions,
                                .codexSessions = parts.codexSessions,
                                .codexResumes = parts.codexResumes,
                                .remoteMode = remoteMode,
                                .liveStatus = liveStatus,
                                .deliveryHost = mirror,
                                .sessionRows = parts.sessionRows}};
};

}  // namespace

// Four pending rows, of which two may be taken: the one naming this device and the one naming
// none.
TEST_F(RemoteCommandIntakeLiveTest, ThePollTakesOnlyThisDevicesRowsWithUsableIds)
{
    const QString mine = phoneSends({{"prompt", "enter"}, {"execution_mode", "terminal_input"}, {"device_id", device}});
    const QString anyDevice = phoneSends({{"prompt", "enter"}, {"execution_mode", "terminal_input"}});
    const QString otherDevice =
        phoneSends({{"prompt", "enter"}, {"execution_mode", "terminal_input"}, {"device_id", uniqueId("desk-")}});
    const QString badSession =
        phoneSends({{"prompt", "enter"}, {"execution_mode", "terminal_input"}, {"session_id", "a b;rm"}});
    for (const QString& id : {mine, anyDevice})
        routes->terminals.insert(commandRow(id)["session_id"].toString(), {"/dev/pts/9", std::nullopt});
    // The unusable session id is given a terminal as well, so its row cannot stay pending merely
    // for want of one.
    routes->terminals.insert("a b;rm", {"/dev/pts/9", std::nullopt});

    router.startPolling();
    ASSERT_TRUE(waitUntil(
        [&] { return commandRow(mine)["status"] == "completed" && commandRow(anyDevice)["status"] == "completed"; },
        10s));
    processEventsFor(200ms);  // a few more polls
    // Still "pending" and not "failed": rows that are not taken are left as they are, so another
    // device could still pick up its own.
    EXPECT_EQ(commandRow(otherDevice)["status"], "pending");
    EXPECT_EQ(commandRow(badSession)["status"], "pending");
    // One key press for each of the two rows taken. The further polls found them completed and
    // pressed nothing more.
    EXPECT_EQ(routes->callsOf("keys").size(), 2) << routes->calls().join(u'\n').toStdString();
}

TEST_F(RemoteCommandIntakeLiveTest, NothingRunsWhileThisComputerIsUnpaired)
{
    const QString sessionId = uniqueId("sess-");
    routes->terminals.insert(sessionId, {"/dev/pts/9", std::nullopt});
    // Read while the computer is still paired, so the command itself is in order and only the
    // missing account can stop it.
    const RemotePromptCommand sent =
        command(phoneSends({{"prompt", "enter"}, {"execution_mode", "terminal_input"}, {"session_id", sessionId}}));
    accountLink.clear();
    QCoro::waitFor(router.process(sent, "POLL"));
    EXPECT_EQ(commandRow(sent.commandId)["status"], "pending");
    // No route of any kind was asked, so the command was stopped before a terminal was even looked
    // for.
    EXPECT_TRUE(routes->calls().isEmpty());
}

// Three prompts for one session, the second arriving during the first and the third just after it.
// The second was held first, so it must also run before the third.
TEST_F(RemoteCommandIntakeLiveTest, ASessionsCommandsRunOneAtATimeInTheOrderTheyCame)
{
    const QString sessionId = uniqueId("sess-");
    routes->terminals.insert(sessionId, {"/dev/pts/9", std::nullopt});
    routes->injectDuration = 150ms;
    const RemotePromptCommand first = command(phoneSends({{"prompt", "first"}, {"session_id", sessionId}}));
    const RemotePromptCommand second = command(phoneSends({{"prompt", "second"}, {"session_id", sessionId}}));
    const RemotePromptCommand third = command(phoneSends({{"prompt", "third"}, {"session_id", sessionId}}));
    // A QCoro task starts running when it is called, so the first prompt is under way while the
    // test goes on to send the second.
    QCoro::Task<> running = router.process(first, "POLL");
    ASSERT_TRUE(waitUntil([&] { return !routes->callsOf("inject").isEmpty(); }, 5s));
    QCoro::waitFor(router.process(second, "realtime"));  // queued behind the first
    QCoro::waitFor(std::move(running));
    // Comes in the moment the first has ended, before the held one had its turn.
    QCoro::Task<> late = router.process(third, "POLL");
    // Waiting for the third is enough, as the order under test makes it the last to finish.
    ASSERT_TRUE(waitUntil([&] { return commandRow(third.commandId)["status"] == "completed"; }, 10s));
    QCoro::waitFor(std::move(late));
    EXPECT_EQ(commandRow(first.commandId)["status"], "completed");
    EXPECT_EQ(commandRow(second.commandId)["status"], "completed");
    // The filter keeps both "inject" and "injected" entries. Two prompts running at once would
    // show as two "inject" entries in a row, where here each is followed by its own "injected".
    EXPECT_EQ(routes->calls().filter("inject").join(u','),
              QString("inject %1 first,injected %1 first,inject %1 second,injected %1 second,"
                      "inject %1 third,injected %1 third")
                  .arg(sessionId));
}

TEST_F(RemoteCommandIntakeLiveTest, ACommandSeenAgainWhileItRunsIsADuplicateAndAStaleOneExpires)
{
    const QString sessionId = uniqueId("sess-");
    routes->terminals.insert(sessionId, {"/dev/pts/77", std::nullopt});
    routes->injectDuration = 300ms;
    const RemotePromptCommand slow = command(phoneSends({{"prompt", "slow one"}, {"session_id", sessionId}}));
    RemotePromptCommand stale = command(phoneSends({{"prompt", "too late"}, {"session_id", sessionId}}));
    // Ages only the copy handed to the router; the row keeps its real creation time. The age is
    // therefore judged from the command as it was read.
    stale.createdAt = QDateTime::currentDateTimeUtc().addSecs(-121);
    auto first = router.process(slow, "realtime");
    // Sent a second time, with the same id, while the 300ms injection of the first is still
    // running.
    QCoro::waitFor(router.process(slow, "POLL"));
    QFile log(Paths::runtimeFile("vestibrook-realtime.log").value_or(QString()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(log.readAll()).contains("POLL skip duplicate remote command id=" + slow.commandId));
    QCoro::waitFor(std::move(first));
    // Checked after the first run has ended, so a repeat that was merely queued would not be
    // mistaken for one that was dropped.
    EXPECT_EQ(routes->callsOf("inject").size(), 1);

    QCoro::waitFor(router.process(stale, "POLL"));
    // An expired command is closed with a reason instead of being left pending, where later polls
    // would read it again.
    EXPECT_EQ(commandRow(stale.commandId)["status"], "failed");
    EXPECT_EQ(commandRow(stale.commandId)["error"], RemoteCommands::expiredMessage);
    EXPECT_EQ(routes->callsOf("inject").size(), 1);
}

TEST_F(RemoteCommandIntakeLiveTest, AttachmentsFromOutsideTheBackendsStorageAreNeverFetched)
{
    const QString sessionId = uniqueId("sess-");
    routes->terminals.insert(sessionId, {"/dev/pts/77", std::nullopt});
    RemotePromptCommand sent = command(phoneSends({{"prompt", "look at this"}, {"session_id", sessionId}}));
    // Set on the copy that was read, not in the row. The first address has a storage path but a
    // foreign host, the second points to a local file; both must be dropped.
    sent.attachmentUrls = {"https://evil.example/storage/v1/object/a.png", "file:///etc/shadow"};
    QCoro::waitFor(router.process(sent, "POLL"));
    // The route is still called once, but with no address after its name.
    EXPECT_EQ(routes->callsOf("attachments"), QStringList{"attachments  "}) << "nothing is left to download";
}

// The status in the copy cannot be relied on, since it says pending both times. The row as it
// stands has to decide, or Escape would be pressed twice.
TEST_F(RemoteCommandIntakeLiveTest, AnInterruptReadAgainAfterItWasClaimedPressesNothing)
{
    const QString sessionId = uniqueId("sess-");
    routes->terminals.insert(sessionId, {"/dev/pts/9", std::nullopt});
    const QString id = phoneSends({{"execution_mode", "interrupt"}, {"session_id", sessionId}});
    // The copy a poll read while the row was still pending.
    const RemotePromptCommand pending = command(id);
    QCoro::waitFor(router.process(pending, "realtime"));
    ASSERT_EQ(commandRow(id)["status"], "completed");
    QCoro::waitFor(router.process(pending, "POLL"));
    EXPECT_EQ(routes->callsOf("escape").size(), 1);
}

// Cancels a prompt while the terminal is still taking it. The job must end without writing its own
// result, and the row must end with that of the cancellation.
TEST_F(RemoteCommandIntakeLiveTest, ACancellationEndsItsRunningJobAndPressesEscapeOnce)
{
    const QString sessionId = uniqueId("sess-");
    routes->terminals.insert(sessionId, {"/dev/pts/9", std::nullopt});
    routes->injectDuration = 400ms;
    const RemotePromptCommand prompt = command(phoneSends({{"prompt", "long job"}, {"session_id", sessionId}}));
    QCoro::Task<> running = router.process(prompt, "POLL");
    // Makes sure the job is really in the middle of its injection; a cancellation before that
    // would test a command not yet started.
    ASSERT_TRUE(waitUntil([&] { return !routes->callsOf("inject").isEmpty(); }, 5s));

    phoneCancels(prompt.commandId);
    QCoro::waitFor(router.handleCancellation(cancellationOf(prompt.commandId, sessionId)));
    QCoro::waitFor(std::move(running));
    // The fake terminal finishes on its own although the job is gone. Only after that could a job
    // still alive go on to its next step.
    ASSERT_TRUE(waitUntil([&] { return !routes->callsOf("injected").isEmpty(); }, 5s));
    processEventsFor(200ms);  // a killed job that went on would write its row now

    const QJsonObject ended = commandRow(prompt.commandId);
    // Stays "cancelled"; a job that carried on would have set "completed". The cancellation adds
    // its result and the completion time.
    EXPECT_EQ(ended["status"], "cancelled");
    EXPECT_EQ(ended["result"], "ESC injected");
    EXPECT_FALSE(ended["completed_at"].isNull());
    EXPECT_EQ(routes->callsOf("escape").size(), 1);

    // Seen again by realtime or the sweep, it is not interrupted twice.
    QCoro::waitFor(router.handleCancellation(cancellationOf(prompt.commandId, sessionId)));
    // The record handed in just above again has no completion time, so the record itself did not
    // hold the second Escape back. The sweep is then tried on the row, which has one.
    QCoro::waitFor(router.sweepCancelled());
    EXPECT_EQ(routes->callsOf("escape").size(), 1);
}

// The session has a terminal, so a record that slipped through would show as an Escape press.
TEST_F(RemoteCommandIntakeLiveTest, OnlyCancellationsOfThisDeviceAndAccountInterruptTheirSession)
{
    const QString sessionId = uniqueId("sess-");
    routes->terminals.insert(sessionId, {"/dev/pts/9", std::nullopt});
    // Each of the three records departs from a valid cancellation in a single field: the device,
    // the account, or a completion time already set.
    QJsonObject otherDevice = cancellationOf(uniqueId("cmd-"), sessionId);
    otherDevice.insert("device_id", uniqueId("desk-"));
    QJsonObject otherAccount = cancellationOf(uniqueId("cmd-"), sessionId);
    otherAccount.insert("user_id", uniqueId("acct-"));
    QJsonObject finished = cancellationOf(uniqueId("cmd-"), sessionId);
    finished.insert("completed_at", "2026-01-01T00:00:00Z");
    for (const QJsonObject& record : {otherDevice, otherAccount, finished})
        QCoro::waitFor(router.handleCancellation(record));
    EXPECT_TRUE(routes->callsOf("escape").isEmpty());

    // The sweep takes the rows cancelled while no channel listened, each once.
    const QString mine = phoneSends({{"prompt", "x"}, {"status", "cancelled"}, {"session_id", sessionId}});
    // Its session id is newly made and has no terminal, so there is nothing to press Escape in.
    const QString noTerminal = phoneSends({{"prompt", "x"}, {"status", "cancelled"}});
    QCoro::waitFor(router.sweepCancelled());
    // The second sweep must find nothing left to do, which the single Escape below confirms.
    QCoro::waitFor(router.sweepCancelled());
    EXPECT_EQ(routes->callsOf("escape"), QStringList{"escape " + sessionId + " "});
    EXPECT_EQ(commandRow(mine)["result"], "ESC injected");
    EXPECT_EQ(commandRow(noTerminal)["result"], "No terminal found for session");
    // A cancellation that reached no terminal is closed too, so the sweep does not keep coming
    // back to it.
    EXPECT_FALSE(commandRow(noTerminal)["completed_at"].isNull());
}
