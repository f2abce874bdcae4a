#include "ui/StatusItem.h"

#include "platform/Log.h"
#include "ui/PopoverPlacement.h"
#include "ui/UiQml.h"

#include <QCursor>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWidget>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

namespace {

constexpr int kPlaceholderWidth = 220;
constexpr int kPopoverInset = 16;
constexpr int kCornerRadius = 12;
// The popover view's surface and text colours, for the placeholder that stands in for it.
const QLatin1String kSurface("#1d1f24");
const QLatin1String kPrimary("#f2f3f5");

class TrayStatusItem final : public StatusItem {
public:
    TrayStatusItem()
    {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            return;
        m_tray = std::make_unique<QSystemTrayIcon>();
        QObject::connect(m_tray.get(), &QSystemTrayIcon::activated, m_tray.get(),
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger && onButtonClicked)
                                 onButtonClicked();
                         });
    }

    bool hasButton() const override { return m_tray != nullptr; }

    void setImage(const QImage& image) override
    {
        if (!m_tray)
            return;
        m_tray->setIcon(QIcon(QPixmap::fromImage(image)));
        // Shown with its first icon: shown before, it would be an empty slot in the tray.
        if (!m_tray->isVisible())
            m_tray->show();
    }

    // A tray icon shows no text beside it; its tooltip is the nearest thing to a title.
    void setTitle(const QString& title) override
    {
        if (m_tray)
            m_tray->setToolTip(title);
    }

    void setPopoverPlaceholder(const QString& text) override
    {
        ensurePopover();
        if (!m_popoverLabel) {
            m_popoverLabel = new QLabel(m_popover.get());
            m_popoverLabel->setTextFormat(Qt::PlainText);
            m_popoverLabel->setWordWrap(true);
            // The window itself is clear; the label draws the popover's rounded surface.
            m_popoverLabel->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: %3px; padding: %4px; }")
                                              .arg(kSurface, kPrimary)
                                              .arg(kCornerRadius)
                                              .arg(kPopoverInset));
            QFont font = m_popoverLabel->font();
            font.setPointSize(13);
            font.setWeight(QFont::Medium);
            m_popoverLabel->setFont(font);
            m_popover->layout()->addWidget(m_popoverLabel);
        }
        m_popoverLabel->setText(text);
        fitPopover();
    }

    // The view is built when the popover first opens: at start-up the main thread has the
    // island to build and the first session list to show.
    void setPopoverContent(const QUrl& source, const QVariantMap& properties) override
    {
        ensurePopover();
        m_pendingContent = {source, properties};
    }

    bool isPopoverShown() const override { return m_popover && m_popover->isVisible(); }

    void showPopover() override
    {
        if (!m_popover)
            return;
        loadPendingContent();
        if (m_content && m_content->rootObject())
            QMetaObject::invokeMethod(m_content->rootObject(), "appear");
        fitPopover();
        m_popover->show();
        m_popover->activateWindow();
    }

    void closePopover() override
    {
        if (m_popover)
            m_popover->hide();
    }

private:
    void loadPendingContent()
    {
        const auto pending = std::exchange(m_pendingContent, std::nullopt);
        if (!pending)
            return;
        const auto& [source, properties] = *pending;
        auto* view = new QQuickWidget(m_popover.get());
        UiQml::prepareEngine(*view->engine());
        // The popover sets the size: the content's own, cut to the screen, where the content scrolls.
        view->setResizeMode(QQuickWidget::SizeRootObjectToView);
        // Drawn over the clear window, so the view's rounded corners show what lies behind.
        view->setAttribute(Qt::WA_AlwaysStackOnTop);
        view->setClearColor(Qt::transparent);
        auto* component = new QQmlComponent(view->engine(), source, view);
        QObject* root = component->createWithInitialProperties(properties);
        if (!root) {
            Log::console(lcApp, "StatusItem", QStringLiteral("popover view failed to load: ") + component->errorString());
            delete view;
            return;
        }
        view->setContent(source, component, root);
        delete m_popoverLabel;
        m_popoverLabel = nullptr;
        delete m_content;
        m_content = view;
        m_popover->layout()->addWidget(view);
        if (auto* item = qobject_cast<QQuickItem*>(root)) {
            QObject::connect(item, &QQuickItem::implicitWidthChanged, view, [this] { fitPopover(); });
            QObject::connect(item, &QQuickItem::implicitHeightChanged, view, [this] { fitPopover(); });
        }
        fitPopover();
    }

    // Qt::Popup closes the window on any click outside it, like a transient popover. The window
    // is clear: its content draws the rounded surface, and nothing shows past its corners.
    void ensurePopover()
    {
        if (m_popover)
            return;
        m_popover = std::make_unique<QWidget>(nullptr, Qt::Popup | Qt::FramelessWindowHint);
        m_popover->setAttribute(Qt::WA_TranslucentBackground);
        auto* layout = new QVBoxLayout(m_popover.get());
        layout->setContentsMargins(0, 0, 0, 0);
    }

    // The content's own size: the view's implicit size, or the placeholder at its fixed width.
    QSize contentSize() const
    {
        if (m_content) {
            if (const QQuickItem* root = m_content->rootObject())
                return QSizeF(root->implicitWidth(), root->implicitHeight()).toSize();
        }
        const int height = m_popover->hasHeightForWidth() ? m_popover->heightForWidth(kPlaceholderWidth)
                                                          : m_popover->sizeHint().height();
        return {kPlaceholderWidth, height};
    }

    // Next to the icon, or the pointer where the tray tells no icon geometry, on that screen.
    void fitPopover()
    {
        const QRect icon = m_tray ? m_tray->geometry() : QRect();
        const QRect anchor = icon.isValid() ? icon : QRect(QCursor::pos(), QSize(1, 1));
        const QScreen* screen = QGuiApplication::screenAt(anchor.center());
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (!screen)
            return;
        const QRect frame = PopoverPlacement::frame(anchor, screen->availableGeometry(), contentSize());
        m_popover->setFixedSize(frame.size());
        m_popover->move(frame.topLeft());
    }

    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<QWidget> m_popover;
    QLabel* m_popoverLabel = nullptr;  // owned by m_popover
    QQuickWidget* m_content = nullptr;  // owned by m_popover
    std::optional<std::pair<QUrl, QVariantMap>> m_pendingContent;
};

}  // namespace

std::unique_ptr<StatusItem> StatusItem::create()
{
    return std::make_unique<TrayStatusItem>();
}
