/*
 * Runs the app's shell from launch to quit, on the main thread. The launch call puts up the tray
 * item and the first-run window, then queues the making of the controller, which swaps the tray
 * placeholder for the real menu. From then on the session model's change signal drives the tray
 * icon through a throttle, and the controller's signals bring in the service state and settings
 * requests. One event filter on the application object handles both the settings shortcut and quit
 * requests, letting a quit through only after a flag has been set. Callbacks capture the delegate,
 * so the destructor clears those held by objects it does not own.
 */
#include "app/AppDelegate.h"

#include "app/AppController.h"
#include "agents/EventWatcher.h"
#include "app/AppLog.h"
#include "services/SleepManager.h"
#include "backend/AuthManager.h"
#include "platform/AppleScriptRunner.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SecretVault.h"
#include "platform/UserNotifications.h"
#include "ui/StatusItem.h"
#include "session/DisplayState.h"
#include "session/IslandViewModel.h"
#include "ui/InstallOnboardingController.h"
#include "ui/IslandWindowController.h"
#include "ui/SettingsWindowController.h"
#include "ui/StatusMenuPresenter.h"
#include "ui/UiQml.h"
#include "ui/UpdaterController.h"
#include "usage/UsageGatherer.h"
#include "backend/BackendConfig.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QThreadPool>

using AppLog::log;

ShellEnvironment ShellEnvironment::system(std::shared_ptr<Workspace> workspace, TerminalInputInjector& injector,
                                          InstallOnboardingController& onboarding)
{
    SecretVault& secrets = SecretVault::shared();
    // The same vault goes to the services and to the usage gatherer. The injector and onboarding
    // come in by reference, so the caller has to keep them alive as long as the environment is
    // used. The launch reads start absent; a caller that has them sets the field before building
    // the delegate.
    return {.makeStatusItem = [] { return StatusItem::create(); },
            .appleScript = AppleScriptRunner::system(),
            .clock = Clock::system(),
            .services = {.auth = AuthManager::shared(),
                         .onboarding = onboarding,
                         .sleepManager = SleepManager::shared(),
                         .secrets = secrets,
                         .injector = injector,
                         .workspace = std::move(workspace),
                         .gatherUsage = UsageGatherer::gathering(std::make_shared<UsageGatherer>(secrets))},
            .settingsWindow = SettingsWindowController::shared(),
            .notifications = UserNotifications::system(),
            .launchSessions = std::nullopt};
}

AppDelegate::AppDelegate(ShellEnvironment environment, QObject* parent) : QObject(parent), m_env(std::move(environment))
{
    // Without an application object neither connection is made, and under a plain QCoreApplication
    // the cast below gives null, so only the quit hook is connected.
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
    // A log-out asks the session manager first; once the session commits, its quit is honoured.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::commitDataRequest, this, [this] { m_shouldTerminateApp = true; });
}

AppDelegate::~AppDelegate()
{
    // The settings window and the onboarding controller can outlive the delegate, and both
    // callbacks capture `this`; left in place they would call into a destroyed object.
    m_env.settingsWindow.anchorProvider = nullptr;
    m_env.services.onboarding.quitApplication = nullptr;
    // After an ordinary quit applicationWillTerminate has already cleared the flag, so this step
    // is skipped and the application object is not touched.
    if (m_keyMonitorInstalled)
        QCoreApplication::instance()->removeEventFilter(this);
}

void AppDelegate::applicationDidFinishLaunching()
{
    log(QStringLiteral("applicationDidFinishLaunching"));
    BackendConfig::logOutcome();
    setupStatusItem();
    // Without a tray the first-run window would be the only way out: it offers the menu's Quit.
    m_env.services.onboarding.quitApplication = [this] { quitFromMenu(); };
    m_env.services.onboarding.showInstallOnboarding(false);
    installKeyMonitor();
    scheduleSystemEventsProbe();
    // Queued, so the tray item and the first-run window are set up before the work of building the
    // controller starts. Until it runs, `m_controller` is null, which is why the menu and icon
    // handlers check for it.
    QMetaObject::invokeMethod(this, &AppDelegate::bootstrapController, Qt::QueuedConnection);
}

void AppDelegate::setupStatusItem()
{
    // One status item for the life of the process, however often launch runs.
    if (m_statusItem)
        return;
    log(QStringLiteral("setupStatusItem"));
    m_statusItem = m_env.makeStatusItem();
    if (m_statusItem->hasButton()) {
        log(QStringLiteral("statusItem.button available"));
        // A starting picture until the controller exists. It leaves `m_lastStatusIconKey` unset,
        // so the first updateStatusIcon draws even when the state is still the idle cat.
        m_statusItem->setImage(MenuBarIcon::render(CharacterStyle::cat, MenuBarIconState::idle, statusIconSize));
        m_statusItem->setTitle(QString());
        m_statusItem->onButtonClicked = [this] { togglePopover(); };
    } else {
        log(QStringLiteral("statusItem.button missing"));
    }
    // Set with or without a button; showStatusMenu replaces it once there is a controller to build
    // the menu from.
    m_statusItem->setPopoverPlaceholder(QStringLiteral("Starting Vestibrook..."));
}

void AppDelegate::installKeyMonitor()
{
    if (m_keyMonitorInstalled)
        return;
    QCoreApplication::instance()->installEventFilter(this);
    m_keyMonitorInstalled = true;
}

// Returning true swallows an event and false lets it travel on. Being installed on the application
// object, the filter sees key presses bound for its windows before they do.
bool AppDelegate::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress)
        return handleKeyDown(static_cast<const QKeyEvent&>(*event));
    // The answer is inverted: with the flag unset applicationShouldTerminate gives false, the
    // filter returns true and the quit request is dropped, so the app keeps running.
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance())
        return !applicationShouldTerminate();
    return QObject::eventFilter(watched, event);
}

bool AppDelegate::handleKeyDown(const QKeyEvent& event)
{
    // Ctrl is this desktop's Command: Ctrl+"," opens the settings, like every settings shortcut here.
    if (!event.modifiers().testFlag(Qt::ControlModifier) || event.key() != Qt::Key_Comma)
        return false;
    // Opening is put off until the key event has been fully handled, so no window is shown from
    // inside the event filter.
    QMetaObject::invokeMethod(this, [this] { openSettings(SettingsTab::general); }, Qt::QueuedConnection);
    return true;
}

void AppDelegate::scheduleSystemEventsProbe()
{
    // Without osascript (any Linux desktop) there is no permission to probe, nor anything to report.
    if (!m_env.appleScript->isAvailable())
        return;
    // The script runs on a pool thread so that a slow answer does not hold up the launch. The task
    // captures the shared runner rather than `this`, so it does not depend on the delegate still
    // existing; its log calls come from that thread.
    QThreadPool::globalInstance()->start([runner = m_env.appleScript] {
        const AppleScriptResult result = runner->run(QLatin1String(systemEventsProbeSource));
        if (result.error)
            log(QStringLiteral("System Events permission probe error: ") + *result.error);
        else
            log(QStringLiteral("System Events permission probe succeeded"));
    });
}

void AppDelegate::bootstrapController()
{
    if (m_controller)
        return;
    log(QStringLiteral("bootstrapController"));
    AppController::Dependencies dependencies = AppController::Dependencies::standard(m_env.services, m_env.clock);
    // Moves the launch reads out and leaves the field empty, as they are meant for a single
    // controller. The assignment has to come before the dependencies are moved into it.
    dependencies.launchSessions = std::exchange(m_env.launchSessions, std::nullopt);
    m_controller = std::make_unique<AppController>(std::move(dependencies));
    // Connected only after construction, so a signal emitted inside the controller's constructor
    // would not arrive here.
    connect(m_controller.get(), &AppController::servicesStarted, this, &AppDelegate::showServicesState);
    connect(m_controller.get(), &AppController::settingsRequested, this, [this] { openSettings(SettingsTab::general); });
    m_env.settingsWindow.anchorProvider = [this] { return m_controller ? m_controller->islandFrame() : std::nullopt; };
    // Needs `m_controller`, whose view models the presenter is built on.
    showStatusMenu();
    bindStatusIcon(*m_controller);
}

void AppDelegate::showStatusMenu()
{
    StatusMenuPresenter::Actions actions{.toggleIsland = [this] { toggleIslandFromMenu(); },
                                         .openPairing = [this] { openSettingsFromMenu(); },
                                         .quit = [this] { quitFromMenu(); },
                                         // The popover goes first, so that it never hides the window it opens.
                                         .showSettings =
                                             [this](SettingsTab tab) {
                                                 closePopover();
                                                 openSettings(tab);
                                             }};
    m_statusMenu = new StatusMenuPresenter(m_controller->menuViewModel(), m_controller->islandViewModel().display(),
                                           std::move(actions), BackendConfig::isBackendConfigured(),
                                           UpdaterController::shared(), this);
    if (m_statusItem)
        m_statusItem->setPopoverContent(UiQml::url(QStringLiteral("StatusMenuView.qml")),
                                        {{QStringLiteral("menu"), QVariant::fromValue<QObject*>(m_statusMenu)}});
}

void AppDelegate::showServicesState()
{
    if (!m_controller)
        return;
    m_env.settingsWindow.setUploader(m_controller->uploader());
    const bool listening = m_controller->eventWatcher().isListening();
    if (m_statusMenu)
        m_statusMenu->setHooksReachable(listening);
    if (!listening)
        tellHooksUnreachable();
}

// Another local user can take the shared temporary folder's place first; the app then runs
// without its socket and single-instance lock, which the user must hear of.
void AppDelegate::tellHooksUnreachable()
{
    // The exchange sets the flag and returns its old value: the first call gets false and goes on,
    // later ones get true and stop. The flag is set before delivery, so a notice that fails to
    // show is logged and not repeated.
    if (std::exchange(m_toldHooksUnreachable, true))
        return;
    const QString problem = Paths::runtimeDirProblem();
    // An empty problem means the folder itself is fine and the socket failed for another reason,
    // so the text points to the log.
    const QString body = problem.isEmpty()
                             ? QStringLiteral("The hook socket could not be opened; see the log.")
                             : QStringLiteral("No private folder for the hook socket (%1). Agent hooks reach nothing "
                                              "and a second copy of the app may start.")
                                   .arg(problem);
    m_env.notifications->deliver({.title = QStringLiteral("Agent hooks cannot reach Vestibrook"), .body = body},
                                 [](const std::optional<QString>& error) {
                                     if (error)
                                         log(QStringLiteral("Could not show the hooks notice: %1").arg(*error));
                                 });
}

void AppDelegate::bindStatusIcon(AppController& controller)
{
    // Dropping the previous connection first keeps a second bind from running the handler twice
    // per change.
    disconnect(m_statusIconSubscription);
    m_statusIconSubscription =
        connect(&controller.islandViewModel(), &IslandViewModel::changed, this, &AppDelegate::statusIconModelChanged);
    const IslandViewModel& model = controller.islandViewModel();
    // Draws the present state at once; the signal reports only later changes.
    updateStatusIcon(model.sessionStore(), model.display());
}

// At most one icon update per throttle interval, the first at once and the latest change last.
void AppDelegate::statusIconModelChanged()
{
    // With the 200 ms interval, changes at 0, 50 and 120 ms give two updates: the first is posted
    // at 0 and starts the timer, the other two only set the pending flag, and the timer's end at
    // 200 posts one more and starts a new interval. If nothing comes by 400, the cycle ends.
    if (m_statusIconThrottle && m_statusIconThrottle->isActive()) {
        m_statusIconChangePending = true;
        return;
    }
    m_statusIconChangePending = false;
    // The model is read when the queued call runs, not when the signal fires, so the icon gets the
    // state as it stands after the current change has finished. The controller is checked again
    // because it may have gone in between.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_controller) {
                const IslandViewModel& model = m_controller->islandViewModel();
                updateStatusIcon(model.sessionStore(), model.display());
            }
        },
        Qt::QueuedConnection);
    // The repeat call below posts an update only if the timer no longer counts as active while its
    // callback runs; otherwise it would just set the pending flag again.
    m_statusIconThrottle = m_env.clock->startTimer(statusIconThrottle, false, [this] {
        if (m_statusIconChangePending)
            statusIconModelChanged();
    });
}

void AppDelegate::updateStatusIcon(const SessionStore& sessions, const DisplayState& display)
{
    const MenuBarIconState state = MenuBarIcon::computeState(sessions, display);
    const CharacterStyle style = display.characterStyle();
    const QString key = MenuBarIcon::key(style, state);
    // Rendering is skipped when style and state give the same key, since many model changes leave
    // the icon as it is.
    if (key == m_lastStatusIconKey)
        return;
    // Recorded even when there is no button to draw on, so the key follows the model on desktops
    // without a tray.
    m_lastStatusIconKey = key;
    if (m_statusItem && m_statusItem->hasButton())
        m_statusItem->setImage(MenuBarIcon::render(style, state, statusIconSize));
}

void AppDelegate::togglePopover()
{
    if (!m_statusItem || !m_statusItem->hasButton())
        return;
    if (m_statusItem->isPopoverShown())
        m_statusItem->closePopover();
    else
        m_statusItem->showPopover();
}

void AppDelegate::toggleIslandFromMenu()
{
    if (m_controller) {
        IslandViewModel& island = m_controller->islandViewModel();
        if (island.display().isWindowVisible()) {
            island.display().hide();
        } else {
            // Before the first run ends the island has no window yet: build it now.
            m_controller->islandController().show();
            island.display().showCompact();
        }
    }
    closePopover();
}

void AppDelegate::openSettingsFromMenu()
{
    closePopover();
    openSettings(SettingsTab::pairing);
}

// The common end of the shortcut, the controller's request and the menu entries. Besides showing
// the window it emits the delegate's own signal, which is separate from the controller's signal of
// the same name.
void AppDelegate::openSettings(SettingsTab tab)
{
    m_env.settingsWindow.showSettings(tab);
    emit settingsRequested(tab);
}

void AppDelegate::closePopover()
{
    if (m_statusItem)
        m_statusItem->closePopover();
}

void AppDelegate::quitFromMenu()
{
    // Has to be set before quit(), because the request comes back through eventFilter, which drops
    // it while the flag is false. Nothing resets the flag, so later quit requests pass as well.
    m_shouldTerminateApp = true;
    closePopover();
    QCoreApplication::quit();
}

void AppDelegate::sessionWillEnd()
{
    m_shouldTerminateApp = true;
    QCoreApplication::quit();
}

void AppDelegate::applicationWillTerminate()
{
    // Clearing the flag makes a second call skip this part and tells the destructor there is no
    // filter left to remove.
    if (m_keyMonitorInstalled) {
        QCoreApplication::instance()->removeEventFilter(this);
        m_keyMonitorInstalled = false;
    }
    // Done on every call, whether or not the key monitor was installed, so that no sleep assertion
    // stays held when the app ends.
    m_env.services.sleepManager.releaseAllAssertions();
}
