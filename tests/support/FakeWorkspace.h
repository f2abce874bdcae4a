#pragma once

#include "platform/Workspace.h"

#include <QList>
#include <QUrl>

#include <algorithm>
#include <mutex>

/// A workspace whose applications the test sets, which sends launch and terminate notices on
/// demand and records the URLs it was asked to open.
class FakeWorkspace final : public Workspace {
public:
    static RunningApplication app(pid_t pid, const QString& executablePath, const QString& name = {})
    {
        RunningApplication a;
        a.processIdentifier = pid;
        if (!executablePath.isEmpty())
            a.executablePath = executablePath;
        if (!name.isEmpty())
            a.localizedName = name;
        return a;
    }

    void setApplications(QList<RunningApplication> applications)
    {
        std::lock_guard lock(m_mutex);
        m_applications = std::move(applications);
    }

    /// Adds the application and notifies the launch observers.
    void launch(const RunningApplication& application)
    {
        {
            std::lock_guard lock(m_mutex);
            m_applications.append(application);
        }
        postLaunch(application);
    }

    /// Removes the application and notifies the terminate observers.
    void terminate(const RunningApplication& application)
    {
        {
            std::lock_guard lock(m_mutex);
            m_applications.removeIf([&](const RunningApplication& a) { return a == application; });
        }
        postTerminate(application);
    }

    /// Notices without a change of the list (the desktop's notices and its list may disagree).
    void noticeLaunch(const RunningApplication& application) { postLaunch(application); }
    void noticeTerminate(const RunningApplication& application) { postTerminate(application); }

    void setFrontmost(std::optional<pid_t> pid)
    {
        std::lock_guard lock(m_mutex);
        m_frontmost = pid;
    }

    QList<RunningApplication> runningApplications() override
    {
        std::lock_guard lock(m_mutex);
        return m_applications;
    }

    std::optional<RunningApplication> frontmostApplication() override
    {
        std::lock_guard lock(m_mutex);
        for (const RunningApplication& a : m_applications)
            if (m_frontmost && a.processIdentifier == *m_frontmost)
                return a;
        return std::nullopt;
    }

    bool openUrl(const QUrl& url) override
    {
        std::lock_guard lock(m_mutex);
        m_openedUrls.append(url);
        return m_openUrlSucceeds;
    }

    /// True for a listed application, and recorded.
    bool activate(pid_t processIdentifier) override
    {
        std::lock_guard lock(m_mutex);
        m_activated.append(processIdentifier);
        return std::any_of(m_applications.begin(), m_applications.end(),
                           [&](const RunningApplication& a) { return a.processIdentifier == processIdentifier; });
    }

    [[nodiscard]] QList<pid_t> activated() const
    {
        std::lock_guard lock(m_mutex);
        return m_activated;
    }

    void setOpenUrlSucceeds(bool succeeds)
    {
        std::lock_guard lock(m_mutex);
        m_openUrlSucceeds = succeeds;
    }

    [[nodiscard]] QList<QUrl> openedUrls() const
    {
        std::lock_guard lock(m_mutex);
        return m_openedUrls;
    }

    /// Whether any observer is registered.
    [[nodiscard]] bool isObserved() const { return m_observed; }

protected:
    void observingChanged(bool observing) override { m_observed = observing; }

private:
    mutable std::mutex m_mutex;
    QList<RunningApplication> m_applications;
    std::optional<pid_t> m_frontmost;
    QList<QUrl> m_openedUrls;
    QList<pid_t> m_activated;
    bool m_openUrlSucceeds = true;
    bool m_observed = false;
};
