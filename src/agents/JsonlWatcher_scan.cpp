// The scan pass: which transcripts are active, which stay watched, which folders get a watch.
#include "agents/JsonlWatcher.h"

#include "platform/Clock.h"
#include "platform/Inotify.h"
#include "transcripts/FolderChangeJournal.h"
#include "transcripts/Liveness.h"
#include "transcripts/TranscriptListing.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QDate>
#include <QFile>

#include <algorithm>
#include <vector>

#include <sys/stat.h>

namespace {

const QString kJsonl = QStringLiteral(".jsonl");
constexpr qint64 kWidePassesPerEviction = 10;

bool isDirectory(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The observer rule matches the encoded folder name followed by "/" or "-"; a folder's own path
// ends with the name, so ask about a transcript inside it.
bool isObserverProjectDirectory(const QString& directory)
{
    return ConversationReader::isObserverSession(std::nullopt, directory + QStringLiteral("/session") + kJsonl);
}

// The entries of a transcript folder, listed again only once the journal or the folder's date says
// an entry came or went: a wide pass would otherwise list every project folder every 30 s.
std::optional<QStringList> entriesOf(const QString& directory)
{
    return ConversationReader::detail::cachedFolderNames(directory);
}

// The entries, listed only when the folder's last look cannot answer: a day folder of thousands of
// rollouts would otherwise be listed at every pass.
std::function<QStringList()> listedNames(const QString& directory)
{
    return [directory] { return entriesOf(directory).value_or(QStringList()); };
}

QString numbered(int value, int width)
{
    return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
}

}  // namespace

void JsonlWatcher::scanTranscriptRoots(bool notifyNew, bool force)
{
    const QDateTime now = m_clock->now();
    const qint64 nowMs = now.toMSecsSinceEpoch();
    const qint64 activeCutoffNs = (nowMs - m_settings.activeFileWindow.count()) * 1'000'000;
    const qint64 retentionCutoffNs = (nowMs - m_settings.knownFileWatchRetention.count()) * 1'000'000;
    const QSet<QString> changedDirs = std::exchange(m_pendingChangedDirs, {});

    const bool narrow = !force && !m_knownFiles.isEmpty() && m_lastWideScanAtMs
        && nowMs - *m_lastWideScanAtMs < m_settings.wideScanInterval.count();
    const bool wide = !narrow;
    if (wide)
        m_lastWideScanAtMs = nowMs;
    ++m_passes;
    m_widePasses += wide ? 1 : 0;
    m_forcedPasses += force ? 1 : 0;
    // Eviction only frees memory and walks every entry, so it waits for some wide passes: an
    // idle app would otherwise look at thousands of unchanged files' dates every 30 s.
    const qint64 evictionIntervalMs = kWidePassesPerEviction * m_settings.wideScanInterval.count();
    if (wide && (!m_lastEvictionAtMs || nowMs - *m_lastEvictionAtMs >= evictionIntervalMs)) {
        m_lastEvictionAtMs = nowMs;
        evictExpiredAttributes(nowMs);
    }
    m_reachedDirs.clear();

    const Roots roots = transcriptRoots();
    QStringList candidates;
    const auto considerActive = [&](const QString& directory, const QString& suffix) {
        considerFolderFiles(directory, listedNames(directory), suffix, activeCutoffNs, {}, nowMs, candidates);
    };

    // Claude Code: the project folders that changed, or all of them.
    for (const QString& directory : claudeProjectDirsToScan(wide, changedDirs, roots.claude)) {
        if (isObserverProjectDirectory(directory))
            continue;
        watchDirectory(directory);
        considerActive(directory, kJsonl);
    }

    // Codex: the day folders of today and the two days before, and the folders of open rollouts.
    QSet<QString> openRollouts;
    if (force) {
        const QDateTime openCutoff = now.addMSecs(-m_settings.openRolloutWindow.count());
        const QSet<QString> openFiles = ConversationReader::openFilesOfProcess(QStringLiteral("codex"), now);
        for (const QString& path : openFiles)
            if (ConversationReader::isRecentCodexRollout(path, openCutoff))
                openRollouts.insert(path);
    }
    QStringList codexDirs;
    const QDate today = now.toLocalTime().date();
    for (const int offset : {0, -1, -2}) {
        const QDate day = today.addDays(offset);
        if (!day.isValid())
            continue;
        const QString year = roots.codex + QLatin1Char('/') + numbered(day.year(), 4);
        const QString month = year + QLatin1Char('/') + numbered(day.month(), 2);
        const QString dayDir = month + QLatin1Char('/') + numbered(day.day(), 2);
        if (!codexDirs.contains(dayDir))
            codexDirs.append(dayDir);
        watchDirectory(year);
        watchDirectory(month);
        watchDirectory(dayDir);
    }
    for (const QString& rollout : openRollouts) {
        const QString directory = rollout.left(rollout.lastIndexOf(QLatin1Char('/')));
        if (!codexDirs.contains(directory))
            codexDirs.append(directory);
        watchDirectory(directory);
    }
    for (const QString& directory : std::as_const(codexDirs))
        considerFolderFiles(directory, listedNames(directory), kJsonl, activeCutoffNs, openRollouts, nowMs,
                            candidates);

    // The other agents wait for wide passes.
    if (wide) {
        if (const auto entries = entriesOf(roots.gemini)) {
            for (const QString& entry : *entries) {
                const QString directory = roots.gemini + QLatin1Char('/') + entry;
                const QString chats = directory + QStringLiteral("/chats");
                watchDirectory(directory);
                watchDirectory(chats);
                considerActive(chats, QStringLiteral(".json"));
            }
        }
        if (const auto entries = entriesOf(roots.droid)) {
            for (const QString& entry : *entries) {
                const QString directory = roots.droid + QLatin1Char('/') + entry;
                watchDirectory(directory);
                considerActive(directory, kJsonl);
            }
        }
        if (const auto entries = entriesOf(roots.copilot)) {
            QStringList rootFiles;
            for (const QString& entry : *entries) {
                const QString path = roots.copilot + QLatin1Char('/') + entry;
                if (isDirectory(path)) {
                    watchDirectory(path);
                    considerFolderFiles(path, [] { return QStringList{QStringLiteral("events.jsonl")}; }, kJsonl,
                                        activeCutoffNs, {}, nowMs, candidates);
                } else {
                    rootFiles.append(entry);
                }
            }
            considerFolderFiles(roots.copilot, [&rootFiles] { return rootFiles; }, kJsonl, activeCutoffNs, {}, nowMs,
                                candidates);
        }
    }

    // Known files stay while they were written within the retention window.
    QSet<QString> newKnown;
    newKnown.reserve(candidates.size());
    for (const QString& path : std::as_const(candidates)) {
        // A known file keeps the path it was found under, which its watch and attributes share:
        // the paths a pass builds anew are dropped with it, not kept a second time for good.
        const auto known = m_knownFiles.constFind(path);
        newKnown.insert(known != m_knownFiles.cend() ? *known : path);
    }
    for (const QString& path : std::as_const(m_knownFiles)) {
        if (newKnown.contains(path))
            continue;
        const auto times = fileAttributes(path, nowMs, true);
        if (times && times->modifiedNs > retentionCutoffNs)
            newKnown.insert(path);
    }
    for (const QString& path : std::as_const(m_knownFiles))
        if (!newKnown.contains(path))
            dropFile(path);
    for (const QString& path : std::as_const(newKnown)) {
        if (!m_knownFiles.contains(path)) {
            watchFile(path);
            if (notifyNew)
                scheduleFileActive(path, m_settings.newFileDebounce);
        } else if (!m_inotify->isWatching(path)) {
            // A watch that failed (out of watches) or was lost (file replaced) would otherwise
            // leave an active transcript unreported until it left the window.
            watchFile(path);
        }
    }
    m_knownFiles = std::move(newKnown);

    // Only a forced pass reaches every folder (open rollouts included), so only it can tell
    // which folders left the window.
    if (force)
        pruneUnreachedDirectories();
}

QStringList JsonlWatcher::claudeProjectDirsToScan(bool wide, const QSet<QString>& changedDirs,
                                                  const QString& root) const
{
    // A change of the root itself means a project folder came or went.
    if (wide || changedDirs.contains(root)) {
        if (const auto entries = entriesOf(root)) {
            QStringList directories;
            directories.reserve(entries->size());
            for (const QString& entry : *entries)
                directories.append(root + QLatin1Char('/') + entry);
            return directories;
        }
    }
    const QString prefix = root + QLatin1Char('/');
    QStringList directories;
    for (const QString& directory : changedDirs)
        if (directory.startsWith(prefix))
            directories.append(directory);
    return directories;
}

// A folder of many thousands of files costs the records of its first ones only: the others'
// dates are read at each pass and let go, and of its active files only the newest are kept.
// A watched folder in which nothing came, went or was written since its last look is not walked
// again: the window only moves on, so its active files are those of that look still inside it.
void JsonlWatcher::considerFolderFiles(const QString& directory, const std::function<QStringList()>& listNames,
                                       const QString& suffix, qint64 activeCutoffNs, const QSet<QString>& openFiles,
                                       qint64 nowMs, QStringList& candidates)
{
    // An open file counts whatever its date, which a later look may not know of.
    const bool byDateOnly = openFiles.isEmpty();
    if (const auto look = m_folderLooks.constFind(directory); byDateOnly && look != m_folderLooks.cend()
        && look->activeCutoffNs <= activeCutoffNs && m_journal.folderUnchangedSince(directory, look->lookedAt)) {
        for (const auto& [modifiedNs, path] : look->newest)
            if (modifiedNs > activeCutoffNs)
                candidates.append(path);
        return;
    }
    const auto lookedAt = m_journal.mark();
    using Found = std::pair<qint64, QString>;  // modified, path
    const auto newer = [](const Found& a, const Found& b) { return a.first > b.first; };
    const qsizetype limit = std::max(0, m_settings.activeFilesPerFolder);
    std::vector<Found> newest;  // a heap whose top is the oldest kept
    qsizetype looked = 0;
    for (const QString& name : listNames()) {
        if (!name.endsWith(suffix))
            continue;
        const QString path = directory + QLatin1Char('/') + name;
        const auto times = fileAttributes(path, nowMs, looked++ < m_settings.cachedAttributesPerFolder);
        if (!times || (times->modifiedNs <= activeCutoffNs && !openFiles.contains(path)))
            continue;
        newest.emplace_back(times->modifiedNs, path);
        std::push_heap(newest.begin(), newest.end(), newer);
        if (qsizetype(newest.size()) > limit) {
            std::pop_heap(newest.begin(), newest.end(), newer);
            newest.pop_back();
        }
    }
    for (const Found& found : newest)
        candidates.append(found.second);
    if (byDateOnly)
        m_folderLooks.insert(directory, {lookedAt, activeCutoffNs, std::move(newest)});
    else
        m_folderLooks.remove(directory);
}

std::optional<JsonlWatcher::FileTimes> JsonlWatcher::fileAttributes(const QString& path, qint64 nowMs, bool keep)
{
    if (const auto it = m_attrCache.constFind(path); it != m_attrCache.cend() && isCurrent(it.key(), *it, nowMs))
        return FileTimes{it->modifiedNs, it->size};
    const auto readAt = m_journal.mark();
    struct stat st {};
    // A FIFO or device named like a transcript is none.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;  // an expired entry stays until evicted
    const FileTimes times{qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, quint64(st.st_size)};
    if (keep)
        m_attrCache.insert(path, {times.modifiedNs, times.size, nowMs, readAt});
    return times;
}

// A file in a watched folder keeps its cached date until the folder's watch reports it written,
// so a wide pass over thousands of untouched transcripts reads none of their dates again.
bool JsonlWatcher::isCurrent(const QString& path, const CachedAttributes& cached, qint64 nowMs) const
{
    return nowMs - cached.cachedAtMs < m_settings.attrCacheTTL.count() || m_journal.fileUnchangedSince(path, cached.readAt);
}

// An entry that is not current is never answered from again, so dropping it changes nothing but
// the memory.
void JsonlWatcher::evictExpiredAttributes(qint64 nowMs)
{
    for (auto it = m_attrCache.begin(); it != m_attrCache.end();) {
        if (!isCurrent(it.key(), *it, nowMs))
            it = m_attrCache.erase(it);
        else
            ++it;
    }
}

void JsonlWatcher::pruneUnreachedDirectories()
{
    for (const QString& directory : watchedDirectories())
        if (!m_reachedDirs.contains(directory) && !m_permanentDirs.contains(directory))
            unwatchDirectory(directory);
    m_folderLooks.removeIf([this](const auto& look) {
        return !m_reachedDirs.contains(look.key()) && !m_permanentDirs.contains(look.key());
    });
}
