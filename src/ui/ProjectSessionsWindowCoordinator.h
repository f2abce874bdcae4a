#pragma once

#include "ui/ProjectSessionsPresenter.h"

#include <QHash>
#include <QObject>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class Clock;
class IslandFeed;
class QQuickView;

/// Opens the project sessions windows: one per project id, brought to the front while it is
/// open, forgotten when the user closes it. Main thread only.
class ProjectSessionsWindowCoordinator : public QObject {
    Q_OBJECT
public:
    static constexpr QSize initialSize{640, 560};
    static constexpr QSize minimumSize{520, 360};

    explicit ProjectSessionsWindowCoordinator(std::shared_ptr<Clock> clock,
                                              ProjectSessionsPresenter::Loader loader = ProjectSessionsPresenter::diskLoader(),
                                              QObject* parent = nullptr);
    ~ProjectSessionsWindowCoordinator() override;

    /// The process's coordinator, made on first use.
    [[nodiscard]] static ProjectSessionsWindowCoordinator& shared();

    /// Shows the window of `projectId` ("__all_sessions__" or "name:" and a project name),
    /// titled "<title> Sessions" (the all-projects window: `title` alone). An open window is
    /// only brought to the front.
    void showProjectSessionsWindow(const QString& projectId, const QString& title, IslandFeed& feed);

    [[nodiscard]] QQuickView* window(const QString& projectId) const { return m_windows.value(projectId); }
    [[nodiscard]] int windowCount() const { return int(m_windows.size()); }

    /// Given to every window's rows.
    std::function<void(const ConversationReader::ConversationInfo&)> onFocusSession;

private:
    void forget(const QString& projectId);

    std::shared_ptr<Clock> m_clock;
    ProjectSessionsPresenter::Loader m_loader;
    QHash<QString, QQuickView*> m_windows;
};
