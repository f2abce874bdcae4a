/*
 * Builds the island and the done window, and from then on sizes, shapes, places and hides them.
 * The presenters made in the constructor feed the QML; `show` creates the windows and only then
 * connects the signals, which is why the handlers use the windows without testing for null.
 * Changes of content, cards and visibility end in a refit, which fits the island's frame, places
 * the done window and cuts the island's outline. Drags, wheel pushes and refits all move the same
 * frame, so each stops the shared animation before it sets a frame directly. While a wheel push
 * runs, refits leave the frames alone, and the end of the push schedules a new one.
 */
#include "ui/IslandWindowController.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/X11WindowState.h"
#include "session/DisplayState.h"
#include "session/DoneCardQueue.h"
#include "session/IslandFeed.h"
#include "ui/CompactListPresenter.h"
#include "ui/DonePanelPresenter.h"
#include "ui/IslandPlacement.h"
#include "ui/IslandPresenter.h"
#include "ui/IslandUsagePresenter.h"
#include "ui/SessionListPresenter.h"
#include "ui/UiQml.h"
#include "usage/ClaudePlanCache.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <utility>

namespace {

/// Every screen, the primary one first.
QList<IslandPlacement::Screen> screens()
{
    QList<IslandPlacement::Screen> list;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens()) {
        const IslandPlacement::Screen entry{screen->geometry(), screen->availableGeometry()};
        if (screen == primary)
            list.prepend(entry);
        else
            list << entry;
    }
    return list;
}

// The index counts in the list that screens() builds, primary first, and not in Qt's own order, so
// it fits the list handleWheel passes along with it. Entries hold no QScreen, hence the match by
// geometry; of two screens with the same geometry the first is taken.
std::optional<qsizetype> screenIndex(const QWindow& window)
{
    const QList<IslandPlacement::Screen> all = screens();
    for (qsizetype i = 0; i < all.size(); ++i)
        if (window.screen() && all[i].full == QRectF(window.screen()->geometry()))
            return i;
    return std::nullopt;
}

const QQuickItem* itemNamed(const QQuickItem* item, const QString& name)
{
    // Covers both ends of the search: a null item, such as the root of a view that failed to load,
    // comes back as null, and a match comes back as itself. The search is depth first, so a parent
    // is found before its children.
    if (!item || item->objectName() == name)
        return item;
    for (const QQuickItem* child : item->childItems())
        if (const QQuickItem* found = itemNamed(child, name))
            return found;
    return nullptr;
}

// The implicit size is what the content asks for. The root's actual size would be no use, since
// makeWindow lets it follow the window. Without a root the result is Qt's invalid size of -1 by
// -1, which callers treat as nothing to show.
QSizeF fittingSize(const QQuickView& view)
{
    const QQuickItem* root = view.rootObject();
    return root ? QSizeF(root->implicitWidth(), root->implicitHeight()) : QSizeF();
}

IslandScrollGesture::Phase scrollPhase(Qt::ScrollPhase phase)
{
    switch (phase) {
    // A wheel that reports no phases never says when it ends, so it is kept apart from a touchpad,
    // whose ScrollEnd marks the lifted fingers. Momentum still counts as moving.
    case Qt::NoScrollPhase: return IslandScrollGesture::Phase::none;
    case Qt::ScrollEnd: return IslandScrollGesture::Phase::fingersLifted;
    case Qt::ScrollBegin:
    case Qt::ScrollUpdate:
    case Qt::ScrollMomentum: break;
    }
    return IslandScrollGesture::Phase::moving;
}

/// A card's outline (every island card has this corner radius).
QRegion roundedShape(const QRectF& card)
{
    constexpr double radius = 20;
    QPainterPath path;
    path.addRoundedRect(card, radius, radius);
    // QRegion takes whole-pixel polygons only, so the arcs are flattened into short lines and
    // their points rounded.
    return QRegion(path.toFillPolygon().toPolygon());
}

/// A wheel without pixel deltas moves the island 30 points per notch.
QPointF scrollDelta(const QWheelEvent& event)
{
    // One notch is an angle delta of 120, and 120 / 4 gives the 30 points. The division is done in
    // floating point, so a fine wheel's step of 15 still moves 3.75.
    return event.pixelDelta().isNull() ? QPointF(event.angleDelta()) / 4 : QPointF(event.pixelDelta());
}

}  // namespace

// The initialisers run in the order the header declares the members. `services` is moved from
// early on, so everything after that must read `m_services`. The presenters and the plan cache are
// children of this object and need no deletion here.
IslandWindowController::IslandWindowController(IslandFeed& feed, const SessionStore& store, DoneCardQueue& doneCards,
                                               Services services, QObject* parent)
    : QObject(parent),
      m_feed(feed),
      m_doneCards(doneCards),
      m_services(std::move(services)),
      m_plans(new ClaudePlanCache(m_services.claudePlanLookup, this)),
      m_presenter(new IslandPresenter(feed, m_services.decisions, m_services.answering, this)),
      m_compactList(new CompactListPresenter(feed, *m_presenter, m_services.clock, this)),
      m_sessionList(new SessionListPresenter(feed, *m_presenter, m_services.mirror, m_services.clock, this)),
      m_donePresenter(new DonePanelPresenter(doneCards, m_services.doneDuration, this)),
      m_usagePresenter(new IslandUsagePresenter(store, feed.display(), m_services.usage, *m_plans,
                                                &IslandUsagePresenter::readDiskFacts, this)),
      m_collapse(
          m_services.clock, [this] { return isExpanded(); }, [this] { m_feed.toggleExpanded(); }),
      m_scroll(m_services.clock, [this] {
          snapBackIntoScreen();
          scheduleRefit();  // the content may have changed while the gesture held the frame
      })
{
    m_presenter->onOpenSettings = m_services.openSettings;
    m_compactList->onFocusSession = m_services.focusSession;
    m_sessionList->onFocusSession = m_services.focusSession;
    m_sessionList->onOpenOlderSessions = m_services.openOlderSessions;
}

// Members go in reverse order of declaration, so both views are destroyed before the engine they
// run on. The presenters, as QObject children, go later still, so no live QML is left bound to a
// deleted presenter. Keep the engine declared ahead of the views.
IslandWindowController::~IslandWindowController() = default;

QQuickWindow* IslandWindowController::window() const
{
    return m_island.get();
}

QQuickWindow* IslandWindowController::doneWindow() const
{
    return m_done.get();
}

std::optional<QRect> IslandWindowController::islandFrame() const
{
    return m_island ? std::optional(m_island->geometry()) : std::nullopt;
}

QQuickView* IslandWindowController::makeWindow(const QString& file, const QVariantMap& properties)
{
    // No parent is given, since the caller puts the view into a unique_ptr. Both windows share the
    // one engine.
    auto* view = new QQuickView(m_engine.get(), nullptr);
    view->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // The alpha channel has to be asked for before the native window exists; without it the
    // transparent colour could not let the desktop through.
    QSurfaceFormat format = view->format();
    format.setAlphaBufferSize(8);
    view->setFormat(format);
    view->setColor(Qt::transparent);
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    // Has to come before setSource, which creates the root object and evaluates its bindings
    // against these properties.
    view->setInitialProperties(properties);
    view->setSource(UiQml::url(file));
    // A failed load is only logged. The view is returned without a root object, which is why the
    // code that uses rootObject tests it.
    for (const QQmlError& error : view->errors())
        Log::console(lcApp, "IslandWindow", error.toString());
    return view;
}

void IslandWindowController::show()
{
    if (m_island)
        return;
    m_engine = std::make_unique<QQmlEngine>();
    UiQml::prepareEngine(*m_engine);
    m_island.reset(makeWindow(QStringLiteral("IslandView.qml"),
                              {{QStringLiteral("island"), QVariant::fromValue<QObject*>(m_presenter)},
                               {QStringLiteral("usage"), QVariant::fromValue<QObject*>(m_usagePresenter)},
                               {QStringLiteral("compact"), QVariant::fromValue<QObject*>(m_compactList)},
                               {QStringLiteral("sessions"), QVariant::fromValue<QObject*>(m_sessionList)}}));
    // Starts at the collapsed size; without a primary screen the island stays at the origin.
    QRect frame(QPoint(0, 0), IslandPlacement::collapsedSize.toSize());
    if (const QScreen* primary = QGuiApplication::primaryScreen())
        frame.moveTopLeft(IslandPlacement::initialPosition(primary->availableGeometry()).toPoint());
    m_island->setGeometry(frame);
    m_island->installEventFilter(this);
    connect(m_island.get(), &QWindow::widthChanged, this, &IslandWindowController::applyShape);
    connect(m_island.get(), &QWindow::heightChanged, this, &IslandWindowController::applyShape);
    // The geometry was set before the two connections above, so the first outline is cut by hand,
    // ahead of the first showing.
    applyShape();
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &IslandWindowController::focusWindowChanged);
    showWindow(*m_island);
    m_island->requestActivate();

    // Built but not shown: placeDoneWindow shows it once there are cards and its content has a
    // size.
    m_done.reset(makeWindow(QStringLiteral("DonePanel.qml"),
                            {{QStringLiteral("done"), QVariant::fromValue<QObject*>(m_donePresenter)}}));
    m_done->resize(1, 1);

    // Has to exist before followContent connects the signals and before the first refit, as both
    // lead to code that uses it unchecked.
    m_frameAnimation = new QVariantAnimation(this);
    // Each step goes through setGeometry, so the window's own change signals bring the outline and
    // the done window along during the animation.
    connect(m_frameAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& frame) {
        m_island->setGeometry(frame.toRect());
    });

    Log::console(lcApp, QStringLiteral("[IslandWindow] show() called, starting resize polling"));
    emit windowsBuilt();
    // The content learns its height limit before the first refit measures it.
    applyHeightLimit();
    followContent();
    scheduleRefit();
}

// The frames follow what changes them, so an island left alone costs nothing: the content's
// size, the island's own frame (the done window sits beside it), the done cards, the visibility,
// and the pointer crossing the island's edge (the collapse count).
void IslandWindowController::followContent()
{
    for (QQuickView* view : {m_island.get(), m_done.get()}) {
        if (QQuickItem* root = view->rootObject()) {
            connect(root, &QQuickItem::implicitWidthChanged, this, &IslandWindowController::contentSizeChanged);
            connect(root, &QQuickItem::implicitHeightChanged, this, &IslandWindowController::contentSizeChanged);
        }
    }
    // A sideways move only takes the done window along. A vertical one also changes the room below
    // the island, so the height limit is connected to yChanged too, ahead of the placing.
    connect(m_island.get(), &QWindow::xChanged, this, &IslandWindowController::placeDoneWindow);
    connect(m_island.get(), &QWindow::yChanged, this, &IslandWindowController::applyHeightLimit);
    connect(m_island.get(), &QWindow::screenChanged, this, &IslandWindowController::applyHeightLimit);
    connect(m_island.get(), &QWindow::yChanged, this, &IslandWindowController::placeDoneWindow);
    connect(m_island.get(), &QWindow::widthChanged, this, &IslandWindowController::placeDoneWindow);
    connect(m_island.get(), &QWindow::heightChanged, this, &IslandWindowController::placeDoneWindow);
    connect(&m_doneCards, &DoneCardQueue::cardsChanged, this, &IslandWindowController::scheduleRefit);
    DisplayState& display = m_feed.display();
    // `display` is itself a reference, so the capture refers to the feed's object and stays valid
    // after this method returns.
    connect(&display, &DisplayState::windowVisibleChanged, this, [this, &display] {
        applyWindowVisibility(display.isWindowVisible());
        scheduleRefit();
    });
    connect(&display, &DisplayState::modeChanged, this, &IslandWindowController::watchPointer);
}

// Content that outgrows the island gets its room at once, before its first frame is drawn, or a
// new card would show cut while the window grows.
void IslandWindowController::contentSizeChanged()
{
    // Signals of both windows arrive here, but only the island is measured. With an island of 300
    // by 40, content of 300 by 200 is refitted now, while content of 300 by 30 waits for the event
    // loop.
    const QSizeF content = fittingSize(*m_island);
    if (content.width() > m_island->width() || content.height() > m_island->height())
        refit();
    else
        scheduleRefit();
}

// A width and a height that change together are one refit.
void IslandWindowController::scheduleRefit()
{
    // The exchange sets the flag and returns its old value: the first call finds false and queues
    // a refit, and further calls find true and return until that refit runs.
    if (std::exchange(m_refitPending, true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the refit, so that a change the refit itself causes can queue another
            // one.
            m_refitPending = false;
            refit();
        },
        Qt::QueuedConnection);
}

// The frames come first because the outline is bounded by the window's size. The outline is cut
// even if the frame stayed the same, since the card can change size inside a window that does not.
void IslandWindowController::refit()
{
    updateWindowFrames();
    applyShape();
}

void IslandWindowController::showWindow(QWindow& window)
{
    // A window manager forgets the workspace state of a window it unmapped.
    X11WindowState::showOnAllWorkspaces(window);
    window.show();
}

void IslandWindowController::applyWindowVisibility(bool visible)
{
    if (visible) {
        showWindow(*m_island);  // the done window comes back with the next refit
        return;
    }
    m_island->hide();
    m_done->hide();
}

// The card sits centred at the window's top; the window may be wider (its minimum width) or,
// while it resizes, smaller.
void IslandWindowController::applyShape()
{
    // Bounding keeps the outline inside a window that is still smaller than its content. With a
    // window 300 wide and a card 260 wide, the outline starts at (300 - 260) / 2 = 20.
    const QSizeF card = fittingSize(*m_island).boundedTo(QSizeF(m_island->size()));
    const QRectF shape((m_island->width() - card.width()) / 2, 0, card.width(), card.height());
    // Resizes, signals and refits often arrive here with the same outline; the mask is then left
    // as it is.
    if (shape == m_shape)
        return;
    m_shape = shape;
    // An empty region takes the mask off, so content without a size leaves the window uncut.
    m_island->setMask(card.isEmpty() ? QRegion() : roundedShape(shape));
}

// Another window of the app (settings, a project's sessions) is what the user works in now:
// the island goes below it until the focus leaves that window.
void IslandWindowController::focusWindowChanged(QWindow* focus)
{
    // A null focus, as when another application is active, puts the island back on top. The first
    // showing can bring a focus change while `m_done` is still null, which this comparison allows.
    const bool ownOtherWindow = focus && focus != m_island.get() && focus != m_done.get();
    m_island->setFlag(Qt::WindowStaysOnTopHint, !ownOtherWindow);
    // Dropping the hint only ends the claim to stay on top; lowering is what moves the island
    // below the window in use.
    if (ownOtherWindow)
        m_island->lower();
}

bool IslandWindowController::isExpanded() const
{
    return m_feed.display().mode() == DisplayMode::expanded;
}

bool IslandWindowController::pointerInsideIsland() const
{
    // Tests the whole rectangle, cut corners included, so it is coarser than the crossing events
    // in eventFilter. The position is a global one, like the geometry.
    return m_island->geometry().contains(QCursor::pos(m_island->screen()));
}

// A mode change under a pointer that does not move brings no crossing event.
void IslandWindowController::watchPointer()
{
    m_collapse.observe(pointerInsideIsland());
}

void IslandWindowController::updateWindowFrames()
{
    // Nothing is lost by returning: the callback given to `m_scroll` schedules a refit when the
    // gesture is over.
    if (m_scroll.isScrolling())
        return;
    if (!m_feed.display().isWindowVisible()) {
        m_done->hide();
        return;
    }
    const QRect frame = m_island->geometry();
    // The side is chosen here and stored, because placeDoneWindow also runs on each move of the
    // island and then keeps to this side until the next refit.
    if (const QScreen* screen = m_island->screen() ? m_island->screen() : QGuiApplication::primaryScreen())
        m_doneOnRight = IslandPlacement::doneOnRight(frame, screen->geometry());
    if (const auto fitted = IslandPlacement::fittedIslandFrame(frame, fittingSize(*m_island))) {
        const QRect target = fitted->toRect();
        // A refit during a shrink often asks for the same end frame. Starting again would restart
        // the easing and the full duration each time, so a running animation to that target is
        // left alone.
        const bool alreadyGoing = m_frameAnimation->state() == QAbstractAnimation::Running &&
                                  m_frameAnimation->endValue().toRect() == target;
        // Growth in one direction is enough to jump: from 300 by 40 to 260 by 200 both sides
        // change at once, though the width shrinks. The animation is stopped first, or its next
        // step would overwrite the new frame.
        if (target.width() > frame.width() || target.height() > frame.height()) {
            m_frameAnimation->stop();
            m_island->setGeometry(target);
        } else if (!alreadyGoing) {
            animateIsland(target, QEasingCurve::InOutQuad, resizeDuration);
        }
    }
    // Needed even after a frame change: if the island's frame stays as it is no signal fires, yet
    // the cards may have changed.
    placeDoneWindow();
}

void IslandWindowController::placeDoneWindow()
{
    // The island's move and resize signals come here directly, without passing updateWindowFrames,
    // so its two conditions are tested again.
    if (m_scroll.isScrolling() || !m_feed.display().isWindowVisible())
        return;
    if (m_doneCards.cards().isEmpty()) {
        m_done->hide();
        return;
    }
    const QSizeF content = fittingSize(*m_done);
    // The content has no layout yet, or no root. The window is left as it is, and a later change
    // of the content's implicit size brings another refit.
    if (content.height() <= 1)
        return;
    // Beside where the island is now, not where a running resize takes it.
    m_done->setGeometry(IslandPlacement::doneFrame(m_island->geometry(), content, m_doneOnRight).toRect());
    if (!m_done->isVisible())
        showWindow(*m_done);
}

// The content decides what to scroll within the height it is given, so that a card never ends
// below the screen's edge.
void IslandWindowController::applyHeightLimit()
{
    const QScreen* screen = m_island->screen() ? m_island->screen() : QGuiApplication::primaryScreen();
    // The limit takes effect in a circle: the root gets the property, its implicit height may
    // change in answer, and contentSizeChanged then fits the window to it.
    if (QQuickItem* root = m_island->rootObject(); root && screen)
        root->setProperty("maximumHeight", IslandPlacement::islandHeightLimit(m_island->geometry(), screen->availableGeometry()));
}

bool IslandWindowController::listScrollsAt(const QPointF& position) const
{
    // Without a list of this name, or with one that is hidden or not interactive, the answer is
    // false. The position is relative to the window, which is the scene, hence the mapping into
    // the list.
    const QQuickItem* list = itemNamed(m_island->rootObject(), QStringLiteral("compactGroups"));
    return list && list->isVisible() && list->property("interactive").toBool() &&
           list->contains(list->mapFromScene(position));
}

void IslandWindowController::animateIsland(const QRect& target, const QEasingCurve& curve,
                                           std::chrono::milliseconds duration)
{
    // There is one animation for resizing and snapping back, so a new one replaces the one under
    // way. It starts from the frame as it is now, so an interrupted move goes on without a jump.
    m_frameAnimation->stop();
    m_frameAnimation->setStartValue(m_island->geometry());
    m_frameAnimation->setEndValue(target);
    m_frameAnimation->setEasingCurve(curve);
    m_frameAnimation->setDuration(int(duration.count()));
    m_frameAnimation->start();
}

void IslandWindowController::snapBackIntoScreen()
{
    const QRect frame = m_island->geometry();
    // Keeps the current size and changes only the position; without a proposed position the island
    // stays where it is.
    if (const auto position = IslandPlacement::snapBackPosition(frame, screens()))
        animateIsland(QRect(position->toPoint(), frame.size()), QEasingCurve::OutQuad, snapBackDuration);
}

bool IslandWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_island.get())
        return false;
    // Returning true keeps the event from the QML content, while false lets it through, so drags
    // and wheel pushes are consumed and crossings are only observed.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
        return handleMouse(static_cast<QMouseEvent&>(*event));
    case QEvent::Wheel:
        return handleWheel(static_cast<QWheelEvent&>(*event));
    case QEvent::Enter:
    case QEvent::Leave:
        // Told by the crossing itself: a pointer leaving through a cut corner is still within
        // the frame, and no later event would say when it leaves that.
        m_collapse.observe(event->type() == QEvent::Enter);
        return false;
    default:
        return false;
    }
}

bool IslandWindowController::handleMouse(QMouseEvent& event)
{
    switch (event.type()) {
    case QEvent::MouseButtonPress:
        // Only the left button arms a drag. Global coordinates are used because the window moves
        // under the pointer, which would shift local ones with each step.
        if (event.button() == Qt::LeftButton)
            m_drag.press(event.globalPosition(), m_island->position());
        return false;  // the content sees every press
    case QEvent::MouseMove: {
        const auto proposed = m_drag.move(event.globalPosition());
        if (!proposed)
            return false;  // hovering
        // A running resize or snap back would otherwise pull the island away from the pointer at
        // its next step.
        m_frameAnimation->stop();
        m_island->setPosition(IslandPlacement::clampedDragPosition(m_island->geometry(), *proposed, screens()).toPoint());
        return true;
    }
    case QEvent::MouseButtonRelease:
        // The order matters: release() is reached only for the left button after a press, and its
        // false result means the pointer was never dragged.
        if (event.button() != Qt::LeftButton || !m_drag.isPressed() || !m_drag.release())
            return false;  // a click
        // The content saw the press: take it back so that the drag does not end as a click.
        if (QQuickItem* grabber = m_island->mouseGrabberItem())
            grabber->ungrabMouse();
        snapBackIntoScreen();
        return true;
    default:
        return false;
    }
}

bool IslandWindowController::handleWheel(QWheelEvent& event)
{
    // Compared in global coordinates, since each push moves the island and may slide it out from
    // under a resting pointer.
    const bool inside = m_island->geometry().contains(event.globalPosition().toPoint());
    // The first argument says whether the content wants the wheel: anywhere on the expanded
    // island, or over a compact list that scrolls. An event not taken goes on to the content.
    if (!m_scroll.takes(isExpanded() || listScrollsAt(event.position()), inside))
        return false;
    m_frameAnimation->stop();
    const QRect frame = m_island->geometry();
    const QPointF proposed = QPointF(frame.topLeft()) + scrollDelta(event);
    m_island->setPosition(
        IslandPlacement::rubberBandedPosition(frame, proposed, screens(), screenIndex(*m_island)).toPoint());
    // Reported after the move, so that a snap back it leads to starts from the position this event
    // gave.
    m_scroll.scrolled(scrollPhase(event.phase()));
    return true;
}
