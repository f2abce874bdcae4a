/*
 * Turns a session event into the name of a system sound and plays it if two switches allow. The
 * master switch is a member that starts from the stored setting and is changed through setEnabled;
 * the switch per agent is read from the settings at each cue that names an agent.
 */
#include "services/SoundPlayer.h"

#include "services/SettingsManager.h"
#include "platform/SystemSounds.h"
#include "shared/RawValues.h"

namespace {

// A new event needs an entry in this table and in kSounds, a place in allEvents, and the size 6
// raised in both tables.
constexpr RawValueTable<SoundPlayer::Event, 6> kEvents{{{
    {SoundPlayer::Event::sessionStart, "sessionStart"},
    {SoundPlayer::Event::taskComplete, "taskComplete"},
    {SoundPlayer::Event::taskError, "taskError"},
    {SoundPlayer::Event::permissionNeeded, "permissionNeeded"},
    {SoundPlayer::Event::promptSubmitted, "promptSubmitted"},
    {SoundPlayer::Event::contextLimit, "contextLimit"},
}}};

constexpr RawValueTable<SoundPlayer::Event, 6> kSounds{{{
    {SoundPlayer::Event::sessionStart, "Blow"},
    {SoundPlayer::Event::taskComplete, "Glass"},
    {SoundPlayer::Event::taskError, "Basso"},
    {SoundPlayer::Event::permissionNeeded, "Ping"},
    {SoundPlayer::Event::promptSubmitted, "Tink"},
    {SoundPlayer::Event::contextLimit, "Sosumi"},
}}};

}  // namespace

QString SoundPlayer::rawValue(Event event) { return kEvents.rawValue(event); }
std::optional<SoundPlayer::Event> SoundPlayer::eventFromRawValue(const QString& raw) { return kEvents.fromRawValue(raw); }
QString SoundPlayer::soundName(Event event) { return kSounds.rawValue(event); }

SoundPlayer::SoundPlayer(std::shared_ptr<SystemSounds> sounds, bool enabled)
    : m_sounds(std::move(sounds)), m_enabled(enabled)
{
}

// Uses a static reader, so no SettingsManager is built here; its constructor needs a SoundPlayer
// itself.
std::unique_ptr<SoundPlayer> SoundPlayer::fromStoredSettings(std::shared_ptr<SystemSounds> sounds)
{
    // The stored switch counts from the first cue, not only once the settings store is built.
    return std::make_unique<SoundPlayer>(std::move(sounds), SettingsManager::storedSoundEnabled());
}

SoundPlayer& SoundPlayer::shared()
{
    static SoundPlayer* player = fromStoredSettings(SystemSounds::system()).release();  // never released
    return *player;
}

void SoundPlayer::playSound(Event event, const std::optional<QString>& agentName)
{
    if (!m_enabled)
        return;
    // A cue without an agent name depends on the master switch alone.
    if (agentName && !SettingsManager::isAgentSoundEnabled(*agentName))
        return;
    const QString name = soundName(event);
    if (name.isEmpty())
        return;
    m_sounds->play(name, volume);
}
