/*
 * Reads the agent switches and the sync depth from the defaults suite on each call, without
 * caching them, and falls back to a default when a value is unusable.
 */
#include "app/SettingsManager.h"

#include "platform/Defaults.h"

#include <QVariantMap>

namespace {

const QString kSuite = QStringLiteral("com.vestibrook.settings");

std::shared_ptr<Defaults> settingsStore()
{
    return Defaults::suite(kSuite);
}

// A stored agent map counts only when every value is a Bool; otherwise it is ignored whole.
QVariantMap storedAgentMap(const Defaults& store, const QString& key)
{
    const QVariant stored = store.object(key);
    if (stored.typeId() != QMetaType::QVariantMap)
        return {};
    const QVariantMap map = stored.toMap();
    for (const QVariant& value : map)
        if (value.typeId() != QMetaType::Bool)
            return {};
    return map;
}

// Agents are on unless switched off: with {"A": false}, A is off and B is on. A map that was
// ignored arrives empty and so leaves all agents on.
bool enabledIn(const QVariantMap& map, const QString& name)
{
    return map.isEmpty() || map.value(name, true).toBool();
}

}  // namespace

bool SettingsManager::isAgentEnabled(const QString& name)
{
    return enabledIn(storedAgentMap(*settingsStore(), QStringLiteral("agentEnabled")), name);
}

bool SettingsManager::isAgentSoundEnabled(const QString& name)
{
    // The general switch, when stored as off, overrides the agents' own map; when absent it counts
    // as on.
    const auto store = settingsStore();
    if (store->contains(QStringLiteral("soundEnabled")) && !store->boolValue(QStringLiteral("soundEnabled")))
        return false;
    return enabledIn(storedAgentMap(*store, QStringLiteral("agentSoundEnabled")), name);
}

int SettingsManager::storedSyncTurns()
{
    // Clamped as 64 bits before narrowing, so a huge value gives 30 instead of wrapping. For
    // example 0 and -4 give 15, 7 stays 7 and 45 gives 30.
    const qint64 stored = settingsStore()->integer(QStringLiteral("syncTurns"));
    return stored > 0 ? int(std::clamp<qint64>(stored, 1, 30)) : 15;
}
