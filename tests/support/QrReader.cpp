/*
 * Prepares a rendered QR code for zbar and lists the texts found in it; decode needs one byte per
 * pixel, the format asCameraSees returns.
 */
#include "support/QrReader.h"

#include <zbar.h>

#include <algorithm>

namespace QrReader {

QImage asCameraSees(const QImage& image)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    QImage seen(grey.size(), QImage::Format_Grayscale8);
    seen.fill(255);
    // The outermost pixels are skipped because their neighbourhood would leave the image; they
    // stay white from the fill.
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

QStringList decode(const QImage& grey)
{
    QByteArray pixels;
    // QImage pads its scan lines to four bytes, so a 5-pixel row takes 8 bytes but must add only 5
    // here.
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

}  // namespace QrReader
