/*
 * Draws wrapped text as a cached image of white glyphs and colours it on each paint with a moving
 * gradient. A change of text, font, line limit or width goes through relayout, which recomputes
 * the lines, drops the image and rebuilds the gradient, while a new colour rebuilds the gradient
 * alone. The timer turns elapsed time into a phase, and a changed phase emits the signal that
 * requests a repaint. The image is drawn lazily in paint, because the device pixel ratio it needs
 * is read from the painter there.
 */
#include "ui/ShimmerText.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

/// `color` moved `share` of the way towards white, its opacity kept.
QColor brightened(const QColor& color, float share)
{
    // Covers `share` of the distance left to 1: a channel of 0.2 with a share of 0.5 becomes 0.6,
    // and a full channel stays at 1.
    const auto towardsWhite = [share](float channel) { return channel + (1.0f - channel) * share; };
    return QColor::fromRgbF(towardsWhite(color.redF()), towardsWhite(color.greenF()), towardsWhite(color.blueF()),
                            color.alphaF());
}

}  // namespace

ShimmerText::ShimmerText(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    connect(this, &ShimmerText::appearanceChanged, this, [this] { update(); });
    m_ticker.setInterval(1000 / framesPerSecond);
    connect(&m_ticker, &QTimer::timeout, this, &ShimmerText::tick);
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
    // At least 1, because wrappedLines stops when it holds `maximumLines` - 1 lines; a limit of 0
    // would never match and the text would run on unbounded.
    m_maximumLineCount = std::max(1, count);
    relayout();
}

void ShimmerText::setColor(const QColor& color)
{
    if (color == m_color)
        return;
    m_color = color;
    // The glyph image holds no colour, so it stays valid and no new layout is needed.
    rebuildBand();
    emit appearanceChanged();
}

void ShimmerText::setPhase(double phase)
{
    if (phase == m_phase)
        return;
    m_phase = phase;
    emit appearanceChanged();
}

void ShimmerText::setRunning(bool running)
{
    if (running == m_running)
        return;
    m_running = running;
    updateTicking();
    emit runningChanged();
}

double ShimmerText::phaseAt(qint64 elapsed)
{
    // The remainder starts a new sweep after each full one. At 1875 ms, t is 375 / 1500 = 0.25,
    // eased to 0.125, which gives phase -0.6875. The two halves of the curve meet at t = 0.5,
    // where both give 0.5.
    const double t = double(elapsed % sweepDuration) / sweepDuration;
    const double eased = t < 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t);
    return -1.0 + 2.5 * eased;
}

QStringList ShimmerText::wrappedLines(const QString& text, const QFont& font, double width, int maximumLines)
{
    // One character replaces one character and the layout runs on `flat`, so the line offsets
    // below must index `flat`, not `text`.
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
        // The line has no extent until its width is set, so this must come before textLength() is
        // read.
        line.setLineWidth(width);
        // The last allowed line takes the whole remaining text, not just what fits, so that
        // eliding can tell whether something is cut off. With a limit of 3 this happens once two
        // lines are stored.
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
    m_drawnWidth = 0;
    for (const QString& line : std::as_const(m_lines))
        m_drawnWidth = std::max(m_drawnWidth, metrics.horizontalAdvance(line));
    // A null image tells paint to draw the glyphs again.
    m_glyphs = QImage();
    // Must follow the new drawn width, which the gradient's length is taken from.
    rebuildBand();
    // The width of the whole text on one line, not of the wrapped lines. It does not depend on the
    // item's current width, so a relayout caused by a resize arrives at the same value.
    setImplicitWidth(std::ceil(metrics.horizontalAdvance(QString(m_text).replace(u'\n', u' ').trimmed())));
    // Empty text still asks for the height of one line.
    setImplicitHeight(std::ceil(metrics.lineSpacing() * std::max<qsizetype>(1, m_lines.size())));
    emit textChanged();
    update();
}

// The band at phase 0; painting moves it by the brush origin, so a frame builds no gradient.
// The text rests at its own colour and the band only lightens it, so the text is never fainter
// against the island than its colour.
void ShimmerText::rebuildBand()
{
    QLinearGradient gradient(QPointF(0, 0), QPointF(0.5 * m_drawnWidth, 0));
    gradient.setColorAt(0, m_color);
    gradient.setColorAt(0.5, brightened(m_color, 0.5f));
    gradient.setColorAt(1, m_color);
    m_band = QBrush(gradient);
}

void ShimmerText::drawGlyphs(double devicePixelRatio)
{
    const QFontMetricsF metrics(m_font);
    const QSizeF size(std::ceil(m_drawnWidth), std::ceil(metrics.lineSpacing() * double(m_lines.size())));
    m_glyphs = QImage((size * devicePixelRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
    // Lets the painter below work in logical units while the image holds device pixels: 100 units
    // at ratio 2 are 200 pixels.
    m_glyphs.setDevicePixelRatio(devicePixelRatio);
    m_glyphs.fill(Qt::transparent);
    QPainter painter(&m_glyphs);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(m_font);
    painter.setPen(Qt::white);
    for (qsizetype i = 0; i < m_lines.size(); ++i)
        painter.drawText(QPointF(0, metrics.ascent() + double(i) * metrics.lineSpacing()), m_lines[i]);
}

void ShimmerText::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // The height plays no part in wrapping, so a change of height alone keeps the lines and the
    // glyph image.
    if (newGeometry.width() != oldGeometry.width())
        relayout();
}

void ShimmerText::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickPaintedItem::itemChange(change, value);
    if (change == ItemVisibleHasChanged || change == ItemSceneChange)
        updateTicking();
}

// Frames are drawn only while the band moves where it can be seen.
void ShimmerText::updateTicking()
{
    const bool moving = m_running && isVisible() && window();
    // Already in the wanted state: returning here keeps a repeated call from restarting a sweep
    // under way.
    if (moving == m_ticker.isActive())
        return;
    if (moving) {
        // Restarted with the ticker, so a band that becomes visible again begins at phase -1
        // rather than midway.
        m_sweepClock.start();
        m_ticker.start();
    } else {
        m_ticker.stop();
    }
}

void ShimmerText::tick()
{
    setPhase(phaseAt(m_sweepClock.elapsed()));
}

// The white glyphs, then the band over them where they are (source-in keeps their coverage).
void ShimmerText::paint(QPainter* painter)
{
    if (m_lines.isEmpty())
        return;
    const double devicePixelRatio = painter->device()->devicePixelRatioF();
    if (m_glyphs.isNull() || m_glyphs.devicePixelRatio() != devicePixelRatio)
        drawGlyphs(devicePixelRatio);
    painter->drawImage(QPointF(0, 0), m_glyphs);
    painter->setCompositionMode(QPainter::CompositionMode_SourceIn);
    // Shifts the gradient built for phase 0: at phase 0.5 and a drawn width of 200, the band
    // covers 100 to 200.
    painter->setBrushOrigin(QPointF(m_phase * m_drawnWidth, 0));
    painter->fillRect(QRectF(QPointF(0, 0), m_glyphs.deviceIndependentSize()), m_band);
}
