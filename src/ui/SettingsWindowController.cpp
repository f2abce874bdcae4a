#include "ui/SettingsWindowController.h"

#include "backend/AuthManager.h"
#include "backend/BackendMirror.h"
#include "platform/Log.h"
#include "platform/Pasteboard.h"
#include "platform/SoftAssert.h"
#include "services/SettingsManager.h"
#include "ui/PairingAccount.h"
#include "ui/PairingPanelModel.h"
#include "ui/SettingsViewModel.h"
#include "ui/SettingsWindowPlacement.h"
#include "ui/SettingsWindowState.h"
#include "ui/UiQml.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

#include <algorithm>

SettingsWindowController::SettingsWindowController(SettingsManager& settings, std::unique_ptr<PairingAccount> pairing,
                                                   std::shared_ptr<Pasteboard> pasteboard, QObject* parent)
    : QObject(parent),
      m_settings(settings),
      m_pairing(std::move(pairing)),
      m_pasteboard(std::move(pasteboard)),
      m_windowState(new SettingsWindowState(this))
{
}

SettingsWindowController::~SettingsWindowController()
{
    // A shown window hides as it is deleted, and is no longer the window this controller knows:
    // that is no close by the user, and none of its events are this controller's to see.
    if (m_window) {
        m_window->disconnect(this);
        m_window->removeEventFilter(this);
    }
    delete m_window;
    delete m_windowModels;
}

SettingsWindowController& SettingsWindowController::shared()
{
    static auto* controller = new SettingsWindowController(
        SettingsManager::shared(), PairingAccount::over(AuthManager::shared()), Pasteboard::system());
    return *controller;
}

QQuickWindow* SettingsWindowController::window() const
{
    return m_window;
}

void SettingsWindowController::setUploader(BackendMirror* uploader)
{
    m_uploader = uploader;
}

void SettingsWindowController::showSettings(SettingsTab tab)
{
    VB_ASSERT_MAIN_THREAD(return);
    m_windowState->setSelection(tab);
    if (!m_window) {
        if (!m_uploader)
            return;
        buildWindow();
        if (!m_window)
            return;
    }
    positionWindow();
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

void SettingsWindowController::buildWindow()
{
    if (!m_engine) {
        m_engine = std::make_unique<QQmlEngine>();
        UiQml::prepareEngine(*m_engine);
    }
    auto* models = new QObject(this);
    auto* settingsModel = new SettingsViewModel(m_settings, *m_uploader, *m_windowState, models);
    auto* pairingModel = new PairingPanelModel(*m_pairing, m_pasteboard, models);

    QQmlComponent component(m_engine.get(), UiQml::url(QStringLiteral("SettingsWindow.qml")));
    QObject* created = component.createWithInitialProperties(
        {{QStringLiteral("settingsModel"), QVariant::fromValue(settingsModel)},
         {QStringLiteral("pairingModel"), QVariant::fromValue(pairingModel)}});
    auto* window = qobject_cast<QQuickWindow*>(created);
    if (!window) {
        Log::console(lcApp, "Settings", QStringLiteral("settings window failed to load: ") + component.errorString());
        delete created;
        delete models;
        return;
    }
    window->resize(initialSize);
    window->setMinimumSize(minimumSize);
    window->installEventFilter(this);
    // Hidden means closed by the user: this window is never hidden otherwise.
    connect(window, &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible)
            windowWillClose();
    });
    m_window = window;
    m_windowModels = models;
}

namespace {

// The first screen the anchor touches, else the main one.
QScreen* screenOf(const QRect& anchor)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    const auto found =
        std::find_if(screens.begin(), screens.end(), [&](QScreen* s) { return s->geometry().intersects(anchor); });
    return found != screens.end() ? *found : QGuiApplication::primaryScreen();
}

}  // namespace

void SettingsWindowController::positionWindow()
{
    const std::optional<QRect> anchor = anchorProvider ? anchorProvider() : std::nullopt;
    QScreen* screen = anchor ? screenOf(*anchor) : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The title bar counts too: nothing of the window may lie off the screen or under the island.
    m_placedWithFrame = m_window->frameMargins();
    const QRectF visible(screen->availableGeometry());
    const QSizeF frameSize = SettingsWindowPlacement::fittedSize(
        QSizeF(m_window->size().grownBy(m_placedWithFrame)), visible, QSizeF(minimumSize.grownBy(m_placedWithFrame)));
    m_window->resize(frameSize.toSize().shrunkBy(m_placedWithFrame));
    QRectF frame(QPointF(), frameSize);
    if (anchor)
        frame.moveTopLeft(SettingsWindowPlacement::position(QRectF(*anchor), visible, frameSize));
    else
        frame.moveCenter(visible.center());
    m_window->setFramePosition(frame.topLeft().toPoint());
}

// The title bar's size is known only once the window manager has framed the shown window.
bool SettingsWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window && event->type() == QEvent::Expose && m_window->frameMargins() != m_placedWithFrame)
        positionWindow();
    return QObject::eventFilter(watched, event);
}

// The next request builds a new window and new presenters; the selection stays.
void SettingsWindowController::windowWillClose()
{
    if (m_window)
        m_window->deleteLater();
    if (m_windowModels)
        m_windowModels->deleteLater();
    m_window = nullptr;
    m_windowModels = nullptr;
}
