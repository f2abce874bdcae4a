#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "session/ConversationPublication.h"
#include "session/ConversationRecords.h"

using ConversationReader::ConversationInfo;

namespace {

constexpr qint64 kHistoryWindowSeconds = 48 * 3600;
constexpr int kHistorySessionsPerProject = 5;
constexpr int kBackfillLimit = 200;

// The history with the backfilled sessions written over their history records or added after them.
QList<ConversationInfo> withBackfilledSessions(const QList<ConversationInfo>& history,
                                               const QList<ConversationInfo>& backfilled)
{
    QList<ConversationInfo> merged = withRefreshedRecords(history, backfilled);
    QSet<QString> listed;
    for (const ConversationInfo& conversation : merged)
        listed.insert(conversation.sessionId);
    for (const ConversationInfo& conversation : backfilled)
        if (!listed.contains(conversation.sessionId)) {
            listed.insert(conversation.sessionId);
            merged.append(conversation);
        }
    return publishConversations(merged, QStringLiteral("recent-history-backfill"));
}

// Each project's count raised to what the backfill found, never lowered.
QMap<QString, int> withBackfilledCounts(QMap<QString, int> counts, const QList<ConversationInfo>& backfilled)
{
    QMap<QString, int> found;
    for (const ConversationInfo& conversation : backfilled)
        ++found[conversation.projectName];
    for (auto it = found.cbegin(); it != found.cend(); ++it)
        counts[it.key()] = std::max(counts.value(it.key()), it.value());
    return counts;
}

}  // namespace

void IslandViewModel::refreshProjectHistoryIfNeeded(const QDateTime& now)
{
    if (displayMode() != DisplayMode::expanded || m_isRefreshingProjectHistory)
        return;
    const bool hasHistory = !m_projectHistoryConversations.isEmpty() || !m_projectHistorySessionCounts.isEmpty();
    if (hasHistory && m_lastProjectHistoryRefresh &&
        m_lastProjectHistoryRefresh->msecsTo(now) <= std::chrono::milliseconds(projectHistoryInterval).count())
        return;
    m_isRefreshingProjectHistory = true;
    m_lastProjectHistoryRefresh = now;
    runInBackground([sources = m_sources, since = now.addSecs(-kHistoryWindowSeconds)](const auto& post) {
        // The folders on disk show at once; the history read takes longer.
        post([early = sources.deviceProjects({})](IslandViewModel& model) {
            if (model.m_deviceProjects.isEmpty())
                model.setDeviceProjects(early);
        });
        const ConversationReader::ProjectHistory history = sources.projectHistory(kHistorySessionsPerProject, since);
        post([sessions = publishConversations(history.sessions, QStringLiteral("project-history")),
              counts = history.totals, projects = sources.deviceProjects(history.sessions)](IslandViewModel& model) {
            model.m_isRefreshingProjectHistory = false;
            model.setProjectHistory(sessions, counts);
            ++model.m_deviceProjectsGeneration;
            model.setDeviceProjects(projects);
        });
    });
}

void IslandViewModel::backfillRecentProjectHistory()
{
    if (std::exchange(m_didBackfillRecentProjectHistory, true))
        return;
    runInBackground([sources = m_sources, since = m_clock->now().addSecs(-kHistoryWindowSeconds)](const auto& post) {
        post([backfilled = sources.conversationsSince(since, kBackfillLimit)](IslandViewModel& model) {
            if (!backfilled.isEmpty() && model.m_mirror)
                model.m_mirror->backfillSessionHistory(backfilled);
            model.setProjectHistory(withBackfilledSessions(model.m_projectHistoryConversations, backfilled),
                                    withBackfilledCounts(model.m_projectHistorySessionCounts, backfilled));
            if (backfilled.isEmpty() && !model.m_deviceProjects.isEmpty())
                return;
            // Reading the folders touches the disk: back off the main thread with a snapshot of both
            // lists. A history pass that publishes meanwhile read the disk later, so its list stays.
            model.runInBackground([sources = model.m_sources, generation = model.m_deviceProjectsGeneration,
                                   conversations = model.m_projectHistoryConversations + model.conversations()](
                                      const auto& postProjects) {
                postProjects([generation, projects = sources.deviceProjects(conversations)](IslandViewModel& again) {
                    if (again.m_deviceProjectsGeneration == generation)
                        again.setDeviceProjects(projects);
                });
            });
        });
    });
}

void IslandViewModel::setProjectHistory(const QList<ConversationInfo>& conversations, const QMap<QString, int>& counts)
{
    if (m_projectHistoryConversations == conversations && m_projectHistorySessionCounts == counts)
        return;
    m_projectHistoryConversations = conversations;
    m_projectHistorySessionCounts = counts;
    emit projectHistoryChanged();
}

void IslandViewModel::setDeviceProjects(const QList<LocalDeviceProjectInfo>& projects)
{
    if (m_deviceProjects == projects)
        return;
    m_deviceProjects = projects;
    emit deviceProjectsChanged();
}
