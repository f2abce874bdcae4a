#pragma once

#include "session/SessionTypes.h"
#include "transcripts/ConversationInfo.h"
#include "ui/SessionStatus.h"

#include <QCollator>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>


/// Sessions by reference: a pass over thousands of sessions copies none of them. The records
/// belong to the lists they were taken from and must outlive the references.
using SessionRefs = QList<const ConversationReader::ConversationInfo*>;

/// The sessions of one project as the island's lists show them.
struct ProjectSessionGroup {
    QString id;   ///< the project key, "name:" and the trimmed project name
    QString key;  ///< the display name; also the name under which the project is pinned or muted
    SessionRefs convs;  ///< in group session order
    std::optional<LocalDeviceProjectInfo> project;
    int totalCount = 0;  ///< the larger of the sessions here and the project's history count
};

namespace ProjectGroups {
/// The id of a session's group: "name:" and its project name trimmed (exact otherwise).
[[nodiscard]] QString projectKey(const ConversationReader::ConversationInfo& c);
/// The local project's name, else the first collected session's project name as stored, else
/// the key after "name:", else the key.
[[nodiscard]] QString projectGroupName(const QString& id, const SessionRefs& convs,
                                       const std::optional<LocalDeviceProjectInfo>& project);
/// Sessions by project key, keys in order of first appearance, each list in input order.
[[nodiscard]] QList<std::pair<QString, SessionRefs>> projectGroupsByKey(const SessionRefs& conversations);
/// The first five sessions of a group, which its card lists.
[[nodiscard]] SessionRefs groupPreviewSessions(const ProjectSessionGroup& group);
/// References to every session of `sessions`, in order.
[[nodiscard]] SessionRefs refs(const QList<ConversationReader::ConversationInfo>& sessions);
/// The window that lists every project's older sessions, and how old they are.
inline const QString allSessionsId = QStringLiteral("__all_sessions__");
inline constexpr qint64 recentWindowSecs = 172800;
}  // namespace ProjectGroups

/// Whether a project name matches a set of pinned or muted names, with each name's answer
/// kept for the pass: the entries' match keys are read once, not once per session.
class ProjectNameMatch {
public:
    explicit ProjectNameMatch(const QSet<QString>& names);
    [[nodiscard]] bool matches(const QString& project) const;

private:
    QSet<QString> m_keys;
    mutable QHash<QString, bool> m_answers;
};

/// The rules the island's session lists share, for one pass over the session model at `now`:
/// which sessions are known, live, or pass the state filters; how sessions and project groups
/// are ordered; which sections open by themselves. Main thread; drop it before the model changes.
class SessionListRules {
public:
    using ConversationInfo = ConversationReader::ConversationInfo;
    using Groups = QList<ProjectSessionGroup>;

    SessionListRules(const SessionListSources& sources, QDateTime now, QSet<QString> activeStateFilters = {});

    [[nodiscard]] const SessionStatus& status() const { return m_status; }
    [[nodiscard]] const SessionListSources& sources() const { return m_status.sources(); }
    [[nodiscard]] const QDateTime& now() const { return m_now; }

    /// History and live sessions, one per session id, the live record winning; they point
    /// into the model's lists.
    [[nodiscard]] const SessionRefs& knownConversations() const;
    /// Not a Codex sub-agent, and working, waiting, compacting or changed less than `intervalSecs` ago.
    [[nodiscard]] bool isSessionLive(const ConversationInfo& c, qint64 intervalSecs = 600) const;
    /// Not a Codex sub-agent; compacting always; idle and done ones only when active after
    /// `cutoff`; then the chips, if any is on.
    [[nodiscard]] bool passesStateFilter(const ConversationInfo& c, const QDateTime& cutoff) const;
    /// "running", "done" or "idle".
    [[nodiscard]] QString filterKey(const ConversationInfo& c) const;
    /// Known sessions of unmuted projects under the chip `key`, whatever their age.
    [[nodiscard]] int stateFilterCount(const QString& key) const;
    /// No chip is on and the history counts add up to more than the known sessions.
    [[nodiscard]] bool hasMoreProjectHistory() const;

    [[nodiscard]] bool isPinned(const QString& project) const { return m_pinned.matches(project); }
    /// Muted projects are logged once per pass.
    [[nodiscard]] bool isMuted(const QString& project) const;

    /// Stable sorts: working and waiting first, then done, then idle; newer activity first within
    /// a rank. The project window's order takes its own state, which ignores pending requests.
    void sortGroupSessions(SessionRefs& sessions) const;
    void sortWindowSessions(SessionRefs& sessions) const;
    /// Pinned groups first, then unmuted, then busy, then newer activity, then by name.
    void sortProjectGroups(Groups& groups) const;

    /// One group: its display name, sorted sessions, local project and total count.
    [[nodiscard]] ProjectSessionGroup makeProjectSessionGroup(
        const QString& id, const SessionRefs& convs,
        const QHash<QString, LocalDeviceProjectInfo>& projects = {}) const;
    /// Groups the sessions by project and sorts the groups.
    [[nodiscard]] Groups buildProjectGroups(const SessionRefs& conversations,
                                            const QHash<QString, LocalDeviceProjectInfo>& projects = {}) const;
    [[nodiscard]] QDateTime projectGroupLastActivity(const ProjectSessionGroup& group) const;

    /// Whether a section shows its rows: the user's choice, else closed when its project is
    /// muted, else open while busy or active in the last ten minutes.
    [[nodiscard]] bool isProjectExpanded(const ProjectSessionGroup& group, const QSet<QString>& expanded,
                                         const QSet<QString>& collapsed) const;

private:
    struct GroupFacts;
    [[nodiscard]] GroupFacts factsOf(const ProjectSessionGroup& group) const;
    [[nodiscard]] bool factsOrder(const GroupFacts& a, const GroupFacts& b) const;
    template <typename Rank>
    void sortSessions(SessionRefs& sessions, Rank rank) const;
    void countStates() const;

    QDateTime m_now;
    QSet<QString> m_activeStateFilters;
    SessionStatus m_status;
    ProjectNameMatch m_pinned;
    ProjectNameMatch m_muted;
    QCollator m_collator;
    mutable QSet<QString> m_loggedMuted;
    mutable std::optional<SessionRefs> m_known;
    mutable std::optional<QHash<QString, int>> m_stateCounts;
};
