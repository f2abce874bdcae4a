/*
 * Runs a real AppController with recording or scripted parts in place of its session model, usage
 * provider, uploader and terminal probes, and checks what it passes between them. Inputs come in
 * through a Unix socket, a fake workspace that launches and ends agents, log files, pairing calls
 * and a fake clock; the effects are read from the recorders, the menu model, the log and the usage
 * report. Time moves only by clock->advance, so intervals are tested to the millisecond. Work that
 * crosses threads or the event loop is awaited with waitUntil. The usual order is start(), then an
 * input, then the wait, then the expectations.
 */
#include "app/AppController.h"
#include "app/ControllerScreenScan.h"
#include "platform/TtyDevice.h"
#include "session/RefreshCoordinator.h"
#include "shared/Agent.h"
#include "usage/AgentUsage.h"
#include "usage/UsageDataProvider.h"

#include "agents/EventWatcher.h"
#include "agents/JsonlWatcher.h"
#include "agents/LogTailer.h"
#include "agents/ProcessMonitor.h"
#include "services/AppSignals.h"
#include "services/SleepManager.h"
#include "services/SoundPlayer.h"
#include "backend/AuthManager.h"
#include "backend/BackendMirror.h"
#include "platform/AccessibilityTrust.h"
#include "platform/Paths.h"
#include "session/AgentStatusTable.h"
#include "session/DisplayState.h"
#include "session/IslandViewModel.h"
#include "session/ScreenScanner.h"
#include "session/SessionStore.h"
#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeKeychain.h"
#include "support/FakePowerAssertions.h"
#include "support/FakeWorkspace.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/UnixSocketClient.h"
#include "terminal/TerminalInputInjector.h"
#include "ui/InstallOnboardingController.h"
#include "ui/StatusMenuViewModel.h"
#include "support/FakeSessionServices.h"
#include "support/FakeSystemSounds.h"
#include "support/FakeUsageSnapshot.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <QThreadPool>

#include <mutex>
#include <semaphore>

using namespace std::chrono_literals;

namespace {

/// Records the hook events it is handed, with where and after what they arrived.
class RecordingIslandViewModel final : public IslandViewModel {
public:
    using IslandViewModel::IslandViewModel;

    // Taken at the moment of delivery, since the thread and the refresh state could no longer be
    // told afterwards.
    struct Received {
        QString event;
        QJsonObject payload;
        bool onMainThread = false;
        std::optional<QDateTime> lastRefresh;
    };
    QList<Received> events;

    // Does not call the base class, so a recorded event has no further effect on the model and the
    // refreshes seen in the tests come from the controller.
    void handleEvent(const QString& event, const QJsonObject& payload) override
    {
        events.append({event, payload, QThread::currentThread() == QCoreApplication::instance()->thread(),
                       refreshCoordinator().lastRefresh()});
    }
};

// Each override records its argument and finishes at once, so nothing is sent and the lists hold
// the calls in order. The user id handling is inherited unchanged.
class RecordingUploader final : public BackendMirror {
public:
    using BackendMirror::BackendMirror;

    QList<StatusUpdate> statuses;
    QList<QMap<QString, AgentUsage>> usageSyncs;
    QList<int> heartbeats;

    QCoro::Task<> uploadAgentStatus(StatusUpdate update) override
    {
        statuses.append(update);
        co_return;
    }
    QCoro::Task<> syncUsage(QMap<QString, AgentUsage> usageByAgent) override
    {
        usageSyncs.append(usageByAgent);
        co_return;
    }
    QCoro::Task<> sendHeartbeatIfDue(int activeSessionCount) override
    {
        heartbeats.append(activeSessionCount);
        co_return;
    }
};

/// Publishes the usage the test sets, counting refreshes.
class ScriptedUsageProvider final : public UsageDataProvider {
public:
    using UsageDataProvider::UsageDataProvider;

    // What the following refresh publishes. While a test leaves it empty, the refresh still counts
    // and reports 0 agents.
    QMap<QString, AgentUsage> next;
    int refreshes = 0;

    QCoro::Task<> refreshUsage() override
    {
        ++refreshes;
        publishUsage(next);
        co_return;
    }
};

// The session id follows from the project: "alpha" gives "alpha-session", which the screen poll
// test looks for.
ConversationReader::ConversationInfo conversation(const QString& project, ConversationReader::SessionState state)
{
    ConversationReader::ConversationInfo info;
    info.projectName = project;
    info.sessionId = project + QStringLiteral("-session");
    info.state = state;
    return info;
}

/// The screen poll's terminal probes, recording what each pass asks; they find no terminal.
class RecordingScreenProbes {
public:
    // The two functions keep a pointer to this object, so it must outlive the scans that use them.
    // Answering with no terminal ends a pass without touching a real one.
    [[nodiscard]] std::shared_ptr<const ScreenScanProbes> probes()
    {
        auto probes = std::make_shared<ScreenScanProbes>();
        probes->findTTYDirect = [this](const QString& sessionId, const std::optional<QString>&, const QString&,
                                       const std::optional<QString>&) -> std::optional<QString> {
            // Passes can run away from the test's thread while the test reads the counters, so
            // both sides take the lock.
            const std::lock_guard lock(m_mutex);
            m_sought << sessionId;
            return std::nullopt;
        };
        probes->runningAgentTerminals = [this] {
            const std::lock_guard lock(m_mutex);
            ++m_sweeps;
            return QList<SweptTerminal>{};
        };
        return probes;
    }
    [[nodiscard]] QStringList sought() const
    {
        const std::lock_guard lock(m_mutex);
        return m_sought;
    }
    [[nodiscard]] int sweeps() const
    {
        const std::lock_guard lock(m_mutex);
        return m_sweeps;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_sought;
    int m_sweeps = 0;
};

// Members are destroyed in reverse order, so the services the controller refers to are declared
// before it. TearDown still removes the controller explicitly, because work on the thread pool has
// to finish while the injector exists.
class AppControllerTest : public TempHomeTest {
protected:
    FakeUsageSnapshot usageSnapshot;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    /// What the session model reads: the agents' files under the test's home unless a test scripts it.
    SessionSources modelSources = SessionSources::standard(clock);
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakePowerAssertions> power = std::make_shared<FakePowerAssertions>();
    // Built from power and clock, which must therefore be declared above it. The onboarding
    // environment depends on workspace and clock in the same way.
    SleepManager sleepManager{power, clock};
    FakeSecrets secrets;
    std::unique_ptr<AuthManager> auth;
    InstallOnboardingController::Environment onboardingEnvironment{
        .trust = std::make_shared<FakeAccessibilityTrust>(), .workspace = workspace, .clock = clock};
    std::unique_ptr<InstallOnboardingController> onboarding;
    LogCapture log;
    SoundPlayer sounds{std::make_shared<FakeSystemSounds>(), false};
    // Null until makeController has run. This and the next two pointers lead to objects handed
    // over to the controller, so they must not be used after it is reset.
    RecordingIslandViewModel* model = nullptr;
    ScriptedUsageProvider* usage = nullptr;
    RecordingUploader* uploader = nullptr;
    RecordingScreenProbes screenProbes;
    std::unique_ptr<TerminalInputInjector> injector;
    std::unique_ptr<AppController> controller;

    void SetUp() override
    {
        injector = std::make_unique<TerminalInputInjector>(TerminalInputInjector::Dependencies::system(workspace));
    }

    void TearDown() override
    {
        // Comes first so that no new work is queued while the pool is drained.
        controller.reset();
        // Pool work of the controller's reads the injector, which goes with the fixture.
        QThreadPool::globalInstance()->waitForDone();
        processEventsFor(10ms);  // blocks the controller queued find it gone here, not in the next test
    }

    // The controller over recording services; its start-up runs once the loop turns.
    void makeController()
    {
        auth = std::make_unique<AuthManager>();
        onboarding = std::make_unique<InstallOnboardingController>(*auth, onboardingEnvironment);
        // Starts from the standard set, so parts that a test does not replace are wired as in the
        // app.
        auto dependencies = AppController::Dependencies::standard(
            {*auth, *onboarding, sleepManager, secrets.vault, *injector, workspace, usageSnapshot.gather()}, clock);
        // Ignores the sources it is offered and passes the fixture's modelSources instead. A test
        // that scripts them must do so before makeController, because the factory reads them when
        // it is called.
        dependencies.makeIslandViewModel = [this](const std::shared_ptr<Clock>& modelClock, SessionSources,
                                                  UsageDataProvider& usage, QObject* parent) {
            model = new RecordingIslandViewModel(AccessibilityTrust::system(), TtyDevice::system(), workspace,
                                                 modelClock, modelSources, usage, sounds, parent);
            return model;
        };
        // The assignment inside the return keeps a pointer for the test while the controller
        // receives the object. The uploader is made the same way.
        dependencies.makeUsageProvider = [this](UsageSnapshotCoordinator& snapshots, QObject* parent) {
            return usage = new ScriptedUsageProvider(snapshots, parent);
        };
        dependencies.makeUploader = [this](QObject* parent) { return uploader = new RecordingUploader(parent); };
        dependencies.screenScanProbes = screenProbes.probes();
        controller = std::make_unique<AppController>(dependencies);
    }

    // A failed assertion here leaves just this function; the calling test carries on with its next
    // line.
    void start()
    {
        makeController();
        // Not paired: the start-up task ends by starting the usage sync.
        ASSERT_TRUE(waitUntil([this] { return controller->isUsageSyncRunning(); }));
    }

    // A missing file and an empty one both give an empty array, which the tests read as "no report
    // written".
    QByteArray usageReport() const
    {
        QFile file(*Paths::runtimeFile(AppController::usageReportFileName));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The executable's name at the end of the path is what tells the agents apart.
    static RunningApplication agentApp(pid_t pid, const QString& executable)
    {
        return FakeWorkspace::app(pid, QStringLiteral("/usr/bin/") + executable);
    }
};

TEST_F(AppControllerTest, TheStandardDependenciesAreCompleteAndEachEmptyOneIsNamed)
{
    auth = std::make_unique<AuthManager>();
    onboarding = std::make_unique<InstallOnboardingController>(*auth, onboardingEnvironment);
    using Dependencies = AppController::Dependencies;
    // The complete set is checked first; otherwise a part missing from it would show up again in
    // each case below.
    const Dependencies standard =
        Dependencies::standard(
            {*auth, *onboarding, sleepManager, secrets.vault, *injector, workspace, usageSnapshot.gather()}, clock);
    EXPECT_EQ(standard.unfilled(), QStringList());

    // Pairs the name expected in the message with the step that empties that part. Parts inside
    // services are reported without that level: "AppController.workspace".
    const std::pair<const char*, std::function<void(Dependencies&)>> emptied[] = {
        {"workspace", [](Dependencies& d) { d.services.workspace = nullptr; }},
        {"gatherUsage", [](Dependencies& d) { d.services.gatherUsage = nullptr; }},
        {"clock", [](Dependencies& d) { d.clock = nullptr; }},
        {"makeIslandViewModel", [](Dependencies& d) { d.makeIslandViewModel = nullptr; }},
        {"makeUsageProvider", [](Dependencies& d) { d.makeUsageProvider = nullptr; }},
        {"makeUploader", [](Dependencies& d) { d.makeUploader = nullptr; }},
        {"screenScanProbes", [](Dependencies& d) { d.screenScanProbes = nullptr; }},
        {"codexPermissionProbes", [](Dependencies& d) { d.codexPermissionProbes = nullptr; }},
    };
    for (const auto& [name, empty] : emptied) {
        // A fresh copy for each round keeps exactly one part empty, so the list must hold exactly
        // one name.
        Dependencies dependencies = standard;
        empty(dependencies);
        EXPECT_EQ(dependencies.unfilled(), QStringList{QStringLiteral("AppController.") + QLatin1String(name)}) << name;
    }
}

TEST_F(AppControllerTest, HookEventsFromTheLiveSocketReachTheSessionModelOnTheMainThread)
{
    start();
    ASSERT_TRUE(controller->eventWatcher().isListening());
    int menuRedraws = 0;
    // Connected after start(), so redraws from start-up are not counted.
    QObject::connect(&controller->menuViewModel(), &StatusMenuViewModel::changed, [&] { ++menuRedraws; });
    // The fake clock stands still until it is advanced, so this equals the time of the refresh
    // that the first event triggers.
    const QDateTime received = clock->now();

    // Two events in one piece, divided by a newline: the watcher has to split them and keep their
    // order.
    const QByteArray events =
        R"({"event":"PermissionRequest","session_id":"abc12345","cwd":"/work/p","tool_name":"Bash"})"
        "\n"
        R"({"event":"Notification"})"
        "\n";
    UnixSocketClient::sendPieces(controller->eventWatcher().socketPath(), {events});
    ASSERT_TRUE(waitUntil([this] { return model->events.size() == 2; }));

    EXPECT_EQ(model->events[0].event, QStringLiteral("PermissionRequest"));
    EXPECT_EQ(model->events[0].payload.value(QStringLiteral("tool_name")).toString(), QStringLiteral("Bash"));
    EXPECT_EQ(model->events[1].event, QStringLiteral("Notification"));
    for (const auto& event : model->events) {
        EXPECT_TRUE(event.onMainThread);
        // The refresh was asked for before the model got the event.
        EXPECT_EQ(event.lastRefresh, received);
    }
    // An event without session or folder still redraws the menu and asks for a refresh; that one
    // falls within 2 s of the first and runs as one deferred pass.
    EXPECT_EQ(menuRedraws, 2);
    // The first pass has to end before the clock moves, so that the time read below belongs to the
    // deferred one.
    ASSERT_TRUE(waitUntil([this] { return !model->refreshCoordinator().isRefreshing(); }));
    clock->advance(2s);
    // The second request was held back until 2 s after the first, so the last refresh moves by
    // exactly that much.
    EXPECT_EQ(model->refreshCoordinator().lastRefresh(), received.addSecs(2));
}

TEST_F(AppControllerTest, AWaitingPermissionHookIsTakenUpForItsCard)
{
    start();
    // The handler's result tells the watcher whether the waiting hook is kept for an answer. It is
    // called directly here, without a socket.
    const EventWatcher::WaitingRequestHandler& takesUp = controller->eventWatcher().onWaitingRequest;
    ASSERT_TRUE(takesUp);
    ASSERT_TRUE(controller->eventWatcher().onWaitAbandoned) << "a hook that gives up takes its card along";
    EventWatcher::Event request;
    request.event = QStringLiteral("PermissionRequest");
    request.requestId = QStringLiteral("r-1");
    EXPECT_TRUE(takesUp(request)) << "the card's buttons answer it; without a card the link lets it go";
    // The same request under another event name is refused: a notification expects no decision.
    request.event = QStringLiteral("Notification");
    EXPECT_FALSE(takesUp(request));
}

TEST_F(AppControllerTest, TranscriptWatcherStartsAFifthOfASecondAfterTheSocket)
{
    start();
    EXPECT_TRUE(controller->eventWatcher().isListening());
    // One millisecond short of the delay, then the last one: the watcher must start at 200 ms and
    // not sooner.
    clock->advance(199ms);
    EXPECT_FALSE(controller->jsonlWatcher().isWatching());
    clock->advance(1ms);
    EXPECT_TRUE(controller->jsonlWatcher().isWatching());
}

TEST_F(AppControllerTest, StatusUpdatesReachTheMenuTheSessionModelAndTheBackend)
{
    start();
    workspace->launch(agentApp(100, QStringLiteral("claude")));
    // The launch reaches the model through the event loop, so the status is awaited and not read
    // at once.
    ASSERT_TRUE(waitUntil([this] { return model->agentStatus().statuses().contains(Agent::claude); }));
    EXPECT_EQ(model->agentStatus().statuses().at(Agent::claude), AgentStatus::running);
    EXPECT_EQ(model->agentStatus().startTimes().at(Agent::claude), clock->now());
    EXPECT_EQ(model->agentStatus().sessionCounts().at(Agent::claude), 1);
    // The menu redraws every 5 s while an agent runs, to keep its uptime current.
    int menuRedraws = 0;
    // Connected once the agent is running, so the redraws caused by its start are left out and one
    // interval gives exactly 1.
    QObject::connect(&controller->menuViewModel(), &StatusMenuViewModel::changed, [&] { ++menuRedraws; });
    clock->advance(StatusMenuViewModel::uptimeRedrawInterval);
    EXPECT_EQ(menuRedraws, 1);

    // Log output: a line, an empty line and another line give two lines, in order.
    controller->logTailer().onOutput(Agent::claude, QStringLiteral("waiting for input\n\ntask finished\r"));
    // "waiting for input" sets blocked and "task finished" sets done, so the last line decides.
    // The uploads below prove that the state in between was passed on too.
    EXPECT_EQ(model->agentStatus().statuses().at(Agent::claude), AgentStatus::done);
    EXPECT_EQ(controller->menuViewModel().runningAgentCount(), 0);
    EXPECT_FALSE(model->agentStatus().startTimes().contains(Agent::claude)) << "a finished agent shows no uptime";
    // The process has finished its task but still runs, so it keeps counting as a session although
    // the menu shows no running agent.
    EXPECT_EQ(model->agentStatus().sessionCounts().at(Agent::claude), 1);
    // Starts the count afresh: with no running agent left, the same interval must bring no redraw.
    menuRedraws = 0;
    clock->advance(StatusMenuViewModel::uptimeRedrawInterval);
    EXPECT_EQ(menuRedraws, 0);
    EXPECT_EQ(model->agentStatus().lastResponses().at(Agent::claude), QStringLiteral("task finished"));

    // Uploads finish after the status has changed, so the test waits for the three it expects:
    // running, blocked and done.
    ASSERT_TRUE(waitUntil([this] { return uploader->statuses.size() == 3; }));
    QList<AgentStatus> uploaded;
    for (const StatusUpdate& update : uploader->statuses) {
        EXPECT_EQ(update.agentName, Agent::claude);
        uploaded << update.status;
    }
    EXPECT_EQ(uploaded, (QList<AgentStatus>{AgentStatus::running, AgentStatus::blocked, AgentStatus::done}));
    // The log line that caused the change travels with it as the details.
    EXPECT_EQ(uploader->statuses[1].details, QStringLiteral("waiting for input"));
}

TEST_F(AppControllerTest, AnAgentStartFollowsItsNewestLogAndItsStopEndsThat)
{
    const QString oldLog = tempHome.write(QStringLiteral(".claude/logs/old.log"), {});
    const QString newLog = tempHome.write(QStringLiteral(".claude/logs/new.log"), {});
    {
        QFile file(oldLog);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Sets the file's time back by ten minutes of real time. Without this the two files could
        // carry nearly the same time, and the newest would be a matter of chance.
        file.setFileTime(QDateTime::currentDateTime().addSecs(-600), QFileDevice::FileModificationTime);
    }
    start();
    // Kept in a variable because terminate below must name the same process.
    const RunningApplication claude = agentApp(100, QStringLiteral("claude"));
    workspace->launch(claude);
    ASSERT_TRUE(waitUntil([this] { return controller->logTailer().isTailing(Agent::claude); }));

    // The file is closed when the lambda returns, so the bytes are on their way to the tailer
    // before the next step.
    auto append = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(bytes);
    };
    // This write makes old.log the more recently changed file. It must still be ignored, since the
    // log is chosen when the agent starts.
    append(oldLog, "error: from the older log\n");
    append(newLog, "task finished\n");
    ASSERT_TRUE(waitUntil([this] { return model->agentStatus().statuses().at(Agent::claude) == AgentStatus::done; }));
    EXPECT_EQ(model->agentStatus().lastLogLines().at(Agent::claude), QStringLiteral("task finished"));
    // Leaves time for an unwanted upload to arrive; without the pause its absence would prove
    // little.
    processEventsFor(100ms);
    QList<AgentStatus> uploaded;
    for (const StatusUpdate& update : uploader->statuses)
        uploaded << update.status;
    EXPECT_EQ(uploaded, (QList<AgentStatus>{AgentStatus::running, AgentStatus::done}));  // nothing from old.log

    workspace->terminate(claude);
    ASSERT_TRUE(waitUntil([this] { return !controller->logTailer().isTailing(Agent::claude); }));
    EXPECT_FALSE(model->agentStatus().statuses().contains(Agent::claude));
    // Written after the stop, followed by a wait long enough for a tailer that was still active to
    // notice. The line must not turn up in the model.
    append(newLog, "waiting for input\n");
    processEventsFor(300ms);
    EXPECT_FALSE(model->agentStatus().lastLogLines().contains(Agent::claude));

    // OpenCode has no log folder: its start only resets its status.
    workspace->launch(agentApp(200, QStringLiteral("opencode")));
    ASSERT_TRUE(waitUntil([this] { return model->agentStatus().statuses().contains(Agent::opencode); }));
    EXPECT_EQ(model->agentStatus().statuses().at(Agent::opencode), AgentStatus::running);
    EXPECT_FALSE(controller->logTailer().isTailing(Agent::opencode));
}

TEST_F(AppControllerTest, PairingDuringARunStartsThePerUserWorkAndUnpairingStopsIt)
{
    start();
    // Unpairing must also cancel the first run that start() left pending: 60 s cover its 2 s delay
    // and the 30 s period, yet no refresh happens.
    emit AppSignals::shared().didUnpairCurrentMac();
    EXPECT_FALSE(controller->isUsageSyncRunning());
    clock->advance(60s);
    EXPECT_EQ(usage->refreshes, 0);

    // Pairing does in one call what start-up would do: it stores the id, starts the sync and
    // refreshes the list.
    controller->handleUserIdChanged(QStringLiteral("user-2"));
    EXPECT_EQ(uploader->cachedUserId(), QStringLiteral("user-2"));
    EXPECT_TRUE(controller->isUsageSyncRunning());
    EXPECT_EQ(model->refreshCoordinator().lastRefresh(), clock->now());
    // Another id a second later refreshes at once too (forced), and starts no second sync.
    ASSERT_TRUE(waitUntil([this] { return !model->refreshCoordinator().isRefreshing(); }));
    clock->advance(1s);
    controller->handleUserIdChanged(QStringLiteral("user-3"));
    EXPECT_EQ(uploader->cachedUserId(), QStringLiteral("user-3"));
    // A single second has passed, and an ordinary request would be deferred until 2 s were over.
    // The equal times show that this one was not.
    EXPECT_EQ(model->refreshCoordinator().lastRefresh(), clock->now());
    // Now 2 s after the sync began with user-2, so its first run is due. Had user-3 restarted it,
    // the count would still be 0.
    clock->advance(1s);
    EXPECT_EQ(usage->refreshes, 1);
    EXPECT_FALSE(usageReport().isEmpty());

    // Being disconnected from the other side has the same effect as unpairing here: the id is
    // forgotten, the sync stops and two more minutes add no refresh.
    controller->uploader()->host().disconnectedByRemote();
    EXPECT_FALSE(uploader->cachedUserId().has_value());
    EXPECT_FALSE(controller->isUsageSyncRunning());
    clock->advance(120s);
    EXPECT_EQ(usage->refreshes, 1);
}

TEST_F(AppControllerTest, UsageSyncReportsUploadsAndCountsLiveSessionsOnTheClock)
{
    using ConversationReader::SessionState;
    start();  // not paired: the usage sync starts with the start-up task
    usage->next = {
        {QStringLiteral("claude"),
         {.agent = "claude", .sessionPct = 12, .weeklyPct = 34, .inputTokens = 1000, .outputTokens = 200}},
        {QStringLiteral("codex"), {.agent = "codex", .sessionPct = 5, .weeklyPct = 6, .inputTokens = 7, .outputTokens = 8}}};
    // Spelled in another case and without folders, yet it must match the session whose project is
    // "/home/me/muted-app".
    model->display().setMutedProjects({QStringLiteral("Muted-App")});
    // Six sessions are listed and a heartbeat of 2 is expected, so being in the list does not make
    // a session count. States and muting are mixed to cover both reasons.
    model->sessionStore().setPublished({
        conversation(QStringLiteral("alpha"), SessionState::active),
        conversation(QStringLiteral("/home/me/muted-app"), SessionState::permission),
        conversation(QStringLiteral("beta"), SessionState::permission),
        conversation(QStringLiteral("gamma"), SessionState::idle),
        conversation(QStringLiteral("delta"), SessionState::completed),
        conversation(QStringLiteral("epsilon"), SessionState::compacting),
    });

    // The first run comes 2 s after the start, tested one millisecond before and then on the mark.
    clock->advance(1999ms);
    EXPECT_EQ(usage->refreshes, 0);
    clock->advance(1ms);
    EXPECT_EQ(usage->refreshes, 1);
    // The text is compared byte for byte: a heading with the number of agents, then one line per
    // agent in the map's key order.
    EXPECT_EQ(usageReport(), QByteArray("Usage refresh: 2 agents\n"
                                        "claude: session=12% weekly=34% in=1000 out=200\n"
                                        "codex: session=5% weekly=6% in=7 out=8\n"));
    EXPECT_EQ(uploader->usageSyncs, (QList<QMap<QString, AgentUsage>>{usage->next}));
    // The views read the provider the sync refreshes.
    EXPECT_EQ(&model->usageProvider(), usage);
    EXPECT_EQ(&controller->menuViewModel().usageProvider(), usage);
    EXPECT_EQ(uploader->heartbeats, (QList<int>{2}));
    EXPECT_TRUE(log.contains(QStringLiteral("[MuteCheck] '/home/me/muted-app' IS muted, set=[\"Muted-App\"]")));

    // The periodic runs upload and beat without rewriting the report.
    QFile::remove(*Paths::runtimeFile(AppController::usageReportFileName));
    // 2 + 28 = 30 s since the start. The period is thus counted from the start of the sync, not
    // from its first run, and the next one falls at 60 s.
    clock->advance(28s);
    EXPECT_EQ(usage->refreshes, 2);
    clock->advance(30s);
    EXPECT_EQ(usage->refreshes, 3);
    EXPECT_EQ(uploader->heartbeats, (QList<int>{2, 2, 2}));
    // The report was deleted before the two periodic runs, so an empty result shows that neither
    // wrote it again.
    EXPECT_TRUE(usageReport().isEmpty());
}

// The usage totals read the transcripts the first list reads: they wait for it, and no longer
// than the ceiling when it is slow.
class UsageStartTest : public AppControllerTest {
protected:
    // Stops the first list at a known point: its read waits on the semaphore while a request for
    // usage totals is already pending. The sources are set before makeController, which passes
    // them to the model. The read runs on another thread, otherwise refresh would block the test
    // itself.
    void SetUp() override
    {
        AppControllerTest::SetUp();
        modelSources = emptySessionSources();
        modelSources.recentConversations = [this] {
            listRead.acquire();
            return QList<ConversationReader::ConversationInfo>{};
        };
        makeController();
        model->refresh(true);  // the first pass, held in its read
        ask();
        processEventsFor(50ms);
    }
    // Lets a read that is still held finish; the base class waits for the thread pool and would
    // otherwise wait forever. Where the test released it before, that permit has been used up, so
    // the semaphore stays within its limit of one.
    void TearDown() override
    {
        listRead.release();
        ASSERT_TRUE(waitUntil([this] { return !model->refreshCoordinator().isRefreshing(); }));
        AppControllerTest::TearDown();
    }
    // Runs as far as the first suspension and returns. The flag is set when the answer arrives, so
    // the tests can wait for it through the event loop.
    QCoro::Task<> ask()
    {
        (void)co_await controller->usageSnapshots().snapshot(false);
        answered = true;
    }

    // Starts at zero, so the first read blocks until something releases it.
    std::binary_semaphore listRead{0};
    bool answered = false;
};

TEST_F(UsageStartTest, TheUsageTotalsStartOnceTheFirstCompleteListIsShown)
{
    // SetUp has turned the loop for 50 ms with the request pending, so a gathering that did not
    // wait would have shown by now.
    EXPECT_EQ(usageSnapshot.gatherings, 0);
    listRead.release();
    ASSERT_TRUE(waitUntil([this] { return answered; }));
    // Shows which way the wait ended. The ceiling test expects this line to be missing, as its
    // list is still held.
    EXPECT_TRUE(log.contains(QStringLiteral("first complete list ready")));
    EXPECT_EQ(usageSnapshot.gatherings, 1);
}

TEST_F(UsageStartTest, TheUsageTotalsStartAtTheCeilingWhileTheListIsSlow)
{
    // Stops one millisecond before the ceiling, then turns the loop so that a premature start has
    // the chance to appear.
    clock->advance(AppController::usageStartCeiling - 1ms);
    processEventsFor(20ms);
    EXPECT_EQ(usageSnapshot.gatherings, 0);
    clock->advance(1ms);
    ASSERT_TRUE(waitUntil([this] { return answered; }));
    EXPECT_FALSE(log.contains(QStringLiteral("first complete list ready")));
    EXPECT_EQ(usageSnapshot.gatherings, 1);
}

TEST_F(AppControllerTest, TheUsageSyncStartedTwiceBeforeTheServicesRefreshesAndReportsOnce)
{
    // Calls startUsageSync before start-up has run, which would start it as well.
    makeController();  // the loop has not turned: the services have not started
    controller->startUsageSync();
    controller->startUsageSync();
    // Two independent syncs would both be due at 2 s and give 2 refreshes; the expected 1 shows
    // that the second call joined the first.
    clock->advance(2s);
    EXPECT_EQ(usage->refreshes, 1);
    // With no agents the list of lines is empty, and its closing newline directly follows the
    // heading's.
    EXPECT_EQ(usageReport(), QByteArray("Usage refresh: 0 agents\n\n"));
}

}  // namespace

TEST_F(AppControllerTest, TheScreenPollScansTheTerminalsOfLiveSessionsEveryTwoSeconds)
{
    start();
    // A slash command in a working Codex session: its terminal may show a picker.
    auto picking = conversation(QStringLiteral("alpha"), ConversationReader::SessionState::active);
    // The agent type, the slash command and the recent change together make the session one whose
    // terminal is worth scanning.
    picking.agentType = ConversationReader::AgentType::codex;
    picking.lastUserMessage = QStringLiteral("/model");
    picking.lastModified = clock->now();
    model->sessionStore().setPublished({picking});

    clock->advance(1999ms);
    // Passes a little real time so that a scan started too early could leave its mark before the
    // check.
    processEventsFor(20ms);
    EXPECT_TRUE(screenProbes.sought().isEmpty());
    clock->advance(1ms);
    // The clock starts the pass, but the pass ends in its own time, so its results are read once
    // none is in flight.
    ASSERT_TRUE(waitUntil([&] { return !controller->screenScan().scanner().isTuiScanInFlight(); }));
    EXPECT_EQ(screenProbes.sought(), QStringList{QStringLiteral("alpha-session")});
    EXPECT_EQ(screenProbes.sweeps(), 1) << "a working Codex session sweeps the agent terminals";
    EXPECT_TRUE(controller->screenScan().scanner().lastInteractiveTuiScreenPollAt());
    // With a working Codex session a pass runs on every tick.
    clock->advance(2s);
    ASSERT_TRUE(waitUntil([&] { return screenProbes.sweeps() == 2; }));
}
