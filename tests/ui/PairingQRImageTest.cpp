/*
 * Draws a pairing link as a QR image and checks it from three sides: it reads back, its colours
 * fall on the right modules, and the geometry adds up. The first two tests draw the same link at
 * 320 pixels; the second also asks for the module grid and layout to know which pixel to sample.
 */
#include "ui/PairingQRImage.h"

#include "support/QrReader.h"

#include <gtest/gtest.h>

using QrReader::asCameraSees;
using QrReader::decode;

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
    // The 4.5 skips the four-module quiet border and lands mid-module, so rounding to a pixel
    // cannot slip into a neighbour.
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
    // Quiet border included, 33 modules make 41: 320 / 41 gives whole 7-pixel modules, 287 in all,
    // and half of the 33 left over is 16.5.
    EXPECT_EQ(PairingQRImage::layout(33, 320), (PairingQRImage::Layout{7, 16.5}));
    EXPECT_EQ(PairingQRImage::layout(21, 320), (PairingQRImage::Layout{11, 0.5}));
    const std::tuple<int, int, bool> cases[] = {
        {0, 14, true}, {6, 20, true}, {7, 20, false}, {14, 0, true}, {20, 6, true}, {20, 7, false}, {14, 14, false},
    };
    for (const auto& [row, column, finder] : cases)
        EXPECT_EQ(PairingQRImage::isFinderModule(row, column, 21), finder) << row << "," << column;
}

