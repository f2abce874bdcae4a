/*
 * Shows a session as compacting for a short while and then sets it working again.
 * updateCompactionState finds the session, notes the start, rewrites its record and starts a timer
 * keyed by session id. The display ends through finishCompaction when the timer fires, or earlier
 * through endCompactionOnActivity; both go through stopCompaction, which clears the notes and the
 * timer, before they touch the record.
 */
#include "session/SessionLifecycle.h"

#include "platform/Clock.h"
#include "session/KeyedTimers.h"
#include "session/ConversationRecords.h"
#include "session/HookPayloads.h"
#include "session/MergePredicates.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

// Seconds the compacting state is shown if no activity ends it sooner.
constexpr double kCompactionDisplaySecs = 5.0;
// Unforced activity this soon after the start does not end the display.
constexpr double kEarlyActivitySecs = 3.0;

bool canStartCompacting(const ConversationInfo& c, AgentType agent)
{
    return (c.state == SessionState::active || c.state == SessionState::completed) && c.agentType == agent;
}

/// A Gemini session may be named by its folder alone: its project name is the folder's.
bool matchesCompactionCwd(const ConversationInfo& c, const QString& cwd, AgentType agent)
{
    if (c.projectPath == cwd)
        return true;
    // Trailing slashes and letter case do not matter: "/home/me/Proj/" gives "proj", which matches
    // a project named "Proj".
    return agent == AgentType::gemini &&
           cwd.section(u'/', -1, -1, QString::SectionSkipEmpty).toLower() == c.projectName.toLower();
}

}  // namespace

void SessionLifecycle::syncPublished(qsizetype index)
{
    // The record is captured by value, so the task does not depend on the list staying as it is.
    m_host.startMirrorTask([published = conversations().at(index)](SessionMirror& mirror) {
        mirror.syncSessionImmediately(published);
    });
}

void SessionLifecycle::rewriteCompactionState(qsizetype index, SessionState state)
{
    ConversationInfo record = withMergeResets(conversations().at(index));
    record.state = state;
    // Must come before the sync, which reads the record back from the list.
    m_store.replacePublished(index, record);
    syncPublished(index);
}

void SessionLifecycle::updateCompactionState(const QJsonObject& payload, const QString& event)
{
    // Any event other than "PreCompact" is taken as Gemini's, so callers must pass only compaction
    // events.
    const AgentType agent = event == QLatin1String("PreCompact") ? AgentType::claude : AgentType::gemini;
    QString sid = HookPayloads::shortenedSessionPrefix(HookPayloads::stringValue(payload, QStringLiteral("session_id")));
    std::optional<qsizetype> index;
    if (!sid.isEmpty()) {
        // A stopped session is not reopened, and a repeated event does not restart a display under
        // way.
        if (m_store.notes(sid).stoppedAt.has_value() || m_store.isCompacting(sid))
            return;
        const auto& list = conversations();
        const auto found = std::find_if(list.begin(), list.end(), [&](const ConversationInfo& c) {
            return c.sessionId == sid && canStartCompacting(c, agent);
        });
        if (found == list.end())
            return;
        index = found - list.begin();
    } else {
        const QString cwd = HookPayloads::stringValue(payload, QStringLiteral("cwd"));
        if (cwd.isEmpty())
            return;
        QStringList candidates;
        for (const ConversationInfo& c : conversations())
            if (canStartCompacting(c, agent) && matchesCompactionCwd(c, cwd, agent))
                candidates << c.sessionId;
        // Without an id the folder must single out one session; none or several candidates leave
        // all of them unchanged.
        if (candidates.size() != 1)
            return;
        sid = candidates.first();
        index = firstIndexOfSession(conversations(), sid);
    }
    const QDateTime now = m_clock->now();
    // stopCompaction clears compactingSince but leaves compactedAt, so the time of the last
    // compaction outlasts the display.
    m_store.update(sid, [&](SessionNotes& notes) {
        notes.compactingSince = now;
        notes.compactedAt = now;
    });
    if (index)
        rewriteCompactionState(*index, SessionState::compacting);
    m_store.set(sid, &SessionNotes::compactingDismissScheduled, true);
    startKeyedTimer(*m_clock, m_compactionTimers, sid, kCompactionDisplaySecs, [this, sid] { finishCompaction(sid); });
}

void SessionLifecycle::stopCompaction(const QString& sessionId)
{
    m_store.update(sessionId, [](SessionNotes& notes) {
        notes.compactingSince.reset();
        notes.compactingDismissScheduled = false;
    });
    m_compactionTimers.remove(sessionId);
    m_host.notesChanged();
}

void SessionLifecycle::endCompactionOnActivity(const QJsonObject& payload, bool force)
{
    const auto& list = conversations();
    const auto found = std::find_if(list.begin(), list.end(), [&](const ConversationInfo& c) {
        return HookPayloads::matchesConversation(c, payload);
    });
    if (found == list.end() || !m_store.isCompacting(found->sessionId))
        return;
    const qsizetype index = found - list.begin();
    // Copied, because `found` points into the list, which may change once the compaction is
    // stopped.
    const QString sid = found->sessionId;
    // A missing start counts as 1970, so it never falls within the early span.
    const QDateTime start = m_store.notes(sid).compactingSince.value_or(QDateTime::fromSecsSinceEpoch(0));
    // Activity 2 seconds after the start is ignored, at 3 seconds it ends the display; `force`
    // skips the wait.
    if (!force && MergePredicates::secondsBetween(start, m_clock->now()) < kEarlyActivitySecs)
        return;
    stopCompaction(sid);
    // A record that has meanwhile taken another state, such as completed, keeps it.
    if (conversations().at(index).state == SessionState::compacting)
        rewriteCompactionState(index, SessionState::active);
}

void SessionLifecycle::finishCompaction(const QString& sessionId)
{
    stopCompaction(sessionId);
    // The session may have left the list while the timer ran, so it is looked up afresh.
    const auto index = firstIndexOfSession(conversations(), sessionId);
    if (index && conversations().at(*index).state == SessionState::compacting)
        rewriteCompactionState(*index, SessionState::active);
}
