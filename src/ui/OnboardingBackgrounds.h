#pragma once

#include <QColor>
#include <QPointF>
#include <QSizeF>

#include <vector>

class QPainter;

/// The first-run window's animated backdrops as pure functions of size, time and pointer:
/// every particle comes from a fixed seed, nothing is kept between frames.
namespace OnboardingBackgrounds {

/// One filled circle.
struct Dot {
    QPointF center;
    double radius = 0;
    QColor color;  // with its opacity
};

/// Fractional part of |sin(v·k)·43758.5453123|, in [0, 1).
[[nodiscard]] double hash(double v, double k);
/// c³·(c·(6c − 15) + 10) with c = x clamped to [0, 1].
[[nodiscard]] double smootherstep(double x);

/// How far the characters have formed at `time`.
struct ConstellationPhase {
    double gather = 0;  // free orbits (0) to the characters (1)
    double settle = 0;  // glow and highlights fade in
    double sway = 0;    // amplitude of each character's drift
    double jitter = 0;  // amplitude of each dot's tremble
};
[[nodiscard]] ConstellationPhase constellationPhase(double time, bool active);

/// 240 stars drifting and twinkling, pushed away from `mouse`.
void appendStarField(QSizeF size, double time, QPointF mouse, std::vector<Dot>& dots);
/// Up to 300 dust particles in four drifting clouds.
void appendNebulaDust(QSizeF size, double time, std::vector<Dot>& dots);
/// 792 dots that gather into the cat, the octopus and the ghost, glow, core and highlight each.
void appendConstellation(QSizeF size, double time, bool active, std::vector<Dot>& dots);

/// The window's fixed layers behind the stars: black, a blue radial glow and a diagonal tint.
void paintBackdrop(QPainter& painter, QSizeF size);
void paintDots(QPainter& painter, const std::vector<Dot>& dots);

}  // namespace OnboardingBackgrounds
