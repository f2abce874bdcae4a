/*
 * Turns a mascot style and a mood into a picture drawn from fixed character grids. gridFor picks
 * the figure's table by style and the grid in it by mood, through gridIndex; grid hands that grid
 * out as text, while paintFigure turns its characters into painter paths in the colour from
 * ClaudeMoods::color. render is paintFigure on a fresh image. zMarks stands apart: it computes
 * sizes, opacities and offsets and draws nothing. No function here keeps state between calls.
 */
#include "shared/CharacterRenderer.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <array>

namespace {

using Grid = std::array<const char*, 10>;
// Grids in the order ready, working, focused, tired, thinking, done, night, dead, multi, turbo.
using FigureGrids = std::array<Grid, 10>;

// Cat: ten columns.
constexpr FigureGrids kCat{{
    Grid{"X........X", "XX......XX", "XXXXXXXXXX", "XXXXXXXXXX", "XX.XX.XXXX", "XX.XX.XXXX", "XXXX.XXXXX", "XX......XX", "XXXXXXXXXX", "..X....X.."},  // ready
    Grid{"X........X", "XX......XX", "XXXXXXXXXX", "XXXXXXXXXX", "XXX.XX.XXX", "XXX.XX.XXX", "XXXX.XXXXX", "X.XXXXX.XX", "XXXXXXXXXX", "..X....X.."},  // working
    Grid{"X........X", "XX......XX", "XXXXXXXXXX", "X.XXX.XXXX", "XXX.XXX.XX", "XXX.XXX.XX", "XXXX.XXXXX", "XXXXXXXXXX", "XXXXXXXXXX", "..X....X.."},  // focused
    Grid{"X........X", "XX......XX", "XXXXXXXXXX", "XXXXXXXXXX", "XX..X..XXX", "XXXXXXXXXX", "XXXX.XXXXX", "XX.ooo.XXX", "XXXXXXXXXX", "..X....X.."},  // tired
    Grid{"X........X", "XX......XX", "XXXXXXXXXX", "XXXXXXXXXX", "XX.XXX.XXX", "XXX.X.XXXX", "XXXX.XXXXX", "XXXooXXXXX", "XXXXXXXXXX", "..X....X.."},  // thinking
    Grid{"X........X", "XX......XX", "XXXXXXXXXX", "XXXXXXXXXX", "XX.XX.XXXX", "XX.XX.XXXX", "XXXXXXXXXX", "X.XXXXX.XX", "XX.....XXX", "..X....X.."},  // done
    Grid{"X........X", "XX......XX", "XXXXXXXXXX", "XXXXXXXXXX", "XX..X..XXX", "XXXXXXXXXX", "XXXX.XXXXX", "XXXoXXXXXX", "XXXXXXXXXX", "..X....X.."},  // night
    Grid{"X........X", "XX......XX", "XXXXXXXXXX", "X.X.X.X.XX", "XX.XXX.XXX", "X.X.X.X.XX", "XXXXXXXXXX", "XX.XXX.XXX", "XXXXXXXXXX", "..X....X.."},  // dead
    Grid{"X........X", "XX......XX", "XXXXXXXXXX", "XXXXXXXXXX", "X.X.X.X.XX", "XX.XXX.XXX", "XXXX.XXXXX", "X.XXXXX.XX", "XX.....XXX", "..X....X.."},  // multi
    Grid{"X........X", "XX..XX..XX", "XXXXXXXXXX", "XXXXXXXXXX", "Xoo.Xoo.XX", "Xoo.Xoo.XX", "XXXX.XXXXX", "X..ooo..XX", "XXXXXXXXXX", "..X....X.."},  // turbo
}};
// Ghost: eight columns.
constexpr FigureGrids kGhost{{
    Grid{"..XXXX..", ".XXXXXX.", "XXXXXXXX", "XXXXXXXX", "X.XX.XXX", "X.XX.XXX", "XXXXXXXX", "XX....XX", "XXXXXXXX", "X.XX.XX."},  // ready
    Grid{"..XXXX..", ".XXXXXX.", "XXXXXXXX", "XXXXXXXX", "XX.XX.XX", "XX.XX.XX", "XXXXXXXX", "X.XXXX.X", "XXXXXXXX", "X.XX.XX."},  // working
    Grid{"..XXXX..", ".XXXXXX.", "XXXXXXXX", "X.XX.XXX", "XX.XX.XX", "XX.XX.XX", "XXXXXXXX", "XXXXXXXX", "XXXXXXXX", "X.XX.XX."},  // focused
    Grid{"..XXXX..", ".XXXXXX.", "XXXXXXXX", "XXXXXXXX", "X..X..XX", "XXXXXXXX", "XXXXXXXX", "XXoooXXX", "XXXXXXXX", "X.XX.XX."},  // tired
    Grid{"..XXXX..", ".XXXXXXX", "XXXXXXX.", "XXXXXXXX", "X.XXX.XX", "XX.X.XXX", "XXXXXXXX", "XXooXXXX", "XXXXXXXX", "X.XX.XX."},  // thinking
    Grid{"..XXXX..", ".XXXXXX.", "XXXXXXXX", "XXXXXXXX", "X.XX.XXX", "X.XX.XXX", "XXXXXXXX", "X.XXXX.X", "XX....XX", "X.XX.XX."},  // done
    Grid{"..XXXX.X", ".XXXXXX.", "XXXXXXXX", "XXXXXXXX", "X..X..XX", "XXXXXXXX", "XXXXXXXX", "XXXoXXXX", "XXXXXXXX", "X.XX.XX."},  // night
    Grid{"..XXXX..", ".XXXXXX.", "XXXXXXXX", "X.X..X.X", "XX.XX.XX", "X.X..X.X", "XXXXXXXX", "X.XXXX.X", "XXXXXXXX", "X.XX.XX."},  // dead
    Grid{"..XXXX..", ".XXXXXX.", "XXXXXXXX", "XXXXXXXX", "X.X..X.X", "XX.XX.XX", "XXXXXXXX", "X.XXXX.X", "XX....XX", "X.XX.XX."},  // multi
    Grid{".XXXXXX.", ".XXXXXX.", "XXXXXXXX", "XXXXXXXX", "Xoo.oo.X", "Xoo.oo.X", "XXXXXXXX", "X.ooo..X", "XXXXXXXX", "X.XX.XX."},  // turbo
}};
// Octopus: ten columns.
constexpr FigureGrids kOctopus{{
    Grid{"...XXXX...", "..XXXXXX..", ".XXXXXXXX.", ".XXXXXXXX.", ".X.XX.XXX.", ".X.XX.XXX.", ".XX...XXX.", ".XXXXXXXX.", "X.X.X.X.X.", ".X.X.X.X.X"},  // ready
    Grid{"...XXXX...", "..XXXXXX..", ".XXXXXXXX.", ".XXXXXXXX.", ".XX.XX.XX.", ".XX.XX.XX.", ".XXXXXXXX.", ".X.XXXX.X.", "X.X.X.X.X.", ".X.X.X.X.X"},  // working
    Grid{"...XXXX...", "..XXXXXX..", ".XXXXXXXX.", ".X.XX.XXX.", ".XX.XX.XX.", ".XX.XX.XX.", ".XXXXXXXX.", ".XXXXXXXX.", "X.X.XX.X.X", ".X......X."},  // focused
    Grid{"...XXXX...", "..XXXXXX..", ".XXXXXXXX.", ".XXXXXXXX.", ".X..X..XX.", ".XXXXXXXX.", ".XXXXXXXX.", ".XXoooXXX.", "X.X...X.X.", ".X.....X.."},  // tired
    Grid{"...XXXX.X.", "..XXXXXX.X", ".XXXXXXXX.", ".XXXXXXXX.", ".X.XXX.XX.", ".XX.X.XXX.", ".XXXXXXXX.", ".XXooXXXX.", "X.X.X.X.X.", ".X.X.X.X.X"},  // thinking
    Grid{"...XXXX...", "..XXXXXX..", ".XXXXXXXX.", ".XXXXXXXX.", ".X.XX.XXX.", ".X.XX.XXX.", ".XXXXXXXX.", ".X.XXXX.X.", "X.X....X.X", ".X.X.X.X.X"},  // done
    Grid{"...XXXX.X.", "..XXXXXX.X", ".XXXXXXXX.", ".XXXXXXXX.", ".X..X..XX.", ".XXXXXXXX.", ".XXXXXXXX.", ".XXoXXXXX.", "X.X...X.X.", ".X.....X.."},  // night
    Grid{"...XXXX...", "..XXXXXX..", ".XXXXXXXX.", ".X.X..X.X.", ".XX.XX.XX.", ".X.X..X.X.", ".XXXXXXXX.", ".X.XXXX.X.", "X........X", ".........."},  // dead
    Grid{"...XXXX...", "..XXXXXX..", ".XXXXXXXX.", ".XXXXXXXX.", ".X.X..X.X.", ".XX.XX.XX.", ".XXXXXXXX.", ".X.XXXX.X.", "X.X.X.X.X.", ".X.X.X.X.X"},  // multi
    Grid{"X..XXXX..X", "..XXXXXX..", ".XXXXXXXX.", ".XXXXXXXX.", ".Xoo.oo.X.", ".Xoo.oo.X.", ".XXXXXXXX.", ".X.ooo.XX.", "X.X.X.X.X.", ".X.X.X.X.X"},  // turbo
}};

// compacting borrows the tired face and permission the thinking face; only the colour differs.
std::size_t gridIndex(ClaudeMood mood)
{
    // Each number is a position in FigureGrids, so the order of the grids in kCat, kGhost and
    // kOctopus must match this switch; reordering one table alone would give that figure the wrong
    // faces.
    switch (mood) {
    case ClaudeMood::ready: return 0;
    case ClaudeMood::working: return 1;
    case ClaudeMood::focused: return 2;
    case ClaudeMood::tired:
    case ClaudeMood::compacting: return 3;
    case ClaudeMood::thinking:
    case ClaudeMood::permission: return 4;
    case ClaudeMood::done: return 5;
    case ClaudeMood::night: return 6;
    case ClaudeMood::dead: return 7;
    case ClaudeMood::multi: return 8;
    case ClaudeMood::turbo: return 9;
    }
    return 0;
}

// Returns a reference into the constant tables, which live as long as the program, so callers may
// hold it without copying. A style other than ghost or octopus ends up at the cat.
const Grid& gridFor(CharacterStyle style, ClaudeMood mood)
{
    switch (style) {
    case CharacterStyle::ghost: return kGhost[gridIndex(mood)];
    case CharacterStyle::octopus: return kOctopus[gridIndex(mood)];
    case CharacterStyle::cat: break;
    }
    return kCat[gridIndex(mood)];
}

// The moods listed are the ones ClaudeMoods::color paints green. Because of the default branch, a
// newly added mood shows marks until it is listed here.
bool showsZMarks(ClaudeMood mood)
{
    switch (mood) {
    case ClaudeMood::working:
    case ClaudeMood::focused:
    case ClaudeMood::multi:
    case ClaudeMood::turbo:
        return false;
    default:
        return true;
    }
}

}  // namespace

namespace CharacterRenderer {

QStringList grid(CharacterStyle style, ClaudeMood mood)
{
    QStringList rows;
    for (const char* row : gridFor(style, mood))
        rows.append(QLatin1String(row));
    return rows;
}

void paintFigure(QPainter& painter, const QRectF& canvas, CharacterStyle style, ClaudeMood mood)
{
    const Grid& rows = gridFor(style, mood);
    const int rowCount = int(rows.size());
    // The first row sets the width for the whole figure: 10 for cat and octopus, 8 for ghost. A
    // longer row would be cut off there, and a shorter one ends at its terminating zero in the
    // loop below.
    const int columnCount = int(qstrlen(rows[0]));
    // The tighter direction decides the cell size and the other gets equal margins. A ghost on a
    // 100 by 100 canvas has cells of min(100 / 8, 100 / 10) = 10, so it is 80 wide and starts at
    // x0 = 10, y0 = 0.
    const qreal cell = std::min(canvas.width() / columnCount, canvas.height() / rowCount);
    const qreal x0 = canvas.left() + (canvas.width() - columnCount * cell) / 2;
    const qreal y0 = canvas.top() + (canvas.height() - rowCount * cell) / 2;
    const QColor color = ClaudeMoods::color(mood);

    // The save and the restore at the end bracket the change of render hint, so the caller gets
    // the painter back with its own settings.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath filled;
    // Neighbouring squares overlap, and the default odd-even rule would leave an area covered
    // twice unpainted. Under the winding rule, squares added in the same direction stay filled
    // where they overlap.
    filled.setFillRule(Qt::WindingFill);
    QPainterPath outlined;
    for (int i = 0; i < rowCount; ++i) {
        for (int j = 0; j < columnCount && rows[i][j] != '\0'; ++j) {
            // Half a point of overlap hides the seams between neighbouring cells.
            const QRectF square(x0 + j * cell, y0 + i * cell, cell + 0.5, cell + 0.5);
            // For a cell of 10 the square is 10.5 wide. An outlined one loses 1.5 on each side,
            // leaving 7.5, and its pen of width 2 reaches 1 outwards, so the ring spans 0.5 to 10
            // and stays inside its cell. A '.' adds to neither path.
            if (rows[i][j] == 'X')
                filled.addRect(square);
            else if (rows[i][j] == 'o')
                outlined.addRect(square.adjusted(0.15 * cell, 0.15 * cell, -0.15 * cell, -0.15 * cell));
        }
    }
    painter.fillPath(filled, color);
    painter.strokePath(outlined, QPen(color, std::max(0.5, 0.2 * cell)));
    painter.restore();
}

QImage render(CharacterStyle style, ClaudeMood mood, int sizePixels)
{
    QImage image(sizePixels, sizePixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, so it must be cleared before the figure is painted
    // over it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintFigure(painter, QRectF(0, 0, sizePixels, sizePixels), style, mood);
    return image;
}

std::vector<ZMark> zMarks(ClaudeMood mood, qreal size)
{
    if (!showsZMarks(mood))
        return {};
    std::vector<ZMark> marks;
    // Goes from the faintest mark to the opaque one, each further right and up. For size 40 the
    // point sizes are 8, 9 and 10, the opacities 1/3, 2/3 and 1, and the offsets (0, 0), (3.2,
    // -4.8) and (6.4, -9.6). At size 16 or less all three have the minimum of 4 points.
    for (int i = 0; i < 3; ++i)
        marks.push_back({std::max(4.0, 0.25 * size - (2 - i)), (i + 1) / 3.0, QPointF(i * 0.08 * size, -i * 0.12 * size)});
    return marks;
}

}  // namespace CharacterRenderer
