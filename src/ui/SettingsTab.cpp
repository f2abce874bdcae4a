/*
 * Converts settings tabs to their text form and back through one shared table, so the two
 * directions cannot disagree.
 */
#include "ui/SettingsTab.h"

#include "shared/RawValues.h"

namespace SettingsTabs {

namespace {

// A new tab needs a row here and a higher count, besides its entry in `allCases`.
constexpr RawValueTable<SettingsTab, 5> kTable{{{{SettingsTab::general, "general"},
                                                 {SettingsTab::pairing, "pairing"},
                                                 {SettingsTab::character, "character"},
                                                 {SettingsTab::notifications, "notifications"},
                                                 {SettingsTab::agents, "agents"}}}};

}  // namespace

QString rawValue(SettingsTab tab)
{
    return kTable.rawValue(tab);
}

std::optional<SettingsTab> fromRawValue(const QString& raw)
{
    return kTable.fromRawValue(raw);
}

}  // namespace SettingsTabs
