#include "ui/StatusItem.h"

#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

namespace {

constexpr int kPopoverWidth = 220;
constexpr int kPopoverInset = 16;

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
        if (m_popoverLabel) {
            m_popoverLabel->setText(text);
            m_popover->adjustSize();
            return;
        }
        // Qt::Popup closes the window on any click outside it, like a transient popover.
        m_popover = std::make_unique<QWidget>(nullptr, Qt::Popup | Qt::FramelessWindowHint);
        auto* layout = new QVBoxLayout(m_popover.get());
        layout->setContentsMargins(kPopoverInset, kPopoverInset, kPopoverInset, kPopoverInset);
        m_popoverLabel = new QLabel(text, m_popover.get());
        m_popoverLabel->setTextFormat(Qt::PlainText);
        m_popoverLabel->setWordWrap(true);
        QFont font = m_popoverLabel->font();
        font.setPointSize(13);
        font.setWeight(QFont::Medium);
        m_popoverLabel->setFont(font);
        layout->addWidget(m_popoverLabel);
        m_popover->setFixedWidth(kPopoverWidth);
        m_popover->adjustSize();
    }

    bool isPopoverShown() const override { return m_popover && m_popover->isVisible(); }

    void showPopover() override
    {
        if (!m_popover)
            return;
        m_popover->move(popoverPosition());
        m_popover->show();
        m_popover->activateWindow();
    }

    void closePopover() override
    {
        if (m_popover)
            m_popover->hide();
    }

private:
    // Beneath the icon, kept on the icon's screen (panels may sit at any edge).
    QPoint popoverPosition() const
    {
        const QRect icon = m_tray ? m_tray->geometry() : QRect();
        QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        const QSize size = m_popover->sizeHint().expandedTo(m_popover->size());
        QPoint position = icon.isValid() ? QPoint(icon.center().x() - size.width() / 2, icon.bottom() + 1) : QPoint();
        if (screen) {
            const QRect area = screen->availableGeometry();
            if (icon.isValid() && position.y() + size.height() > area.bottom())
                position.setY(icon.top() - size.height());
            position.setX(std::clamp(position.x(), area.left(), std::max(area.left(), area.right() - size.width())));
            position.setY(std::clamp(position.y(), area.top(), std::max(area.top(), area.bottom() - size.height())));
        }
        return position;
    }

    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<QWidget> m_popover;
    QLabel* m_popoverLabel = nullptr;  // owned by m_popover
};

}  // namespace

std::unique_ptr<StatusItem> StatusItem::create()
{
    return std::make_unique<TrayStatusItem>();
}
