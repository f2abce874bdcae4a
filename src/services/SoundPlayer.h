#pragma once

#include <QString>

#include <array>
#include <memory>
#include <optional>

class SystemSounds;

/// Plays a short system sound when something in an agent session needs the user's attention.
class SoundPlayer {
public:
    enum class Event { sessionStart, taskComplete, taskError, permissionNeeded, promptSubmitted, contextLimit };

    static constexpr std::array allEvents{Event::sessionStart,     Event::taskComplete,    Event::taskError,
                                          Event::permissionNeeded, Event::promptSubmitted, Event::contextLimit};
    [[nodiscard]] static QString rawValue(Event event);
    [[nodiscard]] static std::optional<Event> eventFromRawValue(const QString& raw);
    /// The system sound an event plays.
    [[nodiscard]] static QString soundName(Event event);

    static constexpr float volume = 0.5f;

    SoundPlayer(std::shared_ptr<SystemSounds> sounds, bool enabled);

    /// The one player, switched on or off by the stored sound setting from the first cue on.
    [[nodiscard]] static SoundPlayer& shared();
    /// A player over `sounds` whose switch starts from the stored sound setting, as the shared one does.
    [[nodiscard]] static std::unique_ptr<SoundPlayer> fromStoredSettings(std::shared_ptr<SystemSounds> sounds);

    /// Master switch, written by the settings store.
    [[nodiscard]] bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }

    /// Plays the event's sound unless sounds are off, or off for `agentName` (the name as given, case-sensitive).
    void playSound(Event event, const std::optional<QString>& agentName = std::nullopt);

private:
    std::shared_ptr<SystemSounds> m_sounds;
    bool m_enabled;
};
