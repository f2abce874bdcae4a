#pragma once

#include <QColor>
#include <QImage>
#include <QString>

/// The views' symbols by name: bundled SVG icons drawn in one colour, and a fallback glyph for a
/// name without an icon, so a missing symbol shows as a dot rather than nothing.
namespace SymbolImage {

[[nodiscard]] bool has(const QString& name);
/// The symbol `name` in `color`, `side` pixels square.
[[nodiscard]] QImage render(const QString& name, const QColor& color, int side);

}  // namespace SymbolImage
