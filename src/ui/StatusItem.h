#pragma once

#include <QImage>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>

/// The app's item in the desktop's status area: a clickable icon and the small
/// transient window ("popover") that the click opens beneath it.
class StatusItem {
public:
    virtual ~StatusItem() = default;

    /// Whether the item has a clickable button; without a status area there is none.
    [[nodiscard]] virtual bool hasButton() const = 0;
    virtual void setImage(const QImage& image) = 0;
    virtual void setTitle(const QString& title) = 0;

    /// Shows `text` in the popover until real content replaces it; creates the popover on first use.
    virtual void setPopoverPlaceholder(const QString& text) = 0;
    /// Replaces the popover's content with the view at `source`, built with `properties`; the
    /// view's root may offer an appear() function, called each time the popover opens.
    virtual void setPopoverContent(const QUrl& source, const QVariantMap& properties) = 0;
    [[nodiscard]] virtual bool isPopoverShown() const = 0;
    /// Shows the popover attached to the button and gives it the keyboard focus.
    virtual void showPopover() = 0;
    virtual void closePopover() = 0;

    /// Called on the main thread when the user clicks the button.
    std::function<void()> onButtonClicked;

    /// A tray icon with a frameless popover; no button when the desktop has no system tray.
    [[nodiscard]] static std::unique_ptr<StatusItem> create();
};
