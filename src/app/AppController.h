#pragma once

#include "shared/CharacterStyle.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <memory>

class AuthManager;
class InstallOnboardingController;
class IslandViewModel;
class QTimer;
class SerialQueue;
class SleepManager;
class StatusMenuViewModel;
class SupabaseUploader;
class UsageDataProvider;

/// The one hub of the application: creates every long-lived service, wires their callbacks
/// to its handlers, and starts them in an order the services rely on (hooks written before
/// anything starts, callbacks wired before anything can call them, the uploader present
/// before the socket and the watchers). Main thread only; lives until the process ends.
class AppController : public QObject {
    Q_OBJECT

public:
    /// The process-wide state the controller works with.
    struct Dependencies {
        AuthManager& auth;
        InstallOnboardingController& onboarding;
        SleepManager& sleepManager;
    };

    explicit AppController(Dependencies dependencies, QObject* parent = nullptr);
    ~AppController() override;

    // Services.
    [[nodiscard]] StatusMenuViewModel& menuViewModel() const { return *m_menuViewModel; }
    [[nodiscard]] IslandViewModel& islandViewModel() const { return *m_islandViewModel; }
    [[nodiscard]] UsageDataProvider& usageProvider() const { return *m_usageProvider; }
    [[nodiscard]] SupabaseUploader* uploader() const { return m_uploader; }
    [[nodiscard]] SleepManager& sleepManager() const { return m_sleepManager; }

    // Start-up.
    /// Creates and wires the uploader, adopts the paired user and starts the services; runs once.
    void bootstrapServices();
    void configureUploader(SupabaseUploader& uploader);
    /// Starts the 30 s usage sync unless it runs.
    void startUsageSync();
    [[nodiscard]] bool isUsageSyncRunning() const { return m_usageSyncTimer != nullptr; }
    /// Starts the 2 s screen poll unless it runs.
    void startScreenPolling();
    [[nodiscard]] bool isScreenPollRunning() const { return m_screenPollTimer != nullptr; }

    // Handlers of pairing, onboarding, accessibility and remote-mode changes.
    void handleUserIdChanged(const QString& userId);
    void handleInstallOnboardingDidComplete();
    void showIslandAndRefresh();
    void handleDidUnpairCurrentMac();
    void handlePairingDisconnected(const QString& reason);
    void handleAccessibilityRequired();
    void handleAppDidBecomeActive();
    void handleRemoteModeChanged(bool enabled);

    /// The user's character style from its name as the backend stores it; anything unknown is the cat.
    [[nodiscard]] static CharacterStyle characterStyleFromName(const QString& name);

private:
    QCoro::Task<> runStartupTask(SupabaseUploader* uploader);
    void adoptPairedUserId(const QString& userId, SupabaseUploader& uploader);
    void usageSyncTick();
    void initialUsageSync();
    void screenPollTick();

    AuthManager& m_auth;
    InstallOnboardingController& m_onboarding;
    SleepManager& m_sleepManager;
    StatusMenuViewModel* m_menuViewModel = nullptr;
    IslandViewModel* m_islandViewModel = nullptr;
    UsageDataProvider* m_usageProvider = nullptr;
    SupabaseUploader* m_uploader = nullptr;
    std::unique_ptr<SerialQueue> m_codexFileActiveQueue;
    QTimer* m_usageSyncTimer = nullptr;
    QTimer* m_screenPollTimer = nullptr;
};
