/*
 * Turns sessions, development folders and editors' recent projects into one row per project root.
 * collectDeviceProjectRows filters the sessions, lets addSessions and addFoldersAndEditors gather
 * paths and source labels in a Build, computes statistics per root and then has makeRow combine
 * them path by path. The order matters, since makeRow reads the finished maps and statistics.
 * Paths are reduced to roots through the Build's PathFacts, so different folders of one checkout
 * meet under one key.
 */
#include "backend/DeviceProjectDiscovery.h"

#include "backend/BackendRows.h"
#include "backend/ProjectRoot.h"
#include "transcripts/EditorProjects.h"
#include "transcripts/ProjectFolders.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QJsonArray>
#include <QMap>
#include <QSet>

#include <algorithm>

using ConversationReader::ConversationInfo;

QJsonObject DeviceProjectRow::toJson() const
{
    QJsonObject json{{"user_id", userId},
                     {"device_id", deviceId},
                     {"project_name", projectName},
                     {"project_path", projectPath},
                     {"is_worktree", isWorktree},
                     {"source", source},
                     {"total_session_count", totalSessionCount},
                     {"loaded_session_count", loadedSessionCount},
                     {"recent_session_count", recentSessionCount},
                     {"has_unloaded_sessions", hasUnloadedSessions},
                     {"last_scanned_at", lastScannedAt},
                     {"discovery_sources", QJsonArray::fromStringList(discoverySources)},
                     {"updated_at", updatedAt}};
    // An absent value leaves its key out instead of writing a null, so a project without a branch
    // has no "branch_name" in its object.
    const auto insertPresent = [&json](const char* key, const std::optional<QString>& value) {
        if (value)
            json.insert(QLatin1String(key), *value);
    };
    insertPresent("branch_name", branchName);
    insertPresent("worktree_name", worktreeName);
    insertPresent("last_session_at", lastSessionAt);
    insertPresent("oldest_session_at", oldestSessionAt);
    return json;
}

namespace DeviceProjectDiscovery {
namespace {

const QString kSession = QStringLiteral("session");
const QString kSessionIndex = QStringLiteral("session_index");
const QString kIdeRecent = QStringLiteral("ide_recent");
const QString kFilesystem = QStringLiteral("filesystem");

/// Facts of a path read once per build: a pass over hundreds of sessions in a few checkouts
/// walks each repository once, not once per session and pass.
class PathFacts {
public:
    QString root(const QString& path)
    {
        return memo(m_roots, path, [](const QString& p) { return ProjectRoot::gitWorktreeInfo(p); });
    }
    QString displayName(const QString& path)
    {
        return memo(m_names, path, [](const QString& p) { return ConversationReader::projectDisplayName(p); });
    }
    bool isProjectDirectory(const QString& path)
    {
        return memo(m_projectDirectories, path, &DeviceProjects::isProjectDirectory);
    }

private:
    // Computes only on a miss. The value is returned by copy, since a reference into the hash
    // could dangle once a later insertion makes it grow. False and empty results are cached as
    // well, so a folder that is no project is tested only once too.
    template <typename Value, typename Compute>
    static Value memo(QHash<QString, Value>& cache, const QString& key, Compute compute)
    {
        const auto it = cache.constFind(key);
        if (it != cache.cend())
            return *it;
        return *cache.insert(key, compute(key));
    }

    QHash<QString, QString> m_roots;
    QHash<QString, QString> m_names;
    QHash<QString, bool> m_projectDirectories;
};

/// The working state of one build.
struct Build {
    QString userId{};
    QString deviceId{};
    // One text for the whole build, so its rows share the same scan and update time.
    QString nowText{};
    // The sessions ownsItsProject accepted; the others add neither a path nor a loaded session.
    QList<ConversationInfo> kept{};
    // Each path in this set becomes one row.
    QSet<QString> allPaths{};
    QHash<QString, QSet<QString>> sources{};
    // Latest valid file date among the path's sessions; makeRow uses it only when the statistics
    // have no latest date.
    QHash<QString, QDateTime> lastSessionByPath{};
    QHash<QString, int> sessionCountByPath{};
    // May hold roots that get no row of their own; makeRow looks up a row's path and the folders
    // below it.
    StatsByPath statsByPath{};
    PathFacts facts{};
};

// With one date absent the other is the answer; with both absent the result is absent too.
std::optional<QDateTime> later(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b)
{
    if (!a || !b)
        return a ? a : b;
    return std::max(*a, *b);
}

std::optional<QDateTime> earlier(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b)
{
    if (!a || !b)
        return a ? a : b;
    return std::min(*a, *b);
}

// An invalid QDateTime orders before the valid ones, so left as it is it would win in `earlier`.
// As an absent value it takes no part.
std::optional<QDateTime> validDate(const QDateTime& date)
{
    return date.isValid() ? std::optional(date) : std::nullopt;
}

void count(StatsByPath& stats, const QString& path, const std::optional<QDateTime>& activity)
{
    // A session without a root is not counted, which keeps an empty key out of the statistics.
    if (path.isEmpty())
        return;
    // One session goes in as a count of 1 with the same date as latest and oldest. A session
    // without a date still raises the count.
    stats[path] = merged(stats.value(path), {.totalCount = 1, .latest = activity, .oldest = activity});
}

void addSource(Build& build, const QString& path, const QString& source)
{
    build.allPaths.insert(path);
    build.sources[path].insert(source);
}

void addSessions(Build& build)
{
    for (const ConversationInfo& conversation : std::as_const(build.kept)) {
        const QString path = build.facts.root(conversation.projectPath);
        // A session whose root fails this test adds no path, label or count here.
        if (!build.facts.isProjectDirectory(path))
            continue;
        addSource(build, path, kSession);
        if (conversation.lastModified.isValid()) {
            // For a new path this inserts an invalid date, which the test below lets the first
            // valid one replace.
            QDateTime& last = build.lastSessionByPath[path];
            if (!last.isValid() || conversation.lastModified > last)
                last = conversation.lastModified;
        }
        ++build.sessionCountByPath[path];
    }
}

void addFoldersAndEditors(Build& build)
{
    // A folder already known from a session gets no second row: its root is in the set already and
    // only gains another label.
    for (const QString& folder : DeviceProjects::discoverDeviceProjects(DeviceProjects::SupersetFolders::markedOnly))
        addSource(build, build.facts.root(folder), kFilesystem);
    const ConversationReader::KnownProjects editors = ConversationReader::knownIdeProjects();
    for (auto it = editors.cbegin(); it != editors.cend(); ++it) {
        const QString path = build.facts.root(it.key());
        if (build.facts.isProjectDirectory(path))
            addSource(build, path, kIdeRecent);
    }
}

// The slash keeps "/work/app2" from passing as a folder inside "/work/app"; the root "/" is not
// given a second one.
QString withTrailingSlash(const QString& path)
{
    return path.endsWith(u'/') ? path : path + u'/';
}

// Counts kept sessions at the path itself, whatever their name, and those below it that share the
// project name. For "/work/app" named "app", a session rooted at "/work/app/sub" counts if its
// project name is "app" but not if it is "sub". Each row passes over all kept sessions, which is
// why the memoised roots matter.
int matchedConversations(Build& build, const QString& path, const QString& name)
{
    const QString prefix = withTrailingSlash(path);
    return static_cast<int>(std::count_if(build.kept.cbegin(), build.kept.cend(), [&](const ConversationInfo& c) {
        const QString resolved = build.facts.root(c.projectPath);
        return resolved == path || (c.projectName == name && resolved.startsWith(prefix));
    }));
}

// The first label in this order wins: a path with both "ide_recent" and "session_index" reports
// "session_index". "filesystem" is left for paths with none of the three.
QString primarySource(const QSet<QString>& labels)
{
    for (const QString& label : {kSession, kSessionIndex, kIdeRecent})
        if (labels.contains(label))
            return label;
    return kFilesystem;
}

std::optional<QString> timeText(const std::optional<QDateTime>& date)
{
    return date ? std::optional(BackendRows::timestampText(*date)) : std::nullopt;
}

DeviceProjectRow makeRow(Build& build, const QString& path)
{
    const ConversationReader::GitInfo git = ConversationReader::gitBranchInfo(path);
    const QString name = build.facts.displayName(path);
    // nestedProjectStats leaves the path itself out, so adding its own entry here counts no
    // session twice within the row. A nested root with a row of its own does count in both rows,
    // so the totals of all rows may exceed the number of sessions.
    const ProjectSessionStats combined =
        merged(build.statsByPath.value(path),
               nestedProjectStats(path, name, build.statsByPath,
                                  [&build](const QString& p) { return build.facts.displayName(p); }));
    // Covers only sessions handed in. With 5 of them and a combined total of 12 the row reports 5
    // loaded and has unloaded sessions; with 12 and 12 it has none.
    const int loaded = std::max(matchedConversations(build, path, name), build.sessionCountByPath.value(path));
    // A reference into the build, so the label added below shows in both the source list and the
    // primary source.
    QSet<QString>& labels = build.sources[path];
    // Any counted session earns this label, whether the statistics came from the disk or from the
    // sessions handed in.
    if (combined.totalCount >= 1)
        labels.insert(kSessionIndex);
    QStringList discoverySources(labels.cbegin(), labels.cend());
    // A QSet iterates in no fixed order; sorting makes equal sets of labels give equal lists.
    discoverySources.sort();
    if (discoverySources.isEmpty())
        discoverySources = {kFilesystem};
    // Only a fallback: the latest date of the combined statistics comes first when there is one.
    const auto lastSession = build.lastSessionByPath.constFind(path);
    return {.userId = build.userId,
            .deviceId = build.deviceId,
            .projectName = name,
            .projectPath = path,
            .branchName = git.branchName,
            .isWorktree = git.isWorktree,
            .worktreeName = git.worktreeName,
            .source = primarySource(labels),
            .lastSessionAt = timeText(combined.latest ? combined.latest
                                      : lastSession != build.lastSessionByPath.cend() ? std::optional(*lastSession)
                                                                                     : std::nullopt),
            .totalSessionCount = combined.totalCount,
            .loadedSessionCount = loaded,
            .recentSessionCount = loaded,
            .oldestSessionAt = timeText(combined.oldest),
            .hasUnloadedSessions = loaded < combined.totalCount,
            .lastScannedAt = build.nowText,
            .discoverySources = discoverySources,
            .updatedAt = build.nowText};
}

}  // namespace

// The tests run from cheap to costly: a known parent settles it at once, other agents' sessions
// pass, and only the remaining Codex sessions have their file parsed.
bool ownsItsProject(const ConversationInfo& conversation)
{
    if (conversation.codexParentSessionId)
        return false;
    if (conversation.agentType != ConversationReader::AgentType::codex)
        return true;
    const ConversationReader::CodexSessionMeta meta = ConversationReader::parseCodexSessionMeta(conversation.sessionFile);
    if (meta.parentSessionId)
        return false;
    // The originator the session already carries wins over the one in its file. With neither, the
    // text is empty and the session counts as the project's own.
    const QString originator = conversation.originator.value_or(meta.originator.value_or(QString()));
    return originator != QLatin1String("codex_exec") && originator != QLatin1String("Claude Code");
}

// For example, 3 sessions last active at 10:00 merged with 1 undated session give 4, last active
// at 10:00.
ProjectSessionStats merged(const ProjectSessionStats& a, const ProjectSessionStats& b)
{
    return {.totalCount = a.totalCount + b.totalCount,
            .latest = later(a.latest, b.latest),
            .oldest = earlier(a.oldest, b.oldest)};
}

StatsByPath projectStatsFromInventory(const QList<ConversationReader::ProjectSessionInventoryItem>& items,
                                      const RootOf& rootOf)
{
    StatsByPath stats;
    for (const auto& item : items) {
        if (!item.replacedBy)
            count(stats, rootOf(item.projectPath), validDate(item.lastModified));
    }
    return stats;
}

StatsByPath projectStatsFromConversations(const QList<ConversationInfo>& conversations, const RootOf& rootOf)
{
    StatsByPath stats;
    for (const ConversationInfo& conversation : conversations) {
        // collectDeviceProjectRows passes sessions already filtered by ownsItsProject, so this
        // matters to callers that pass an unfiltered list.
        if (conversation.codexParentSessionId)
            continue;
        // A message at 10:00, no completion and a file changed at 10:05 give 10:05. As `count`
        // uses this date for both ends, the oldest date is that of the session left idle longest,
        // not the start of one.
        const auto activity = later(later(conversation.lastUserMessageTime, conversation.completedAt),
                                    validDate(conversation.lastModified));
        count(stats, rootOf(conversation.projectPath), activity);
    }
    return stats;
}

ProjectSessionStats nestedProjectStats(const QString& path, const QString& name, const StatsByPath& statsByPath,
                                       const std::function<QString(const QString&)>& displayName)
{
    const QString prefix = withTrailingSlash(path);
    ProjectSessionStats nested;
    for (auto it = statsByPath.cbegin(); it != statsByPath.cend(); ++it) {
        // The cheap text tests come first, so display names are asked for only below `path`. For
        // "/work/app" named "app", the entry "/work/app/old" counts only if its display name is
        // "app" too.
        if (it.key() != path && it.key().startsWith(prefix) && displayName(it.key()) == name)
            nested = merged(nested, *it);
    }
    return nested;
}

QList<DeviceProjectRow> collectDeviceProjectRows(const QString& userId, const QString& deviceId,
                                                 const QList<ConversationInfo>& conversations, bool includeInventory,
                                                 const QDateTime& now)
{
    Build build{.userId = userId, .deviceId = deviceId, .nowText = BackendRows::timestampText(now)};
    // Must come before addSessions, which reads `kept`, as do the statistics and the loaded counts
    // later.
    std::copy_if(conversations.cbegin(), conversations.cend(), std::back_inserter(build.kept), &ownsItsProject);
    addSessions(build);
    addFoldersAndEditors(build);
    // Shares the build's memo, so roots already found for sessions and folders need no second
    // walk.
    const RootOf rootOf = [&build](const QString& p) { return build.facts.root(p); };
    // Neither branch adds to allPaths: a root known only from the inventory raises the totals of a
    // same-named parent but gets no row.
    build.statsByPath = includeInventory ? projectStatsFromInventory(ConversationReader::projectSessionInventory(), rootOf)
                                         : projectStatsFromConversations(build.kept, rootOf);
    QStringList paths(build.allPaths.cbegin(), build.allPaths.cend());
    paths.sort();
    QList<DeviceProjectRow> rows;
    rows.reserve(paths.size());
    for (const QString& path : std::as_const(paths))
        rows.append(makeRow(build, path));
    return rows;
}

}  // namespace DeviceProjectDiscovery
