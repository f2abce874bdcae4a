#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>

/// A program the desktop shows as an application: one that owns top-level windows.
/// Command-line programs running in a terminal are not applications.
struct RunningApplication {
    pid_t processIdentifier = 0;
    /// Full path of the executable; absent when the process hides it.
    std::optional<QString> executablePath;
    /// The name the application shows to the user; absent when it has none.
    std::optional<QString> localizedName;

    /// Last path component of the executable path; absent without one.
    [[nodiscard]] std::optional<QString> executableName() const;

    bool operator==(const RunningApplication&) const = default;
};

/// The desktop's running applications, the frontmost one, launch and terminate notices,
/// and opening URLs.
class Workspace {
public:
    using Observer = std::function<void(const RunningApplication&)>;
    using ObserverToken = quint64;

    virtual ~Workspace() = default;

    /// A workspace on the X display `displayName` (empty: the one $DISPLAY names); empty and
    /// silent without a display. The app makes one and hands it to every part that needs it.
    [[nodiscard]] static std::shared_ptr<Workspace> connectToDisplay(const QString& displayName);

    /// Every running application, one entry per process. Safe from any thread.
    [[nodiscard]] virtual QList<RunningApplication> runningApplications() = 0;
    /// The application whose window is active; absent when none is or without a display.
    [[nodiscard]] virtual std::optional<RunningApplication> frontmostApplication() = 0;
    /// Opens a URL in the user's default handler; false when nothing took it. Safe from any thread.
    virtual bool openUrl(const QUrl& url) = 0;
    /// Asks the desktop to bring a window of the application to the front; false when it has
    /// none. Safe from any thread.
    virtual bool activate(pid_t processIdentifier) = 0;

    /// Observers are called on the main thread for every application that starts or ends
    /// while they are registered.
    ObserverToken addLaunchObserver(Observer observer);
    ObserverToken addTerminateObserver(Observer observer);
    /// Unknown tokens are ignored.
    void removeObserver(ObserverToken token);

protected:
    /// Deliver notices to the observers registered at the time of the call (main thread).
    void postLaunch(const RunningApplication& application);
    void postTerminate(const RunningApplication& application);
    /// Called when the first observer arrives and after the last one leaves, so that a
    /// workspace watches the desktop only while someone listens.
    virtual void observingChanged(bool /*observing*/) {}

private:
    void post(bool launch, const RunningApplication& application);

    std::mutex m_observerMutex;
    ObserverToken m_nextToken = 1;
    QMap<ObserverToken, Observer> m_launchObservers;
    QMap<ObserverToken, Observer> m_terminateObservers;
};
