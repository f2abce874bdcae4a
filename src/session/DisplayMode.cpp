/*
 * Converts display modes to text and back through one shared table, so a new mode needs a row and
 * a larger table size here.
 */
#include "session/DisplayMode.h"

#include "shared/RawValues.h"

namespace {

constexpr RawValueTable<DisplayMode, 3> kModes{{{
    {DisplayMode::minimal, "minimal"},
    {DisplayMode::compact, "compact"},
    {DisplayMode::expanded, "expanded"},
}}};

}  // namespace

namespace DisplayModes {
QString rawValue(DisplayMode mode) { return kModes.rawValue(mode); }
std::optional<DisplayMode> fromRawValue(const QString& raw) { return kModes.fromRawValue(raw); }
}  // namespace DisplayModes
