/*
 * Computes animated particle scenes as lists of dots and paints them. The append functions derive
 * each dot from a fixed seed passed through hash, plus the time, and add it to the caller's vector
 * without clearing it; paintDots then draws the vector in order, so later dots cover earlier ones.
 * constellationPhase turns time into the blend that pulls free dots into character shapes.
 * paintBackdrop is separate and depends on the size alone, which lets a caller keep its result.
 */
#include "ui/OnboardingBackgrounds.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>

namespace OnboardingBackgrounds {

namespace {

/// A character drawn as a matrix of dots, centred at `anchor` (fractions of the canvas).
struct CharacterShape {
    // Rows of one shape must be equally long: the column count is measured on the first row and
    // then used to index all ten.
    std::array<const char*, 10> rows;  // '#' holds a dot
    QPointF anchor;
    double scale;
    QColor color;
    double swaySeed;
};

const std::array<CharacterShape, 3>& characterShapes()
{
    static const std::array<CharacterShape, 3> characters{{
        {{"#........#", "##......##", "##########", "##########", "###.##.###", "###.##.###", "####.#####",
          "#.#####.##", "##########", "..#....#.."},
         {0.25, 0.5}, 1.0, QColor::fromRgbF(0.52f, 0.98f, 0.68f), 0.2},
        {{"...####...", "..######..", ".########.", ".########.", ".##.##.##.", ".##.##.##.", ".########.",
          ".#.####.#.", "#.#.#.#.#.", ".#.#.#.#.#"},
         {0.5, 0.51}, 1.0, QColor::fromRgbF(0.48f, 0.7f, 1.0f), 1.8},
        {{"..####..", ".######.", "########", "########", "##.##.##", "##.##.##", "########", "#.####.#",
          "########", "#.##.##."},
         {0.75, 0.5}, 1.08, QColor::fromRgbF(0.82f, 0.67f, 1.0f), 3.1},
    }};
    return characters;
}

QColor withOpacity(QColor color, double opacity)
{
    color.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return color;
}

// std::fmod keeps the sign of value, so a negative remainder is lifted by one span: -10 in a span
// of 800 becomes 790. The span must not be zero.
double wrapped(double value, double span)
{
    const double r = std::fmod(value, span);
    return r < 0 ? r + span : r;
}

// Gives every '#' cell four particles. Each has a free orbit and a place in its cell, both worked
// out from its seed and the time, and phase.gather blends from one to the other.
void appendCharacterDots(QSizeF size, double time, const ConstellationPhase& phase, int k, std::vector<Dot>& dots)
{
    const CharacterShape& shape = characterShapes()[k];
    const double w = size.width(), h = size.height(), T = time;
    const int rows = int(shape.rows.size());
    const int columns = int(std::strlen(shape.rows[0]));
    // The tighter axis sets the spacing for both directions, so the shape keeps its proportions.
    // On a 1000 by 600 canvas min(18, 43.2) gives 18; ten columns then span 9 · 18 = 162 and, for
    // an anchor at 0.25, start at 250 - 81 = 169 before the sway.
    const double pitch = std::min(w * 0.018, h * 0.072) * shape.scale;
    const double x0 = phase.sway * std::sin(T * 0.72 + shape.swaySeed) + shape.anchor.x() * w - pitch * (columns - 1) * 0.5;
    const double y0 =
        phase.sway * std::cos(T * 0.58 + shape.swaySeed * 1.7) * 0.72 + shape.anchor.y() * h - pitch * (rows - 1) * 0.5;
    const double g = phase.gather, z = phase.settle, J = phase.jitter;
    for (int r = 0; r < rows; ++r) {
        for (int col = 0; col < columns; ++col) {
            if (shape.rows[r][col] != '#')
                continue;
            // The row, column and particle parts of a seed add up to at most 8692, below the 10000
            // between characters, so no two characters share a seed. Changing a factor here
            // rearranges all the dots.
            const double n = k * 10000 + r * 857 + col * 97;
            for (int j = 0; j < 4; ++j) {
                const double v = n + 31 * j + 13;
                const double a = hash(v, 0.73), b = hash(v, 1.29), q = hash(v, 2.07);
                // The scatter stays within 0.22 of the pitch on either side, so the dots of
                // neighbouring cells keep apart and the shape stays readable.
                const QPointF place(x0 + pitch * col + pitch * (a - 0.5) * 0.44, y0 + pitch * r + pitch * (b - 0.5) * 0.44);
                const double phi = v * 0.019 + (a * 0.3 + 0.16) * T;
                const double rx = (b * 0.43 + 0.14) * w, ry = (q * 0.38 + 0.18) * h;
                const QPointF wobble(std::sin(v * 0.013 + (q + 0.72) * T) * w * 0.025,
                                     std::cos(v * 0.017 + (b + 0.58) * T) * h * 0.045);
                const QPointF free(w * 0.5 + rx * std::cos(phi) + wobble.x(), h * 0.52 + ry * std::sin(phi * 0.86) + wobble.y());
                const QPointF jitter(J * std::sin((a + 1.1) * T + v), J * std::cos(v * 0.77 + (b + 1) * T));
                // At g = 0 only the orbit counts, at g = 1 only the place in the shape; the jitter
                // is added in both cases.
                const QPointF centre = (1 - g) * free + g * place + jitter;
                const double d = (g * 0.18 + 0.82) * (b + 0.9);
                // The glow's opacity is 0 just at g = 0.34 and 0.03 at g = 1, so it appears
                // without a jump. It goes in before the body so that it lies underneath.
                if (g > 0.34)
                    dots.push_back({centre, d * (q * 1.05 + 1.55), withOpacity(shape.color, (g - 0.34) / 0.66 * 0.03)});
                const double twinkle = std::sin((q + 1.2) * T + v) * 0.5 + 0.5;
                dots.push_back({centre, d, withOpacity(shape.color, std::min(g * 0.74 + 0.18 + twinkle * 0.1, 1.0))});
                // The same kind of ramp for the white highlight, from 0 at z = 0.35 to 0.22 at z =
                // 1; pushed last, it lies on top.
                if (z > 0.35)
                    dots.push_back({centre, d * 0.42, withOpacity(Qt::white, (z - 0.35) / 0.65 * 0.22)});
            }
        }
    }
}

}  // namespace

double hash(double v, double k)
{
    const double x = std::abs(std::sin(v * k) * 43758.5453123);
    return x - std::floor(x);
}

double smootherstep(double x)
{
    // The clamp holds the curve at 0 before its range and at 1 after it, so callers may pass any
    // time. The slope is zero at both ends, and x = 0.5 gives 0.125 · 4 = 0.5.
    const double c = std::clamp(x, 0.0, 1.0);
    return c * c * c * (c * (6 * c - 15) + 10);
}

// gather runs from 0.55 to 3.6 seconds and settle from 3.25 to 4.4, so the second starts before
// the first has ended. Without active, gather stays 0 and the dots keep to their orbits.
ConstellationPhase constellationPhase(double time, bool active)
{
    ConstellationPhase phase;
    phase.gather = active ? smootherstep((time - 0.55) / 3.05) : 0;
    phase.settle = smootherstep((time - 3.25) / 1.15);
    phase.sway = phase.settle * 3.8 + 1.6;
    // 12 while the dots fly free, shrinking to 0.34 once they are gathered and settled.
    phase.jitter = ((1 - phase.settle) * 1.4 + 0.34) * phase.gather + (1 - phase.gather) * 12;
    return phase;
}

void appendStarField(QSizeF size, double time, QPointF mouse, std::vector<Dot>& dots)
{
    // At least 1, because wrapped divides by these spans and an item not yet laid out can have
    // size 0.
    const double W = std::max(size.width(), 1.0), H = std::max(size.height(), 1.0), T = time;
    for (int i = 0; i < 240; ++i) {
        const double s = i + 19;
        const double r1 = hash(s, 12.7), r2 = hash(s, 41.9), r3 = hash(s, 73.3);
        const double v = (r3 * 0.34 + 0.18) * T;
        double x = W * r1 + std::fmod(v * 18, W + 80) - 40;
        x = wrapped(std::sin(T * 0.09 + s) * 10 + x, W);
        double y = H * r2 + std::fmod(v * 7, H + 80) - 40;
        y = wrapped(std::cos(T * 0.07 + s * 0.4) * 8 + y, H);
        const double dx = x - mouse.x(), dy = y - mouse.y();
        // The floor of 1 avoids a division by zero when a star lies exactly under the pointer.
        const double d = std::max(std::hypot(dx, dy), 1.0);
        // The push fades linearly to nothing at a distance of 220: a star 110 away has p = 0.5,
        // moves 2.5 further out and grows by 0.35.
        const double p = std::max(1 - d / 220, 0.0);
        const double q = std::sin(s + (r3 + 0.7) * T) * 0.5 + 0.5;
        dots.push_back({QPointF(x + dx / d * p * 5, y + dy / d * p * 5), r2 * 0.98 + 0.35 + p * 0.7,
                        QColor::fromRgbF(float(r3 * 0.18 + 0.42), float(r2 * 0.18 + 0.62), 0.95f,
                                         float(r1 * 0.18 + 0.07 + q * 0.11))});
    }
}

void appendNebulaDust(QSizeF size, double time, std::vector<Dot>& dots)
{
    const double w = size.width(), h = size.height(), T = time;
    const double dx = std::sin(T * 0.055) * 18 + std::fmod(T * 1.4, 36) - 18;
    const double dy = std::cos(T * 0.047) * 10;
    const std::array<QRectF, 4> clouds{{
        {w * 0.78 + dx, h * 0.22 + dy, w * 0.24, h * 0.18},
        {w * 0.34 + 0.7 * dx, h * 0.43 - 0.6 * dy, w * 0.24, h * 0.16},
        {w * 0.3 - 0.5 * dx, h * 0.84 + 0.7 * dy, w * 0.22, h * 0.16},
        {w * 0.66 + 0.4 * dx, h * 0.62 - dy, w * 0.16, h * 0.14},
    }};  // x, y: centre; width, height: radii
    for (int i = 0; i < 300; ++i) {
        const double s = 5 + 37 * i;
        const QRectF& cloud = clouds[i % 4];
        const double c3 = hash(s, 2.11);
        // This test and the one on e use the seed alone, so the same particles are left out in
        // every frame; a test that used the time would make them flicker.
        if (c3 <= 0.07)
            continue;
        const double c1 = hash(s, 0.71), c2 = hash(s, 1.37);
        const double ox = (c1 - 0.5) * cloud.width(), oy = (c2 - 0.5) * cloud.height();
        const double ex = std::abs(ox / cloud.width()) * 1.45, ey = std::abs(oy / cloud.height()) * 1.55;
        // e is 1 at the cloud's centre and falls outwards. In a corner 0.725² + 0.775² is about
        // 1.13, which makes e negative and drops the particle. Size and opacity shrink with e, so
        // the clouds have soft edges.
        const double e = 1 - ex * ex - ey * ey;
        if (e <= 0.05)
            continue;
        const QPointF centre(cloud.x() + ox + std::sin(s * 0.09 + (c1 * 0.16 + 0.11) * T) * 10,
                             cloud.y() + oy + std::cos(s * 0.08 + (c2 * 0.14 + 0.1) * T) * 7);
        dots.push_back({centre, (c3 * 1.05 + 0.42) * (e * 0.5 + 0.8),
                        QColor::fromRgbF(float(c1 * 0.12 + 0.34), float(c2 * 0.18 + 0.55), 1.0f, float((c2 * 0.24 + 0.07) * e))});
    }
}

void appendConstellation(QSizeF size, double time, bool active, std::vector<Dot>& dots)
{
    // Worked out once per frame, so the three characters form in step.
    const ConstellationPhase phase = constellationPhase(time, active);
    for (int k = 0; k < int(characterShapes().size()); ++k)
        appendCharacterDots(size, time, phase, k, dots);
}

void paintBackdrop(QPainter& painter, QSizeF size)
{
    const QRectF area(QPointF(), size);
    // The opaque base has to come first, since the glow and the tint above it are translucent.
    painter.fillRect(area, Qt::black);
    QRadialGradient glow(QPointF(size.width() * 0.54, size.height() * 0.42), 0.62 * size.width());
    // The glow keeps its full colour out to 40 units from its centre: at width 1000 the radius is
    // 620 and start about 0.065. The limits avoid a division by zero and keep the stop within the
    // 0 to 1 a gradient accepts.
    const double start = std::clamp(40 / std::max(0.62 * size.width(), 1.0), 0.0, 1.0);
    glow.setColorAt(start, QColor::fromRgbF(0.04f, 0.08f, 0.18f, 0.82f));
    glow.setColorAt((start + 1) / 2, QColor::fromRgbF(0.01f, 0.03f, 0.08f, 0.68f));
    glow.setColorAt(1, Qt::transparent);
    painter.fillRect(area, glow);
    QLinearGradient tint(area.topLeft(), area.bottomRight());
    tint.setColorAt(0, QColor::fromRgbF(0.02f, 0.01f, 0.06f, 0.85f));
    tint.setColorAt(0.5, Qt::transparent);
    tint.setColorAt(1, QColor::fromRgbF(0.0f, 0.03f, 0.07f, 0.72f));
    painter.fillRect(area, tint);
}

void paintDots(QPainter& painter, const std::vector<Dot>& dots)
{
    painter.setPen(Qt::NoPen);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const Dot& dot : dots) {
        painter.setBrush(dot.color);
        painter.drawEllipse(dot.center, dot.radius, dot.radius);
    }
}

}  // namespace OnboardingBackgrounds
