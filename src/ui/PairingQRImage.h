#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QString>

#include <optional>
#include <vector>

/// The pairing link as a styled QR code: level H, rounded modules, green finder patterns, a
/// quiet zone of four modules and a badge with a small cat in the middle.
namespace PairingQRImage {

/// Rows of modules, true for dark; row 0 at the top, no margin. Absent when the text cannot be encoded.
using Modules = std::vector<std::vector<bool>>;
[[nodiscard]] std::optional<Modules> modules(const QString& text);

/// Geometry of the symbol in an image of `size` points: module size, offset of the quiet zone.
struct Layout {
    int moduleSize = 0;
    double offset = 0;
    bool operator==(const Layout&) const = default;
};
[[nodiscard]] Layout layout(int moduleCount, int size);

/// Whether the module at (row, column) lies in one of the three finder corners.
[[nodiscard]] bool isFinderModule(int row, int column, int moduleCount);

/// A `size` × `size` image of the code; null when the text cannot be encoded.
[[nodiscard]] QImage make(const QString& text, int size);

}  // namespace PairingQRImage

/// Serves "image://pairingqr/<percent-encoded link>" to the views, 320 pixels a side.
class PairingQRImageProvider final : public QQuickImageProvider {
public:
    static constexpr int imageSize = 320;

    PairingQRImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    /// The address under which the views find the code of `link`.
    [[nodiscard]] static QString source(const QString& link);
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};
