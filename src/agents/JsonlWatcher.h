#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class Clock;
class ClockTimer;
class Inotify;
struct InotifyEvent;
class QTimer;
class SerialQueue;
namespace ConversationReader {
class FolderChangeJournal;
}

/// Notices, within a fraction of a second, that an agent wrote one of its transcript files, and
/// tells the controller which one. The transcript folders of Claude Code, Codex, Gemini CLI,
/// Copilot CLI and Factory Droid and the currently active transcripts carry inotify watches (a
/// missing root is waited for at the nearest folder above it); a folder change starts a scan
/// pass shortly after the last change, a timer forces a wide pass every 30 s, and writes are
/// debounced per file before the controller hears of them. Entries and writes in watched folders
/// go at once to a FolderChangeJournal, so the session gathering lists and dates only those again.
///
/// Use: create on the main thread, assign `onFileActive` / `onChange`, then `startWatching()`.
/// Members marked "on the queue" belong to the serial queue "vestibrook.jsonlwatcher"; the
/// callbacks are called on the main thread only.
class JsonlWatcher final : public QObject {
    Q_OBJECT
public:
    /// Delays and windows. Tests shorten them; the defaults are the app's.
    struct Settings {
        /// Quiet after the last write to a watched file before it is reported.
        std::chrono::milliseconds fileDebounce{50};
        /// Delay before reporting a file that a pass has just found active.
        std::chrono::milliseconds newFileDebounce{30};
        /// Quiet after the last change of a watched folder before a pass runs.
        std::chrono::milliseconds directoryDebounce{250};
        /// Longest a steady stream of changes holds back the pass, or the report of a file's
        /// writes, that it keeps debouncing.
        std::chrono::milliseconds longestDebounce{1'000};
        /// Period of the forced wide pass, and the least time between two unforced wide passes.
        std::chrono::milliseconds wideScanInterval{30'000};
        /// A transcript modified within this window is active.
        std::chrono::milliseconds activeFileWindow{300'000};
        /// A known transcript stays watched while modified within this window.
        std::chrono::milliseconds knownFileWatchRetention{14'400'000};
        /// Lifetime of a cached modification time and size.
        std::chrono::milliseconds attrCacheTTL{10'000};
        /// A rollout a running Codex holds open counts while modified within this window.
        std::chrono::milliseconds openRolloutWindow{3'600'000};
        /// At most this many transcripts of one folder are active at once: the most recently
        /// written. A folder of many thousands written together would otherwise have each watched
        /// and announced.
        int activeFilesPerFolder = 64;
        /// Dates and sizes are kept of at most this many files of one folder; a pass reads the
        /// others' afresh.
        int cachedAttributesPerFolder = 2'000;
        /// Folders watched besides the agents' roots; absent: the process's temporary folder
        /// and the shared temporary folder. Other users' entries there are not heard.
        std::optional<QStringList> temporaryDirectories{};
    };

    /// What the watcher holds at one moment.
    struct Snapshot {
        QSet<QString> knownFiles{};
        QSet<QString> watchedFiles{};        ///< known files that carry a watch
        QSet<QString> watchedDirectories{};
        qsizetype cachedAttributes = 0;
        int passes = 0;
        int widePasses = 0;
        int forcedPasses = 0;
    };

    /// Where the agents keep their transcripts, below the home folder.
    struct Roots {
        QString claude;   ///< ~/.claude/projects
        QString codex;    ///< ~/.codex/sessions
        QString gemini;   ///< ~/.gemini/tmp
        QString copilot;  ///< ~/.copilot/session-state
        QString droid;    ///< ~/.factory/projects
    };
    [[nodiscard]] static Roots transcriptRoots();

    /// `folderChanges` is told which watched folders gained or lost entries and which files in
    /// them were written, so readers read only those again (the app's readers ask
    /// FolderChangeJournal::shared()); it outlives the watcher. `clock` gives the time the windows
    /// are measured from and runs the wide-pass timer.
    JsonlWatcher(ConversationReader::FolderChangeJournal& folderChanges, Settings settings, std::shared_ptr<Clock> clock,
                 QObject* parent = nullptr);
    ~JsonlWatcher() override;

    // ── Entry points (main thread) ──────────────────────────────────────────────────────────

    /// Watches the roots and the temporary folders, runs a first forced pass that watches the
    /// active transcripts without reporting them, and starts the wide-pass timer. Returns at once.
    void startWatching();
    /// Stops the timer, drops every watch and forgets what was found; nothing is reported after it.
    void stopWatching();
    [[nodiscard]] bool isWatching() const { return m_started; }

    /// A watched transcript was written; true means the callee handled it. Main thread.
    std::function<bool(const QString& path)> onFileActive;
    /// Something changed and `onFileActive` did not take it. Main thread.
    std::function<void()> onChange;

    // ── Inspection (any thread but the queue) ───────────────────────────────────────────────

    [[nodiscard]] Snapshot snapshot() const;
    [[nodiscard]] SerialQueue& queueForTesting() { return *m_queue; }

private:
    struct CachedAttributes {
        qint64 modifiedNs = 0;  ///< since the epoch
        quint64 size = 0;
        qint64 cachedAtMs = 0;
        quint64 readAt = 0;  ///< the journal's mark when read
    };
    struct FileTimes {
        qint64 modifiedNs = 0;
        quint64 size = 0;
    };

    // ── Main thread ─────────────────────────────────────────────────────────────────────────
    void notifyFileActive(const QString& path);
    [[nodiscard]] QStringList temporaryDirectories() const;

    // ── Sources and debouncing, on the queue (JsonlWatcher.cpp) ─────────────────────────────
    void openInotify();
    void teardown();
    void readInotifyEvents(const QList<InotifyEvent>& events);
    /// Watches a transcript root, or, while it is missing, the nearest folder above it that
    /// exists, so the root is watched as soon as the agent makes it.
    void reachRoot(const QString& root);
    void dropWaypoint(const QString& root);
    [[nodiscard]] bool isWaypoint(const QString& path) const { return !m_waypoints.key(path).isEmpty(); }
    /// An entry came into `waypoint`: the roots waited for there are tried again, and a pass
    /// runs over those now watched.
    void waypointGainedEntry(const QString& waypoint);
    [[nodiscard]] QStringList watchedDirectories() const;
    /// A transcript folder's writes are heard too, and go to the journal.
    void watchDirectory(const QString& path, bool permanent = false, bool transcriptFolder = true);
    void unwatchDirectory(const QString& path);
    void forgetDirectoryWatch(const QString& path);
    void journalEvent(const InotifyEvent& event);
    void watchFile(const QString& path);
    void dropFile(const QString& path);
    [[nodiscard]] bool isHeard(const InotifyEvent& event) const;
    void directoryChanged(const QString& path);
    void fileChanged(const QString& path);
    void scheduleScan(const std::optional<QString>& changedDir, bool notifyNew, bool force,
                      std::chrono::milliseconds delay);
    void scheduleFileActive(const QString& path, std::chrono::milliseconds delay);
    void armFileActiveTimer();
    void firePendingFileActive();

    // ── The scan pass, on the queue (JsonlWatcher_scan.cpp) ─────────────────────────────────
    void scanTranscriptRoots(bool notifyNew, bool force);
    /// Adds to `candidates` the files of `directory` among those `listNames` gives that end in
    /// `suffix` and were modified after `activeCutoffNs` or are among `openFiles`, the most
    /// recently written activeFilesPerFolder of them.
    void considerFolderFiles(const QString& directory, const std::function<QStringList()>& listNames,
                             const QString& suffix, qint64 activeCutoffNs, const QSet<QString>& openFiles,
                             qint64 nowMs, QStringList& candidates);
    [[nodiscard]] QStringList claudeProjectDirsToScan(bool wide, const QSet<QString>& changedDirs,
                                                      const QString& root) const;
    [[nodiscard]] std::optional<FileTimes> fileAttributes(const QString& path, qint64 nowMs, bool keep);
    [[nodiscard]] bool isCurrent(const QString& path, const CachedAttributes& cached, qint64 nowMs) const;
    void evictExpiredAttributes(qint64 nowMs);
    void pruneUnreachedDirectories();

    ConversationReader::FolderChangeJournal& m_journal;
    const Settings m_settings;
    const std::shared_ptr<Clock> m_clock;
    std::unique_ptr<SerialQueue> m_queue;

    // Main thread.
    std::unique_ptr<ClockTimer> m_rescanTimer;
    bool m_started = false;

    // On the queue.
    Inotify* m_inotify = nullptr;  // known files and folders; a child of the queue's context
    QSet<QString> m_permanentDirs;     // roots, temporary folders and waypoints, never pruned
    QSet<QString> m_sharedDirs;        // temporary folders, where other users' entries come and go
    QHash<QString, QString> m_waypoints;  // a missing root -> the watched folder above it
    QSet<QString> m_reachedDirs;       // directories the running pass handed to watchDirectory
    QSet<QString> m_knownFiles;
    QTimer* m_scanTimer = nullptr;
    std::optional<std::chrono::steady_clock::time_point> m_scanBurstStart;
    bool m_scanNotifyNew = false;
    bool m_scanForce = false;
    struct PendingReport {
        std::chrono::steady_clock::time_point burstStart;
        std::chrono::steady_clock::time_point due;
    };
    QHash<QString, PendingReport> m_pendingFileActive;
    QTimer* m_fileActiveTimer = nullptr;
    QSet<QString> m_pendingChangedDirs;
    std::optional<qint64> m_lastWideScanAtMs;
    std::optional<qint64> m_lastEvictionAtMs;
    QHash<QString, CachedAttributes> m_attrCache;
    /// What the last look at a folder found, answered again while the folder is unchanged.
    struct FolderLook {
        quint64 lookedAt = 0;  ///< the journal's mark before the look
        qint64 activeCutoffNs = 0;
        std::vector<std::pair<qint64, QString>> newest;  ///< modified (ns), path
    };
    QHash<QString, FolderLook> m_folderLooks;
    int m_passes = 0;
    int m_widePasses = 0;
    int m_forcedPasses = 0;
};
