/*
 * Builds the application's object graph and routes events between its parts. The constructor makes
 * the session model and the usage provider, then the services that refer to them, and queues the
 * start of those services for a later turn of the event loop. From then on, hook, log, process and
 * transcript callbacks arrive at small handlers that update the model, while the uploader carries
 * status, usage and conversation events out. Account work passes through adoptAccount() when a
 * user id arrives and is undone by handlePairingDisconnected(). Adoption has to follow
 * bootstrapServices(), because it uses the session mirror made there.
 */
#include "app/AppController.h"

#include "agents/AgentStateDetector.h"
#include "agents/CodexRemoteControl.h"
#include "agents/EnvironmentMonitor.h"
#include "agents/EventWatcher.h"
#include "agents/HookInstaller.h"
#include "agents/JsonlWatcher.h"
#include "agents/LogTailer.h"
#include "agents/ProcessMonitor.h"
#include "app/AppLog.h"
#include "app/AppMirrorHost.h"
#include "app/CodexRemoteWiring.h"
#include "app/ControllerScreenScan.h"
#include "app/SessionTerminalQueries.h"
#include "app/LocalPermissionDecisions.h"
#include "app/TerminalQuestionAnswering.h"
#include "app/TerminalRemoteCommandRoutes.h"
#include "app/TranscriptActivity.h"
#include "app/UploaderSessionMirror.h"
#include "backend/AuthManager.h"
#include "backend/BackendMirror.h"
#include "backend/ConversationChanges.h"
#include "backend/ConversationEventEmitter.h"
#include "platform/AccessibilityTrust.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/HeapTrim.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SecretVault.h"
#include "platform/SerialQueue.h"
#include "platform/SoftAssert.h"
#include "platform/TerminalLauncher.h"
#include "platform/TtyDevice.h"
#include "platform/Workspace.h"
#include "services/AccessibilityManager.h"
#include "services/AppSignals.h"
#include "services/SettingsManager.h"
#include "services/SleepManager.h"
#include "services/SoundPlayer.h"
#include "session/DisplayState.h"
#include "session/IslandViewModel.h"
#include "session/PermissionHookLink.h"
#include "session/RefreshCoordinator.h"
#include "session/ScreenScanner.h"
#include "session/SessionListSources.h"
#include "session/SessionStore.h"
#include "shared/Agent.h"
#include "terminal/TerminalInputDriver.h"
#include "transcripts/FolderChangeJournal.h"
#include "ui/InstallOnboardingController.h"
#include "ui/IslandWindowController.h"
#include "ui/ProjectGroups.h"
#include "ui/ProjectSessionsWindowCoordinator.h"
#include "ui/StatusMenuViewModel.h"
#include "ui/TerminalFocus.h"
#include "usage/AgentUsage.h"
#include "usage/UsageDataProvider.h"
#include "usage/UsageGatherer.h"

#include <QGuiApplication>
#include <QPointer>
#include <QUrl>

namespace {

using AppLog::log;

// Only files whose writer is surely gone: the single-instance lock is held, and a minute
// passes no write of ours.
constexpr std::chrono::seconds kLeftoverAge{60};

// A kill in the middle of an atomic write leaves its temporary file beside the target.
void removeInterruptedWrites()
{
    // The sweep covers just these folders and the runtime folder added below. A new atomic write
    // target elsewhere needs its folder added here, or its leftovers stay on disk.
    QStringList folders{Paths::hookDir(),
                        Paths::home(QStringLiteral(".claude")),
                        Paths::home(QStringLiteral(".codex")),
                        Paths::home(QStringLiteral(".gemini")),
                        Paths::home(QStringLiteral(".cursor")),
                        Paths::home(QStringLiteral(".codeium")),
                        Paths::home(QStringLiteral(".factory")),
                        Paths::home(QStringLiteral(".kiro/hooks")),
                        Paths::home(QStringLiteral(".config/opencode/plugins")),
                        Paths::home(QStringLiteral(".cache/Vestibrook")),
                        Paths::configHome() + QStringLiteral("/vestibrook")};
    // The runtime folder is optional; without one the sweep goes on with the fixed list.
    if (const auto runtime = Paths::runtimeDir())
        folders << *runtime;
    int removed = 0;
    // std::as_const keeps the loop from detaching the implicitly shared list.
    for (const QString& folder : std::as_const(folders))
        removed += AtomicFile::removeLeftovers(folder, kLeftoverAge);
    if (removed > 0)
        log(QStringLiteral("Removed %1 temporary files of interrupted writes").arg(removed));
}

// The agents' files. The launch's own reads serve the first lists only when those lists are made
// at start-up; after onboarding, the first lists are read afresh.
SessionSources sessionSources(const std::shared_ptr<Clock>& clock, bool listsAtStart,
                              std::optional<LaunchSessionRead::Reads> launch)
{
    // Starts from the ordinary sources and replaces the two conversation reads when the launch
    // supplied them. On a first run with a launch read present, listsAtStart is false, so both
    // sources stay as they are and the launch's reads are dropped when the function returns.
    SessionSources sources = SessionSources::standard(clock);
    if (listsAtStart && launch) {
        sources.newestConversations = std::move(launch->newest);
        sources.recentConversations = std::move(launch->recent);
    }
    return sources;
}

// A missing dependency is a fault of the composition: it is named, and fatal where assertions are.
bool isComplete(const AppController::Dependencies& dependencies)
{
    // The missing names go into one log line, so a caller that forgot several ports sees them
    // together and not one at a time.
    const QStringList unfilled = dependencies.unfilled();
    if (!unfilled.isEmpty())
        log(QStringLiteral("Unfilled ports: ") + unfilled.join(QStringLiteral(", ")));
    return unfilled.isEmpty();
}

}  // namespace

// Fills the dependencies with the production parts. The three objects that need a parent are given
// as factories, because the controller that becomes their parent does not exist yet.
AppController::Dependencies AppController::Dependencies::standard(AppServices services, std::shared_ptr<Clock> clock)
{
    // What the later initialisers need is taken out first: a braced list is evaluated in order, so
    // once .services is initialised the parameter has been moved from and its workspace pointer
    // would be empty.
    TerminalInputInjector& injector = services.injector;
    std::shared_ptr<Workspace> workspace = services.workspace;
    return {.services = std::move(services),
            .clock = std::move(clock),
            .makeIslandViewModel =
                [workspace = std::move(workspace)](const std::shared_ptr<Clock>& clock, SessionSources sources,
                                                   UsageDataProvider& usage, QObject* parent) {
                    // The clock is the factory's own argument. The outer one has already been
                    // moved into the result and would be null here.
                    return new IslandViewModel(AccessibilityTrust::system(), TtyDevice::system(), workspace, clock,
                                               std::move(sources), usage, SoundPlayer::shared(), parent);
                },
            .makeUsageProvider =
                [](UsageSnapshotCoordinator& snapshots, QObject* parent) {
                    return new UsageDataProvider(snapshots, parent);
                },
            .makeUploader = [](QObject* parent) { return new BackendMirror(parent); },
            .screenScanProbes = std::make_shared<const ScreenScanProbes>(ScreenScanProbes::standard(injector)),
            .codexPermissionProbes =
                std::make_shared<const CodexPermissionProbes>(CodexPermissionProbes::standard(injector))};
}

// Lists the empty ports in the order of the table, so a null clock and a missing makeUploader give
// "AppController.clock" and "AppController.makeUploader". launchSessions is not in the table,
// since sessionSources() copes without it. A new required dependency needs a row here, or the
// constructor will use it unchecked.
QStringList AppController::Dependencies::unfilled() const
{
    const std::pair<const char*, bool> required[] = {{"workspace", services.workspace != nullptr},
                                                     {"gatherUsage", bool(services.gatherUsage)},
                                                     {"clock", clock != nullptr},
                                                     {"makeIslandViewModel", bool(makeIslandViewModel)},
                                                     {"makeUsageProvider", bool(makeUsageProvider)},
                                                     {"makeUploader", bool(makeUploader)},
                                                     {"screenScanProbes", screenScanProbes != nullptr},
                                                     {"codexPermissionProbes", codexPermissionProbes != nullptr}};
    QStringList names;
    for (const auto& [name, filled] : required)
        if (!filled)
            names << QStringLiteral("AppController.") + QLatin1String(name);
    return names;
}

// Builds everything but starts none of the watchers. The order of the body matters: each object is
// handed references to ones made above it, so a statement can move up only as far as the last
// thing it refers to. The dependencies are used up on the way, with gatherUsage and launchSessions
// moved out, so neither may be read from them again further down.
AppController::AppController(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      m_auth(dependencies.services.auth),
      m_onboarding(dependencies.services.onboarding),
      m_sleepManager(dependencies.services.sleepManager),
      m_secrets(dependencies.services.secrets),
      m_injector(dependencies.services.injector),
      m_workspace(dependencies.services.workspace),
      m_clock(dependencies.clock)
{
    VB_ASSERT(isComplete(dependencies), return);
    // The one usage provider and the one status table (the session model's) come first: the
    // menu reads both.
    m_usageSnapshots = std::make_unique<UsageSnapshotCoordinator>(std::move(dependencies.services.gatherUsage), m_clock);
    m_usageProvider = dependencies.makeUsageProvider(*m_usageSnapshots, this);
    // Read once and kept, so that the choice of sources, the first refresh and the queued show of
    // the island follow the same answer even if the onboarding state changes meanwhile.
    const bool onboardingDone = m_onboarding.isCompleted();
    m_islandViewModel = dependencies.makeIslandViewModel(
        m_clock, sessionSources(m_clock, onboardingDone, std::move(dependencies.launchSessions)), *m_usageProvider,
        this);
    // The usage totals read the day's transcripts, the files the first list reads: they wait for
    // the list, which a user waits for, and start at the ceiling when it is slow.
    m_usageStartHold = m_usageSnapshots->holdGatherings(usageStartCeiling);
    // Either this callback or the ceiling given above ends the hold, whichever comes first. The
    // callback is set before the first refresh is asked for further down, so the first complete
    // list cannot pass unnoticed.
    m_islandViewModel->refreshCoordinator().onFirstCompleteList = [this] { m_usageStartHold.reset(); };
    m_terminalQueries = std::make_shared<SessionTerminalQueries>(
        m_islandViewModel->sessionStore(), m_islandViewModel->permissionBoard(), m_islandViewModel->terminalBindings(),
        m_islandViewModel->clock(), m_injector);
    // The model gets a plain pointer. Ownership stays with m_terminalQueries, which is shared with
    // the decider's lookup and the mirror host.
    m_islandViewModel->setSessionTerminals(m_terminalQueries.get());
    // The mirror is made here and starts its work once its host is given (bootstrapServices), so
    // every service made from now on can be handed it.
    log(QStringLiteral("bootstrapServices creating uploader"));
    m_uploader = dependencies.makeUploader(this);
    log(QStringLiteral("bootstrapServices uploader created"));
    m_menuViewModel = new StatusMenuViewModel(m_islandViewModel->agentStatus(), m_islandViewModel->listSources(),
                                              *m_usageProvider, *m_usageSnapshots, m_clock, this);
    m_processMonitor = std::make_unique<ProcessMonitor>(m_workspace, m_clock);
    m_logTailer = std::make_unique<LogTailer>();
    m_stateDetector = std::make_unique<AgentStateDetector>(m_clock);
    m_eventWatcher = std::make_unique<EventWatcher>(EventWatcher::Limits{}, releaseFreedHeap);
    // The link holds the permission board and the event watcher together, so both must exist by
    // now. handleRawHookEvent() settles each raw event through it, and an abandoned wait is
    // reported to it.
    m_hookLink = std::make_unique<PermissionHookLink>(m_islandViewModel->permissionBoard(), *m_eventWatcher);
    // The decider is a child object and so is deleted after the controller's members. Its terminal
    // lookup therefore captures its own share of the queries, not the controller.
    m_decider = new PermissionDecider(
        *m_islandViewModel,
        PermissionDecider::Roads::standard(*m_hookLink, m_injector, m_workspace,
                                           [queries = m_terminalQueries](const QString& sessionId) {
                                               return queries->findTTYForSession(sessionId);
                                           }),
        m_clock, this);
    m_permissionDecisions = std::make_unique<LocalPermissionDecisions>(*m_decider);
    m_jsonlWatcher = std::make_unique<JsonlWatcher>(ConversationReader::FolderChangeJournal::shared(),
                                                     JsonlWatcher::Settings{}, m_clock);
    // Made ahead of m_transcriptActivity, which is given a reference to this queue.
    m_codexFileActiveQueue = std::make_unique<SerialQueue>(QStringLiteral("vestibrook.codex-file-active"));
    m_screenScan = std::make_unique<ControllerScreenScan>(
        m_islandViewModel->sessionStore(), m_islandViewModel->permissionBoard(), m_islandViewModel->terminalBindings(),
        m_islandViewModel->lifecycle(), *m_islandViewModel, m_islandViewModel->codexChecks(), *m_uploader,
        *dependencies.screenScanProbes, *dependencies.codexPermissionProbes, m_clock);
    // Has to follow m_screenScan, whose codexPermissions() it uses, so that the screen scan and
    // the transcript activity work on the same object.
    m_transcriptActivity = std::make_unique<TranscriptActivity>(
        m_islandViewModel->lifecycle(), m_islandViewModel->doneTurnGate(), m_islandViewModel->permissionBoard(),
        *m_islandViewModel, m_screenScan->codexPermissions(), *m_codexFileActiveQueue, m_clock);

    log(QStringLiteral("AppController.init begin"));
    // The first session list is gathered off the main thread (from the launch's own read, when
    // one runs) while the hooks are installed and the windows are built, so that it is ready
    // when the island first shows.
    if (onboardingDone)
        m_islandViewModel->refresh(true);
    removeInterruptedWrites();
    HookInstaller::installAll();
    log(QStringLiteral("AppController.init hook installer done"));

    // Only ids that arrive after start-up; the start-up task adopts the one present now.
    connect(&m_auth, &AuthManager::userIdChanged, this, [this] {
        // The signal also covers a change to no id or to an empty one. Those adopt nothing;
        // leaving an account is handled by handlePairingDisconnected().
        const auto userId = m_auth.userId();
        if (!userId || userId->isEmpty())
            return;
        // Queued, so that the adoption with its refresh does not run inside the signal's emission.
        // The id is captured by value and stays the one this signal reported.
        QMetaObject::invokeMethod(this, [this, id = *userId] { handleUserIdChanged(id); }, Qt::QueuedConnection);
    });

    // The callbacks are in place before bootstrapServices() starts the process monitor and the
    // event watcher, so their first reports already find a receiver.
    wireServiceCallbacks();
    log(QStringLiteral("AppController.init wire done"));

    const AppSignals& appSignals = AppSignals::shared();
    connect(&appSignals, &AppSignals::installOnboardingDidComplete, this,
            &AppController::handleInstallOnboardingDidComplete);
    // A first run closed unfinished still leaves the app usable: the island comes up all the same.
    connect(&appSignals, &AppSignals::installOnboardingDismissed, this, &AppController::showIslandAndRefresh);
    log(QStringLiteral("AppController.init onboarding observer done"));
    connect(&appSignals, &AppSignals::didUnpairCurrentMac, this, &AppController::handleDidUnpairCurrentMac);
    connect(&appSignals, &AppSignals::accessibilityRequired, this, &AppController::handleAccessibilityRequired);
    // The cast gives null under a plain QCoreApplication. The controller then works without the
    // check made on activation.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                handleAppDidBecomeActive();
        });

    log(QStringLiteral("AppController.init onboardingDone=") + Log::boolText(onboardingDone));
    // Queued in this order, a finished onboarding shows the island before the uploader exists.
    if (onboardingDone)
        QMetaObject::invokeMethod(this, [this] { showIslandAndRefresh(); }, Qt::QueuedConnection);
    // Posted, not called, so that the constructor returns first. Unlike the invokeMethod calls,
    // this post has no context object that would cancel it, hence the guarded pointer tested
    // inside.
    MainQueue::post([self = QPointer<AppController>(this)] {
        log(QStringLiteral("AppController.init scheduling bootstrapServices"));
        if (self)
            self->bootstrapServices();
    });
    log(QStringLiteral("AppController.init end"));
}

// The services go before the models they report to (children, deleted after the members).
AppController::~AppController() = default;

// The match is exact and case-sensitive. Anything unknown falls back to the cat, the empty name
// included: "ghost" gives the ghost, but "Ghost" gives the cat.
CharacterStyle AppController::characterStyleFromName(const QString& name)
{
    if (name == QLatin1String("ghost"))
        return CharacterStyle::ghost;
    if (name == QLatin1String("octopus"))
        return CharacterStyle::octopus;
    return CharacterStyle::cat;
}

// Every service delivers on the main thread; the callbacks only have to outlive the controller safely.
void AppController::wireServiceCallbacks()
{
    const QPointer<AppController> self(this);
    m_stateDetector->onStatusUpdate = [self](const StatusUpdate& update) {
        if (self)
            self->handleStatusUpdate(update);
    };
    m_processMonitor->onAgentStarted = [self](Agent agent) {
        if (self)
            self->handleAgentStarted(agent);
    };
    m_processMonitor->onAgentStopped = [self](Agent agent) {
        if (self)
            self->handleAgentStopped(agent);
    };
    m_logTailer->onOutput = [self](Agent agent, const QString& text) {
        if (self)
            self->handleAgentOutput(agent, text);
    };
    // One hook event can reach the controller by two callbacks: this one only prompts a refresh of
    // the list and the menu, while onRawEvent brings the payload that the model and the hook link
    // work on.
    m_eventWatcher->onEvent = [self](const QString& event, const QString& sessionId, const QString& cwd) {
        if (self)
            self->handleHookEvent(event, sessionId, cwd);
    };
    m_eventWatcher->onRawEvent = [self](const QString& event, const QJsonObject& payload) {
        if (self)
            self->handleRawHookEvent(event, payload);
    };
    // A waiting permission hook is taken up; once the model has made its card, the link ties
    // the two together, or lets the hook go when no card stands for it.
    m_eventWatcher->onWaitingRequest = [](const EventWatcher::Event& event) {
        // Decided from the event's name alone, so this callback needs no controller and captures
        // none.
        return PermissionHookLink::takesUp(event.event);
    };
    m_eventWatcher->onWaitAbandoned = [self](const QString& requestId) {
        if (self)
            self->m_hookLink->abandon(requestId);
    };
    // The watcher gets the handler's answer back; once the controller is gone the answer is false.
    m_jsonlWatcher->onFileActive = [self](const QString& path) {
        return self && self->m_transcriptActivity->handleSessionFileActive(path);
    };
    m_jsonlWatcher->onChange = [self] {
        if (self)
            self->handleTranscriptChange();
    };
}

// Starts the services once the constructor has finished. The uploader is configured before any
// watcher starts, so an event that leads to an upload finds the host and the routes already set.
void AppController::bootstrapServices()
{
    // The session mirror doubles as the mark that this has run, so a second call changes nothing.
    if (m_sessionMirror)
        return;
    log(QStringLiteral("bootstrapServices"));
    // Must exist before the start-up task runs, since adopting an account hands the event emitter
    // to this mirror without testing for it.
    m_sessionMirror = std::make_unique<UploaderSessionMirror>(*m_uploader);
    m_islandViewModel->setSessionMirror(m_sessionMirror.get());
    log(QStringLiteral("bootstrapServices uploader assigned"));
    configureUploader(*m_uploader);
    log(QStringLiteral("bootstrapServices uploader configured"));

    // Queued, so the task starts only after this function has returned and the services below have
    // been started. The returned task is discarded; the coroutine goes on without anyone waiting
    // for it.
    QMetaObject::invokeMethod(this, [this] { (void)runStartupTask(); }, Qt::QueuedConnection);

    log(QStringLiteral("bootstrapServices starting processMonitor"));
    m_processMonitor->startMonitoring();
    log(QStringLiteral("bootstrapServices processMonitor started"));
    log(QStringLiteral("bootstrapServices starting eventWatcher"));
    m_eventWatcher->startListening();
    log(QStringLiteral("bootstrapServices eventWatcher started"));

    // A one-shot timer whose handle is kept in a member. Transcript watching therefore begins
    // later than the other services.
    m_jsonlWatcherStart = m_clock->startTimer(jsonlWatcherStartDelay, false, [self = QPointer<AppController>(this)] {
        if (self)
            self->startJsonlWatcherDeferred();
    });
    startScreenPolling();
    // Checked at the end because configureUploader() and the lines above fill some of these ports.
    // An earlier check would report them as missing.
    const QStringList unfilled = unfilledPorts();
    VB_ASSERT(unfilled.isEmpty(), log(QStringLiteral("Unfilled ports: ") + unfilled.join(QStringLiteral(", "))));
    // Listeners find the mirror configured and the monitors started, but not yet the transcript
    // watcher, which waits for its timer, nor an adopted account, which the queued start-up task
    // sees to.
    emit servicesStarted();
}

// Gathers what is still empty after wiring, whereas Dependencies::unfilled() looks at what the
// constructor was given. Before bootstrapServices() the result contains at least
// "AppController.sessionMirror" and "AppController.codexRemoteControl".
QStringList AppController::unfilledPorts() const
{
    QStringList unfilled = m_islandViewModel->unfilledPorts() + m_uploader->unfilledPorts() + m_decider->unfilledRoads();
    if (!m_sessionMirror)
        unfilled << QStringLiteral("AppController.sessionMirror");
    if (!m_codexRemoteControl)
        unfilled << QStringLiteral("AppController.codexRemoteControl");
    return unfilled;
}

void AppController::startJsonlWatcherDeferred()
{
    log(QStringLiteral("bootstrapServices starting jsonlWatcher"));
    m_jsonlWatcher->startWatching();
    log(QStringLiteral("bootstrapServices jsonlWatcher started"));
}

// Gives the uploader its host, forwards its published settings to the model, and then installs the
// handlers for remote commands and decisions. It uses the decider, the screen scan and the
// terminal queries, so those must have been made.
void AppController::configureUploader(BackendMirror& uploader)
{
    const IslandViewModel& model = *m_islandViewModel;
    AppMirrorHost::SessionOwners session{
        .queries = {model.sessionStore(), model.permissionBoard(), model.terminalBindings(), *model.clock()},
        .activation = model.promptActivation(),
        .turnEnds = model.turnEnds(),
        .lifecycle = model.lifecycle(),
        .refresh = model.refreshCoordinator()};
    m_mirrorHost = std::make_shared<AppMirrorHost>(AppMirrorHost::Parts{.controller = *this,
                                                                         .screenScan = *m_screenScan,
                                                                         .mirror = uploader,
                                                                         .session = session,
                                                                         .decider = *m_decider,
                                                                         .sleep = m_sleepManager,
                                                                         .terminals = m_terminalQueries});
    // Comes before the command routes, whose terminal lookup goes through uploader.host().
    uploader.setHost(m_mirrorHost);

    // The published settings reach the session model on the main queue: the current value
    // at once, then every change.
    auto forwardStyle = [this, &uploader] {
        // The value is read when the signal arrives and travels with the queued call. Two quick
        // changes are therefore applied in their order, each with its own value, and a call still
        // queued when the controller goes is dropped with it.
        const CharacterStyle style = characterStyleFromName(uploader.characterStyle());
        QMetaObject::invokeMethod(this, [this, style] { m_islandViewModel->display().setCharacterStyle(style); },
                                  Qt::QueuedConnection);
    };
    auto forwardPinned = [this, &uploader] {
        QMetaObject::invokeMethod(
            this,
            [this, projects = uploader.pinnedProjects()] { m_islandViewModel->display().setPinnedProjects(projects); },
            Qt::QueuedConnection);
    };
    auto forwardMuted = [this, &uploader] {
        QMetaObject::invokeMethod(
            this,
            [this, projects = uploader.mutedProjects()] { m_islandViewModel->display().setMutedProjects(projects); },
            Qt::QueuedConnection);
    };
    connect(&uploader, &BackendMirror::characterStyleChanged, this, forwardStyle);
    connect(&uploader, &BackendMirror::pinnedProjectsChanged, this, forwardPinned);
    connect(&uploader, &BackendMirror::mutedProjectsChanged, this, forwardMuted);
    forwardStyle();
    forwardPinned();
    forwardMuted();

    m_codexRemoteControl = makeCodexRemoteControl(uploader, *m_decider, this);
    bindCodexResumePTYDecisions(uploader, *m_decider);
    bindCodexDesktopIPCDecisions(uploader, *m_decider);
    // Takes the same Codex permission object that the screen scan uses, so that what is seen on
    // screen and what is answered remotely refer to one state.
    bindCodexRemoteTUIPermission(uploader, *m_decider, m_screenScan->codexPermissions(), m_injector);
    // A driver made earlier is kept, so a repeated configuration would not replace the one already
    // shared with the routes.
    if (!m_terminalInput)
        m_terminalInput = makeTerminalInputDriver();
    // The routes share ownership of the input driver, but their lambdas refer to the uploader
    // itself, so they must not be called after it is gone. Only the host name of the base address
    // is passed on; scheme, port and path are cut off, and an address that cannot be parsed gives
    // an empty host.
    uploader.setRemoteCommandRoutes(std::make_shared<TerminalRemoteCommandRoutes>(
        m_injector, m_terminalInput,
        [&uploader](const QString& sessionId, const std::optional<QString>& folder,
                    const std::optional<QString>& agent) -> std::optional<QString> {
            // Asks for the host on each call, so the lookup follows whichever host is set at that
            // moment.
            return uploader.host().findTTYForRemotePrompt(sessionId, folder, agent);
        },
        [&uploader] { return uploader.committedSessionRows(); },
        OtherRemoteRoutes{.launcher = TerminalLauncher::system(),
                          .workspace = m_workspace,
                          .attachmentHost = QUrl(uploader.baseAddress()).host()}));
}

// The start-up in order: the paired account is checked against its device row before it is
// adopted, so a computer unpaired while it was off starts no per-user work; adopting it runs
// every per-account step, as a pairing made later does.
QCoro::Task<> AppController::runStartupTask()
{
    // Without the pairing's token the device row check would read no row and unpair.
    co_await m_secrets.ready();
    log(QStringLiteral("bootstrapServices startup task begin"));
    // A copy taken before the wait below, to be compared afterwards with the account present then.
    const std::optional<QString> userId = m_auth.userId();
    // Without an account the usage timers still start, so usage is refreshed and the report
    // written on an unpaired computer too.
    if (!userId) {
        startUsageSync();
        log(QStringLiteral("bootstrapServices startup task end"));
        co_return;
    }
    log(QStringLiteral("bootstrapServices checking heartbeat row"));
    // The controller can be destroyed while the check is awaited, yet the coroutine would still
    // resume. No member may be touched after the wait before this pointer has been tested.
    const QPointer<AppController> self(this);
    co_await m_uploader->checkHeartbeatRowOnStartup(*userId);
    if (!self)
        co_return;
    log(QStringLiteral("bootstrapServices heartbeat row check done"));
    // The check unpairs a computer whose device row is gone; then nothing per-user starts.
    if (m_auth.isPaired() && m_auth.userId() == userId) {
        // Being paired is not enough; the id must also be the one that was checked. If another
        // account was paired during the wait, its own userIdChanged has queued an adoption, and
        // adopting the older id here would compete with it.
        log(QStringLiteral("bootstrapServices updating userId after pairing"));
        // The device row was just confirmed, so no immediate heartbeat.
        adoptAccount(*userId, false);
    }
    // When the check has unpaired the computer, not even the usage timers were started here. A
    // later pairing starts them through adoptAccount().
    log(QStringLiteral("bootstrapServices startup task end"));
}

// The start-up task and a later pairing both come through here and differ only in verifyDeviceRow.
// Adopting the same id again is harmless to the emitter and the usage timers, since both starters
// return early when their work is already in place.
void AppController::adoptAccount(const QString& userId, bool verifyDeviceRow)
{
    m_uploader->setUserId(userId, verifyDeviceRow);
    startEventEmitter(userId);
    startUsageSync();
    m_islandViewModel->accountAdopted();
    // Last, so that the conversations read by this refresh meet the new account's event sink.
    m_islandViewModel->refresh(true);
}

// Conversation events belong to the paired user: every user id the controller adopts, at
// start-up or later, needs its emitter (a pairing made while the app runs as much as one found
// at launch), and the emitter goes with the pairing so that nothing more is sent for a user who
// has left.
void AppController::startEventEmitter(const QString& userId)
{
    // The same user keeps the emitter, along with the sink and the mirror already tied to it.
    if (m_eventEmitter && m_eventEmitter->userId() == userId)
        return;
    // The former user's emitter goes before the checks below. If one of them returns early, no
    // sink is left behind that would still send for that user.
    dropEventEmitter();
    if (!m_uploader || !m_uploader->client() || userId.isEmpty())
        return;
    m_eventEmitter = ConversationEventEmitter::create(m_uploader->client(), userId);
    // The detector is made once and survives dropEventEmitter(), so a change of account replaces
    // the emitter but keeps the same detector.
    if (!m_conversationChanges)
        m_conversationChanges = std::make_shared<ConversationChangeDetector>();
    // The sink holds its own shares of the detector and the emitter, so it stays valid for as long
    // as the model keeps it, whatever happens to the members.
    m_islandViewModel->setConversationEventSink(
        [changes = m_conversationChanges, emitter = m_eventEmitter](const QList<ConversationReader::ConversationInfo>& read) {
            changes->emitConversationChanges(read, *emitter);
        });
    m_sessionMirror->setEventEmitter(m_eventEmitter);
}

// Takes the emitter from both places that were given it before letting go of the member. Resetting
// the member alone would not be enough, because the sink's share would keep the old emitter alive
// and in use.
void AppController::dropEventEmitter()
{
    m_islandViewModel->setConversationEventSink({});
    // An unpairing can arrive before bootstrapServices() has made the mirror.
    if (m_sessionMirror)
        m_sessionMirror->setEventEmitter(nullptr);
    m_eventEmitter.reset();
}

void AppController::startUsageSync()
{
    // The repeating timer's handle is also the mark that syncing runs. handlePairingDisconnected()
    // clears it, which lets the next adoption start both timers again.
    if (m_usageSyncTimer)
        return;
    const QPointer<AppController> self(this);
    m_usageSyncTimer = m_clock->startTimer(usageSyncInterval, true, [self] {
        if (self)
            self->usageSyncTick();
    });
    // The first run has a one-shot timer of its own, and it is the run that writes the usage
    // report.
    m_initialUsageSync = m_clock->startTimer(initialUsageSyncDelay, false, [self] {
        if (self)
            self->initialUsageSync();
    });
}

void AppController::usageSyncTick()
{
    (void)runUsageSync(false);
}

void AppController::initialUsageSync()
{
    (void)runUsageSync(true);
}

// Refreshes the usage, optionally writes the report, uploads, and then sends a heartbeat if one is
// due. Each wait may outlive the controller or the uploader, so the pointers are tested again
// after a wait before members are used.
QCoro::Task<> AppController::runUsageSync(bool writeReport)
{
    const QPointer<AppController> self(this);
    co_await m_usageProvider->refreshUsage();
    if (!self)
        co_return;
    // A local copy, so the report and the upload show the same figures even if the provider
    // refreshes again during a wait.
    const QMap<QString, AgentUsage> usage = m_usageProvider->usageByAgent();
    // A report that cannot be written changes nothing else.
    if (writeReport)
        Log::overwriteRuntimeFile(usageReportFileName, formatUsageDebugLines(usage).toUtf8());

    const QPointer<BackendMirror> uploader(m_uploader);
    if (!uploader)
        co_return;
    co_await uploader->syncUsage(usage);
    if (!self || !uploader)
        co_return;
    // Counted after the upload, so the heartbeat carries the number of sessions at the time it is
    // sent and not the number from before the wait.
    const int liveSessions = liveSessionCount();
    co_await uploader->sendHeartbeatIfDue(liveSessions);
}

// Writes a heading and one line per agent in key order. A single agent "codex" with 12 and 40
// percent, 1000 tokens in and 50 out gives "Usage refresh: 1 agents" and then "codex: session=12%
// weekly=40% in=1000 out=50". An empty map gives the heading with 0 and a blank line.
QString AppController::formatUsageDebugLines(const QMap<QString, AgentUsage>& usageByAgent)
{
    QStringList lines;
    for (auto it = usageByAgent.cbegin(); it != usageByAgent.cend(); ++it) {
        const AgentUsage& usage = it.value();
        lines << it.key() + QStringLiteral(": session=") + QString::number(usage.sessionPct) +
                     QStringLiteral("% weekly=") + QString::number(usage.weeklyPct) + QStringLiteral("% in=") +
                     QString::number(usage.inputTokens) + QStringLiteral(" out=") +
                     QString::number(usage.outputTokens);
    }
    return QStringLiteral("Usage refresh: ") + QString::number(usageByAgent.size()) + QStringLiteral(" agents\n") +
           lines.join(u'\n') + u'\n';
}

// Counts the published conversations that are working or waiting for permission, leaving out muted
// projects. With one active, one waiting for permission and one active in a muted project, the
// result is 2.
int AppController::liveSessionCount() const
{
    int count = 0;
    for (const auto& conversation : m_islandViewModel->sessionStore().published()) {
        using ConversationReader::SessionState;
        if (conversation.state != SessionState::active && conversation.state != SessionState::permission)
            continue;
        if (!m_islandViewModel->display().checkProjectMuted(conversation.projectName))
            ++count;
    }
    return count;
}

void AppController::startScreenPolling()
{
    // A second call would otherwise replace the running timer and restart its interval.
    if (m_screenPollTimer)
        return;
    m_screenPollTimer = m_clock->startTimer(screenPollInterval, true, [self = QPointer<AppController>(this)] {
        if (self)
            self->screenPollTick();
    });
}

void AppController::screenPollTick()
{
    m_screenScan->tick();
}

void AppController::handleStatusUpdate(const StatusUpdate& update)
{
    VB_ASSERT_MAIN_THREAD(return);
    m_islandViewModel->applyStatusUpdate(update);
    // The upload runs as its own task, after the models have taken the update.
    QMetaObject::invokeMethod(
        this,
        [this, update] {
            // The update was captured by value, because the reference passed to the handler may
            // end with the callback, before this queued call runs.
            if (m_uploader)
                (void)m_uploader->uploadAgentStatus(update);
        },
        Qt::QueuedConnection);
}

void AppController::handleAgentStarted(Agent agent)
{
    m_stateDetector->agentStarted(agent);
    // The old tail is stopped before the search for a log. If the agent has no log folder, or the
    // folder holds no log, nothing goes on reading the file of an earlier run.
    m_logTailer->stopTailing(agent);
    const auto directories = LogTailer::logDirectories();
    const auto directory = directories.find(agent);
    // An agent without a log folder is still known to the state detector; only the tailing is left
    // out.
    if (directory == directories.end())
        return;
    // The file is picked once, at the agent's start. This handler does not move on to a newer log
    // until the agent is reported as started again.
    if (const auto logFile = LogTailer::latestLogFile(directory->second))
        m_logTailer->startTailing(agent, *logFile);
}

void AppController::handleAgentStopped(Agent agent)
{
    m_stateDetector->agentStopped(agent);
    m_logTailer->stopTailing(agent);
}

// Splits the text at line feeds and hands each line to both the state detector and the environment
// record. Empty pieces are dropped, so "a", two line feeds and "b" give two lines. The text is not
// buffered between calls, so a line that arrives in two parts is handled as two.
void AppController::handleAgentOutput(Agent agent, const QString& text)
{
    VB_ASSERT_MAIN_THREAD(return);
    // Lines are passed on as they are: a carriage return stays part of its line.
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        m_stateDetector->processLogLine(line, agent);
        m_islandViewModel->environment().recordOutputLine(line, agent);
    }
}

void AppController::handleHookEvent(const QString& /*event*/, const QString& /*sessionId*/, const QString& /*cwd*/)
{
    VB_ASSERT_MAIN_THREAD(return);
    // The event's details are not needed here: it serves only as a sign that the list may be out
    // of date, and the refresh is not a forced one.
    m_islandViewModel->refresh(false);
    m_menuViewModel->announceChange();
}

void AppController::handleRawHookEvent(const QString& event, const QJsonObject& payload)
{
    VB_ASSERT_MAIN_THREAD(return);
    m_islandViewModel->handleEvent(event, payload);
    // Must come after the model's handling. Settled first, the link would find no card for the
    // request yet and would let the waiting hook go.
    m_hookLink->settle(event, payload);
}

PermissionDecisions& AppController::permissionDecisions() const
{
    return *m_permissionDecisions;
}

void AppController::handleTranscriptChange()
{
    VB_ASSERT_MAIN_THREAD(return);
    m_islandViewModel->refresh(false);
}

void AppController::handleUserIdChanged(const QString& userId)
{
    // This pairing has not been through the start-up check, so the uploader is told to verify the
    // device row, unlike in runStartupTask().
    adoptAccount(userId, true);
}

void AppController::handleInstallOnboardingDidComplete()
{
    log(QStringLiteral("installOnboardingDidComplete received"));
    showIslandAndRefresh();
}

// Reached from the queued call of a finished onboarding and from the signals for onboarding
// completed or dismissed. Repeated calls are fine, since the window controller is built once and
// then reused.
void AppController::showIslandAndRefresh()
{
    log(QStringLiteral("showIslandAndRefresh begin"));
    islandController().show();
    m_islandViewModel->refreshAccessibilityGate(true);
    // On a first run this is the forced refresh that the constructor left out; after a finished
    // onboarding it follows the one made there.
    m_islandViewModel->refresh(true);
    log(QStringLiteral("showIslandAndRefresh end"));
}

// Builds the window controller on first use together with the helpers it refers to. Calling this
// is what creates it, so code that only wants to know about the island should test the pointer, as
// islandFrame() does.
IslandWindowController& AppController::islandController()
{
    if (!m_islandController) {
        // The answering helper and the terminal focus are made first, because the window
        // controller is handed the one by reference and a callback that leads to the other. The
        // uploader is fetched through a guarded pointer at each use and is null once the
        // controller has gone.
        m_questionAnswering = std::make_unique<TerminalQuestionAnswering>(
            m_islandViewModel->sessionStore(), m_islandViewModel->permissionBoard(),
            [self = QPointer(this)]() -> BackendMirror* { return self ? self->m_uploader : nullptr; });
        // Held by shared pointer so that the focus callback below can keep a weak one and do
        // nothing after the controller's share is released.
        m_terminalFocus = std::make_shared<TerminalFocus>(
            m_islandViewModel->agentStatus(), m_workspace,
            [uploader = m_uploader](const QString& id) { return uploader->openCodexRemoteTUI(id); });
        // The shared project windows outlive this controller.
        const auto focusSession = [focus = std::weak_ptr(m_terminalFocus)](const ConversationReader::ConversationInfo& c) {
            if (const auto alive = focus.lock())
                alive->focusSessionTerminal(c);
        };
        ProjectSessionsWindowCoordinator::shared().onFocusSession = focusSession;
        m_islandController = new IslandWindowController(
            *m_islandViewModel, m_islandViewModel->sessionStore(), m_islandViewModel->doneCards(),
            {.decisions = *m_permissionDecisions,
             .answering = *m_questionAnswering,
             .usage = *m_usageProvider,
             .mirror = *m_uploader,
             .doneDuration = [] { return SettingsManager::shared().doneNotificationDuration(); },
             .openSettings = [this] { emit settingsRequested(); },
             .clock = m_clock,
             .claudePlanLookup = [&secrets = m_secrets] { return UsageGatherer::claudePlanName(secrets); },
             .focusSession = focusSession,
             .openOlderSessions =
                 [this] {
                     ProjectSessionsWindowCoordinator::shared().showProjectSessionsWindow(
                         ProjectGroups::allSessionsId, tr("Older Sessions"), *m_islandViewModel);
                 }},
            this);
        // The model's passes and timers begin with the island's first show.
        connect(m_islandController, &IslandWindowController::windowsBuilt, m_islandViewModel,
                [model = m_islandViewModel] {
                    // The connection is made before this function returns the controller, so the
                    // show() called on the result cannot announce its windows before the model
                    // listens. The model is the context object, which ends the connection with it.
                    model->refresh(false);
                    model->startTimers();
                });
    }
    return *m_islandController;
}

// Supplies the driver with its system services and two publishing callbacks. Both callbacks post
// to the main queue and test the controller there, so they themselves touch none of its state.
std::shared_ptr<TerminalInputDriver> AppController::makeTerminalInputDriver()
{
    auto deps = TerminalInputServices::system(m_injector);
    deps.publishTuiState = [self = QPointer(this)](const QString& sessionId, const std::optional<TuiState>& state,
                                                   const std::optional<QDateTime>& capturedAt) {
        // The arguments are captured by value, as the references may be gone when the post runs.
        // The result of the sync is ignored by the empty callback.
        MainQueue::post([self, sessionId, state, capturedAt] {
            if (self)
                self->m_screenScan->syncTuiState(sessionId, state, capturedAt, [](bool) {});
        });
    };
    deps.publishQuestion = [self = QPointer(this)](const QString& sessionId, const QJsonArray& questionData) {
        MainQueue::post([self, sessionId, questionData] {
            if (!self || !self->m_uploader)
                return;
            // Built on the main queue, after the check that both the controller and the uploader
            // are still there.
            BackendMirror::LiveStatusUpdate update;
            update.sessionId = sessionId;
            update.state = QStringLiteral("question");
            update.tool = QStringLiteral("AskUserQuestion");
            update.questionData = questionData;
            update.force = true;
            (void)self->m_uploader->enqueueLiveStatus(std::move(update));
        });
    };
    return std::make_shared<TerminalInputDriver>(m_injector, std::move(deps));
}

// Empty until the island has been built; asking for the frame does not build it.
std::optional<QRect> AppController::islandFrame() const
{
    return m_islandController ? m_islandController->islandFrame() : std::nullopt;
}

void AppController::handleDidUnpairCurrentMac()
{
    handlePairingDisconnected(QStringLiteral("local-unpair"));
}

// Reverses adoptAccount(): the stored pairing, the uploader's user, the emitter and the usage
// timers go. The monitors, the screen polling and the transcript watcher are not stopped here and
// keep serving the local island. The reason is only logged.
void AppController::handlePairingDisconnected(const QString& reason)
{
    log(QStringLiteral("Pairing disconnected reason=") + reason);
    m_auth.clearLocalPairing();
    if (m_uploader)
        m_uploader->clearUserId();
    dropEventEmitter();
    // A first run still pending would upload for the account that just left.
    m_usageSyncTimer.reset();
    // With both handles cleared, startUsageSync() can begin afresh for the next account, including
    // the first run with its report.
    m_initialUsageSync.reset();
}

void AppController::handleAccessibilityRequired()
{
    // The stored dismissal is removed before the state is refreshed, so nothing below runs with
    // the old one still in the defaults.
    Defaults::standard()->remove(QStringLiteral("accessibilityBannerDismissed"));
    AccessibilityManager& accessibility = m_islandViewModel->accessibility();
    accessibility.refreshAccessibilityState(true);
    accessibility.startAccessibilityPolling(true);
    accessibility.requestAccessibility();
}

void AppController::handleAppDidBecomeActive()
{
    AccessibilityManager& accessibility = m_islandViewModel->accessibility();
    accessibility.refreshAccessibilityState(true);
    // The state is refreshed first because access may have been granted elsewhere while the app
    // was in the background. Polling starts only if access is still missing after that.
    if (accessibility.needsAccessibility())
        accessibility.startAccessibilityPolling(true);
}

// Keeps the computer awake while remote mode is on. Switching it off releases all assertions held
// by the sleep manager, so anything else that relied on one there would lose it too.
void AppController::handleRemoteModeChanged(bool enabled)
{
    if (enabled)
        m_sleepManager.activateAssertions();
    else
        m_sleepManager.releaseAllAssertions();
}

