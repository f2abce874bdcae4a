#include "shared/CharacterRenderer.h"

#include <QPainter>

#include <gtest/gtest.h>

namespace {

// Opaque pixels of a rendered figure, as a grid text of 'X' and '.', one character per pixel.
QStringList opaqueCells(const QImage& image)
{
    QStringList rows;
    for (int y = 0; y < image.height(); ++y) {
        QString row;
        for (int x = 0; x < image.width(); ++x)
            row += qAlpha(image.pixel(x, y)) > 0 ? QLatin1Char('X') : QLatin1Char('.');
        rows.append(row);
    }
    return rows;
}

}  // namespace

TEST(CharacterRendererTest, FilledCellsLandWhereTheGridSays)
{
    // At 100 px the cat's cells are 10 px; sample each cell's centre.
    const QImage image = CharacterRenderer::render(CharacterStyle::cat, ClaudeMood::ready, 100);
    const QStringList grid = CharacterRenderer::grid(CharacterStyle::cat, ClaudeMood::ready);
    ASSERT_EQ(grid.size(), 10);
    for (int i = 0; i < 10; ++i) {
        for (int j = 0; j < 10; ++j) {
            const QRgb pixel = image.pixel(j * 10 + 5, i * 10 + 5);
            const bool filled = grid[i][j] == QLatin1Char('X');
            EXPECT_EQ(qAlpha(pixel) == 255, filled) << "cell " << i << "," << j;
            if (filled) {
                EXPECT_EQ(QColor(pixel).rgb(), ClaudeMoods::color(ClaudeMood::ready).rgb());
            }
        }
    }
}

TEST(CharacterRendererTest, BorrowedFacesKeepTheirOwnColour)
{
    EXPECT_EQ(CharacterRenderer::grid(CharacterStyle::ghost, ClaudeMood::compacting),
              CharacterRenderer::grid(CharacterStyle::ghost, ClaudeMood::tired));
    EXPECT_EQ(CharacterRenderer::grid(CharacterStyle::octopus, ClaudeMood::permission),
              CharacterRenderer::grid(CharacterStyle::octopus, ClaudeMood::thinking));
    const QImage image = CharacterRenderer::render(CharacterStyle::ghost, ClaudeMood::compacting, 80);
    // The ghost's top row "..XXXX.." is centred: 8 columns of 8 px in 80 px leave 8 px on each side.
    EXPECT_EQ(qAlpha(image.pixel(8 + 3 * 8 + 4, 4)), 255);
    EXPECT_EQ(QColor(image.pixel(8 + 3 * 8 + 4, 4)).name(), QStringLiteral("#bf5af2"));
    EXPECT_EQ(qAlpha(image.pixel(3, 40)), 0);
}

TEST(CharacterRendererTest, WideCanvasIsLimitedByHeightAndCentred)
{
    QImage image(100, 50, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        CharacterRenderer::paintFigure(painter, QRectF(0, 0, 100, 50), CharacterStyle::cat, ClaudeMood::working);
    }
    const QStringList cells = opaqueCells(image);
    // 5 px cells: the grid spans x 25..75; nothing is drawn in the 25 px margins.
    for (const QString& row : cells) {
        EXPECT_EQ(row.left(24), QString(24, QLatin1Char('.')));
        EXPECT_EQ(row.mid(77), QString(23, QLatin1Char('.')));
    }
    EXPECT_EQ(qAlpha(image.pixel(27, 2)), 255);  // top-left ear
    EXPECT_EQ(qAlpha(image.pixel(32, 2)), 0);
}

TEST(CharacterRendererTest, OutlinedCellsAreHollow)
{
    // The turbo cat's eyes are outlined cells ("Xoo.Xoo.XX" in row 5).
    const QImage image = CharacterRenderer::render(CharacterStyle::cat, ClaudeMood::turbo, 200);
    const QPoint centre(1 * 20 + 10, 4 * 20 + 10);
    EXPECT_EQ(qAlpha(image.pixel(centre)), 0);
    EXPECT_GT(qAlpha(image.pixel(1 * 20 + 3, 4 * 20 + 10)), 0);  // the outline, 0.15 cell in
}

TEST(CharacterRendererTest, SleepyMoodsGetThreeGrowingMarks)
{
    EXPECT_TRUE(CharacterRenderer::zMarks(ClaudeMood::working, 24).empty());
    EXPECT_TRUE(CharacterRenderer::zMarks(ClaudeMood::turbo, 24).empty());
    const auto marks = CharacterRenderer::zMarks(ClaudeMood::ready, 24);
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_DOUBLE_EQ(marks[0].pointSize, 4);
    EXPECT_DOUBLE_EQ(marks[1].pointSize, 5);
    EXPECT_DOUBLE_EQ(marks[2].pointSize, 6);
    EXPECT_DOUBLE_EQ(marks[0].opacity, 1.0 / 3);
    EXPECT_DOUBLE_EQ(marks[2].opacity, 1.0);
    EXPECT_DOUBLE_EQ(marks[2].offset.x(), 2 * 0.08 * 24);
    EXPECT_DOUBLE_EQ(marks[2].offset.y(), -2 * 0.12 * 24);
    EXPECT_EQ(CharacterRenderer::zMarks(ClaudeMood::permission, 8)[2].pointSize, 4);  // never below 4
}
