/*
 * Paints a translucent white gradient over the parent item, cut to the shape the parent draws.
 * Each paint reads the parent's QML properties afresh: maskOf turns them into a path and an
 * opacity, and paintBand fills that path with the gradient placed by the phase. Nothing is cached
 * between paints, so a paint shows the parent as it is at that moment.
 */
#include "ui/ShimmerOverlay.h"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>

namespace {

// A share of the item's width: at phase -1 the band spans -1 to -0.4 widths, still left of the
// content.
constexpr double kBandWidth = 0.6;
constexpr double kBandPeak = 0.18;

double colourOpacity(const QQuickItem& content)
{
    // A missing property reads as an invalid variant, which converts to no colour, so such an item
    // counts as opaque.
    const QVariant colour = content.property("color");
    return colour.canConvert<QColor>() ? colour.value<QColor>().alphaF() : 1.0;
}

QPainterPath textShape(const QQuickItem& content)
{
    const QFont font = content.property("font").value<QFont>();
    const QFontMetricsF metrics(font);
    const bool elides = content.property("elide").toInt() != Qt::ElideNone;
    QPainterPath shape;
    const QStringList lines = content.property("text").toString().split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = elides ? metrics.elidedText(lines[i], Qt::ElideRight, content.width()) : lines[i];
        // addText takes the baseline, not the top, so the first line sits one ascent down.
        shape.addText(QPointF(0, metrics.ascent() + double(i) * metrics.lineSpacing()), font, line);
    }
    return shape;
}

}  // namespace

ShimmerOverlay::ShimmerOverlay(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    connect(this, &ShimmerOverlay::phaseChanged, this, [this] { update(); });
}

ShimmerOverlay::Mask ShimmerOverlay::maskOf(const QQuickItem& content)
{
    const QRectF bounds(0, 0, content.width(), content.height());
    Mask mask{{}, colourOpacity(content)};
    if (const QVariant radius = content.property("radius"); radius.isValid()) {
        mask.shape.addRoundedRect(bounds, radius.toDouble(), radius.toDouble());
    } else if (content.property("text").isValid() && content.property("font").isValid()) {
        mask.shape = textShape(content);
    } else {
        mask.shape.addRect(bounds);
        // Drops the opacity read above: for a plain rectangle of bounds, the item's colour does
        // not weaken the band.
        mask.opacity = 1;
    }
    return mask;
}

void ShimmerOverlay::paintBand(QPainter& painter, const QSizeF& size, double phase, const Mask& mask)
{
    // At phase 0.5 and width 200 the band runs from 100 to 220, brightest at 160. Beyond its ends
    // the gradient repeats the end colours, which are clear, so the rest of the shape stays
    // untouched.
    const double left = phase * size.width();
    QLinearGradient band(QPointF(left, 0), QPointF(left + kBandWidth * size.width(), 0));
    band.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0));
    band.setColorAt(0.5, QColor::fromRgbF(1, 1, 1, float(kBandPeak)));
    band.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Multiplied, not set, so an opacity already on the painter still counts.
    painter.setOpacity(painter.opacity() * mask.opacity);
    painter.fillPath(mask.shape, band);
    painter.restore();
}

void ShimmerOverlay::paint(QPainter* painter)
{
    if (const QQuickItem* content = parentItem())
        paintBand(*painter, size(), m_phase, maskOf(*content));
}
