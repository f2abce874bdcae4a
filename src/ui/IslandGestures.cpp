/*
 * Holds the pointer logic of the island apart from the window itself: dragging it, collapsing it
 * once the pointer has left, and telling when a scroll gesture is over. Each class keeps its state
 * between events, and the two timed ones own their timer, report through a callback and take the
 * time from the given clock.
 */
#include "ui/IslandGestures.h"

#include "platform/Clock.h"
#include "ui/IslandPlacement.h"

#include <cmath>

void IslandDrag::press(const QPointF& pointer, const QPointF& windowPosition)
{
    m_pointer = pointer;
    m_window = windowPosition;
    m_dragged = false;
}

std::optional<QPointF> IslandDrag::move(const QPointF& pointer)
{
    if (!m_pointer || !m_window)
        return std::nullopt;
    const QPointF delta = pointer - *m_pointer;
    // Passing the threshold only marks the press as a drag, and moving back does not undo it. The
    // new position is returned either way, measured from the press, so rounding does not add up
    // over moves.
    if (std::hypot(delta.x(), delta.y()) > IslandPlacement::dragThreshold)
        m_dragged = true;
    return *m_window + delta;
}

bool IslandDrag::release()
{
    // Saved before the reset; a release without a press yields false.
    const bool dragged = m_dragged;
    m_pointer.reset();
    m_window.reset();
    m_dragged = false;
    return dragged;
}

IslandCollapseWatch::IslandCollapseWatch(std::shared_ptr<Clock> clock, std::function<bool()> isExpanded,
                                         std::function<void()> collapse)
    : m_clock(std::move(clock)), m_isExpanded(std::move(isExpanded)), m_collapse(std::move(collapse))
{
}

IslandCollapseWatch::~IslandCollapseWatch() = default;

void IslandCollapseWatch::observe(bool pointerInside)
{
    if (!m_isExpanded() || pointerInside) {
        m_pending.reset();
        return;
    }
    // A running count is left alone, so further moves outside do not postpone the collapse.
    if (!m_pending)
        m_pending = m_clock->startTimer(delay, false, [this] { fire(); });
}

bool IslandCollapseWatch::isPending() const
{
    return m_pending != nullptr;
}

void IslandCollapseWatch::fire()
{
    m_pending.reset();
    // The mode may have changed since the count started; collapsing then would expand instead.
    if (m_isExpanded())
        m_collapse();
}

IslandScrollGesture::IslandScrollGesture(std::shared_ptr<Clock> clock, std::function<void()> finished)
    : m_clock(std::move(clock)), m_finished(std::move(finished))
{
}

IslandScrollGesture::~IslandScrollGesture() = default;

bool IslandScrollGesture::takes(bool contentScrolls, bool pointerInside) const
{
    // A gesture that has begun is still taken after the pointer leaves, until finish().
    return !contentScrolls && (pointerInside || m_scrolling);
}

void IslandScrollGesture::scrolled(Phase phase)
{
    m_scrolling = true;
    // Any further event cancels the grace period, so momentum after the fingers lift continues the
    // same gesture.
    m_endTimer.reset();
    switch (phase) {
    // An event without a phase has no end to wait for and counts as a whole gesture.
    case Phase::none:
    case Phase::momentumEnded:
        finish();
        break;
    case Phase::fingersLifted:
        m_endTimer = m_clock->startTimer(liftGrace, false, [this] { finish(); });
        break;
    case Phase::moving:
        break;
    }
}

void IslandScrollGesture::finish()
{
    m_scrolling = false;
    m_endTimer.reset();
    m_finished();
}
