#include "ui/ShimmerText.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

QColor fadedBy(QColor color, double opacity)
{
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

}  // namespace

ShimmerText::ShimmerText(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    connect(this, &ShimmerText::appearanceChanged, this, [this] { update(); });
}

void ShimmerText::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    relayout();
}

void ShimmerText::setFont(const QFont& font)
{
    if (font == m_font)
        return;
    m_font = font;
    relayout();
}

void ShimmerText::setMaximumLineCount(int count)
{
    if (count == m_maximumLineCount)
        return;
    m_maximumLineCount = std::max(1, count);
    relayout();
}

QStringList ShimmerText::wrappedLines(const QString& text, const QFont& font, double width, int maximumLines)
{
    const QString flat = QString(text).replace(u'\n', u' ').trimmed();
    QStringList lines;
    if (flat.isEmpty() || width <= 0)
        return lines;
    QTextLayout layout(flat, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (lines.size() == maximumLines - 1) {
            lines << QFontMetricsF(font).elidedText(flat.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        lines << flat.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

void ShimmerText::relayout()
{
    m_lines = wrappedLines(m_text, m_font, width(), m_maximumLineCount);
    const QFontMetricsF metrics(m_font);
    setImplicitWidth(std::ceil(metrics.horizontalAdvance(QString(m_text).replace(u'\n', u' ').trimmed())));
    setImplicitHeight(std::ceil(metrics.lineSpacing() * std::max<qsizetype>(1, m_lines.size())));
    emit textChanged();
    update();
}

void ShimmerText::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.width() != oldGeometry.width())
        relayout();
}

void ShimmerText::paint(QPainter* painter)
{
    const QFontMetricsF metrics(m_font);
    double drawnWidth = 0;
    for (const QString& line : std::as_const(m_lines))
        drawnWidth = std::max(drawnWidth, metrics.horizontalAdvance(line));
    QLinearGradient gradient(QPointF(m_phase * drawnWidth, 0), QPointF((m_phase + 0.5) * drawnWidth, 0));
    gradient.setColorAt(0, fadedBy(m_color, 0.4));
    gradient.setColorAt(0.5, fadedBy(m_color, 0.9));
    gradient.setColorAt(1, fadedBy(m_color, 0.4));
    painter->setRenderHint(QPainter::TextAntialiasing);
    painter->setFont(m_font);
    painter->setPen(QPen(QBrush(gradient), 1));
    for (qsizetype i = 0; i < m_lines.size(); ++i)
        painter->drawText(QPointF(0, metrics.ascent() + double(i) * metrics.lineSpacing()), m_lines[i]);
}
