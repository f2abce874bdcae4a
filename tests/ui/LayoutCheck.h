#pragma once

#include <QJsonObject>
#include <QList>
#include <QRectF>
#include <QString>
#include <QStringList>

class QQuickItem;

/// What a person sees of a Qt Quick view, read from its item tree: every text and text field
/// drawn with some opacity, where it lies in the window, and the layout faults among them (a
/// text cut by the window or by a clipping parent, two texts on top of each other). A text
/// scrolled out of a list or a scroll area is not shown and no fault.
namespace LayoutCheck {

struct ShownText {
    QString text;
    QRectF rect;  ///< the drawn text, in window coordinates
    bool sweeps = false;  ///< drawn with the moving highlight of work in progress
};

struct Report {
    QList<ShownText> texts;
    QStringList problems;

    [[nodiscard]] QJsonObject toJson() const;
};

/// Checks the items under `root`; `window` is the part of the scene the window shows.
[[nodiscard]] Report check(QQuickItem* root, const QRectF& window);

}  // namespace LayoutCheck
