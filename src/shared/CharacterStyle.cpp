/*
 * Converts mascot styles and moods to and from text through two constant tables, gives each mood
 * its colour, and works out a mood from a session's state, the session count and the last
 * activity. These parts do not call each other; what ties them is the ClaudeMood enum, so a new
 * mood needs a row in kMoods as well as a case in color.
 */
#include "shared/CharacterStyle.h"

#include "shared/RawValues.h"

namespace {

constexpr RawValueTable<CharacterStyle, 3> kStyles{{{
    {CharacterStyle::cat, "cat"},
    {CharacterStyle::ghost, "ghost"},
    {CharacterStyle::octopus, "octopus"},
}}};

constexpr RawValueTable<ClaudeMood, 12> kMoods{{{
    {ClaudeMood::ready, "ready"},
    {ClaudeMood::working, "working"},
    {ClaudeMood::focused, "focused"},
    {ClaudeMood::tired, "tired"},
    {ClaudeMood::thinking, "thinking"},
    {ClaudeMood::done, "done"},
    {ClaudeMood::night, "night"},
    {ClaudeMood::dead, "dead"},
    {ClaudeMood::multi, "multi"},
    {ClaudeMood::turbo, "turbo"},
    {ClaudeMood::permission, "permission"},
    {ClaudeMood::compacting, "compacting"},
}}};

// The interface's standard named colours.
const QColor kGray(142, 142, 147);
const QColor kGreen(52, 199, 89);
const QColor kOrange(255, 149, 0);
const QColor kYellow(255, 204, 0);
const QColor kCyan(50, 173, 230);

}  // namespace

namespace CharacterStyles {
QString rawValue(CharacterStyle style) { return kStyles.rawValue(style); }
std::optional<CharacterStyle> fromRawValue(const QString& raw) { return kStyles.fromRawValue(raw); }
}  // namespace CharacterStyles

namespace ClaudeMoods {

QString rawValue(ClaudeMood mood) { return kMoods.rawValue(mood); }
std::optional<ClaudeMood> fromRawValue(const QString& raw) { return kMoods.fromRawValue(raw); }

QColor color(ClaudeMood mood)
{
    switch (mood) {
    case ClaudeMood::ready:
        return kGray;
    case ClaudeMood::working:
    case ClaudeMood::focused:
    case ClaudeMood::multi:
    case ClaudeMood::turbo:
        return kGreen;
    case ClaudeMood::tired:
    case ClaudeMood::dead:
    case ClaudeMood::permission:
        return kOrange;
    case ClaudeMood::thinking:
    case ClaudeMood::night:
        return kYellow;
    case ClaudeMood::done:
        return kCyan;
    case ClaudeMood::compacting:
        // The divisors are floats because 191 / 255 in integers would be 0.
        return QColor::fromRgbF(191 / 255.0f, 90 / 255.0f, 242 / 255.0f);
    }
    return kGray;
}

ClaudeMood forSession(const QString& state, int sessionCount, const std::optional<QDateTime>& lastActivity,
                      const QDateTime& now)
{
    // Tested before the state, so with three or more sessions even one waiting for permission
    // gives multi.
    if (sessionCount > 2)
        return ClaudeMood::multi;
    if (state == QLatin1String("active")) {
        if (!lastActivity)
            return ClaudeMood::working;
        // The limits below are in whole seconds: 299,999 ms counts as 299 and gives working,
        // 300,000 ms gives focused and 1,800,000 ms gives tired. If the last activity lies after
        // now, the value is zero or negative and gives working.
        const qint64 elapsed = lastActivity->msecsTo(now) / 1000;  // truncated towards zero
        if (elapsed >= 1800)
            return ClaudeMood::tired;
        if (elapsed < 300)
            return ClaudeMood::working;
        return ClaudeMood::focused;
    }
    if (state == QLatin1String("permission"))
        return ClaudeMood::permission;
    if (state == QLatin1String("compacting"))
        return ClaudeMood::compacting;
    if (state == QLatin1String("completed") || state == QLatin1String("done"))
        return ClaudeMood::done;
    // The comparisons above are case-sensitive, so "Active" ends here too.
    return ClaudeMood::ready;  // "idle" and every other state
}

}  // namespace ClaudeMoods
