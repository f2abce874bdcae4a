/*
 * Checks the ShimmerText item's line wrapping, the place of its bright band, the easing of its
 * sweep and the conditions under which the band moves. Wrapping and easing go through static
 * functions. The painting test calls paint directly on an image at phases set by hand, so it needs
 * no window; the last test runs the event loop and puts the item in one.
 */
#include "ui/ShimmerText.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QQuickWindow>

#include "support/EventLoop.h"

#include <gtest/gtest.h>

namespace {

QFont smallFont()
{
    // Set in pixels, so the size does not follow the display's resolution.
    QFont font;
    font.setPixelSize(10);
    return font;
}

/// The strongest red in a column band of the picture.
int strongestRed(const QImage& image, int from, int to)
{
    int strongest = 0;
    for (int x = from; x < to; ++x)
        for (int y = 0; y < image.height(); ++y)
            strongest = std::max(strongest, qRed(image.pixel(x, y)));
    return strongest;
}

}  // namespace

TEST(ShimmerText, WrapsAtTheLineLimitAndElidesTheLastLine)
{
    const QFont font = smallFont();
    // The 300 characters are far more than three lines of 100 pixels hold, so the last line has to
    // end in an ellipsis, U+2026.
    const QStringList lines = ShimmerText::wrappedLines(QStringLiteral("word ").repeated(60), font, 100, 3);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));
    for (const QString& line : lines)
        EXPECT_LE(QFontMetricsF(font).horizontalAdvance(line), 100.5) << line.toStdString();
    EXPECT_EQ(ShimmerText::wrappedLines(QStringLiteral("short\n"), font, 100, 3), QStringList{QStringLiteral("short")});
    EXPECT_TRUE(ShimmerText::wrappedLines(QString(), font, 100, 3).isEmpty());
}

TEST(ShimmerText, TheBrightBandLiesWherePhaseSaysAndTheRestKeepsTheTextsColour)
{
    ShimmerText item;
    item.setFont(smallFont());
    item.setText(QStringLiteral("MMMMMMMMMMMMMMMMMMMMMMMMMMMMMM"));
    // Nothing lays the item out here, so it is given its implicit size by hand; the picture is
    // made from it.
    item.setSize(QSizeF(item.implicitWidth(), item.implicitHeight()));
    item.setProperty("color", QColor(0x80, 0x80, 0x80));
    // The gradient spans half the drawn width from `phase`: brightest a quarter width after it.
    struct Case {
        double phase;
        double bright;
        double dim;
    };
    // At phase 0.5 the gradient spans 0.5 to 1.0 of the width, brightest at 0.75, while 0.25 lies
    // outside it.
    for (const Case& c : {Case{0.0, 0.25, 0.75}, Case{0.5, 0.75, 0.25}, Case{0.25, 0.5, 0.1}}) {
        item.setProperty("phase", c.phase);
        QImage image(item.size().toSize(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        item.paint(&painter);
        // Ended before the pixels are read, as the painter works on the image until then.
        painter.end();
        const int w = image.width();
        const auto around = [&](double at) {
            const int x = int(at * w);
            return strongestRed(image, std::max(0, x - 3), std::min(w, x + 3));
        };
        // Small glyphs cover few whole pixels, so the band is measured against the rest.
        EXPECT_GT(around(c.bright), around(c.dim) + 32) << "phase " << c.phase;
        EXPECT_NEAR(around(c.dim), 0x80, 12) << "phase " << c.phase;
    }
}

TEST(ShimmerText, TheSweepEasesFromWhollyBeforeToWhollyPastAndStartsOver)
{
    // The sweep runs from -1 to 1.5, a span of 2.5: half-way is -1 + 1.25 = 0.25.
    EXPECT_DOUBLE_EQ(ShimmerText::phaseAt(0), -1.0);
    EXPECT_DOUBLE_EQ(ShimmerText::phaseAt(ShimmerText::sweepDuration / 2), 0.25);
    EXPECT_LT(ShimmerText::phaseAt(ShimmerText::sweepDuration / 10), -1.0 + 2.5 * 0.1) << "slow at the start";
    EXPECT_NEAR(ShimmerText::phaseAt(ShimmerText::sweepDuration - 1), 1.5, 0.001);
    EXPECT_DOUBLE_EQ(ShimmerText::phaseAt(ShimmerText::sweepDuration), -1.0);
}

TEST(ShimmerText, TheBandMovesOnlyWhileRunningAndVisibleInAWindow)
{
    QQuickWindow window;
    ShimmerText item;
    item.setText(QStringLiteral("working"));
    const auto movesWithin = [&](std::chrono::milliseconds time) {
        const double before = item.phase();
        processEventsFor(time);
        return item.phase() != before;
    };
    // One condition changes at a time; the item is made visible again before it is stopped, so the
    // last check depends on running alone.
    item.setRunning(true);
    EXPECT_FALSE(movesWithin(std::chrono::milliseconds(200))) << "not in a window";
    item.setParentItem(window.contentItem());
    EXPECT_TRUE(movesWithin(std::chrono::milliseconds(200)));
    item.setVisible(false);
    EXPECT_FALSE(movesWithin(std::chrono::milliseconds(200)));
    item.setVisible(true);
    item.setRunning(false);
    EXPECT_FALSE(movesWithin(std::chrono::milliseconds(200)));
}
