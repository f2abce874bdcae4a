#include "ui/ShimmerText.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

QFont smallFont()
{
    QFont font;
    font.setPixelSize(10);
    return font;
}

/// The strongest alpha in a column band of the picture.
int strongestAlpha(const QImage& image, int from, int to)
{
    int strongest = 0;
    for (int x = from; x < to; ++x)
        for (int y = 0; y < image.height(); ++y)
            strongest = std::max(strongest, qAlpha(image.pixel(x, y)));
    return strongest;
}

}  // namespace

TEST(ShimmerText, WrapsAtTheLineLimitAndElidesTheLastLine)
{
    const QFont font = smallFont();
    const QStringList lines = ShimmerText::wrappedLines(QStringLiteral("word ").repeated(60), font, 100, 3);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));
    for (const QString& line : lines)
        EXPECT_LE(QFontMetricsF(font).horizontalAdvance(line), 100.5) << line.toStdString();
    EXPECT_EQ(ShimmerText::wrappedLines(QStringLiteral("short\n"), font, 100, 3), QStringList{QStringLiteral("short")});
    EXPECT_TRUE(ShimmerText::wrappedLines(QString(), font, 100, 3).isEmpty());
}

TEST(ShimmerText, TheBrightBandLiesWherePhaseSaysAndTheRestIsDim)
{
    ShimmerText item;
    item.setFont(smallFont());
    item.setText(QStringLiteral("MMMMMMMMMMMMMMMMMMMMMMMMMMMMMM"));
    item.setSize(QSizeF(item.implicitWidth(), item.implicitHeight()));
    item.setProperty("color", QColor(Qt::white));
    item.setProperty("phase", 0.0);  // gradient from 0 to half the width: brightest at a quarter
    QImage image(item.size().toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    item.paint(&painter);
    painter.end();
    const int w = image.width();
    const int bright = strongestAlpha(image, w / 4 - 3, w / 4 + 3);
    const int dim = strongestAlpha(image, 3 * w / 4 - 3, 3 * w / 4 + 3);
    EXPECT_NEAR(bright, 0.9 * 255, 20);
    EXPECT_NEAR(dim, 0.4 * 255, 20);
}
