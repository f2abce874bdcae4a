#pragma once

#include "shared/CharacterStyle.h"

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QStringList>

#include <vector>

class QPainter;

/// The mascots (cat, ghost, octopus) as pixel grids drawn per mood in the mood's colour.
namespace CharacterRenderer {

/// The figure's grid for `mood`: ten rows of '.' (empty), 'X' (filled) and 'o' (outlined).
[[nodiscard]] QStringList grid(CharacterStyle style, ClaudeMood mood);

/// Paints the figure centred in `canvas` with square cells as large as fit.
void paintFigure(QPainter& painter, const QRectF& canvas, CharacterStyle style, ClaudeMood mood);

/// A transparent square image of the figure, `sizePixels` wide and high.
[[nodiscard]] QImage render(CharacterStyle style, ClaudeMood mood, int sizePixels);

/// One of the small "z" marks drawn at the figure's upper right for sleepy and waiting moods.
struct ZMark {
    qreal pointSize = 0;
    qreal opacity = 0;
    QPointF offset;  ///< from the mark's place in its stack; y grows downwards

    bool operator==(const ZMark&) const = default;
};

/// The three marks for a figure of `size` points; none for moods that show the figure alone.
[[nodiscard]] std::vector<ZMark> zMarks(ClaudeMood mood, qreal size);

}  // namespace CharacterRenderer
