#pragma once

#include <QString>
#include <QStringList>

#include <memory>

/// The system's named alert sounds ("Glass", "Ping", ...).
class SystemSounds {
public:
    virtual ~SystemSounds() = default;

    /// Starts the named sound at `volume` (0 to 1) and returns at once. A name the
    /// system has no sound for plays nothing.
    virtual void play(const QString& name, float volume) = 0;

    /// The freedesktop sound theme through a sound-playing program.
    [[nodiscard]] static std::shared_ptr<SystemSounds> system();
};

/// Plays the freedesktop sound theme's sound that stands for each alert name, with the
/// first of pw-play, paplay and aplay found. Lookup and playback run on the thread pool.
/// Without a player every sound is silent, and that is logged once.
class FreedesktopSounds final : public SystemSounds {
public:
    struct Options {
        /// Folders holding sound themes; empty means XDG_DATA_HOME and XDG_DATA_DIRS + "/sounds".
        QStringList soundDirs;
        /// Folders searched for the player program; empty means PATH.
        QStringList playerSearchPath;
    };

    explicit FreedesktopSounds(Options options = {});

    void play(const QString& name, float volume) override;

    /// The sound theme's name for an alert name, or empty when there is none.
    [[nodiscard]] static QString themeSoundName(const QString& alertName);

private:
    // Shared with the playback tasks, which may outlive this object.
    struct Private;
    std::shared_ptr<Private> d;
};
