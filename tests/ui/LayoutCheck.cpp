#include "LayoutCheck.h"

#include <QJsonArray>
#include <QQuickItem>

#include <optional>

namespace LayoutCheck {

namespace {

constexpr double kTolerance = 1.0;

QString quoted(const QString& text)
{
    return u'"' + text.left(60) + u'"';
}

QString rectText(const QRectF& r)
{
    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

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
    const int horizontal = item.property("effectiveHorizontalAlignment").isValid()
                               ? item.property("effectiveHorizontalAlignment").toInt()
                               : item.property("horizontalAlignment").toInt();
    const int vertical = item.property("verticalAlignment").toInt();
    const double x = horizontal & Qt::AlignRight ? boxWidth - width : horizontal & Qt::AlignHCenter ? (boxWidth - width) / 2 : 0;
    const double y = vertical & Qt::AlignBottom ? boxHeight - height : vertical & Qt::AlignVCenter ? (boxHeight - height) / 2 : 0;
    return item.mapRectToScene(QRectF(x, y, width, height));
}

bool contains(const QRectF& outer, const QRectF& inner)
{
    return inner.left() >= outer.left() - kTolerance && inner.top() >= outer.top() - kTolerance &&
           inner.right() <= outer.right() + kTolerance && inner.bottom() <= outer.bottom() + kTolerance;
}

bool overlaps(const QRectF& a, const QRectF& b)
{
    const QRectF common = a.intersected(b);
    return common.width() > kTolerance && common.height() > kTolerance;
}

struct Walk {
    Report& report;

    /// `clip` is the scene area the nearest clipping parents leave; `scrolled` whether the
    /// nearest of them scrolls its content.
    void visit(QQuickItem* item, double opacity, QRectF clip, bool scrolled)
    {
        if (!item->isVisible())
            return;
        opacity *= item->opacity();
        if (opacity < 0.02)
            return;
        if (isTextItem(*item))
            visitText(*item, clip, scrolled);
        if (item->clip()) {
            const QRectF own = item->mapRectToScene(item->boundingRect());
            // A clipping item a list has scrolled wholly out of its viewport is out of view, not cut.
            const bool scrolledAway = scrolled && !clip.intersects(own);
            clip = clip.intersected(own);
            scrolled = scrolledAway || item->inherits("QQuickFlickable");
        }
        for (QQuickItem* child : item->childItems())
            visit(child, opacity, clip, scrolled);
    }

    void visitText(QQuickItem& item, const QRectF& clip, bool scrolled)
    {
        const QString text = item.property("text").toString().trimmed();
        if (text.isEmpty())
            return;
        const QRectF drawn = drawnRect(item);
        if (drawn.isEmpty())
            return;
        if (!contains(clip, drawn)) {
            if (!scrolled)
                report.problems << quoted(text) + QStringLiteral(" is cut off: drawn at ") + rectText(drawn) +
                                       QStringLiteral(", visible area ") + rectText(clip);
            return;  // out of the list's viewport: not shown
        }
        for (const ShownText& other : std::as_const(report.texts))
            if (overlaps(other.rect, drawn))
                report.problems << quoted(text) + QStringLiteral(" overlaps ") + quoted(other.text) + u' ' +
                                       rectText(drawn) + QStringLiteral(" / ") + rectText(other.rect);
        report.texts.append({text, drawn, item.inherits("ShimmerText")});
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
                                 {QStringLiteral("sweeps"), t.sweeps}});
    return {{QStringLiteral("texts"), shown}, {QStringLiteral("problems"), QJsonArray::fromStringList(problems)}};
}

Report check(QQuickItem* root, const QRectF& window)
{
    Report report;
    if (!root)
        return report;
    Walk walk{report};
    walk.visit(root, 1.0, window, false);
    return report;
}

}  // namespace LayoutCheck
