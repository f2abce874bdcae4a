/*
 * Keeps a table from project id to open window, and builds a window with its own presenter when an
 * id has no entry. The presenter is a child of its view, so both go together. Hiding a window
 * removes its entry, and the next request for that id builds a new one with a new read from disk.
 */
#include "ui/ProjectSessionsWindowCoordinator.h"

#include "platform/Clock.h"
#include "ui/ProjectGroups.h"
#include "ui/UiQml.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>

ProjectSessionsWindowCoordinator::ProjectSessionsWindowCoordinator(std::shared_ptr<Clock> clock,
                                                                   ProjectSessionsPresenter::Loader loader,
                                                                   QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_loader(std::move(loader))
{
}

ProjectSessionsWindowCoordinator::~ProjectSessionsWindowCoordinator()
{
    // The views have no parent, so the table is what owns them.
    qDeleteAll(m_windows);
}

ProjectSessionsWindowCoordinator& ProjectSessionsWindowCoordinator::shared()
{
    // Parented to the application object, which must therefore exist before the first call.
    static ProjectSessionsWindowCoordinator* coordinator = new ProjectSessionsWindowCoordinator(Clock::system(), ProjectSessionsPresenter::diskLoader(), qApp);
    return *coordinator;
}

void ProjectSessionsWindowCoordinator::showProjectSessionsWindow(const QString& projectId, const QString& title,
                                                                 IslandFeed& feed)
{
    // value() gives null for an unknown id. For an open window the title and feed passed in are
    // ignored.
    if (QQuickView* open = m_windows.value(projectId)) {
        open->raise();
        open->requestActivate();
        return;
    }
    auto* view = new QQuickView;
    auto* presenter = new ProjectSessionsPresenter(feed, projectId, title, m_clock, m_loader, view);
    // Looks up the coordinator's callback at the time of the click, so it may be set or changed
    // after the window has opened.
    presenter->onFocusSession = [this](const ConversationReader::ConversationInfo& c) {
        if (onFocusSession)
            onFocusSession(c);
    };
    UiQml::prepareEngine(*view->engine());
    // Must come before setSource(), which creates the root object that receives the property.
    view->setInitialProperties({{QStringLiteral("sessions"), QVariant::fromValue<QObject*>(presenter)}});
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setSource(UiQml::url(QStringLiteral("ProjectSessionsWindow.qml")));
    view->setTitle(projectId == ProjectGroups::allSessionsId ? title : title + QStringLiteral(" Sessions"));
    view->resize(initialSize);
    view->setMinimumSize(minimumSize);
    // Centres the window in the area left free by panels: the top left corner lies 320 to the left
    // of and 280 above the middle. Without a screen the position is left to the platform.
    if (const QScreen* screen = view->screen())
        view->setPosition(screen->availableGeometry().center() - QPoint(initialSize.width() / 2, initialSize.height() / 2));
    // Closing hides the window (minimising does not): that is when it is forgotten.
    connect(view, &QWindow::visibleChanged, this, [this, projectId](bool visible) {
        if (!visible)
            forget(projectId);
    });
    m_windows.insert(projectId, view);
    presenter->load();
    view->show();
    view->raise();
    view->requestActivate();
}

void ProjectSessionsWindowCoordinator::forget(const QString& projectId)
{
    // Runs inside the view's own visibleChanged signal, so the view may only be deleted once
    // control is back in the event loop.
    if (QQuickView* view = m_windows.take(projectId))
        view->deleteLater();
}
