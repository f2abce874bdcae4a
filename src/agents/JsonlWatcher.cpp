#include "agents/JsonlWatcher.h"

#include "platform/Inotify.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/codex/CodexRollouts.h"
#include "transcripts/others/CopilotSessions.h"
#include "transcripts/others/DroidSessions.h"
#include "transcripts/others/GeminiSessions.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Entries added, removed or renamed, or the folder itself renamed. Writes to files inside are
// left to the files' own watches.
constexpr uint32_t kDirectoryMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kDirectoryChangeEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;
constexpr uint32_t kFileMask = IN_MODIFY;

}  // namespace

// ── Construction and the main thread ─────────────────────────────────────────────────────────

JsonlWatcher::Roots JsonlWatcher::transcriptRoots()
{
    return {
        .claude = ConversationReader::claudeProjectsDirectory(),
        .codex = ConversationReader::codexSessionsDirectory(),
        .gemini = ConversationReader::geminiTmpDirectory(),
        .copilot = ConversationReader::copilotSessionStateDirectory(),
        .droid = ConversationReader::factoryProjectsDirectory(),
    };
}

JsonlWatcher::JsonlWatcher() : JsonlWatcher(Settings{}) {}

JsonlWatcher::JsonlWatcher(Settings settings, std::shared_ptr<Clock> clock)
    : m_settings(std::move(settings)),
      m_clock(clock ? std::move(clock) : Clock::system()),
      m_queue(std::make_unique<SerialQueue>(QStringLiteral("vestibrook.jsonlwatcher"))),
      m_self(std::make_shared<JsonlWatcher*>(this))
{
}

JsonlWatcher::~JsonlWatcher()
{
    stopWatching();
    m_queue->sync([this] { teardown(); });  // also after a pass run without startWatching
    m_self.reset();
    m_queue.reset();
}

QStringList JsonlWatcher::temporaryDirectories() const
{
    if (m_settings.temporaryDirectories)
        return *m_settings.temporaryDirectories;
    QStringList directories{QDir::tempPath(), Paths::temp()};
    directories.removeDuplicates();
    return directories;
}

void JsonlWatcher::startWatching()
{
    if (m_started)
        return;
    m_started = true;

    const Roots roots = transcriptRoots();
    const QStringList rootList{roots.claude, roots.codex, roots.gemini, roots.copilot, roots.droid};
    const QStringList temporary = temporaryDirectories();
    m_queue->async([this, rootList, temporary, delivery = std::weak_ptr<JsonlWatcher*>(m_self)] {
        m_delivery = delivery;
        openInotify();
        for (const QString& root : rootList)
            watchDirectory(root, true);
        for (const QString& directory : temporary)
            watchDirectory(directory, true);
        // What is already active is watched, not announced.
        scanTranscriptRoots(false, true);
    });

    m_rescanTimer = m_clock->startTimer(m_settings.wideScanInterval, true, [this] {
        m_queue->async([this] { scheduleScan(std::nullopt, true, true, 0ms); });
    });
}

void JsonlWatcher::stopWatching()
{
    if (!m_started)
        return;
    m_started = false;
    m_rescanTimer.reset();
    m_queue->sync([this] { teardown(); });
    // Notifications already posted to the main queue are dropped.
    m_self = std::make_shared<JsonlWatcher*>(this);
}

void JsonlWatcher::notifyFileActive(const QString& path)
{
    if (onFileActive && onFileActive(path))
        return;
    if (onChange)
        onChange();
}

JsonlWatcher::Snapshot JsonlWatcher::snapshot() const
{
    Snapshot result;
    m_queue->sync([&] {
        result.knownFiles = m_knownFiles;
        for (auto it = m_sources.cbegin(); it != m_sources.cend(); ++it)
            result.watchedFiles.insert(it.key());
        for (auto it = m_dirSources.cbegin(); it != m_dirSources.cend(); ++it)
            result.watchedDirectories.insert(it.key());
        result.cachedAttributes = m_attrCache.size();
        result.passes = m_passes;
        result.widePasses = m_widePasses;
        result.forcedPasses = m_forcedPasses;
    });
    return result;
}

void JsonlWatcher::scanNowForTesting(bool notifyNew, bool force)
{
    m_queue->sync([&] {
        if (!m_scanTimer)
            openInotify();
        scanTranscriptRoots(notifyNew, force);
    });
}

// ── inotify, on the queue ─────────────────────────────────────────────────────────────────

void JsonlWatcher::openInotify()
{
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0) {
        // Without it the timer's passes still find active transcripts, only later.
        Log::console("JsonlWatcher", QStringLiteral("inotify unavailable (%1); transcripts are found by the timed pass only")
                                         .arg(QString::fromLocal8Bit(std::strerror(errno))));
    } else {
        m_notifier = new QSocketNotifier(m_inotify, QSocketNotifier::Read, m_queue->context());
        QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { readInotifyEvents(); });
    }

    m_scanTimer = new QTimer(m_queue->context());
    m_scanTimer->setSingleShot(true);
    m_scanTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_scanTimer, &QTimer::timeout, m_scanTimer,
                     [this] { scanTranscriptRoots(m_scanNotifyNew, m_scanForce); });

    m_fileActiveTimer = new QTimer(m_queue->context());
    m_fileActiveTimer->setSingleShot(true);
    m_fileActiveTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_fileActiveTimer, &QTimer::timeout, m_fileActiveTimer, [this] { firePendingFileActive(); });
}

void JsonlWatcher::teardown()
{
    delete m_notifier;
    m_notifier = nullptr;
    delete m_scanTimer;
    m_scanTimer = nullptr;
    delete m_fileActiveTimer;
    m_fileActiveTimer = nullptr;
    if (m_inotify >= 0)
        ::close(m_inotify);  // removes every watch with it
    m_inotify = -1;
    m_watches.clear();
    m_sources.clear();
    m_dirSources.clear();
    m_permanentDirs.clear();
    m_reachedDirs.clear();
    m_knownFiles.clear();
    m_pendingFileActive.clear();
    m_pendingChangedDirs.clear();
    m_lastWideScanAtMs.reset();
    m_attrCache.clear();
    m_delivery.reset();
}

void JsonlWatcher::readInotifyEvents()
{
    bool overflow = false;
    QStringList changedDirs;
    QStringList changedFiles;
    Inotify::drain(m_inotify, [&](const InotifyEvent& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            overflow = true;
            return;
        }
        const auto it = m_watches.constFind(event.wd);
        if (it == m_watches.cend())
            return;  // a watch already released
        if (it->isDirectory && (event.mask & kDirectoryChangeEvents)) {
            for (const QString& path : it->paths)
                if (!changedDirs.contains(path))
                    changedDirs.append(path);
        } else if (!it->isDirectory && (event.mask & IN_MODIFY)) {
            for (const QString& path : it->paths)
                if (!changedFiles.contains(path))
                    changedFiles.append(path);
        }
        // A renamed folder's watch follows it to its new name; let the path be watched afresh.
        if (it->isDirectory && (event.mask & IN_MOVE_SELF)) {
            for (const QString& path : QStringList(it->paths))
                unwatchDirectory(path);
        } else if (event.mask & IN_IGNORED) {
            forgetWatch(event.wd);
        }
    });
    for (const QString& path : changedDirs)
        directoryChanged(path);
    for (const QString& path : changedFiles)
        fileChanged(path);
    // Events were lost: only a pass over everything can tell what changed.
    if (overflow)
        scheduleScan(std::nullopt, true, true, 0ms);
}

// The kernel dropped the watch (its file or folder is gone): a file stays known without one,
// a folder can be watched again when a pass reaches it.
void JsonlWatcher::forgetWatch(int wd)
{
    const auto it = m_watches.constFind(wd);
    if (it == m_watches.cend())
        return;
    for (const QString& path : it->paths) {
        if (it->isDirectory) {
            m_dirSources.remove(path);
            m_permanentDirs.remove(path);
        } else {
            m_sources.remove(path);
        }
    }
    m_watches.erase(it);
}

void JsonlWatcher::releaseWatch(int wd, const QString& path)
{
    const auto it = m_watches.find(wd);
    if (it == m_watches.end())
        return;
    it->paths.removeAll(path);
    if (it->paths.isEmpty()) {
        m_watches.erase(it);
        ::inotify_rm_watch(m_inotify, wd);
    }
}

void JsonlWatcher::watchDirectory(const QString& path, bool permanent)
{
    m_reachedDirs.insert(path);
    if (permanent)
        m_permanentDirs.insert(path);
    if (m_dirSources.contains(path) || m_inotify < 0)
        return;
    const int wd = ::inotify_add_watch(m_inotify, QFile::encodeName(path).constData(), kDirectoryMask);
    if (wd < 0)
        return;  // missing, not a folder, or out of watches: nothing to report
    Watch& watch = m_watches[wd];
    watch.isDirectory = true;
    if (!watch.paths.contains(path))
        watch.paths.append(path);
    m_dirSources.insert(path, wd);
}

void JsonlWatcher::unwatchDirectory(const QString& path)
{
    const auto it = m_dirSources.constFind(path);
    if (it == m_dirSources.cend())
        return;
    const int wd = *it;
    m_dirSources.erase(it);
    m_permanentDirs.remove(path);
    releaseWatch(wd, path);
}

void JsonlWatcher::watchFile(const QString& path)
{
    if (m_inotify < 0)
        return;
    if (const auto it = m_sources.constFind(path); it != m_sources.cend()) {
        const int old = *it;
        m_sources.erase(it);
        releaseWatch(old, path);
    }
    const int wd = ::inotify_add_watch(m_inotify, QFile::encodeName(path).constData(), kFileMask);
    if (wd < 0)
        return;  // stays known without a watch
    Watch& watch = m_watches[wd];
    watch.isDirectory = false;
    if (!watch.paths.contains(path))
        watch.paths.append(path);
    m_sources.insert(path, wd);
}

void JsonlWatcher::dropFile(const QString& path)
{
    const auto it = m_sources.constFind(path);
    if (it == m_sources.cend())
        return;
    const int wd = *it;
    m_sources.erase(it);
    releaseWatch(wd, path);
}

// ── Debouncing, on the queue ──────────────────────────────────────────────────────────────

void JsonlWatcher::directoryChanged(const QString& path)
{
    scheduleScan(path, true, false, m_settings.directoryDebounce);
}

void JsonlWatcher::fileChanged(const QString& path)
{
    scheduleFileActive(path, m_settings.fileDebounce);
}

// A burst of requests yields one pass, after the last request's delay and with its flags; the
// changed folders of the whole burst wait in m_pendingChangedDirs for the pass that takes them.
void JsonlWatcher::scheduleScan(const std::optional<QString>& changedDir, bool notifyNew, bool force,
                                std::chrono::milliseconds delay)
{
    if (changedDir)
        m_pendingChangedDirs.insert(*changedDir);
    if (!m_scanTimer)
        return;
    m_scanNotifyNew = notifyNew;
    m_scanForce = force;
    m_scanTimer->start(std::max(delay, 0ms));
}

// Each file is debounced on its own: a newer request for the same path moves its deadline.
void JsonlWatcher::scheduleFileActive(const QString& path, std::chrono::milliseconds delay)
{
    if (!m_fileActiveTimer)
        return;
    m_pendingFileActive.insert(path, std::chrono::steady_clock::now() + std::max(delay, 0ms));
    armFileActiveTimer();
}

void JsonlWatcher::armFileActiveTimer()
{
    if (m_pendingFileActive.isEmpty())
        return;
    auto earliest = std::chrono::steady_clock::time_point::max();
    for (auto it = m_pendingFileActive.cbegin(); it != m_pendingFileActive.cend(); ++it)
        earliest = std::min(earliest, *it);
    const auto wait = std::max(earliest - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    m_fileActiveTimer->start(std::chrono::ceil<std::chrono::milliseconds>(wait));
}

void JsonlWatcher::firePendingFileActive()
{
    const auto now = std::chrono::steady_clock::now();
    QStringList due;
    for (auto it = m_pendingFileActive.begin(); it != m_pendingFileActive.end();) {
        if (*it <= now) {
            due.append(it.key());
            it = m_pendingFileActive.erase(it);
        } else {
            ++it;
        }
    }
    for (const QString& path : due) {
        // The next pass must see the new modification time.
        m_attrCache.remove(path);
        MainQueue::post([weak = m_delivery, path] {
            if (const auto self = weak.lock())
                (*self)->notifyFileActive(path);
        });
    }
    armFileActiveTimer();
}
