#include "ui/PairingQRImage.h"

#include <zbar.h>

#include <gtest/gtest.h>

namespace {

/// The image in black and white as a camera sees it: the hair-line gaps between the rounded
/// modules closed by its blur (the darkest of each 3 × 3 neighbourhood), then a threshold.
QImage asCameraSees(const QImage& image)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    QImage seen(grey.size(), QImage::Format_Grayscale8);
    seen.fill(255);
    for (int y = 1; y < grey.height() - 1; ++y) {
        for (int x = 1; x < grey.width() - 1; ++x) {
            int darkest = 255;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    darkest = std::min(darkest, int(grey.constScanLine(y + dy)[x + dx]));
            seen.scanLine(y)[x] = darkest < 200 ? 0 : 255;
        }
    }
    return seen;
}

/// What zbar reads from a black-and-white image, as text.
QStringList decode(const QImage& grey)
{
    QByteArray pixels;
    for (int y = 0; y < grey.height(); ++y)
        pixels.append(reinterpret_cast<const char*>(grey.constScanLine(y)), grey.width());
    zbar::ImageScanner scanner;
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::Image frame(grey.width(), grey.height(), "Y800", pixels.constData(), pixels.size());
    scanner.scan(frame);
    QStringList found;
    for (auto symbol = frame.symbol_begin(); symbol != frame.symbol_end(); ++symbol)
        found << QString::fromStdString(symbol->get_data());
    return found;
}

}  // namespace

TEST(PairingQRImageTest, DecodesBackToThePairingLink)
{
    const QString link = QStringLiteral("https://pair.vestibrook.test/pair/04711235");
    const QImage image = PairingQRImage::make(link, 320);
    ASSERT_EQ(image.size(), QSize(320, 320));
    EXPECT_EQ(decode(asCameraSees(image)), QStringList{link});
    EXPECT_EQ(image, PairingQRImage::make(link, 320)) << "the same link draws the same image";
}

TEST(PairingQRImageTest, FindersAreGreenAndOtherModulesNavy)
{
    const QString link = QStringLiteral("https://pair.vestibrook.test/pair/04711235");
    const auto modules = PairingQRImage::modules(link);
    ASSERT_TRUE(modules);
    const int n = int(modules->size());
    const auto layout = PairingQRImage::layout(n, 320);
    const QImage image = PairingQRImage::make(link, 320);
    auto centreOf = [&](int row, int column) {
        return image.pixelColor(int(layout.offset + layout.moduleSize * (column + 4.5)),
                                int(layout.offset + layout.moduleSize * (row + 4.5)));
    };
    EXPECT_GT(centreOf(0, 0).greenF(), 0.6) << "top-left finder";
    EXPECT_GT(centreOf(0, n - 1).greenF(), 0.6) << "top-right finder";
    EXPECT_GT(centreOf(n - 1, 0).greenF(), 0.6) << "bottom-left finder";
    EXPECT_LT(centreOf(n - 1, n - 1).greenF(), 0.2) << "no finder at the bottom right: light card or navy";
}

TEST(PairingQRImageTest, LayoutAndFinderRegions)
{
    EXPECT_EQ(PairingQRImage::layout(33, 320), (PairingQRImage::Layout{7, 16.5}));
    EXPECT_EQ(PairingQRImage::layout(21, 320), (PairingQRImage::Layout{11, 0.5}));
    const std::tuple<int, int, bool> cases[] = {
        {0, 14, true}, {6, 20, true}, {7, 20, false}, {14, 0, true}, {20, 6, true}, {20, 7, false}, {14, 14, false},
    };
    for (const auto& [row, column, finder] : cases)
        EXPECT_EQ(PairingQRImage::isFinderModule(row, column, 21), finder) << row << "," << column;
}

