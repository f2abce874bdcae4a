/*
 * Keeps what the shell passes in public fields that a test reads back directly. Images pile up in
 * a list, so their number and order can be checked, while the title, placeholder and popover
 * content hold just the last value given.
 */
#pragma once

#include "ui/StatusItem.h"

#include <QList>

/// A status item that records what the shell does with it.
class FakeStatusItem final : public StatusItem {
public:
    explicit FakeStatusItem(bool withButton = true) : button(withButton) {}

    bool hasButton() const override { return button; }
    void setImage(const QImage& image) override { images.append(image); }
    void setTitle(const QString& text) override { title = text; }
    void setPopoverPlaceholder(const QString& text) override { placeholder = text; }
    void setPopoverContent(const QUrl& source, const QVariantMap& properties) override
    {
        contentSource = source;
        contentProperties = properties;
    }
    bool isPopoverShown() const override { return popoverShown; }
    void showPopover() override { popoverShown = true; }
    void closePopover() override { popoverShown = false; }

    bool button;
    QList<QImage> images;
    // A marker text, so a title set to empty differs from one never set.
    QString title = QStringLiteral("(never set)");
    QString placeholder;
    QUrl contentSource;
    QVariantMap contentProperties;
    bool popoverShown = false;
};
