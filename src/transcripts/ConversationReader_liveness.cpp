/*
 * Judges whether a transcript or agent is still active from file dates and the process table,
 * keeping answers briefly so that a pass over many files does not ask the system each time. Three
 * process-wide caches hold file attributes, open-file answers and running-process answers, each
 * behind its own mutex. The system is asked with the mutex released, so two threads may ask the
 * same question at once, and the later insert replaces the earlier. Callers supply the current
 * time, which decides what is stale.
 */
#include "transcripts/Liveness.h"

#include "platform/HeldFolders.h"
#include "platform/ProcessTable.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/ReadDependencies.h"

#include <QHash>

#include <mutex>

#include <sys/stat.h>

namespace ConversationReader {
namespace {

constexpr qint64 kAttributeLifetimeMs = 10'000;
// A pass over a folder of a hundred thousand files would otherwise keep a date for each of them.
constexpr qsizetype kMostCachedAttributes = 8'192;
constexpr qint64 kProbeCacheLifetimeMs = 5'000;

struct AttributeEntry {
    FileAttributes attributes;
    QDateTime fetchedAt;
};

struct AttributeCache {
    std::mutex mutex;
    QHash<QString, AttributeEntry> entries;
    QDateTime sweptAt;  // invalid: never

    // Drops the entries too old to answer from, at most once per lifetime: every file ever asked
    // about would otherwise stay for the life of the app.
    void sweep(const QDateTime& now)
    {
        // Expects the caller to hold the mutex. The first call finds sweptAt invalid and sweeps at
        // once.
        if (sweptAt.isValid() && sweptAt.msecsTo(now) < kAttributeLifetimeMs)
            return;
        sweptAt = now;
        // The limit mirrors the lookup in cachedFileAttributes: an entry aged 9,999 ms still
        // answers, one aged 10,000 ms is dropped.
        for (auto it = entries.begin(); it != entries.end();)
            it = it->fetchedAt.msecsTo(now) >= kAttributeLifetimeMs ? entries.erase(it) : std::next(it);
    }
};

// An answer map that is emptied whole once its last emptying is more than 5 s old.
struct ProbeCache {
    QHash<QString, bool> answers;
    QDateTime resetAt;  // invalid: the distant past

    std::optional<bool> lookup(const QString& key, const QDateTime& now)
    {
        // The age is that of the whole map, not of one answer: an answer stored 4 s after the last
        // emptying serves for about 1 s more. Callers hold the owning cache's mutex, as even a
        // lookup may clear the map.
        if (!resetAt.isValid() || resetAt.msecsTo(now) > kProbeCacheLifetimeMs) {
            answers.clear();
            resetAt = now;
        }
        const auto it = answers.constFind(key);
        return it != answers.constEnd() ? std::optional(*it) : std::nullopt;
    }
};

struct OpenTranscriptCache {
    std::mutex mutex;
    ProbeCache probe;
};

struct ProcessCache {
    std::mutex mutex;
    ProbeCache running;
    // Kept apart from the probe answers because isAgentProcessRecentlyRunning needs the last
    // sighting long after those have expired. Only resetLivenessCaches clears it.
    QHash<QString, QDateTime> lastSeenRunning;  // never emptied
};

AttributeCache& attributeCache()
{
    static AttributeCache cache;
    return cache;
}

OpenTranscriptCache& openTranscriptCache()
{
    static OpenTranscriptCache cache;
    return cache;
}

ProcessCache& processCache()
{
    static ProcessCache cache;
    return cache;
}

}  // namespace

namespace {

enum class Kind { any, regular };

std::optional<FileAttributes> statAttributes(const QString& path, Kind kind)
{
    // In UTC: dates in local time look the zone up again on every comparison, and a pass
    // compares thousands of them.
    struct stat status {};
    if (path.isEmpty())
        return std::nullopt;
    const LocatedPath located(path);
    // Flag 0 follows symbolic links, so a link to a regular file passes the Kind::regular test and
    // reports the target's date and size.
    if (::fstatat(located.folder(), located.path(), &status, 0) != 0)
        return std::nullopt;
    if (kind == Kind::regular && !S_ISREG(status.st_mode))
        return std::nullopt;
    // Whole milliseconds, the rest cut off: 12 s and 345,678,901 ns give 12,345.
    const qint64 msecs = qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
    return FileAttributes{QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC), qint64(status.st_size)};
}

}  // namespace

std::optional<FileAttributes> currentFileAttributes(const QString& path)
{
    return statAttributes(path, Kind::any);
}

std::optional<FileAttributes> regularFileAttributes(const QString& path)
{
    return statAttributes(path, Kind::regular);
}

std::optional<FileAttributes> cachedFileAttributes(const QString& path, const QDateTime& now)
{
    auto& cache = attributeCache();
    {
        std::lock_guard lock(cache.mutex);
        const auto it = cache.entries.constFind(path);
        if (it != cache.entries.constEnd() && it->fetchedAt.msecsTo(now) < kAttributeLifetimeMs)
            return it->attributes;
    }
    const auto attributes = regularFileAttributes(path);
    // A failure is not cached, so a file that appears a moment later is seen on the next call.
    if (!attributes)
        return std::nullopt;
    std::lock_guard lock(cache.mutex);
    cache.sweep(now);
    // With 8,192 entries left after the sweep a new path is still answered, just not stored. A
    // path already present may be refreshed, as that does not grow the map.
    if (cache.entries.size() < kMostCachedAttributes || cache.entries.contains(path))
        cache.entries.insert(path, AttributeEntry{*attributes, now});
    return attributes;
}

double transcriptActivityAge(const QDateTime& now, const QDateTime& modificationDate,
                             const std::optional<QDateTime>& lastActivity)
{
    // An activity stamp later than the file's own modification time is not believed.
    QDateTime reference = lastActivity.value_or(modificationDate);
    // The later date wins. For a file modified at 12:00:00 and now 12:00:10, activity at 11:59:30
    // or at 12:00:05 both give 10 s. A modification date ahead of now gives a negative age.
    if (!(reference < modificationDate))
        reference = modificationDate;
    return double(reference.msecsTo(now)) / 1000.0;
}

namespace {

bool askFileOpenByProcess(const QString& path, const QDateTime& now)
{
    auto& cache = openTranscriptCache();
    {
        std::lock_guard lock(cache.mutex);
        if (const auto known = cache.probe.lookup(path, now))
            return *known;
    }
    const bool open = !ProcessTable::system()->processesWithFileOpen(path).isEmpty();
    std::lock_guard lock(cache.mutex);
    cache.probe.answers.insert(path, open);
    return open;
}

bool askAgentProcessRunning(const QString& name, const QDateTime& now)
{
    auto& cache = processCache();
    {
        std::lock_guard lock(cache.mutex);
        if (const auto known = cache.running.lookup(name, now))
            return *known;
    }
    // An empty name counts as not running without asking the process table.
    const bool running = !name.isEmpty() && !ProcessTable::system()->names()->named(name).isEmpty();
    std::lock_guard lock(cache.mutex);
    cache.running.answers.insert(name, running);
    // Stamped only when the table is really asked. Cached answers do not renew it, so it can lag
    // the latest true answer by up to the 5 s cache lifetime.
    if (running)
        cache.lastSeenRunning.insert(name, now);
    return running;
}

// The probe's answer about `subject`; a read that may be kept whole rests on it (under `kind`).
bool askAndNote(bool (*ask)(const QString&, const QDateTime&), const char* kind, const QString& subject,
                const QDateTime& now)
{
    const bool answer = ask(subject, now);
    // The noted check asks again at a later time and holds while the answer is unchanged. It
    // captures by value because it may run after this call has returned. The kind prefix keeps a
    // path and a process name with the same text apart.
    if (detail::readDependenciesNoted())
        detail::noteOutsideFact(QLatin1String(kind) + subject,
                                [ask, subject, answer](const QDateTime& at) { return ask(subject, at) == answer; });
    return answer;
}

}  // namespace

bool isFileOpenByProcess(const QString& path, const QDateTime& now)
{
    return askAndNote(askFileOpenByProcess, "open\n", path, now);
}

bool isAgentProcessRunning(const QString& name, const QDateTime& now)
{
    return askAndNote(askAgentProcessRunning, "running\n", name, now);
}

bool isAgentProcessRecentlyRunning(const QString& name, double window, const QDateTime& now)
{
    // Must come before the lock below: it takes the same mutex, which is not recursive. It also
    // renews the last sighting.
    if (isAgentProcessRunning(name, now))
        return true;
    std::lock_guard lock(processCache().mutex);
    const auto it = processCache().lastSeenRunning.constFind(name);
    return it != processCache().lastSeenRunning.constEnd() && double(it->msecsTo(now)) / 1000.0 <= window;
}

bool isRecentCodexRollout(const QString& path, const QDateTime& cutoff)
{
    // The name tests come first so that unrelated files cost no system call.
    if (!path.endsWith(QLatin1String(".jsonl")) || !path.contains(QLatin1String("/.codex/sessions/")))
        return false;
    const auto attributes = currentFileAttributes(path);
    return attributes && attributes->modificationDate > cutoff;
}

namespace detail {

void resetLivenessCaches()
{
    {
        // Each mutex is released before the next is taken, so two are never held together here.
        std::lock_guard lock(attributeCache().mutex);
        attributeCache().entries.clear();
        attributeCache().sweptAt = QDateTime();
    }
    {
        std::lock_guard lock(openTranscriptCache().mutex);
        openTranscriptCache().probe = {};
    }
    std::lock_guard lock(processCache().mutex);
    processCache().running = {};
    processCache().lastSeenRunning.clear();
}

}  // namespace detail
}  // namespace ConversationReader
