#include "app/AppController.h"

#include "app/AccessibilityManager.h"
#include "app/NotificationCenter.h"
#include "app/SleepManager.h"
#include "backend/AuthManager.h"
#include "backend/SupabaseUploader.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "session/IslandViewModel.h"
#include "ui/InstallOnboardingController.h"
#include "ui/StatusMenuViewModel.h"
#include "usage/UsageDataProvider.h"

#include <QGuiApplication>
#include <QTimer>

using namespace std::chrono_literals;

namespace {

constexpr auto kUsageSyncInterval = 30s;
constexpr auto kInitialUsageSyncDelay = 2s;
constexpr auto kScreenPollInterval = 2s;
constexpr auto kJsonlWatcherDelay = 200ms;

void log(const QString& message)
{
    Log::console("Vestibrook", message);
}

}  // namespace

AppController::AppController(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      m_auth(dependencies.auth),
      m_onboarding(dependencies.onboarding),
      m_sleepManager(dependencies.sleepManager)
{
    m_menuViewModel = new StatusMenuViewModel(this);
    m_islandViewModel = new IslandViewModel(this);
    // ProcessMonitor, LogTailer and AgentStateDetector are created here.
    m_usageProvider = new UsageDataProvider(this);
    // EventWatcher, then JsonlWatcher, are created here.
    m_codexFileActiveQueue = std::make_unique<SerialQueue>(QStringLiteral("vestibrook.codex-file-active"));

    log(QStringLiteral("AppController.init begin"));
    // HookInstaller's fifteen installation steps run here: the six scripts, then every agent's configuration.
    Log::console("HookInstaller", QStringLiteral("Hook registration complete"));
    log(QStringLiteral("AppController.init hook installer done"));
    // The settings window's anchor provider (the island's frame) is set here.
    log(QStringLiteral("AppController.init anchor provider done"));

    // Only ids that arrive after start-up; the start-up task adopts the one present now.
    connect(&m_auth, &AuthManager::userIdChanged, this, [this] {
        const auto userId = m_auth.userId();
        if (!userId)
            return;
        QMetaObject::invokeMethod(this, [this, id = *userId] { handleUserIdChanged(id); }, Qt::QueuedConnection);
    });

    // wireServiceCallbacks: the state detector's, process monitor's, log tailer's, socket's and
    // transcript watcher's callbacks are bound to the controller's handlers here.
    log(QStringLiteral("AppController.init wire done"));

    auto& center = NotificationCenter::defaultCenter();
    center.observe(Notifications::installOnboardingDidComplete, this,
                   [this](const QVariant&) { handleInstallOnboardingDidComplete(); });
    log(QStringLiteral("AppController.init onboarding observer done"));
    center.observe(Notifications::didUnpairCurrentMac, this, [this](const QVariant&) { handleDidUnpairCurrentMac(); });
    center.observe(Notifications::accessibilityRequired, this, [this](const QVariant&) { handleAccessibilityRequired(); });
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                handleAppDidBecomeActive();
        });

    const bool onboardingDone = m_onboarding.isCompleted();
    log(QStringLiteral("AppController.init onboardingDone=") + QLatin1String(onboardingDone ? "true" : "false"));
    // Queued in this order, a finished onboarding shows the island before the uploader exists.
    if (onboardingDone)
        QMetaObject::invokeMethod(this, [this] { showIslandAndRefresh(); }, Qt::QueuedConnection);
    MainQueue::post([self = QPointer<AppController>(this)] {
        log(QStringLiteral("AppController.init scheduling bootstrapServices"));
        if (self)
            self->bootstrapServices();
    });
    log(QStringLiteral("AppController.init end"));
}

AppController::~AppController() = default;

CharacterStyle AppController::characterStyleFromName(const QString& name)
{
    if (name == QLatin1String("ghost"))
        return CharacterStyle::ghost;
    if (name == QLatin1String("octopus"))
        return CharacterStyle::octopus;
    return CharacterStyle::cat;
}

void AppController::bootstrapServices()
{
    if (m_uploader)
        return;
    log(QStringLiteral("bootstrapServices"));
    log(QStringLiteral("bootstrapServices creating uploader"));
    m_uploader = new SupabaseUploader(this);
    log(QStringLiteral("bootstrapServices uploader created"));
    m_islandViewModel->setUploader(m_uploader);
    // The shared settings window controller receives the uploader here.
    log(QStringLiteral("bootstrapServices uploader assigned"));
    configureUploader(*m_uploader);
    log(QStringLiteral("bootstrapServices uploader configured"));

    QMetaObject::invokeMethod(
        this, [this, uploader = m_uploader] { (void)runStartupTask(uploader); }, Qt::QueuedConnection);

    log(QStringLiteral("bootstrapServices starting processMonitor"));
    // processMonitor.startMonitoring() runs here.
    log(QStringLiteral("bootstrapServices processMonitor started"));
    log(QStringLiteral("bootstrapServices starting eventWatcher"));
    // eventWatcher.startListening() runs here.
    log(QStringLiteral("bootstrapServices eventWatcher started"));

    QTimer::singleShot(kJsonlWatcherDelay, QCoreApplication::instance(), [self = QPointer<AppController>(this)] {
        log(QStringLiteral("bootstrapServices starting jsonlWatcher"));
        if (self) {
            // jsonlWatcher.startWatching() runs here.
        }
        log(QStringLiteral("bootstrapServices jsonlWatcher started"));
    });
    startScreenPolling();
}

void AppController::configureUploader(SupabaseUploader& uploader)
{
    uploader.onDisconnectedByRemote = [self = QPointer<AppController>(this)] {
        log(QStringLiteral("Remote disconnect received -- unpairing"));
        if (self)
            self->handlePairingDisconnected(QStringLiteral("remote-unpair"));
    };

    // The published settings reach the session model on the main queue: the current value
    // at once, then every change.
    auto forwardStyle = [this, &uploader] {
        const CharacterStyle style = characterStyleFromName(uploader.characterStyle());
        QMetaObject::invokeMethod(this, [this, style] { m_islandViewModel->setCharacterStyle(style); },
                                  Qt::QueuedConnection);
    };
    auto forwardPinned = [this, &uploader] {
        QMetaObject::invokeMethod(
            this, [this, projects = uploader.pinnedProjects()] { m_islandViewModel->setPinnedProjects(projects); },
            Qt::QueuedConnection);
    };
    auto forwardMuted = [this, &uploader] {
        QMetaObject::invokeMethod(
            this, [this, projects = uploader.mutedProjects()] { m_islandViewModel->setMutedProjects(projects); },
            Qt::QueuedConnection);
    };
    connect(&uploader, &SupabaseUploader::characterStyleChanged, this, forwardStyle);
    connect(&uploader, &SupabaseUploader::pinnedProjectsChanged, this, forwardPinned);
    connect(&uploader, &SupabaseUploader::mutedProjectsChanged, this, forwardMuted);
    forwardStyle();
    forwardPinned();
    forwardMuted();

    // Terminal lookups, pending question and permission queries, Codex resume output and the
    // remote permission decisions, prompts and interrupts are bound here.

    uploader.onRemoteModeChanged = [self = QPointer<AppController>(this)](bool enabled) {
        if (self)
            self->handleRemoteModeChanged(enabled);
    };
}

QCoro::Task<> AppController::runStartupTask(SupabaseUploader* uploader)
{
    log(QStringLiteral("bootstrapServices startup task begin"));
    const std::optional<QString> userId = m_auth.userId();
    if (!userId) {
        startUsageSync();
        log(QStringLiteral("bootstrapServices startup task end"));
        co_return;
    }
    log(QStringLiteral("bootstrapServices checking heartbeat row"));
    co_await uploader->checkHeartbeatRowOnStartup();
    log(QStringLiteral("bootstrapServices heartbeat row check done"));
    // The check unpairs a computer whose device row is gone; then nothing per-user starts.
    if (m_auth.isPaired())
        adoptPairedUserId(*userId, *uploader);
    log(QStringLiteral("bootstrapServices startup task end"));
}

void AppController::adoptPairedUserId(const QString& userId, SupabaseUploader& /*uploader*/)
{
    log(QStringLiteral("bootstrapServices updating userId after pairing"));
    // The device row was just confirmed, so no immediate heartbeat.
    if (m_uploader)
        m_uploader->setUserId(userId, false);
    // The ConversationEventEmitter for this user is created here and handed to the session model.
    log(QStringLiteral("bootstrapServices event emitter initialized with userId"));
    startUsageSync();
}

void AppController::startUsageSync()
{
    if (m_usageSyncTimer)
        return;
    m_usageSyncTimer = new QTimer(this);
    m_usageSyncTimer->setInterval(kUsageSyncInterval);
    connect(m_usageSyncTimer, &QTimer::timeout, this, &AppController::usageSyncTick);
    m_usageSyncTimer->start();
    QTimer::singleShot(kInitialUsageSyncDelay, this, &AppController::initialUsageSync);
}

void AppController::usageSyncTick()
{
    // The usage sync runs here: refresh usage, upload it, send the heartbeat with the live session count.
}

void AppController::initialUsageSync()
{
    // The first usage sync runs here, writing the usage report before uploading.
}

void AppController::startScreenPolling()
{
    if (m_screenPollTimer)
        return;
    m_screenPollTimer = new QTimer(this);
    m_screenPollTimer->setInterval(kScreenPollInterval);
    connect(m_screenPollTimer, &QTimer::timeout, this, &AppController::screenPollTick);
    m_screenPollTimer->start();
}

void AppController::screenPollTick()
{
    // pollCodexMcpScreens, then scanInteractiveTuiScreens, run here.
}

void AppController::handleUserIdChanged(const QString& userId)
{
    if (m_uploader)
        m_uploader->setUserId(userId, true);
    startUsageSync();
    // The session model's forced refresh runs here.
}

void AppController::handleInstallOnboardingDidComplete()
{
    log(QStringLiteral("installOnboardingDidComplete received"));
    showIslandAndRefresh();
}

void AppController::showIslandAndRefresh()
{
    log(QStringLiteral("showIslandAndRefresh begin"));
    // The island window controller shows the island here.
    m_islandViewModel->refreshAccessibilityGate(true);
    // The session model's forced refresh runs here.
    log(QStringLiteral("showIslandAndRefresh end"));
}

void AppController::handleDidUnpairCurrentMac()
{
    handlePairingDisconnected(QStringLiteral("local-unpair"));
}

void AppController::handlePairingDisconnected(const QString& reason)
{
    log(QStringLiteral("Pairing disconnected reason=") + reason);
    m_auth.clearLocalPairing();
    if (m_uploader)
        m_uploader->clearUserId();
    delete std::exchange(m_usageSyncTimer, nullptr);
}

void AppController::handleAccessibilityRequired()
{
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
    if (accessibility.needsAccessibility())
        accessibility.startAccessibilityPolling(true);
}

void AppController::handleRemoteModeChanged(bool enabled)
{
    if (enabled)
        m_sleepManager.activateAssertions();
    else
        m_sleepManager.releaseAllAssertions();
}
