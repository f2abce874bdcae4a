/*
 * Builds the first-run flow and the QML view that draws it, then ties desktop events to the flow.
 * Showing or hiding the view starts or stops the flow, and the application becoming active is
 * passed on. Construction leaves the view hidden; the front, back and hide calls then drive it.
 */
#include "ui/OnboardingWindow.h"

#include "platform/AccessibilityTrust.h"
#include "platform/Clock.h"
#include "platform/DesktopMotion.h"
#include "platform/Log.h"
#include "platform/Pasteboard.h"
#include "platform/Paths.h"
#include "ui/OnboardingPairingStep.h"
#include "ui/PairingAccount.h"
#include "ui/PairingQRImage.h"
#include "ui/UiQml.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>

namespace {

// The scan goes in as a function, so it runs when the flow calls it, with the time the flow
// passes. The reduced-motion preference is read once per window.
OnboardingFlow::Services desktopServices(PairingAccount& account)
{
    return {account, AccessibilityTrust::system(), Clock::system(),
            [](const QDateTime& now) { return OnboardingScan::scanLocalSessions(Paths::home(), now); },
            DesktopMotion::prefersReducedMotion()};
}

/// Tells of a close the desktop asks for (the window manager's close key or menu).
class CloseWatcher final : public QObject {
public:
    CloseWatcher(std::function<void()> closed, QObject* parent) : QObject(parent), m_closed(std::move(closed)) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The callback runs before the view handles the close, and `watched` is used afterwards,
        // so it must not destroy the window on the spot. The base filter returns false, which lets
        // the close proceed.
        if (event->type() == QEvent::Close)
            m_closed();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_closed;
};

}  // namespace

OnboardingWindow::OnboardingWindow(std::unique_ptr<PairingAccount> account, OnboardingFlow::Callbacks callbacks,
                                   std::function<void()> closedByUser)
    : m_account(std::move(account))
{
    auto* pairing = new OnboardingPairingStep(*m_account, Pasteboard::system(), Clock::system(), &PairingQRImage::make);
    m_flow = std::make_unique<OnboardingFlow>(desktopServices(*m_account), std::move(callbacks), pairing);

    m_view = std::make_unique<QQuickView>();
    m_view->setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    m_view->setColor(QColor::fromRgbF(0.01f, 0.03f, 0.07f));
    m_view->setTitle(QStringLiteral("Vestibrook"));
    UiQml::prepareEngine(*m_view->engine());
    // Initial properties must be set before the source loads, because the root object is created
    // with them.
    m_view->setInitialProperties({{QStringLiteral("flow"), QVariant::fromValue<QObject*>(m_flow.get())}});
    m_view->setResizeMode(QQuickView::SizeRootObjectToView);
    m_view->setSource(UiQml::url(QStringLiteral("OnboardingView.qml")));
    for (const QQmlError& error : m_view->errors())
        Log::console(lcApp, "Onboarding", QStringLiteral("onboarding view: ") + error.toString());

    const QScreen* screen = QGuiApplication::primaryScreen();
    m_view->setGeometry(screen ? screen->geometry() : QRect(QPoint(), fallbackSize));

    m_view->installEventFilter(new CloseWatcher(std::move(closedByUser), m_view.get()));

    OnboardingFlow* flow = m_flow.get();
    // Connected after the geometry is set and before any show, so the first `appear` gets the real
    // size. The flow is the context object, so the connection ends with it.
    QObject::connect(m_view.get(), &QWindow::visibleChanged, flow, [flow, view = m_view.get()](bool visible) {
        if (visible)
            flow->appear(view->width(), view->height());
        else
            flow->disappear();
    });
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QObject::connect(app, &QGuiApplication::applicationStateChanged, flow, [flow](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                flow->applicationDidBecomeActive();
        });
}

// Members go in reverse order: view, flow, then the account that the flow's services refer to.
OnboardingWindow::~OnboardingWindow() = default;

std::unique_ptr<OnboardingWindow> OnboardingWindow::create(AuthManager& auth, OnboardingFlow::Callbacks callbacks,
                                                           std::function<void()> closedByUser)
{
    auto window = std::make_unique<OnboardingWindow>(PairingAccount::over(auth), std::move(callbacks),
                                                     std::move(closedByUser));
    // Checked right after construction, so a view still loading would count as failed too.
    if (!window->isLoaded())
        return nullptr;
    return window;
}

bool OnboardingWindow::isLoaded() const
{
    return m_view->status() == QQuickView::Ready;
}

void OnboardingWindow::bringToFront()
{
    // Restores what `stepBack` cleared. Raising is separate because `show` does nothing for a
    // window already visible.
    m_view->setFlag(Qt::WindowStaysOnTopHint, true);
    m_view->show();
    m_view->raise();
    m_view->requestActivate();
}

void OnboardingWindow::stepBack()
{
    // The window stays visible, so the flow is not told to disappear.
    m_view->setFlag(Qt::WindowStaysOnTopHint, false);
    m_view->lower();
}

void OnboardingWindow::orderOut()
{
    // Hiding sends no close event, so `closedByUser` does not run.
    m_view->hide();
}
