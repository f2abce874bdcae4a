#include "agents/JsonlWatcher.h"

#include "platform/Clock.h"
#include "platform/Inotify.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "platform/SoftAssert.h"
#include "transcripts/FolderChangeJournal.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/codex/CodexRollouts.h"
#include "transcripts/others/CopilotSessions.h"
#include "transcripts/others/DroidSessions.h"
#include "transcripts/others/GeminiSessions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Entries added, removed or renamed, or the folder itself renamed; in transcript folders also
// writes to the files inside. A pass starts on entry changes only; writes go to the journal, and
// are reported through the files' own watches. Shared temporary folders are written to all the
// time by others, so there only entries count.
constexpr uint32_t kDirectoryChangeEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;
constexpr uint32_t kFileWriteEvents = IN_MODIFY | IN_ATTRIB;
constexpr uint32_t kEntriesMask = kDirectoryChangeEvents | IN_ONLYDIR;
constexpr uint32_t kTranscriptFolderMask = kEntriesMask | kFileWriteEvents;
constexpr uint32_t kFileMask = IN_MODIFY;
constexpr uint32_t kEntryAddedEvents = IN_CREATE | IN_MOVED_TO;

bool isDirectoryWatch(uint32_t watchMask)
{
    return watchMask & IN_ONLYDIR;
}

QString parentFolder(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash > 0 ? path.left(slash) : slash == 0 && path.size() > 1 ? QStringLiteral("/") : QString();
}

QString nearestExistingFolder(const QString& path)
{
    QString folder = parentFolder(path);
    while (!folder.isEmpty() && !QFileInfo(folder).isDir())
        folder = parentFolder(folder);
    return folder;
}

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

JsonlWatcher::JsonlWatcher(ConversationReader::FolderChangeJournal& folderChanges, Settings settings,
                           std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent),
      m_journal(folderChanges),
      m_settings(std::move(settings)),
      m_clock(std::move(clock)),
      m_queue(std::make_unique<SerialQueue>(QStringLiteral("vestibrook.jsonlwatcher")))
{
}

// The queue is done with its work before the object goes, so it never posts to a dead watcher.
JsonlWatcher::~JsonlWatcher()
{
    stopWatching();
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
    VB_ASSERT_MAIN_THREAD(return);
    if (m_started)
        return;
    m_started = true;

    const Roots roots = transcriptRoots();
    const QStringList rootList{roots.claude, roots.codex, roots.gemini, roots.copilot, roots.droid};
    const QStringList temporary = temporaryDirectories();
    m_queue->async([this, rootList, temporary] {
        openInotify();
        for (const QString& root : rootList)
            reachRoot(root);
        for (const QString& directory : temporary) {
            m_sharedDirs.insert(directory);
            watchDirectory(directory, true, false);
        }
        // What is already active is watched, not announced.
        scanTranscriptRoots(false, true);
    });

    m_rescanTimer = m_clock->startTimer(m_settings.wideScanInterval, true, [this] {
        m_queue->async([this] { scheduleScan(std::nullopt, true, true, 0ms); });
    });
}

void JsonlWatcher::stopWatching()
{
    VB_ASSERT_MAIN_THREAD(return);
    if (!m_started)
        return;
    m_started = false;
    m_rescanTimer.reset();
    m_queue->sync([this] { teardown(); });
    // Reports the run posted before it ended are not delivered.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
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
        const auto watches = m_inotify ? m_inotify->watches() : QHash<QString, uint32_t>();
        for (auto it = watches.cbegin(); it != watches.cend(); ++it)
            (isDirectoryWatch(*it) ? result.watchedDirectories : result.watchedFiles).insert(it.key());
        result.cachedAttributes = m_attrCache.size();
        result.passes = m_passes;
        result.widePasses = m_widePasses;
        result.forcedPasses = m_forcedPasses;
    });
    return result;
}

// ── inotify, on the queue ─────────────────────────────────────────────────────────────────

void JsonlWatcher::openInotify()
{
    m_inotify = new Inotify(m_queue->context());
    if (!m_inotify->isValid()) {
        // Without it the timer's passes still find active transcripts, only later.
        Log::console(lcAgents, "JsonlWatcher", QStringLiteral("inotify unavailable (%1); transcripts are found by the timed pass only")
                                         .arg(m_inotify->errorString()));
    }
    QObject::connect(m_inotify, &Inotify::eventsRead, m_inotify,
                     [this](const QList<InotifyEvent>& events) { readInotifyEvents(events); });

    m_scanTimer = new QTimer(m_queue->context());
    m_scanTimer->setSingleShot(true);
    m_scanTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_scanTimer, &QTimer::timeout, m_scanTimer, [this] {
        m_scanBurstStart.reset();
        scanTranscriptRoots(m_scanNotifyNew, m_scanForce);
    });

    m_fileActiveTimer = new QTimer(m_queue->context());
    m_fileActiveTimer->setSingleShot(true);
    m_fileActiveTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_fileActiveTimer, &QTimer::timeout, m_fileActiveTimer, [this] { firePendingFileActive(); });
}

void JsonlWatcher::teardown()
{
    delete m_inotify;  // removes every watch with it
    m_inotify = nullptr;
    m_journal.clear();
    delete m_scanTimer;
    m_scanTimer = nullptr;
    delete m_fileActiveTimer;
    m_fileActiveTimer = nullptr;
    m_permanentDirs.clear();
    m_sharedDirs.clear();
    m_waypoints.clear();
    m_reachedDirs.clear();
    m_knownFiles.clear();
    m_pendingFileActive.clear();
    m_pendingChangedDirs.clear();
    m_scanBurstStart.reset();
    m_lastWideScanAtMs.reset();
    m_lastEvictionAtMs.reset();
    m_attrCache.clear();
}

void JsonlWatcher::readInotifyEvents(const QList<InotifyEvent>& events)
{
    bool overflow = false;
    QStringList changedDirs;
    QStringList changedFiles;
    QStringList waypointsGained;
    for (const InotifyEvent& event : events) {
        if (event.mask & IN_Q_OVERFLOW) {
            overflow = true;
            continue;
        }
        if (!isHeard(event))
            continue;
        // A folder above a missing root is watched for the root alone.
        if (isWaypoint(event.path) && !m_sharedDirs.contains(event.path)) {
            if ((event.mask & kEntryAddedEvents) && !waypointsGained.contains(event.path))
                waypointsGained.append(event.path);
            continue;
        }
        const bool isDirectory = isDirectoryWatch(event.watchMask);
        if (isDirectory)
            journalEvent(event);
        if (isDirectory && (event.mask & kDirectoryChangeEvents)) {
            if (!changedDirs.contains(event.path))
                changedDirs.append(event.path);
        } else if (!isDirectory && (event.mask & IN_MODIFY)) {
            if (!changedFiles.contains(event.path))
                changedFiles.append(event.path);
        }
        // A renamed folder's watch follows it to its new name; let the path be watched afresh.
        // A folder whose watch the kernel dropped can be watched again when a pass reaches it.
        if (isDirectory && (event.mask & IN_MOVE_SELF))
            unwatchDirectory(event.path);
        else if (event.mask & IN_IGNORED)
            forgetDirectoryWatch(event.path);
    }
    for (const QString& path : waypointsGained)
        waypointGainedEntry(path);
    for (const QString& path : changedDirs)
        directoryChanged(path);
    for (const QString& path : changedFiles)
        fileChanged(path);
    // Events were lost: only a pass over everything can tell what changed.
    if (overflow) {
        m_journal.everythingChanged();
        scheduleScan(std::nullopt, true, true, 0ms);
    }
}

QStringList JsonlWatcher::watchedDirectories() const
{
    QStringList directories;
    const auto watches = m_inotify->watches();
    for (auto it = watches.cbegin(); it != watches.cend(); ++it)
        if (isDirectoryWatch(*it))
            directories.append(it.key());
    return directories;
}

void JsonlWatcher::watchDirectory(const QString& path, bool permanent, bool transcriptFolder)
{
    m_reachedDirs.insert(path);
    if (permanent)
        m_permanentDirs.insert(path);
    // Missing, not a folder, or out of watches: nothing to report.
    if (m_inotify->isWatching(path) || !m_inotify->watch(path, transcriptFolder ? kTranscriptFolderMask : kEntriesMask))
        return;
    if (transcriptFolder)
        m_journal.startedWatching(path);
}

// A folder made above the root between the look for the nearest and its watch would go unheard:
// look again until the folder watched is the nearest.
void JsonlWatcher::reachRoot(const QString& root)
{
    for (;;) {
        watchDirectory(root, true);
        const QString nearest = m_inotify->isWatching(root) ? QString() : nearestExistingFolder(root);
        if (nearest == m_waypoints.value(root))
            return;
        dropWaypoint(root);
        // Without a watch there, the timed pass finds the root's transcripts.
        if (nearest.isEmpty() || !m_inotify->watch(nearest, kEntriesMask))
            return;
        m_waypoints.insert(root, nearest);
        m_permanentDirs.insert(nearest);
    }
}

void JsonlWatcher::dropWaypoint(const QString& root)
{
    const QString waypoint = m_waypoints.take(root);
    if (waypoint.isEmpty())
        return;
    m_inotify->unwatch(waypoint);
    if (!isWaypoint(waypoint) && !m_sharedDirs.contains(waypoint))
        m_permanentDirs.remove(waypoint);
}

void JsonlWatcher::waypointGainedEntry(const QString& waypoint)
{
    for (const QString& root : m_waypoints.keys(waypoint)) {
        reachRoot(root);
        // The agent may have made the whole path and written its first transcript already.
        if (m_inotify->isWatching(root))
            scheduleScan(root, true, true, 0ms);
    }
}

void JsonlWatcher::unwatchDirectory(const QString& path)
{
    if (!m_inotify->isWatching(path))
        return;
    forgetDirectoryWatch(path);
    m_inotify->unwatch(path);
}

void JsonlWatcher::forgetDirectoryWatch(const QString& path)
{
    m_permanentDirs.remove(path);
    m_journal.stoppedWatching(path);
}

// At once, not after the debounce: a reader must not answer from what it read before this.
void JsonlWatcher::journalEvent(const InotifyEvent& event)
{
    if (event.name.isEmpty())
        return;  // the folder itself
    if (event.mask & kDirectoryChangeEvents)
        m_journal.entryChanged(event.path, event.name);
    else if (event.mask & kFileWriteEvents)
        m_journal.fileChanged(event.path, event.name);
}

// Watched afresh every time: the file may have been replaced since its last watch.
void JsonlWatcher::watchFile(const QString& path)
{
    dropFile(path);
    m_inotify->watch(path, kFileMask);  // stays known without a watch when this fails
}

void JsonlWatcher::dropFile(const QString& path)
{
    m_inotify->unwatch(path);
}

// Any user may add and remove entries in a shared temporary folder all the time; only entries
// that are still there and this user's own can concern this user's agents.
bool JsonlWatcher::isHeard(const InotifyEvent& event) const
{
    if (event.name.isEmpty() || !m_sharedDirs.contains(event.path))
        return true;
    struct stat entry {};
    const QByteArray path = QFile::encodeName(event.path + QLatin1Char('/') + event.name);
    return ::lstat(path.constData(), &entry) == 0 && entry.st_uid == ::getuid();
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

namespace {

// The delay of the latest request, but never past the longest wait from the burst's first.
std::chrono::steady_clock::time_point debouncedDue(std::chrono::steady_clock::time_point now,
                                                   std::chrono::steady_clock::time_point burstStart,
                                                   std::chrono::milliseconds delay, std::chrono::milliseconds longest)
{
    return std::min(now + std::max(delay, 0ms), burstStart + longest);
}

}  // namespace

// A burst of requests yields one pass, after the last request's delay (at most the longest wait
// after the first) and with its flags; the changed folders of the whole burst wait in
// m_pendingChangedDirs for the pass that takes them.
void JsonlWatcher::scheduleScan(const std::optional<QString>& changedDir, bool notifyNew, bool force,
                                std::chrono::milliseconds delay)
{
    if (changedDir)
        m_pendingChangedDirs.insert(*changedDir);
    if (!m_scanTimer)
        return;
    m_scanNotifyNew = notifyNew;
    m_scanForce = force;
    const auto now = std::chrono::steady_clock::now();
    if (!m_scanBurstStart)
        m_scanBurstStart = now;
    const auto wait = debouncedDue(now, *m_scanBurstStart, delay, m_settings.longestDebounce) - now;
    m_scanTimer->start(std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, wait.zero())));
}

// Each file is debounced on its own: a newer request for the same path moves its deadline.
void JsonlWatcher::scheduleFileActive(const QString& path, std::chrono::milliseconds delay)
{
    if (!m_fileActiveTimer)
        return;
    const auto now = std::chrono::steady_clock::now();
    const auto pending = m_pendingFileActive.constFind(path);
    const auto burstStart = pending != m_pendingFileActive.cend() ? pending->burstStart : now;
    m_pendingFileActive.insert(path, {burstStart, debouncedDue(now, burstStart, delay, m_settings.longestDebounce)});
    armFileActiveTimer();
}

void JsonlWatcher::armFileActiveTimer()
{
    if (m_pendingFileActive.isEmpty())
        return;
    auto earliest = std::chrono::steady_clock::time_point::max();
    for (auto it = m_pendingFileActive.cbegin(); it != m_pendingFileActive.cend(); ++it)
        earliest = std::min(earliest, it->due);
    const auto wait = std::max(earliest - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    m_fileActiveTimer->start(std::chrono::ceil<std::chrono::milliseconds>(wait));
}

void JsonlWatcher::firePendingFileActive()
{
    const auto now = std::chrono::steady_clock::now();
    QStringList due;
    for (auto it = m_pendingFileActive.begin(); it != m_pendingFileActive.end();) {
        if (it->due <= now) {
            due.append(it.key());
            it = m_pendingFileActive.erase(it);
        } else {
            ++it;
        }
    }
    for (const QString& path : due) {
        // The next pass must see the new modification time.
        m_attrCache.remove(path);
        QMetaObject::invokeMethod(this, [this, path] { notifyFileActive(path); }, Qt::QueuedConnection);
    }
    armFileActiveTimer();
}
