/*
 * Walks a Qt Quick item tree depth first and gathers the texts that show, together with the faults
 * among them. check() seeds the walk with the window as clip area and the clear colour as
 * backdrop. Each visit() updates its own copies of opacity, clip, scroll flag and backdrop and
 * passes them down, so a branch cannot disturb its siblings. The shared state is the Report: its
 * list of accepted texts is both the result and what later texts are tested against for overlap.
 */
#include "LayoutCheck.h"

#include <QFont>
#include <QJsonArray>
#include <QQuickItem>

#include <algorithm>
#include <cmath>
#include <optional>

namespace LayoutCheck {

namespace {

// Slack in scene units for contains() and overlaps(): an edge may stick out by exactly 1.0 before
// it counts, which absorbs fractional text metrics.
constexpr double kTolerance = 1.0;

QString quoted(const QString& text)
{
    return u'"' + text.left(60) + u'"';
}

QString rectText(const QRectF& r)
{
    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Matches by class name through the meta-object, which also catches types derived from these.
bool isTextItem(const QQuickItem& item)
{
    return item.inherits("QQuickText") || item.inherits("QQuickTextInput") || item.inherits("QQuickTextEdit") ||
           item.inherits("ShimmerText");
}

// Where the glyphs are, after the box's alignment; a text wider than its box is drawn past it.
QRectF drawnRect(const QQuickItem& item)
{
    if (!item.property("contentWidth").isValid())  // draws itself within its box
        return item.mapRectToScene(item.boundingRect());
    const double boxWidth = item.width();
    const double boxHeight = item.height();
    const double width = item.property("contentWidth").toDouble();
    const double height = item.property("contentHeight").toDouble();
    // The effective alignment has left and right swapped under layout mirroring, so it is
    // preferred wherever the item offers it.
    const int horizontal = item.property("effectiveHorizontalAlignment").isValid()
                               ? item.property("effectiveHorizontalAlignment").toInt()
                               : item.property("horizontalAlignment").toInt();
    const int vertical = item.property("verticalAlignment").toInt();
    // A negative offset is meant: a centred text 140 wide in a box of 100 starts at -20 and sticks
    // out by 20 on both sides. An alignment with neither flag set counts as left.
    const double x = horizontal & Qt::AlignRight ? boxWidth - width : horizontal & Qt::AlignHCenter ? (boxWidth - width) / 2 : 0;
    const double y = vertical & Qt::AlignBottom ? boxHeight - height : vertical & Qt::AlignVCenter ? (boxHeight - height) / 2 : 0;
    return item.mapRectToScene(QRectF(x, y, width, height));
}

// `over` with `top` drawn on it at `opacity` times its own alpha; the result is opaque.
QColor blend(const QColor& over, const QColor& top, double opacity)
{
    // White at alpha 0.5 under an opacity of 0.5 gives a = 0.25, so over black it becomes a
    // quarter grey.
    const double a = top.alphaF() * opacity;
    return QColor::fromRgbF(float(top.redF() * a + over.redF() * (1 - a)), float(top.greenF() * a + over.greenF() * (1 - a)),
                            float(top.blueF() * a + over.blueF() * (1 - a)));
}

double luminance(const QColor& colour)
{
    auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

bool isLargeText(const QQuickItem& item)
{
    const QFont font = item.property("font").value<QFont>();
    // A font set in points has no pixel size, so it is converted at 96 dpi: 18 pt becomes 24
    // pixels, and 14 pt becomes 18.67, just over the bold limit.
    const double pixels = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 4 / 3;
    return pixels >= 24 || (pixels >= 18.66 && font.weight() >= QFont::Bold);
}

bool contains(const QRectF& outer, const QRectF& inner)
{
    return inner.left() >= outer.left() - kTolerance && inner.top() >= outer.top() - kTolerance &&
           inner.right() <= outer.right() + kTolerance && inner.bottom() <= outer.bottom() + kTolerance;
}

bool overlaps(const QRectF& a, const QRectF& b)
{
    // Both directions must exceed the tolerance: boxes 200 wide that share a strip 0.5 high do not
    // overlap.
    const QRectF common = a.intersected(b);
    return common.width() > kTolerance && common.height() > kTolerance;
}

struct Walk {
    Report& report;

    /// `clip` is the scene area the nearest clipping parents leave; `scrolled` whether the
    /// nearest of them scrolls its content; `backdrop` what the rectangles around the item draw.
    void visit(QQuickItem* item, double opacity, QRectF clip, bool scrolled, QColor backdrop)
    {
        // isVisible() already includes the parents' state; returning here skips the whole subtree.
        if (!item->isVisible())
            return;
        // An item's opacity is relative to its parent, so the factors multiply: 0.5 inside 0.5
        // draws at 0.25.
        opacity *= item->opacity();
        if (opacity < 0.02)
            return;
        if (item->inherits("QQuickRectangle"))
            backdrop = blend(backdrop, item->property("color").value<QColor>(), opacity);
        // Comes before the item's own clip is applied, which limits its children and not the item
        // itself.
        if (isTextItem(*item))
            visitText(*item, clip, scrolled, blend(backdrop, item->property("color").value<QColor>(), opacity), backdrop);
        if (item->clip()) {
            const QRectF own = item->mapRectToScene(item->boundingRect());
            // A clipping item a list has scrolled wholly out of its viewport is out of view, not cut.
            const bool scrolledAway = scrolled && !clip.intersects(own);
            // For an item scrolled out of view this leaves an empty clip. Its texts then fail
            // contains(), and the flag kept below stops them from being reported as cut.
            clip = clip.intersected(own);
            // A fixed clip that is still in view inside a list resets the flag, so a text it cuts
            // is a fault even though the list scrolls.
            scrolled = scrolledAway || item->inherits("QQuickFlickable");
        }
        for (QQuickItem* child : item->childItems())
            visit(child, opacity, clip, scrolled, backdrop);
    }

    void visitText(QQuickItem& item, const QRectF& clip, bool scrolled, const QColor& drawn, const QColor& backdrop)
    {
        const QString text = item.property("text").toString().trimmed();
        if (text.isEmpty())
            return;
        const QRectF rect = drawnRect(item);
        if (rect.isEmpty())
            return;
        // A text that fails here is not recorded either, so it takes no part in the overlap test.
        if (!contains(clip, rect)) {
            if (!scrolled)
                report.problems << quoted(text) + QStringLiteral(" is cut off: drawn at ") + rectText(rect) +
                                       QStringLiteral(", visible area ") + rectText(clip);
            return;  // out of the list's viewport: not shown
        }
        // Compares with earlier texts only and appends afterwards, so a pair is reported once and
        // no text meets itself.
        for (const ShownText& other : std::as_const(report.texts))
            if (overlaps(other.rect, rect))
                report.problems << quoted(text) + QStringLiteral(" overlaps ") + quoted(other.text) + u' ' +
                                       rectText(rect) + QStringLiteral(" / ") + rectText(other.rect);
        report.texts.append({text, rect, item.inherits("ShimmerText"), contrastRatio(drawn, backdrop), isLargeText(item),
                             item.isEnabled()});
    }
};

}  // namespace

QJsonObject Report::toJson() const
{
    QJsonArray shown;
    for (const ShownText& t : texts)
        shown.append(QJsonObject{{QStringLiteral("text"), t.text},
                                 {QStringLiteral("x"), t.rect.x()},
                                 {QStringLiteral("y"), t.rect.y()},
                                 {QStringLiteral("width"), t.rect.width()},
                                 {QStringLiteral("height"), t.rect.height()},
                                 {QStringLiteral("sweeps"), t.sweeps},
                                 {QStringLiteral("contrast"), t.contrast},
                                 {QStringLiteral("large"), t.large},
                                 {QStringLiteral("enabled"), t.enabled}});
    return {{QStringLiteral("texts"), shown}, {QStringLiteral("problems"), QJsonArray::fromStringList(problems)}};
}

double contrastRatio(const QColor& a, const QColor& b)
{
    // The initializer-list form of minmax returns values, not references to the temporaries.
    // Sorting makes the argument order irrelevant; black on white gives 1.05 / 0.05 = 21.
    const auto [dark, light] = std::minmax({luminance(a), luminance(b)});
    return (light + 0.05) / (dark + 0.05);
}

Report check(QQuickItem* root, const QRectF& window, const QColor& clearColor)
{
    Report report;
    // No root yields an empty report, which reads the same as a view without texts or problems.
    if (!root)
        return report;
    Walk walk{report};
    walk.visit(root, 1.0, window, false, clearColor);
    return report;
}

}  // namespace LayoutCheck
