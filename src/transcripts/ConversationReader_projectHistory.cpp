/*
 * Assembles the session lists and inventory shown as project history from two sources, Claude
 * transcripts and Codex rollouts, each consulted only while its agent is enabled. Claude sessions
 * start as cheap candidates that are filtered and cut by file date before buildAll parses the
 * remaining ones; Codex sessions arrive as finished records. Both then become the same record
 * type, are ordered by historyActivityDate and, in most queries, reduced to one per session id.
 * That order matters, because filtering candidates late would parse transcripts only to discard
 * them.
 */
#include "transcripts/ProjectHistory.h"

#include "platform/Clock.h"
#include "platform/Paths.h"
#include "services/SettingsManager.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QHash>

#include <algorithm>

namespace ConversationReader {
namespace {

// Building a Claude record parses its transcript, so the history builds only this many
// candidates per shown session.
constexpr int kCandidatesPerShownSession = 6;

bool claudeEnabled()
{
    return SettingsManager::isAgentEnabled(QStringLiteral("claude"));
}

bool codexEnabled()
{
    return SettingsManager::isAgentEnabled(QStringLiteral("codex"));
}

bool activeAfter(const ConversationInfo& info, const std::optional<QDateTime>& since)
{
    // Strictly later: a session active exactly at `since` is left out, and without a `since` every
    // session passes.
    return !since || historyActivityDate(info) > *since;
}

void sortNewestFirst(QList<ConversationInfo>& list)
{
    // Stable, so sessions with equal dates keep the order in which they were collected.
    std::stable_sort(list.begin(), list.end(), [](const ConversationInfo& a, const ConversationInfo& b) {
        return historyActivityDate(a) > historyActivityDate(b);
    });
}

// One record per session id, the later one winning, in the order the ids were first seen.
QList<ConversationInfo> onePerSessionId(const QList<ConversationInfo>& records)
{
    // Records with ids A, B, A give the second A followed by B. The map holds positions in the
    // list, which stay valid because entries are replaced in place and never removed.
    QList<ConversationInfo> unique;
    QHash<QString, qsizetype> positions;
    for (const ConversationInfo& info : records) {
        const auto it = positions.constFind(info.sessionId);
        if (it == positions.constEnd()) {
            positions.insert(info.sessionId, unique.size());
            unique << info;
        } else {
            unique[*it] = info;
        }
    }
    return unique;
}

QList<ConversationInfo> buildAll(const QList<ClaudeSessionCandidate>& candidates, const std::shared_ptr<Clock>& clock)
{
    QList<ConversationInfo> built;
    built.reserve(candidates.size());
    for (const ClaudeSessionCandidate& candidate : candidates)
        built << buildClaudeConversation(candidate, clock);
    return built;
}

QList<ConversationInfo> allCodexRecords(const CodexRolloutFilter& filter, const std::shared_ptr<Clock>& clock)
{
    // The null date is the same value projectHistoryConversations passes when it has no `since`.
    return readCodexConversations(QDateTime(), false, filter, detail::clockOrSystem(clock).now());
}

}  // namespace

QDateTime historyActivityDate(const ConversationInfo& info)
{
    // The user's last message comes first because a file's modification date also moves when
    // something other than the user writes to it.
    if (info.lastUserMessageTime)
        return *info.lastUserMessageTime;
    if (info.completedAt)
        return *info.completedAt;
    return info.lastModified;
}

ProjectHistory projectHistoryConversations(int perProjectLimit, const std::optional<QDateTime>& since,
                                           const std::shared_ptr<Clock>& clock)
{
    // Zero or a negative limit still shows one session. The limit holds per project and agent, so
    // with 5 a project used with both can contribute 10.
    const int n = std::max(1, perProjectLimit);
    ProjectHistory history;

    if (claudeEnabled()) {
        QMap<QString, QList<ClaudeSessionCandidate>> groups;
        for (const ClaudeSessionCandidate& candidate : collectClaudeSessionCandidates(since))
            groups[candidate.projectName] << candidate;
        for (auto it = groups.begin(); it != groups.end(); ++it) {
            // Counted before the date filter and the cut, so the total can exceed the number of
            // sessions listed. The Codex part adds to the same key when the project name matches.
            history.totals[it.key()] += int(it->size());
            QList<ClaudeSessionCandidate> newest = *it;
            newest.removeIf([&](const ClaudeSessionCandidate& c) { return since && !(c.modDate > *since); });
            std::stable_sort(newest.begin(), newest.end(),
                             [](const auto& a, const auto& b) { return a.modDate > b.modDate; });
            // With a limit of 5 the 30 newest files are built. The surplus is needed because files
            // are chosen by modification date but shown by activity date: a recently touched file
            // may hold an old conversation and be dropped by the next step.
            QList<ConversationInfo> built = buildAll(newest.mid(0, n * kCandidatesPerShownSession), clock);
            built.removeIf([&](const ConversationInfo& info) { return !activeAfter(info, since); });
            sortNewestFirst(built);
            history.sessions << built.mid(0, n);
        }
    }

    if (codexEnabled()) {
        QMap<QString, QList<ConversationInfo>> groups;
        // Read once, so that all Codex records are judged against the same moment.
        const QDateTime now = detail::clockOrSystem(clock).now();
        for (const ConversationInfo& info : readCodexConversations(since.value_or(QDateTime()), false, {}, now))
            if (!info.codexParentSessionId)
                groups[info.projectName] << info;
        for (auto it = groups.begin(); it != groups.end(); ++it) {
            history.totals[it.key()] += int(it->size());
            QList<ConversationInfo> kept = *it;
            kept.removeIf([&](const ConversationInfo& info) { return !activeAfter(info, since); });
            sortNewestFirst(kept);
            history.sessions << kept.mid(0, n);
        }
    }

    // Each group is sorted by itself, so the joined list needs one more sort to run newest first
    // across projects and agents.
    sortNewestFirst(history.sessions);
    return history;
}

QList<ConversationInfo> recentConversationsSince(const QDateTime& since, int limit, const std::shared_ptr<Clock>& clock)
{
    const int count = std::max(1, limit);
    QList<ConversationInfo> records;
    if (claudeEnabled()) {
        QList<ClaudeSessionCandidate> candidates = collectClaudeSessionCandidates(since);
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& b) { return a.modDate > b.modDate; });
        // Exactly `count` candidates are built, with no surplus, so the activity filter below can
        // leave fewer sessions than asked for.
        records << buildAll(candidates.mid(0, count), clock);
    }
    if (codexEnabled())
        records << readCodexConversations(since, false, {}, detail::clockOrSystem(clock).now());
    records.removeIf([&](const ConversationInfo& info) { return !activeAfter(info, since); });
    // Duplicates go before the cut, or two records of one session would use up two places. Codex
    // records come after Claude ones and would replace them on an equal id.
    QList<ConversationInfo> unique = onePerSessionId(records);
    sortNewestFirst(unique);
    return unique.mid(0, count);
}

QList<ConversationInfo> projectConversationsByName(const QString& projectName, const std::shared_ptr<Clock>& clock)
{
    const QString name = projectName.trimmed();
    // A blank name matches nothing, rather than collecting sessions that have no project name.
    if (name.isEmpty())
        return {};
    QList<ConversationInfo> records;
    if (claudeEnabled()) {
        QList<ClaudeSessionCandidate> candidates = collectClaudeSessionCandidates(std::nullopt);
        // Compared on the candidates, before any transcript is parsed. The match is exact,
        // including case.
        candidates.removeIf([&](const ClaudeSessionCandidate& c) { return c.projectName != name; });
        records << buildAll(candidates, clock);
    }
    if (codexEnabled()) {
        QList<ConversationInfo> codex = allCodexRecords({}, clock);
        codex.removeIf([&](const ConversationInfo& info) { return info.projectName != name; });
        records << codex;
    }
    sortNewestFirst(records);
    return records;
}

QList<ConversationInfo> allHistoryConversations(const std::shared_ptr<Clock>& clock)
{
    QList<ConversationInfo> records;
    if (claudeEnabled())
        records << buildAll(collectClaudeSessionCandidates(std::nullopt), clock);
    if (codexEnabled())
        records << allCodexRecords({}, clock);
    QList<ConversationInfo> unique = onePerSessionId(records);
    sortNewestFirst(unique);
    return unique;
}

QList<ConversationInfo> projectConversationsByPath(const QString& projectPath, const QString& projectName,
                                                   const ProjectRootNormaliser& normaliser,
                                                   const std::shared_ptr<Clock>& clock)
{
    const auto normalise = [&](const QString& path) -> QString {
        // The normaliser may be unset or find no root for a path; in both cases the standardized
        // path is used.
        if (normaliser)
            if (auto root = normaliser(path))
                return *root;
        return Paths::standardized(path);
    };
    const QString root = normalise(projectPath);
    if (root.isEmpty())
        return {};
    // The closing slash keeps /w/app2 out of /w/app. A root of "/" already ends in one and must
    // not become "//", which no path would begin with.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    // A subdirectory belongs only under the same project name.
    const auto belongs = [&](const QString& path, const QString& name) {
        const QString normalised = normalise(path);
        // The root itself belongs under any project name. /w/app/lib belongs to /w/app only if its
        // project name equals the requested one.
        return normalised == root || (name == projectName && normalised.startsWith(prefix));
    };

    QList<ConversationInfo> records;
    if (claudeEnabled()) {
        QList<ClaudeSessionCandidate> candidates = collectClaudeSessionCandidates(std::nullopt);
        candidates.removeIf([&](const ClaudeSessionCandidate& c) { return !belongs(c.projectPath, c.projectName); });
        records << buildAll(candidates, clock);
    }
    if (codexEnabled()) {
        const CodexRolloutFilter metaMatches = [&](const QString&, const QDateTime&, const CodexSessionMeta& meta) {
            // A rollout without a working directory cannot be judged yet, so it passes here and is
            // decided below by the project path of its finished record.
            return !meta.cwd || meta.cwd->isEmpty() || belongs(*meta.cwd, codexProjectName(meta.cwd));
        };
        QList<ConversationInfo> codex = allCodexRecords(metaMatches, clock);
        codex.removeIf([&](const ConversationInfo& info) { return !belongs(info.projectPath, info.projectName); });
        records << codex;
    }
    QList<ConversationInfo> unique = onePerSessionId(records);
    sortNewestFirst(unique);
    return unique;
}

QList<ProjectSessionInventoryItem> projectSessionInventory()
{
    QList<ProjectSessionInventoryItem> items;
    if (claudeEnabled()) {
        // Uses the candidates as they are, without parsing any transcript, so the date is the
        // file's and not the last user message's.
        for (const ClaudeSessionCandidate& candidate : collectClaudeSessionCandidates(std::nullopt))
            items << ProjectSessionInventoryItem{candidate.projectName, candidate.projectPath,
                                                 candidate.jsonl.chopped(6), candidate.modDate, AgentType::claude,
                                                 std::nullopt};
    }
    if (codexEnabled()) {
        for (const ConversationInfo& info : allCodexRecords({}, nullptr)) {
            // Sessions launched by these two originators are left out of the inventory, though the
            // history lists above do not filter on them.
            if (info.originator == QLatin1String("codex_exec") || info.originator == QLatin1String("Claude Code"))
                continue;
            items << ProjectSessionInventoryItem{info.projectName,         info.projectPath,
                                                 info.sessionId,           historyActivityDate(info),
                                                 AgentType::codex,         info.codexParentSessionId};
        }
    }

    QList<ProjectSessionInventoryItem> unique;
    QHash<QString, qsizetype> positions;
    for (const ProjectSessionInventoryItem& item : items) {
        // The zero characters keep the fields apart, so that id "a" with path "bc" and id "ab"
        // with path "c" give different keys. The same id under another agent or path stays a
        // separate item.
        const QString key = AgentTypes::rawValue(item.agentType) + QChar(0) + item.sessionId + QChar(0) + item.projectPath;
        const auto it = positions.constFind(key);
        if (it == positions.constEnd()) {
            positions.insert(key, unique.size());
            unique << item;
        } else if (item.lastModified > unique[*it].lastModified) {
            unique[*it] = item;
        }
    }
    return unique;
}

}  // namespace ConversationReader
