#pragma once

#include <QPointF>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class ClockTimer;

/// One press on the island: the window follows the pointer from the first movement, and a press
/// that travelled more than the threshold is a drag, which never completes a click.
class IslandDrag {
public:
    void press(const QPointF& pointer, const QPointF& windowPosition);
    /// The window's unclamped position for the pointer; none without a press.
    [[nodiscard]] std::optional<QPointF> move(const QPointF& pointer);
    /// Ends the press; true when it was a drag.
    bool release();
    [[nodiscard]] bool isPressed() const { return m_pointer.has_value(); }

private:
    std::optional<QPointF> m_pointer;
    std::optional<QPointF> m_window;
    bool m_dragged = false;
};

/// Collapses the expanded island a while after the pointer left it. It is told where the pointer
/// is whenever the pointer crosses the island's edge or the mode changes; the count starts when
/// the pointer is first seen outside an expanded island. When it runs out, `collapse` runs only
/// if the island is still expanded by then (`isExpanded` is asked again).
class IslandCollapseWatch {
public:
    static constexpr std::chrono::milliseconds delay{800};

    IslandCollapseWatch(std::shared_ptr<Clock> clock, std::function<bool()> isExpanded, std::function<void()> collapse);
    ~IslandCollapseWatch();

    void observe(bool pointerInside);
    [[nodiscard]] bool isPending() const;

private:
    void fire();

    std::shared_ptr<Clock> m_clock;
    std::function<bool()> m_isExpanded;
    std::function<void()> m_collapse;
    std::unique_ptr<ClockTimer> m_pending;
};

/// A scroll gesture pushing the collapsed island: it starts over the island, keeps going when the
/// pointer leaves it, and ends at once for a plain wheel or a finished momentum, or shortly after
/// the fingers lift (unless more scrolling comes first). `finished` snaps the island back.
class IslandScrollGesture {
public:
    static constexpr std::chrono::milliseconds liftGrace{150};
    enum class Phase { none, moving, fingersLifted, momentumEnded };

    IslandScrollGesture(std::shared_ptr<Clock> clock, std::function<void()> finished);
    ~IslandScrollGesture();

    /// Whether a scroll event moves the island (and is consumed) rather than reaching its content,
    /// which takes it when expanded or when it has a list that scrolls under the pointer.
    [[nodiscard]] bool takes(bool contentScrolls, bool pointerInside) const;
    /// A scroll event that moved the island, with its phase.
    void scrolled(Phase phase);
    [[nodiscard]] bool isScrolling() const { return m_scrolling; }

private:
    void finish();

    std::shared_ptr<Clock> m_clock;
    std::function<void()> m_finished;
    std::unique_ptr<ClockTimer> m_endTimer;
    bool m_scrolling = false;
};
