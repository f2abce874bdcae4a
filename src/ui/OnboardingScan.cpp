/*
 * Counts session files in three agent folders and gathers the distinct project folders they belong
 * to. Two of the trees are scanned one project level deep, the third by a bounded recursion. All
 * three draw on one entry budget in turn, so a huge early tree leaves less for the later ones. The
 * combined totals are summed after the last walk.
 */
#include "ui/OnboardingScan.h"

#include "platform/DirectoryListing.h"
#include "platform/Log.h"

#include <QFile>
#include <QSet>

#include <optional>
#include <sys/stat.h>

namespace OnboardingScan {

namespace {

// A default Entry stands in for a path that could not be read: not a directory, no time.
struct Entry {
    bool isDirectory = false;
    std::optional<qint64> modifiedMs;  // since the epoch
};

/// The entry itself, never what a link points to.
std::optional<Entry> lstatEntry(const QString& path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    // A symbolic link is not a directory to lstat, which keeps the walks from following links.
    // Widening the seconds first avoids overflow; 12 s and 345678901 ns give 12345 ms.
    return Entry{S_ISDIR(info.st_mode), qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000};
}

class Scan {
public:
    Scan(const QString& home, const QDateTime& now) : m_home(home), m_nowMs(now.toMSecsSinceEpoch()) {}

    // Call once per Scan: the counters, project set and budget are not reset.
    OnboardingScanSummary run()
    {
        scanFlatFolders(m_home + QStringLiteral("/.claude/projects"), QString(), QStringLiteral(".jsonl"),
                        m_summary.claudeCount, m_summary.claudeActiveCount);
        scanCodex();
        scanFlatFolders(m_home + QStringLiteral("/.gemini/tmp"), QStringLiteral("/chats"), QStringLiteral(".json"),
                        m_summary.geminiCount, m_summary.geminiActiveCount);
        m_summary.activeCount = m_summary.claudeActiveCount + m_summary.codexActiveCount + m_summary.geminiActiveCount;
        m_summary.totalCount = m_summary.claudeCount + m_summary.codexCount + m_summary.geminiCount;
        m_summary.projectCount = m_projects.size();
        if (m_truncated)
            Log::console(lcApp, "Onboarding", QStringLiteral("session scan stopped after %1 entries").arg(maxEntries));
        return m_summary;
    }

private:
    /// Lists a folder unless the entry budget is spent; absent when it cannot be listed.
    std::optional<QStringList> list(const QString& path)
    {
        // Tested before a listing, not during it. With 199999 entries visited, a folder of 500 is
        // still taken whole, and the next folder is refused.
        if (m_visited >= maxEntries) {
            m_truncated = true;
            return std::nullopt;
        }
        auto names = DirectoryListing::names(path);
        if (names)
            m_visited += names->size();
        return names;
    }

    bool isActive(const QString& path) const
    {
        const auto entry = lstatEntry(path);
        // The limit is inclusive: an age of 600000 ms is active, 600001 ms is not. A time ahead of
        // `now` gives a negative age and counts as active.
        return entry && entry->modifiedMs && m_nowMs - *entry->modifiedMs <= qint64(activeWindow.count()) * 1000;
    }

    /// One level of project folders under `root`, each holding its session files in `sub`.
    void scanFlatFolders(const QString& root, const QString& sub, const QString& suffix, qint64& count, qint64& active)
    {
        const auto projects = list(root);
        if (!projects)
            return;
        for (const QString& project : *projects) {
            const QString projectPath = root + u'/' + project;
            const auto entry = lstatEntry(projectPath);
            if (!entry || !entry->isDirectory)
                continue;
            const QString folder = projectPath + sub;
            // With an empty `sub` the folder is the project path already checked, so the second
            // lookup is skipped.
            if (!sub.isEmpty() && !lstatEntry(folder).value_or(Entry{}).isDirectory)
                continue;
            const auto names = list(folder);
            if (!names)
                continue;
            qint64 found = 0;
            for (const QString& name : *names) {
                if (!name.endsWith(suffix))
                    continue;
                ++found;
                if (isActive(folder + u'/' + name))
                    ++active;
            }
            count += found;
            // Folders without a matching file do not count as projects.
            if (found > 0)
                m_projects.insert(folder);
        }
    }

    void scanCodex()
    {
        const QString root = m_home + QStringLiteral("/.codex/sessions");
        walkCodex(root, 0);
    }

    void walkCodex(const QString& folder, int depth)
    {
        const auto names = list(folder);
        if (!names)
            return;
        for (const QString& name : *names) {
            const QString path = folder + u'/' + name;
            if (name.endsWith(QLatin1String(".jsonl"))) {
                ++m_summary.codexCount;
                // For a file in "/h/.codex/sessions/a/b" this records "/h/.codex/sessions/a", so
                // sibling folders count as one project.
                m_projects.insert(folder.section(u'/', 0, -2));  // the file without its last two components
                if (isActive(path))
                    ++m_summary.codexActiveCount;
            }
            // The root has depth 0, so folders at depth 8 are listed but not descended from.
            // Testing depth first also saves the lstat there.
            if (depth < maxCodexDepth && lstatEntry(path).value_or(Entry{}).isDirectory)
                walkCodex(path, depth + 1);
        }
    }

    const QString m_home;
    // Fixed at the start, so a long walk measures each file against the same moment.
    const qint64 m_nowMs;
    OnboardingScanSummary m_summary;
    QSet<QString> m_projects;
    qsizetype m_visited = 0;
    bool m_truncated = false;
};

}  // namespace

OnboardingScanSummary scanLocalSessions(const QString& home, const QDateTime& now)
{
    return Scan(home, now).run();
}

}  // namespace OnboardingScan
