#pragma once

#include "app/AppServices.h"
#include "app/LaunchSessionRead.h"
#include "ui/MenuBarIcon.h"
#include "ui/SettingsTab.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class AppController;
class AppleScriptRunner;
class Clock;
class ClockTimer;
class DisplayState;
class InstallOnboardingController;
class IslandViewModel;
class QKeyEvent;
class SettingsWindowController;
class SessionStore;
class StatusItem;
class StatusMenuPresenter;
class TerminalInputInjector;
class UserNotifications;
class Workspace;

/// What the shell uses of the machine and of the process-wide state; tests put fakes in. Every
/// part but `launchSessions` is required.
struct ShellEnvironment {
    std::function<std::unique_ptr<StatusItem>()> makeStatusItem;
    std::shared_ptr<AppleScriptRunner> appleScript;
    std::shared_ptr<Clock> clock;
    /// Handed to the controller; the shell reads the auth and onboarding services too.
    AppServices services;
    SettingsWindowController& settingsWindow;
    /// Tells the user what the menu alone would not.
    std::shared_ptr<UserNotifications> notifications;
    /// The newest and the recent sessions as the launch's own reads find them, handed to the
    /// controller (absent: the controller's session model reads them).
    std::optional<LaunchSessionRead::Reads> launchSessions;

    /// The desktop's services, the shared instances, and the app's workspace, injector and
    /// onboarding.
    [[nodiscard]] static ShellEnvironment system(std::shared_ptr<Workspace> workspace, TerminalInputInjector& injector,
                                                 InstallOnboardingController& onboarding);
};

/// The application delegate: puts up the status item, decides on the onboarding, installs
/// the settings shortcut, probes Apple Events, creates the one controller on the next turn
/// of the main loop, keeps the icon in step with the session model and decides which quit
/// requests are honoured. Lives for the whole process; main thread only.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    explicit AppDelegate(ShellEnvironment environment, QObject* parent = nullptr);
    ~AppDelegate() override;

    static constexpr int statusIconSize = 18;
    static constexpr std::chrono::milliseconds statusIconThrottle{200};
    static constexpr const char* systemEventsProbeSource =
        "tell application \"System Events\" to return name of first process";

    /// The launch sequence; returns before the controller exists.
    void applicationDidFinishLaunching();

    void setupStatusItem();
    void installKeyMonitor();
    void scheduleSystemEventsProbe();
    /// Creates the controller once and binds the status icon to its session model.
    void bootstrapController();
    void bindStatusIcon(AppController& controller);
    void updateStatusIcon(const SessionStore& sessions, const DisplayState& display);
    /// Once the services run: the settings window gets the uploader, the status menu whether
    /// agent hooks can reach the app.
    void showServicesState();
    void togglePopover();

    // The status menu's three callbacks.
    void toggleIslandFromMenu();
    void openSettingsFromMenu();
    void quitFromMenu();

    /// Only the status menu's Quit, or the session ending, may end the app.
    [[nodiscard]] bool applicationShouldTerminate() const { return m_shouldTerminateApp; }
    /// Tears down before the process ends: the key monitor and any held sleep assertions.
    void applicationWillTerminate();
    /// The desktop session is ending (log-out, shut-down, a termination signal): quit without asking.
    void sessionWillEnd();

    [[nodiscard]] AppController* controller() const { return m_controller.get(); }
    [[nodiscard]] StatusItem* statusItem() const { return m_statusItem.get(); }
    /// The status menu panel's presenter, once the controller exists.
    [[nodiscard]] StatusMenuPresenter* statusMenu() const { return m_statusMenu; }
    [[nodiscard]] const std::optional<QString>& lastStatusIconKey() const { return m_lastStatusIconKey; }

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    /// The settings window should open on `tab`.
    void settingsRequested(SettingsTab tab);

private:
    bool handleKeyDown(const QKeyEvent& event);
    void tellHooksUnreachable();
    void openSettings(SettingsTab tab);
    void closePopover();
    void statusIconModelChanged();
    void showStatusMenu();

    ShellEnvironment m_env;
    std::unique_ptr<AppController> m_controller;
    std::unique_ptr<StatusItem> m_statusItem;
    StatusMenuPresenter* m_statusMenu = nullptr;  // owned by this
    bool m_keyMonitorInstalled = false;
    bool m_toldHooksUnreachable = false;
    bool m_shouldTerminateApp = false;
    std::optional<QString> m_lastStatusIconKey;
    QMetaObject::Connection m_statusIconSubscription;
    std::unique_ptr<ClockTimer> m_statusIconThrottle;
    bool m_statusIconChangePending = false;
};
