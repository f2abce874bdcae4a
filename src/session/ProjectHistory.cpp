/*
 * Holds the recent sessions of each project, their counts and the project folders, all read in
 * background jobs that post finished values back. A regular pass posts twice: first the folders on
 * disk, then the history with a fuller folder list. The backfill merges further sessions in once
 * and may start a second job to list the folders again. A generation number, raised by each
 * finished pass, keeps that slower job from overwriting newer folders. Listeners are signalled
 * only when a value differs.
 */
#include "session/ProjectHistory.h"

#include "session/BackgroundSteps.h"
#include "session/ConversationPublication.h"
#include "session/ConversationRecords.h"
#include "session/SessionServices.h"
#include "session/TranscriptNames.h"

#include <QSet>

namespace {

constexpr qint64 kHistoryWindowSeconds = 48 * 3600;
constexpr int kHistorySessionsPerProject = 5;
// One limit for the whole backfill, where the one above is per project.
constexpr int kBackfillLimit = 200;

// The history with the backfilled sessions written over their history records or added after them.
QList<ConversationInfo> withBackfilledSessions(const QList<ConversationInfo>& history,
                                               const QList<ConversationInfo>& backfilled)
{
    QList<ConversationInfo> merged = withRefreshedRecords(history, backfilled);
    QSet<QString> listed;
    for (const ConversationInfo& conversation : merged)
        listed.insert(conversation.sessionId);
    // Noting each id as it is appended also keeps a session that the backfill holds twice from
    // being added twice.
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
    // A count of 7 stays 7 when the backfill found 3, and a count of 2 becomes 3. A project not
    // counted yet starts from 0 and so takes the found number.
    for (auto it = found.cbegin(); it != found.cend(); ++it)
        counts[it.key()] = std::max(counts.value(it.key()), it.value());
    return counts;
}

}  // namespace

ProjectHistory::ProjectHistory(const SessionSources& sources, QObject* parent) : QObject(parent), m_sources(sources)
{
}

void ProjectHistory::refreshIfNeeded(const QDateTime& now)
{
    // Set and cleared on the main thread; it stays set until the second post of the pass has
    // landed.
    if (m_isRefreshing)
        return;
    const bool hasHistory = !m_conversations.isEmpty() || !m_sessionCounts.isEmpty();
    // The interval runs from the start of the last pass, and at exactly 300 s the call still
    // returns. A history that is still empty does not wait at all.
    if (hasHistory && m_lastRefresh && m_lastRefresh->msecsTo(now) <= std::chrono::milliseconds(interval).count())
        return;
    m_isRefreshing = true;
    m_lastRefresh = now;
    const QDateTime since = now.addSecs(-kHistoryWindowSeconds);
    runInBackgroundFor<ProjectHistory>(this, [sources = m_sources, since](const auto& post) {
        // The folders on disk show at once; the history read takes longer.
        post([early = sources.deviceProjects({})](ProjectHistory& history) {
            // This early list was made without any sessions, so it may only fill an empty one and
            // not replace a fuller one.
            if (history.m_deviceProjects.isEmpty())
                history.setDeviceProjects(early);
        });
        const ConversationReader::ProjectHistory read = sources.projectHistory(kHistorySessionsPerProject, since);
        // The captures are computed on the background thread; only their results cross over.
        post([sessions = publishConversations(read.sessions, QStringLiteral("project-history")), counts = read.totals,
              projects = sources.deviceProjects(read.sessions)](ProjectHistory& history) {
            history.m_isRefreshing = false;
            history.set(sessions, counts);
            // Raised so that a relisting begun before this pass landed finds another number and
            // drops its list.
            ++history.m_deviceProjectsGeneration;
            history.setDeviceProjects(projects);
        });
    });
}

void ProjectHistory::backfillRecent(const QDateTime& now, std::function<QList<ConversationInfo>()> published)
{
    // Tests and sets in one step, so later calls return until `backfillAgainForAccount` clears the
    // flag.
    if (std::exchange(m_didBackfill, true))
        return;
    const QDateTime since = now.addSecs(-kHistoryWindowSeconds);
    runInBackgroundFor<ProjectHistory>(this, [sources = m_sources, since,
                                              published = std::move(published)](const auto& post) {
        post([backfilled = sources.conversationsSince(since, kBackfillLimit), published](ProjectHistory& history) {
            if (!backfilled.isEmpty() && history.onBackfilled)
                history.onBackfilled(backfilled);
            // Merges into the history as it stands on landing, so what a pass published meanwhile
            // is not lost.
            history.set(withBackfilledSessions(history.m_conversations, backfilled),
                        withBackfilledCounts(history.m_sessionCounts, backfilled));
            // An empty backfill adds no folders, so listing again is worthwhile only if none are
            // shown yet.
            if (backfilled.isEmpty() && !history.m_deviceProjects.isEmpty())
                return;
            // `published` is called here, on the main thread, and so gives the sessions of this
            // moment.
            history.relistDeviceProjects(published());
        });
    });
}

// Reading the folders touches the disk: back off the main thread with a snapshot of both
// lists. A pass that publishes meanwhile read the disk later, so its list stays.
void ProjectHistory::relistDeviceProjects(const QList<ConversationInfo>& published)
{
    // Started at generation 4, the result is dropped if a pass has raised the number to 5 by the
    // time it lands.
    runInBackgroundFor<ProjectHistory>(this, [sources = m_sources, generation = m_deviceProjectsGeneration,
                                              conversations = m_conversations + published](const auto& post) {
        post([generation, projects = sources.deviceProjects(conversations)](ProjectHistory& history) {
            if (history.m_deviceProjectsGeneration == generation)
                history.setDeviceProjects(projects);
        });
    });
}

void ProjectHistory::set(const QList<ConversationInfo>& conversations, const QMap<QString, int>& counts)
{
    // An equal history is not signalled, so a pass that finds nothing new causes no work in
    // listeners.
    if (m_conversations == conversations && m_sessionCounts == counts)
        return;
    m_conversations = conversations;
    m_sessionCounts = counts;
    emit historyChanged();
}

void ProjectHistory::setDeviceProjects(const QList<LocalDeviceProjectInfo>& projects)
{
    if (m_deviceProjects == projects)
        return;
    m_deviceProjects = projects;
    emit deviceProjectsChanged();
}
