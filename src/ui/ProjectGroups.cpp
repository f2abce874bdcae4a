/*
 * Groups conversations by project and applies the rules for filtering, counting, ordering and
 * unfolding them in the session list. buildProjectGroups() buckets conversations by key, completes
 * each group with its name, sorted sessions and total, and then orders the groups. A
 * SessionListRules object judges ages against one fixed time and caches the merged conversations,
 * state counts and mute answers, so it describes a single moment. Sessions are passed around as
 * pointers to conversations owned elsewhere, which must outlive their use.
 */
#include "ui/ProjectGroups.h"

#include "session/DisplayState.h"
#include "session/ProjectHistory.h"
#include "session/SessionHelpers.h"
#include "session/SessionStore.h"

using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace ProjectGroups {

namespace {
const QString namePrefix = QStringLiteral("name:");
}

QString projectKey(const ConversationInfo& c)
{
    // Trimming puts names that differ only in outer blanks into one group. The prefix marks the id
    // as made from a name, and projectGroupName() takes it off again.
    return namePrefix + c.projectName.trimmed();
}

QString projectGroupName(const QString& id, const SessionRefs& convs, const std::optional<LocalDeviceProjectInfo>& project)
{
    // A known project's name comes first, then that of the first conversation, then the id without
    // its prefix. An id that is just the prefix is returned whole rather than as an empty name.
    if (project)
        return project->projectName;
    if (!convs.isEmpty())
        return convs.first()->projectName;
    if (id.startsWith(namePrefix) && id.size() > namePrefix.size())
        return id.mid(namePrefix.size());
    return id;
}

QList<std::pair<QString, SessionRefs>> projectGroupsByKey(const SessionRefs& conversations)
{
    QList<std::pair<QString, SessionRefs>> groups;
    // The hash only finds positions; the list holds the groups, so they come out in order of first
    // appearance, and so do the conversations within them.
    QHash<QString, qsizetype> indexOfKey;
    for (const ConversationInfo* c : conversations) {
        const QString key = projectKey(*c);
        auto found = indexOfKey.constFind(key);
        if (found == indexOfKey.cend()) {
            found = indexOfKey.insert(key, groups.size());
            groups.append({key, {}});
        }
        groups[*found].second.append(c);
    }
    return groups;
}

SessionRefs groupPreviewSessions(const ProjectSessionGroup& group)
{
    return group.convs.mid(0, 5);
}

SessionRefs refs(const QList<ConversationInfo>& sessions)
{
    SessionRefs result;
    result.reserve(sessions.size());
    // The pointers refer to the elements of `sessions` itself, so the caller must keep that list
    // alive and unmodified while using the result.
    for (const ConversationInfo& c : sessions)
        result.append(&c);
    return result;
}

}  // namespace ProjectGroups

ProjectNameMatch::ProjectNameMatch(const QSet<QString>& names)
{
    for (const QString& name : names)
        if (!name.isEmpty())
            m_keys.unite(projectMuteKeys(name));
}

bool ProjectNameMatch::matches(const QString& project) const
{
    if (m_keys.isEmpty())
        return false;
    // Answers are remembered per project name, so the keys are derived once for each name. They
    // stay valid because the constructor alone fills m_keys.
    const auto known = m_answers.constFind(project);
    if (known != m_answers.cend())
        return *known;
    const bool answer = projectMuteKeys(project).intersects(m_keys);
    m_answers.insert(project, answer);
    return answer;
}

// What the group order compares, worked out once per group rather than once per comparison.
struct SessionListRules::GroupFacts {
    // Points into the list being sorted; sortProjectGroups() turns it back into an index, so that
    // list must not reallocate in between.
    const ProjectSessionGroup* group;
    bool pinned;
    bool muted;
    bool busy;
    QDateTime lastActivity;
};

SessionListRules::SessionListRules(const SessionListSources& sources, QDateTime now,
                                   QSet<QString> activeStateFilters)
    : m_now(std::move(now)),
      m_activeStateFilters(std::move(activeStateFilters)),
      m_status(sources),
      m_pinned(sources.display.pinnedProjects()),
      m_muted(sources.display.mutedProjects())
{
    m_collator.setCaseSensitivity(Qt::CaseInsensitive);
}

const SessionRefs& SessionListRules::knownConversations() const
{
    if (m_known)
        return *m_known;
    SessionRefs known;
    QHash<QString, qsizetype> indexOfId;
    // History goes first so that a published conversation with the same id replaces its entry but
    // keeps its position. History A, B and published B, C give A, the published B, C.
    for (const auto* source : {&sources().history.conversations(), &sources().store.published()})
        for (const ConversationInfo& c : *source) {
            const auto found = indexOfId.constFind(c.sessionId);
            if (found == indexOfId.cend()) {
                indexOfId.insert(c.sessionId, known.size());
                known.append(&c);
            } else {
                known[*found] = &c;
            }
        }
    return m_known.emplace(std::move(known));
}

bool SessionListRules::isSessionLive(const ConversationInfo& c, qint64 intervalSecs) const
{
    // The subagent test has to come first, since a busy subagent would otherwise count as live.
    // Busy and compacting sessions are live at any age; for the rest, with an interval of 60, an
    // age of 59,999 ms is live and 60,000 ms is not.
    if (m_status.isCodexSubagent(c))
        return false;
    if (m_status.isBusy(c) || m_status.isInCompactingSet(c.sessionId))
        return true;
    return c.lastModified.msecsTo(m_now) < intervalSecs * 1000;
}

QString SessionListRules::filterKey(const ConversationInfo& c) const
{
    switch (m_status.effectiveState(c)) {
    case SessionState::completed:
        return QStringLiteral("done");
    case SessionState::idle:
        return QStringLiteral("idle");
    // Any state other than completed or idle falls under "running", including one added to the
    // enum later.
    default:
        return QStringLiteral("running");
    }
}

bool SessionListRules::passesStateFilter(const ConversationInfo& c, const QDateTime& cutoff) const
{
    if (m_status.isCodexSubagent(c))
        return false;
    // A compacting session passes whatever the cutoff and the chosen filters. A busy one is
    // excused from the cutoff only and must still match a filter if some are set.
    if (m_status.isInCompactingSet(c.sessionId))
        return true;
    if (!m_status.isBusy(c) && !(cutoff < SessionTexts::activityTime(c)))
        return false;
    return m_activeStateFilters.isEmpty() || m_activeStateFilters.contains(filterKey(c));
}

bool SessionListRules::isMuted(const QString& project) const
{
    if (!m_muted.matches(project))
        return false;
    // This is asked repeatedly while the list is built; remembering the project limits the log to
    // one line for each. The call's result is dropped because m_muted has already given the
    // answer.
    if (!m_loggedMuted.contains(project)) {
        m_loggedMuted.insert(project);
        (void)sources().display.checkProjectMuted(project);  // writes the muted-project line
    }
    return true;
}

void SessionListRules::countStates() const
{
    QHash<QString, int> counts;
    // Subagents and muted projects are left out, but neither age nor the active filters matter, so
    // the counts do not shift when a filter is switched on.
    for (const ConversationInfo* c : knownConversations())
        if (!m_status.isCodexSubagent(*c) && !isMuted(c->projectName))
            ++counts[filterKey(*c)];
    m_stateCounts = std::move(counts);
}

int SessionListRules::stateFilterCount(const QString& key) const
{
    if (!m_stateCounts)
        countStates();
    // A state that no session has is missing from the hash and reads as 0.
    return m_stateCounts->value(key);
}

bool SessionListRules::hasMoreProjectHistory() const
{
    // With a state filter active the answer is always no, before any counting.
    if (!m_activeStateFilters.isEmpty())
        return false;
    qint64 total = 0;
    for (const int count : sources().history.sessionCounts())
        total += count;
    // The history's counts can exceed the conversations at hand: counts of 12 and 5 against 9
    // known sessions mean there is more.
    return knownConversations().size() < total;
}

// Ranks and times are worked out once per session, before sorting. Lower ranks come first, then
// later activity, and full ties keep their order: (1, 10:00), (0, 09:00), (1, 11:00) becomes (0,
// 09:00), (1, 11:00), (1, 10:00).
template <typename Rank>
void SessionListRules::sortSessions(SessionRefs& sessions, Rank rank) const
{
    struct Keyed {
        int rank;
        QDateTime activity;
        const ConversationInfo* session;
    };
    QList<Keyed> keys;
    keys.reserve(sessions.size());
    for (const ConversationInfo* c : sessions)
        keys.append({SessionStatus::sortRank(rank(*c)), SessionTexts::activityTime(*c), c});
    std::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.activity > b.activity;
    });
    for (qsizetype i = 0; i < keys.size(); ++i)
        sessions[i] = keys[i].session;
}

void SessionListRules::sortGroupSessions(SessionRefs& sessions) const
{
    sortSessions(sessions, [this](const ConversationInfo& c) { return m_status.effectiveState(c); });
}

void SessionListRules::sortWindowSessions(SessionRefs& sessions) const
{
    // Differs from the group order only in the state it ranks by, windowEffectiveState() instead
    // of effectiveState().
    sortSessions(sessions, [this](const ConversationInfo& c) { return m_status.windowEffectiveState(c); });
}

QDateTime SessionListRules::projectGroupLastActivity(const ProjectSessionGroup& group) const
{
    // Starts invalid so that the first session always sets it; a group without sessions returns it
    // invalid.
    QDateTime latest;
    for (const ConversationInfo* c : group.convs)
        if (const QDateTime at = SessionTexts::activityTime(*c); !latest.isValid() || at > latest)
            latest = at;
    return latest;
}

SessionListRules::GroupFacts SessionListRules::factsOf(const ProjectSessionGroup& group) const
{
    const bool busy = std::any_of(group.convs.begin(), group.convs.end(),
                                  [this](const ConversationInfo* c) { return m_status.isBusy(*c); });
    return {&group, isPinned(group.key), isMuted(group.key), busy, projectGroupLastActivity(group)};
}

bool SessionListRules::factsOrder(const GroupFacts& a, const GroupFacts& b) const
{
    // The first difference decides, so a pinned project stays ahead of an unpinned one even when
    // it is muted or quiet. Names, compared without regard to case, settle what is left.
    if (a.pinned != b.pinned)
        return a.pinned;
    if (a.muted != b.muted)
        return !a.muted;
    if (a.busy != b.busy)
        return a.busy;
    if (a.lastActivity != b.lastActivity)
        return a.lastActivity > b.lastActivity;
    return m_collator.compare(a.group->key, b.group->key) < 0;
}

void SessionListRules::sortProjectGroups(Groups& groups) const
{
    QList<GroupFacts> facts;
    facts.reserve(groups.size());
    // Iterating over the non-const list detaches it if shared, so the addresses taken here belong
    // to the same buffer that constData() returns below.
    for (ProjectSessionGroup& group : groups)
        facts.append(factsOf(group));
    std::stable_sort(facts.begin(), facts.end(),
                     [this](const GroupFacts& a, const GroupFacts& b) { return factsOrder(a, b); });
    Groups sorted;
    sorted.reserve(groups.size());
    // The facts are sorted instead of the groups, so each group is moved just once. Subtracting
    // the start of the buffer from its address gives its old index.
    for (const GroupFacts& fact : facts)
        sorted.append(std::move(groups[fact.group - groups.constData()]));
    groups = std::move(sorted);
}

ProjectSessionGroup SessionListRules::makeProjectSessionGroup(const QString& id, const SessionRefs& convs,
                                                              const QHash<QString, LocalDeviceProjectInfo>& projects) const
{
    ProjectSessionGroup group;
    group.id = id;
    if (const auto found = projects.constFind(id); found != projects.cend())
        group.project = *found;
    // Needs group.project set above. The id stays the lookup key, while this display name is what
    // pinning, muting and the history counts are asked about.
    group.key = ProjectGroups::projectGroupName(id, convs, group.project);
    group.convs = convs;
    sortGroupSessions(group.convs);
    // The history may know more sessions than were passed in: 3 conversations with a count of 12
    // give 12. A name it does not know counts 0, which leaves the number passed in.
    group.totalCount = std::max(int(convs.size()), sources().history.sessionCounts().value(group.key));
    return group;
}

SessionListRules::Groups SessionListRules::buildProjectGroups(const SessionRefs& conversations,
                                                              const QHash<QString, LocalDeviceProjectInfo>& projects) const
{
    Groups groups;
    for (const auto& [id, convs] : ProjectGroups::projectGroupsByKey(conversations))
        groups.append(makeProjectSessionGroup(id, convs, projects));
    sortProjectGroups(groups);
    return groups;
}

bool SessionListRules::isProjectExpanded(const ProjectSessionGroup& group, const QSet<QString>& expanded,
                                         const QSet<QString>& collapsed) const
{
    // The user's own choice outranks the automatic rules, and a collapse outranks an expansion if
    // the id is in both sets.
    if (collapsed.contains(group.id))
        return false;
    if (expanded.contains(group.id))
        return true;
    // The display name is what the model mutes; the project key would match only by accident.
    if (isMuted(group.key))
        return false;
    QDateTime newest;
    for (const ConversationInfo* c : group.convs) {
        // One busy session unfolds the group at once, regardless of the times gathered so far.
        if (m_status.isBusy(*c))
            return true;
        // A missing time becomes an invalid QDateTime, which the check below skips, so it cannot
        // displace a real one.
        for (const QDateTime& at : {c->lastUserMessageTime.value_or(QDateTime()), c->completedAt.value_or(QDateTime()),
                                    c->lastModified})
            if (at.isValid() && (!newest.isValid() || at > newest))
                newest = at;
    }
    // The limit is ten minutes: activity 9 min 59 s ago unfolds the group, exactly 10 min ago does
    // not. Without a valid time it stays folded.
    return newest.isValid() && newest.msecsTo(m_now) < 600 * 1000;
}
