#pragma once

#include <QString>

/// The user's settings, kept in the defaults suite "com.vestibrook.settings".
/// The static readers need no instance and may be called from any thread.
class SettingsManager {
public:
    /// Whether the agent or editor of that name is watched (absent names are).
    [[nodiscard]] static bool isAgentEnabled(const QString& name);
    /// Whether sound cues may play for that agent.
    [[nodiscard]] static bool isAgentSoundEnabled(const QString& name);
    /// How many recent conversation turns are mirrored to the backend (1 to 30).
    [[nodiscard]] static int storedSyncTurns();
};
