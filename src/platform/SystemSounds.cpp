/*
 * Turns an alert name into a sound file of the freedesktop theme and hands that file to an
 * external player program. A call to play only queues a task; the task finds the player, maps the
 * name, searches the folders and runs the program, giving up silently at the first step that
 * yields nothing. Tasks share one state object, in which the mutex guards the remembered player.
 * The options are set in the constructor, before a task can exist, and are read without the lock.
 */
#include "platform/SystemSounds.h"

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/ProcessRunner.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QThreadPool>

#include <mutex>
#include <optional>

namespace {

// Alert sounds are a second or two; a player that hangs is stopped well after that.
constexpr std::chrono::seconds kPlaybackLimit{10};

struct ThemeSound {
    const char* alertName;
    const char* themeName;
};

// Nearest freedesktop theme sound for each alert sound the app asks for.
constexpr ThemeSound kThemeSounds[] = {
    {"Blow", "service-login"},
    {"Glass", "complete"},
    {"Basso", "dialog-error"},
    {"Ping", "message-new-instant"},
    {"Tink", "message"},
    {"Sosumi", "dialog-warning"},
};

QStringList defaultSoundDirs()
{
    QStringList dirs{Paths::dataHome() + QStringLiteral("/sounds")};
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    // An unset and an empty variable are treated alike. Empty parts are skipped in the split
    // below, as they would otherwise add "/sounds" at the root.
    if (dataDirs.isEmpty())
        dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dataDirs.split(u':', Qt::SkipEmptyParts))
        dirs << dir + QStringLiteral("/sounds");
    return dirs;
}

}  // namespace

struct FreedesktopSounds::Private {
    // `program` is the path to run; `kind` is the name it was searched by, which decides the
    // arguments in playNow.
    struct Player {
        QString program;
        QString kind;
    };

    Options options;
    std::mutex mutex;
    std::optional<std::optional<Player>> player;  // outer: looked up yet; inner: found

    void playNow(const QString& name, float volume);
    [[nodiscard]] QString findSoundFile(const QString& themeName) const;
    [[nodiscard]] std::optional<Player> findPlayer();
};

FreedesktopSounds::FreedesktopSounds(Options options) : d(std::make_shared<Private>())
{
    d->options = std::move(options);
}

QString FreedesktopSounds::themeSoundName(const QString& alertName)
{
    for (const auto& sound : kThemeSounds)
        if (alertName == QLatin1String(sound.alertName))
            return QLatin1String(sound.themeName);
    return {};
}

void FreedesktopSounds::play(const QString& name, float volume)
{
    // The task holds its own reference to the shared state, so the state lives until playback ends
    // even if the FreedesktopSounds object is gone.
    QThreadPool::globalInstance()->start([d = d, name, volume] { d->playNow(name, volume); });
}

QString FreedesktopSounds::Private::findSoundFile(const QString& themeName) const
{
    const QStringList dirs = options.soundDirs.isEmpty() ? defaultSoundDirs() : options.soundDirs;
    // Folder order outranks extension order: a .wav in the first folder wins over an .oga in the
    // second.
    for (const QString& dir : dirs)
        for (const char* extension : {".oga", ".ogg", ".wav"}) {
            const QString path = dir + QStringLiteral("/freedesktop/stereo/") + themeName + QLatin1String(extension);
            if (QFileInfo(path).isFile())
                return path;
        }
    return {};
}

std::optional<FreedesktopSounds::Private::Player> FreedesktopSounds::Private::findPlayer()
{
    {
        std::lock_guard lock(mutex);
        // A search that found nothing is remembered too, so later cues do not search again.
        if (player)
            return *player;
    }
    // Looked up without the lock; two first cues may both look, and the first answer filed stays.
    std::optional<Player> found;
    for (const char* kind : {"pw-play", "paplay", "aplay"}) {
        const QString program = QStandardPaths::findExecutable(QLatin1String(kind), options.playerSearchPath);
        if (!program.isEmpty()) {
            found = Player{program, QLatin1String(kind)};
            break;
        }
    }
    {
        std::lock_guard lock(mutex);
        // Another task filed its answer first. Returning here also keeps the log message below to
        // the one task that files.
        if (player)
            return *player;
        player = found;
    }
    if (!found)
        Log::console(lcPlatform, "SystemSounds", QStringLiteral("No sound player (pw-play, paplay, aplay) found; sound cues are silent"));
    return found;
}

void FreedesktopSounds::Private::playNow(const QString& name, float volume)
{
    // The player is looked up before the name, so a missing player is logged even when the first
    // name has no theme sound.
    const std::optional<Player> program = findPlayer();
    if (!program)
        return;
    const QString themeName = themeSoundName(name);
    const QString file = themeName.isEmpty() ? QString() : findSoundFile(themeName);
    if (file.isEmpty())
        return;

    QStringList arguments;
    if (program->kind == QLatin1String("pw-play")) {
        arguments << QStringLiteral("--volume=%1").arg(double(volume));
    } else if (program->kind == QLatin1String("paplay")) {
        // paplay takes an integer: a volume of 0.5 becomes 32768 and 1 becomes 65536.
        arguments << QStringLiteral("--volume=%1").arg(qRound(double(volume) * 65536.0));
    } else if (!file.endsWith(QLatin1String(".wav"))) {
        return;  // aplay reads only WAV files and has no volume control
    }
    arguments << file;
    ProcessRequest request(program->program, arguments);
    request.timeout = kPlaybackLimit;
    (void)ProcessRunner::run(request);
}

std::shared_ptr<SystemSounds> SystemSounds::system()
{
    // Created once, on the first call, even when threads race; all callers then share one
    // remembered player.
    static const auto sounds = std::make_shared<FreedesktopSounds>();
    return sounds;
}
