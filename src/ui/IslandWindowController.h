#pragma once

#include "ui/IslandGestures.h"

#include <QObject>
#include <QPointer>
#include <QRect>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class BackendMirror;
class ClaudePlanCache;
class Clock;
class CompactListPresenter;
class DoneCardQueue;
class DonePanelPresenter;
class IslandFeed;
class IslandPresenter;
class IslandUsagePresenter;
class PermissionDecisions;
class QEasingCurve;
class QMouseEvent;
class QQmlEngine;
class QQuickView;
class QQuickWindow;
class QVariantAnimation;
class QWheelEvent;
class QWindow;
class QuestionAnswering;
class SessionListPresenter;
class SessionStore;
class UsageDataProvider;

namespace ConversationReader {
struct ConversationInfo;
}

/// The island's two floating windows, kept in step with the session model: the island, which
/// the user drags (a drag never completes a click), pushes with the scroll wheel (unless the
/// pointer is over a list that scrolls), whose height stops at the free screen's bottom, and which
/// collapses a while after the pointer left it expanded; and the done window beside it. Both
/// follow their content's size as it changes: the island grows at once and shrinks animated. The island stays above other windows except
/// while another window of the app has the focus, which it must not cover; its rounded corners
/// are cut by a window shape, so that they show on a desktop without a compositor. Main thread only.
class IslandWindowController : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds resizeDuration{250};
    static constexpr std::chrono::milliseconds snapBackDuration{300};

    struct Services {
        PermissionDecisions& decisions;
        QuestionAnswering& answering;
        /// Where the usage displays read the agents' usage.
        UsageDataProvider& usage;
        /// Where the project pins and mutes go.
        BackendMirror& mirror;
        /// The user's done-card duration in seconds.
        std::function<double()> doneDuration;
        std::function<void()> openSettings;
        std::shared_ptr<Clock> clock;
        /// The Claude plan as Claude Code's credentials tell it; blocks.
        std::function<QString()> claudePlanLookup;
        /// A click on a session row: brings its terminal to the front.
        std::function<void(const ConversationReader::ConversationInfo&)> focusSession = {};
        /// The expanded list's link to every project's older sessions.
        std::function<void()> openOlderSessions = {};
    };

    /// The presenters follow `feed`; the usage display reads `store`; the done window follows `doneCards`.
    IslandWindowController(IslandFeed& feed, const SessionStore& store, DoneCardQueue& doneCards, Services services,
                           QObject* parent = nullptr);
    ~IslandWindowController() override;

    /// Builds and shows the windows; later calls do nothing.
    void show();
    /// The island window; none before `show`.
    [[nodiscard]] QQuickWindow* window() const;
    [[nodiscard]] QQuickWindow* doneWindow() const;
    /// The island's frame in screen coordinates, or nothing before `show`.
    [[nodiscard]] std::optional<QRect> islandFrame() const;

signals:
    /// Once, when the first `show` has built the windows.
    void windowsBuilt();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    [[nodiscard]] QQuickView* makeWindow(const QString& file, const QVariantMap& properties);
    void showWindow(QWindow& window);
    void applyWindowVisibility(bool visible);
    void focusWindowChanged(QWindow* focus);
    void applyShape();
    void followContent();
    void contentSizeChanged();
    void scheduleRefit();
    void refit();
    void updateWindowFrames();
    void watchPointer();
    void placeDoneWindow();
    void applyHeightLimit();
    [[nodiscard]] bool listScrollsAt(const QPointF& position) const;
    [[nodiscard]] bool pointerInsideIsland() const;
    [[nodiscard]] bool isExpanded() const;
    bool handleMouse(QMouseEvent& event);
    bool handleWheel(QWheelEvent& event);
    void snapBackIntoScreen();
    void animateIsland(const QRect& target, const QEasingCurve& curve, std::chrono::milliseconds duration);

    IslandFeed& m_feed;
    DoneCardQueue& m_doneCards;
    Services m_services;
    std::unique_ptr<QQmlEngine> m_engine;
    ClaudePlanCache* m_plans;
    IslandPresenter* m_presenter;
    CompactListPresenter* m_compactList;
    SessionListPresenter* m_sessionList;
    DonePanelPresenter* m_donePresenter;
    IslandUsagePresenter* m_usagePresenter;
    std::unique_ptr<QQuickView> m_island;
    std::unique_ptr<QQuickView> m_done;
    QVariantAnimation* m_frameAnimation = nullptr;
    bool m_refitPending = false;
    IslandDrag m_drag;
    IslandCollapseWatch m_collapse;
    IslandScrollGesture m_scroll;
    bool m_doneOnRight = false;
    QRectF m_shape;
};
