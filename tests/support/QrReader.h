#pragma once

#include <QImage>
#include <QStringList>

/// Reads QR codes back out of images, as a phone's camera would (zbar).
namespace QrReader {

/// The image in black and white as a camera sees it: the hair-line gaps between the rounded
/// modules closed by its blur (the darkest of each 3 × 3 neighbourhood), then a threshold.
[[nodiscard]] QImage asCameraSees(const QImage& image);

/// The texts of the codes zbar finds in a black-and-white image.
[[nodiscard]] QStringList decode(const QImage& grey);

}  // namespace QrReader
