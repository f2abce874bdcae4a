/*
 * Turns a pairing link into a QR picture and serves it to Qt Quick under an image address. The
 * provider's source() percent-encodes the link into an address, and requestImage() decodes it
 * again and hands it to make(). There modules() produces the dark/light matrix, layout() fits it
 * to whole-pixel modules, and the draw functions paint card, modules and badge in that order. The
 * order matters because each layer paints over the one before it.
 */
#include "ui/PairingQRImage.h"

#include <QPainter>
#include <QPainterPath>
#include <QUrl>

#include <qrencode.h>

#include <cmath>
#include <memory>

namespace PairingQRImage {

namespace {

const QColor kBackground = QColor::fromRgbF(0.985f, 0.995f, 0.985f);
const QColor kCardFill = QColor::fromRgbF(0.96f, 0.995f, 0.98f);
const QColor kCardBorder = QColor::fromRgbF(0.13f, 0.77f, 0.37f, 0.26f);
const QColor kGreen = QColor::fromRgbF(0.13f, 0.77f, 0.37f);
const QColor kNavy = QColor::fromRgbF(0.015f, 0.055f, 0.09f);
const QColor kBadgeOutline = QColor::fromRgbF(0, 0, 0, 0.08f);
const QColor kBadgeTint = QColor::fromRgbF(0.13f, 0.77f, 0.37f, 0.08f);

// drawModules() and layout() both count this margin, so the two stay aligned only while they share
// the constant.
constexpr int kQuietZone = 4;
constexpr double kBadgeSide = 44;
constexpr double kGlyphCell = 2.8;

// The cat of the badge, row 0 at the top.
const char* const kBadgeGlyph[] = {
    "X........X", "XX......XX", "XXXXXXXXXX", "XXXXXXXXXX", "XX.XX.XXXX",
    "XX.XX.XXXX", "XXXX.XXXXX", "XX......XX", "XXXXXXXXXX", "..X....X..",
};

void fillRounded(QPainter& painter, const QRectF& rect, double radius, const QColor& color)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    painter.fillPath(path, color);
}

void drawCard(QPainter& painter, int size)
{
    painter.fillRect(QRectF(0, 0, size, size), kBackground);
    // The card is inset by 4, so its border of width 2 is centred on that edge and covers 3 to 5,
    // clear of the image's rim.
    const QRectF card(4, 4, size - 8, size - 8);
    fillRounded(painter, card, 24, kCardFill);
    painter.setPen(QPen(kCardBorder, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(card, 24, 24);
}

void drawModules(QPainter& painter, const Modules& matrix, const Layout& layout)
{
    const int n = int(matrix.size());
    const double m = layout.moduleSize;
    // Shrinking each square leaves gaps between neighbours; the lower bounds keep gap and rounding
    // visible for small modules. With m = 8 the inset is 0.8 and the radius 1.76, so a drawn
    // module is 6.4 wide.
    const double inset = std::max(m * 0.1, 0.45);
    const double radius = std::max(m * 0.22, 1.0);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            if (!matrix[y][x])
                continue;
            const QRectF square(layout.offset + m * (x + kQuietZone), layout.offset + m * (y + kQuietZone), m, m);
            fillRounded(painter, square.adjusted(inset, inset, -inset, -inset), radius,
                        isFinderModule(y, x, n) ? kGreen : kNavy);
        }
    }
}

// Hides the modules beneath it, which a scanner must make up from the error correction. Enlarging
// the badge uses up more of that reserve.
void drawCenterBadge(QPainter& painter, int size)
{
    const double origin = (size - kBadgeSide) / 2;
    const QRectF badge(origin, origin, kBadgeSide, kBadgeSide);
    fillRounded(painter, badge, 10, Qt::white);
    painter.setPen(QPen(kBadgeOutline, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(badge, 10, 10);

    const QPointF centre = badge.center();
    for (int row = 0; row < 10; ++row)
        for (int column = 0; column < 10; ++column)
            if (kBadgeGlyph[row][column] == 'X') {
                // Ten cells of 2.8 make a glyph 28 wide, hence the 14 to the left of and above the
                // centre; a badge of 44 keeps 8 free on each side.
                const QRectF cell(centre.x() - 14 + kGlyphCell * column, centre.y() - 14 + kGlyphCell * row, kGlyphCell,
                                  kGlyphCell);
                fillRounded(painter, cell.adjusted(0.15, 0.15, -0.15, -0.15), 0.45, kGreen);
            }
    fillRounded(painter, badge.adjusted(6, 6, -6, -6), 8, kBadgeTint);
}

}  // namespace

std::optional<Modules> modules(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library pick the smallest symbol that holds the bytes. The result belongs
    // to the caller and must go back through QRcode_free, which the deleter does on every return
    // path.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_H),
        &QRcode_free);
    if (!code || code->width < 1)
        return std::nullopt;
    const int n = code->width;
    Modules matrix(n, std::vector<bool>(n));
    // The library stores the symbol row by row, one byte per module, and only the lowest bit tells
    // dark from light; the others describe the module's role.
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            matrix[y][x] = code->data[y * n + x] & 1;
    return matrix;
}

Layout layout(int moduleCount, int size)
{
    // Integer division keeps module edges on whole steps, and the remainder is split evenly. For
    // 29 modules in 320, the total is 37, the module size 8, and 320 - 296 = 24 leaves an offset
    // of 12.
    const int total = moduleCount + 2 * kQuietZone;
    const int moduleSize = size / total;
    return {moduleSize, (size - moduleSize * total) / 2.0};
}

bool isFinderModule(int row, int column, int moduleCount)
{
    // A finder pattern is 7 modules wide. With 21 modules the right and bottom ones begin at index
    // 14; the bottom right corner has none.
    const bool top = row < 7;
    const bool left = column < 7;
    const bool right = column >= moduleCount - 7;
    const bool bottom = row >= moduleCount - 7;
    return (top && (left || right)) || (bottom && left);
}

QImage make(const QString& text, int size)
{
    const std::optional<Modules> matrix = modules(text);
    if (!matrix || matrix->empty() || size < 1)
        return {};
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    drawCard(painter, size);
    drawModules(painter, *matrix, layout(int(matrix->size()), size));
    drawCenterBadge(painter, size);
    return image;
}

}  // namespace PairingQRImage

QString PairingQRImageProvider::source(const QString& link)
{
    return QStringLiteral("image://pairingqr/") + QString::fromLatin1(QUrl::toPercentEncoding(link));
}

QImage PairingQRImageProvider::requestImage(const QString& id, QSize* size, const QSize& /*requestedSize*/)
{
    // The requested size is ignored, so the picture is made at the fixed side length. A link that
    // cannot be encoded gives a null image, reported as 0 × 0.
    QImage image = PairingQRImage::make(QUrl::fromPercentEncoding(id.toUtf8()), imageSize);
    if (size)
        *size = image.size();
    return image;
}
