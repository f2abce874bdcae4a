/*
 * Finds a thread's rollout file under the sessions folder and tells whether it has moved on since
 * an earlier look. A look-up tries the process-wide path cache first and walks the folder tree
 * only when the cache gives no usable path. Progress markers are built on that look-up, and the
 * two waiting coroutines repeat it off the main thread, sleeping between tries. The cache's mutex
 * covers just the hash accesses, not the disk work, so look-ups on several threads may walk at the
 * same time.
 */
#include "agents/CodexRolloutFiles.h"

#include "agents/OffMainThread.h"
#include "platform/Paths.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QHash>

#include <QCoroTimer>

#include <mutex>

namespace CodexRolloutFiles {

namespace {

/// Rollout paths by thread id. A thread's file never moves while it is written, so one walk of
/// the sessions tree serves every later poll; a path that vanished is looked up afresh.
struct PathCache {
    std::mutex lock;
    QHash<QString, QString> paths;
};

PathCache& pathCache()
{
    static PathCache cache;
    return cache;
}

// A missing or empty directory accepts the file without opening it. Otherwise the recorded
// directory is compared as plain text, so "/a/b" and "/a/b/" differ.
bool recordedIn(const QString& path, const std::optional<QString>& workingDirectory)
{
    return !workingDirectory || workingDirectory->isEmpty() ||
           ConversationReader::parseCodexSessionMeta(path).cwd == *workingDirectory;
}

std::optional<QString> cachedPath(const QString& threadId)
{
    PathCache& cache = pathCache();
    QString path;
    {
        std::lock_guard guard(cache.lock);
        path = cache.paths.value(threadId);
    }
    if (path.isEmpty())
        return std::nullopt;
    if (QFileInfo::exists(path))
        return path;
    std::lock_guard guard(cache.lock);
    // Only the entry that was checked: another thread may have filed a newer path meanwhile.
    if (cache.paths.value(threadId) == path)
        cache.paths.remove(threadId);
    return std::nullopt;
}

std::optional<QString> walkSessions(const QString& threadId, const std::optional<QString>& workingDirectory)
{
    // The leading hyphen keeps an id from matching the tail of a longer word: for the id "b2",
    // "x-b2.jsonl" fits and "x-ab2.jsonl" does not.
    const QString needle = u'-' + threadId + QStringLiteral(".jsonl");
    QDirIterator files(Paths::home(QStringLiteral(".codex/sessions")), {QStringLiteral("*.jsonl")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (path.endsWith(needle) && recordedIn(path, workingDirectory))
            return path;
    }
    return std::nullopt;
}

}  // namespace

std::optional<QString> findCodexRolloutFile(const QString& threadId, const std::optional<QString>& workingDirectory)
{
    if (threadId.isEmpty())
        return std::nullopt;
    // A cached path recorded in another directory is passed over but stays cached; a walk that
    // then succeeds overwrites it, as there is one path per thread id.
    if (const auto cached = cachedPath(threadId); cached && recordedIn(*cached, workingDirectory))
        return cached;
    const auto found = walkSessions(threadId, workingDirectory);
    if (found) {
        PathCache& cache = pathCache();
        std::lock_guard guard(cache.lock);
        cache.paths.insert(threadId, *found);
    }
    return found;
}

void forgetCachedRolloutPaths()
{
    PathCache& cache = pathCache();
    std::lock_guard guard(cache.lock);
    cache.paths.clear();
}

bool CodexRolloutProgressMarker::showsProgressSince(const CodexRolloutProgressMarker& baseline) const
{
    if (!path)
        return false;
    if (!baseline.path || *path != *baseline.path || size > baseline.size)
        return true;
    if (!modifiedAt)
        return false;
    // A file that did not grow counts only through its time: written 50 ms after the baseline it
    // is no progress, at 51 ms it is.
    return !baseline.modifiedAt || baseline.modifiedAt->msecsTo(*modifiedAt) > 50;
}

CodexRolloutProgressMarker captureCodexRolloutProgressMarker(const QString& threadId,
                                                             const std::optional<QString>& projectPath)
{
    const auto path = findCodexRolloutFile(threadId, projectPath);
    if (!path)
        return {};
    const QFileInfo file(*path);
    // The file can vanish between look-up and this check; the marker then carries the path alone,
    // with size 0.
    if (!file.exists())
        return {.path = path};
    return {.path = path, .modifiedAt = file.lastModified(), .size = static_cast<quint64>(file.size())};
}

QCoro::Task<bool> waitForCodexRolloutProgress(QString threadId, std::optional<QString> projectPath,
                                              CodexRolloutProgressMarker baseline, std::chrono::milliseconds timeout,
                                              std::chrono::milliseconds pause)
{
    // The deadline is tested only before a look, so the wait can overrun by one look and one
    // pause, and a zero timeout returns false without looking.
    const QDeadlineTimer deadline(timeout);
    while (!deadline.hasExpired()) {
        const std::function<CodexRolloutProgressMarker()> capture = [threadId, projectPath] {
            return captureCodexRolloutProgressMarker(threadId, projectPath);
        };
        const CodexRolloutProgressMarker current = co_await offMainThread(capture);
        if (current.showsProgressSince(baseline))
            co_return true;
        co_await QCoro::sleepFor(pause);
    }
    co_return false;
}

QCoro::Task<bool> waitForCodexRolloutFile(QString threadId, std::optional<QString> workingDirectory, int attempts,
                                          std::chrono::milliseconds pause)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::function<bool()> look = [threadId, workingDirectory] {
            return findCodexRolloutFile(threadId, workingDirectory).has_value();
        };
        const bool found = co_await offMainThread(look);
        if (found)
            co_return true;
        // The pause also follows the last failed try: 30 attempts at 300 ms sleep 9 seconds before
        // the answer is false.
        co_await QCoro::sleepFor(pause);
    }
    co_return false;
}

}  // namespace CodexRolloutFiles
