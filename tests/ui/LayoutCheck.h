#pragma once

#include <QColor>
#include <QJsonObject>
#include <QList>
#include <QRectF>
#include <QString>
#include <QStringList>

class QQuickItem;

/// What a person sees of a Qt Quick view, read from its item tree: every text and text field
/// drawn with some opacity, where it lies in the window, how well it stands out from the
/// rectangles drawn behind it, and the layout faults among them (a
/// text cut by the window or by a clipping parent, two texts on top of each other). A text
/// scrolled out of a list or a scroll area is not shown and no fault.
namespace LayoutCheck {

struct ShownText {
    QString text;
    QRectF rect;  ///< the drawn text, in window coordinates
    bool sweeps = false;  ///< drawn with the moving highlight of work in progress
    /// WCAG contrast ratio of the text's drawn colour against the surfaces drawn behind it.
    double contrast = 21;
    bool large = false;  ///< large text by WCAG's measure (18 pt, or 14 pt bold)
    bool enabled = true;  ///< an inactive control's text, which WCAG leaves out
};

/// WCAG contrast ratio of two opaque colours, 1 to 21.
[[nodiscard]] double contrastRatio(const QColor& a, const QColor& b);

struct Report {
    QList<ShownText> texts;
    QStringList problems;

    [[nodiscard]] QJsonObject toJson() const;
};

/// Checks the items under `root`; `window` is the part of the scene the window shows, over
/// `clearColor`.
[[nodiscard]] Report check(QQuickItem* root, const QRectF& window, const QColor& clearColor);

}  // namespace LayoutCheck
