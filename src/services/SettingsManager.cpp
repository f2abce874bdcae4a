/*
 * Holds the user's settings in memory, backed by a defaults store. The constructor loads them, and
 * each setter updates the member, writes the store and emits its change signal only if the value
 * differs. Launch at login, sound and sync turns also reach outside the class, to the login item,
 * the sound player and AppSignals. The readers at the end bypass the members and read the settings
 * suite afresh on each call, applying their own fallbacks.
 */
#include "services/SettingsManager.h"

#include "services/AppSignals.h"
#include "services/SoundPlayer.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/LoginItem.h"

#include <QVariantMap>

#include <cmath>
#include <limits>

namespace {

const QString kSuite = QStringLiteral("com.vestibrook.settings");
const QString kLaunchAtLogin = QStringLiteral("launchAtLogin");
const QString kRememberPosition = QStringLiteral("rememberPosition");
const QString kSessionHistoryCount = QStringLiteral("sessionHistoryCount");
const QString kDoneNotificationDuration = QStringLiteral("doneNotificationDuration");
const QString kSoundEnabled = QStringLiteral("soundEnabled");
const QString kSyncTurns = QStringLiteral("syncTurns");
const QString kAgentEnabled = QStringLiteral("agentEnabled");
const QString kAgentSoundEnabled = QStringLiteral("agentSoundEnabled");

std::shared_ptr<Defaults> settingsStore()
{
    return Defaults::suite(kSuite);
}

// A stored agent map counts only when every value is a Bool; otherwise it is ignored whole.
std::optional<QVariantMap> storedAgentMap(const Defaults& store, const QString& key)
{
    const QVariant stored = store.object(key);
    if (stored.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = stored.toMap();
    for (const QVariant& value : map)
        if (value.typeId() != QMetaType::Bool)
            return std::nullopt;
    return map;
}

// Only an explicit false disables an agent. With {claude: false}, claude is off while codex, which
// is not listed, is on; an empty map leaves all of them on.
bool enabledIn(const QVariantMap& map, const QString& name)
{
    return map.isEmpty() || map.value(name, true).toBool();
}

// Takes 64 bits so that a huge stored number is clamped before it is narrowed to int.
int clampSyncTurns(qint64 turns)
{
    return int(std::clamp<qint64>(turns, SettingsManager::minSyncTurns, SettingsManager::maxSyncTurns));
}

}  // namespace

SettingsManager::SettingsManager(std::shared_ptr<Defaults> defaults, std::shared_ptr<LoginItem> loginItem,
                                 SoundPlayer& soundPlayer, QObject* parent)
    : QObject(parent), m_defaults(std::move(defaults)), m_loginItem(std::move(loginItem)), m_soundPlayer(soundPlayer)
{
    const Defaults& store = *m_defaults;
    // Without a stored choice the switch shows what the system has registered. The contains checks
    // here and below tell an absent key from a stored false or zero, so absent ones keep the
    // member's default.
    m_launchAtLogin = store.contains(kLaunchAtLogin) ? store.boolValue(kLaunchAtLogin) : m_loginItem->isEnabled();
    if (store.contains(kRememberPosition))
        m_rememberPosition = store.boolValue(kRememberPosition);
    if (store.contains(kSessionHistoryCount))
        m_sessionHistoryCount = int(store.integer(kSessionHistoryCount));
    if (store.contains(kDoneNotificationDuration))
        m_doneNotificationDuration = store.doubleValue(kDoneNotificationDuration);
    if (store.contains(kSoundEnabled))
        m_soundEnabled = store.boolValue(kSoundEnabled);
    if (store.contains(kSyncTurns))
        m_syncTurns = clampSyncTurns(store.integer(kSyncTurns));
    // A missing or malformed map is replaced by the defaults in memory only; the store is not
    // rewritten.
    m_agentEnabled = storedAgentMap(store, kAgentEnabled).value_or(defaultAgentMap());
    m_agentSoundEnabled = storedAgentMap(store, kAgentSoundEnabled).value_or(defaultAgentMap());
    // The player must learn the loaded value here, as otherwise only setSoundEnabled tells it.
    m_soundPlayer.setEnabled(m_soundEnabled);
}

SettingsManager& SettingsManager::shared()
{
    static SettingsManager* instance =
        new SettingsManager(settingsStore(), LoginItem::system(), SoundPlayer::shared());  // never destroyed
    return *instance;
}

QVariantMap SettingsManager::defaultAgentMap()
{
    return {{QStringLiteral("claude"), true},
            {QStringLiteral("codex"), true},
            {QStringLiteral("gemini"), true},
            {QStringLiteral("cursor"), true},
            {QStringLiteral("windsurf"), true}};
}

// Stores and announces the wish first, then tries to apply it, which may take it back. The
// registration is attempted even when the value is unchanged, so setting it again retries an
// earlier failure.
void SettingsManager::setLaunchAtLogin(bool enabled)
{
    const bool changed = m_launchAtLogin != enabled;
    m_launchAtLogin = enabled;
    m_defaults->set(kLaunchAtLogin, enabled);
    if (changed)
        emit launchAtLoginChanged();
    applyLaunchAtLogin(enabled);
}

void SettingsManager::applyLaunchAtLogin(bool enabled)
{
    QString error;
    const bool applied = enabled ? m_loginItem->registerItem(error) : m_loginItem->unregisterItem(error);
    if (applied)
        return;
    Log::console(lcServices, "SettingsManager", QStringLiteral("SMAppService error: ") + error);
    // A switch that claims a registration which never happened would mislead the user at every start.
    const bool actual = m_loginItem->isEnabled();
    m_defaults->set(kLaunchAtLogin, actual);
    if (actual != m_launchAtLogin) {
        m_launchAtLogin = actual;
        emit launchAtLoginChanged();
    }
}

// The store is written even when the value is unchanged, so a choice equal to the default becomes
// an explicit one. The other setters do the same.
void SettingsManager::setRememberPosition(bool remember)
{
    const bool changed = m_rememberPosition != remember;
    m_rememberPosition = remember;
    m_defaults->set(kRememberPosition, remember);
    if (changed)
        emit rememberPositionChanged();
}

void SettingsManager::setSessionHistoryCount(int count)
{
    const bool changed = m_sessionHistoryCount != count;
    m_sessionHistoryCount = count;
    m_defaults->set(kSessionHistoryCount, count);
    if (changed)
        emit sessionHistoryCountChanged();
}

void SettingsManager::setDoneNotificationDuration(double seconds)
{
    const bool changed = m_doneNotificationDuration != seconds;
    m_doneNotificationDuration = seconds;
    m_defaults->set(kDoneNotificationDuration, seconds);
    if (changed)
        emit doneNotificationDurationChanged();
}

void SettingsManager::setSoundEnabled(bool enabled)
{
    const bool changed = m_soundEnabled != enabled;
    m_soundEnabled = enabled;
    m_defaults->set(kSoundEnabled, enabled);
    // The player is updated before the signal, so listeners find it already in the new state.
    m_soundPlayer.setEnabled(enabled);
    if (changed)
        emit soundEnabledChanged();
}

void SettingsManager::setSyncTurns(int turns)
{
    // Comparison, storage and both signals use the clamped value, so a request beyond the limit
    // changes nothing once the limit is reached.
    const int clamped = clampSyncTurns(turns);
    const bool changed = m_syncTurns != clamped;
    m_syncTurns = clamped;
    m_defaults->set(kSyncTurns, clamped);
    if (changed)
        emit syncTurnsChanged();
    // Unlike the change signal above, this one goes out even for an unchanged value, unless
    // m_suppressRemoteSyncTurns is set.
    if (!m_suppressRemoteSyncTurns)
        emit AppSignals::shared().syncTurnsChanged(clamped);
}

// Replaces the whole map instead of merging. Values must be Bool, because a single one of another
// type makes storedAgentMap reject the entire map when it is next read.
void SettingsManager::setAgentEnabled(const QVariantMap& enabled)
{
    const bool changed = m_agentEnabled != enabled;
    m_agentEnabled = enabled;
    m_defaults->set(kAgentEnabled, enabled);
    if (changed)
        emit agentEnabledChanged();
}

void SettingsManager::setAgentSoundEnabled(const QVariantMap& enabled)
{
    const bool changed = m_agentSoundEnabled != enabled;
    m_agentSoundEnabled = enabled;
    m_defaults->set(kAgentSoundEnabled, enabled);
    if (changed)
        emit agentSoundEnabledChanged();
}

bool SettingsManager::isAgentEnabled(const QString& name)
{
    // Falls back to an empty map and not to defaultAgentMap, which enables names outside the
    // default list as well.
    return enabledIn(storedAgentMap(*settingsStore(), kAgentEnabled).value_or(QVariantMap()), name);
}

bool SettingsManager::isAgentSoundEnabled(const QString& name)
{
    const auto store = settingsStore();
    // The general sound switch overrides the agent's own entry. An absent key counts as on, as in
    // storedSoundEnabled.
    if (store->contains(kSoundEnabled) && !store->boolValue(kSoundEnabled))
        return false;
    return enabledIn(storedAgentMap(*store, kAgentSoundEnabled).value_or(QVariantMap()), name);
}

int SettingsManager::storedSyncTurns()
{
    const qint64 stored = settingsStore()->integer(kSyncTurns);
    // Zero or a negative number yields the default instead of being clamped up to the minimum.
    return stored > 0 ? clampSyncTurns(stored) : defaultSyncTurns;
}

bool SettingsManager::storedSoundEnabled()
{
    const auto store = settingsStore();
    return !store->contains(kSoundEnabled) || store->boolValue(kSoundEnabled);
}

int SettingsManager::storedSessionHistoryCount()
{
    const qint64 stored = settingsStore()->integer(kSessionHistoryCount);
    // A stored 5 gives 5 and a stored 0 gives 20. Larger numbers are capped at the int maximum
    // before the cast, which could otherwise change their value.
    return stored >= 1 ? int(std::min<qint64>(stored, std::numeric_limits<int>::max())) : 20;
}

double SettingsManager::storedDoneNotificationDuration()
{
    const double stored = settingsStore()->doubleValue(kDoneNotificationDuration);
    // NaN, infinity, zero and negative numbers all become 8 seconds, so callers get a finite
    // positive duration.
    return std::isfinite(stored) && stored > 0 ? stored : 8.0;
}
