/*
 * Marks a listed session as compacting when a hook reports it, and takes the mark off on later
 * activity or when a five-second timer fires. The state lives in two places that change
 * separately: the session's notes in the store hold the start time and flags, while the published
 * record holds the state that is shown. Hook activity and the timer both clear the notes through
 * stop first and only then turn the record back to active.
 */
#include "session/CompactionDisplay.h"

#include "platform/Clock.h"
#include "session/ConversationRecords.h"
#include "session/HookPayloads.h"
#include "session/KeyedTimers.h"
#include "session/MirrorTasks.h"
#include "session/SessionInternal.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"

namespace {

constexpr double kCompactionDisplaySecs = 5.0;
constexpr double kEarlyActivitySecs = 3.0;

// An idle session, or one waiting on a permission, is not switched to compacting. The agent check
// keeps a Claude hook from marking a Gemini session in the same folder.
bool canStartCompacting(const ConversationInfo& c, AgentType agent)
{
    return (c.state == SessionState::active || c.state == SessionState::completed) && c.agentType == agent;
}

/// A Gemini session may be named by its folder alone: its project name is the folder's.
bool matchesCompactionCwd(const ConversationInfo& c, const QString& cwd, AgentType agent)
{
    if (c.projectPath == cwd)
        return true;
    // For Gemini, "/home/u/My-App/" gives "My-App" because empty sections are skipped, and it
    // matches the project name "my-app" regardless of case.
    return agent == AgentType::gemini &&
           cwd.section(u'/', -1, -1, QString::SectionSkipEmpty).toLower() == c.projectName.toLower();
}

}  // namespace

CompactionDisplay::CompactionDisplay(std::shared_ptr<Clock> clock, SessionStore& store, MirrorTasks& mirror,
                                     QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_store(store), m_mirror(mirror)
{
}

CompactionDisplay::~CompactionDisplay() = default;

// The index must be valid in the published list at the time of the call, so callers look it up
// first.
void CompactionDisplay::rewriteState(qsizetype index, SessionState state)
{
    ConversationInfo record = withMergeResets(m_store.published().at(index));
    record.state = state;
    m_store.replacePublished(index, record);
    // Reads the record from the store again, so the mirror gets what was actually published.
    m_mirror.syncSessionNow(m_store.published().at(index));
}

void CompactionDisplay::start(const QJsonObject& payload, const QString& event)
{
    const AgentType agent = event == QLatin1String("PreCompact") ? AgentType::claude : AgentType::gemini;
    QString sid = HookPayloads::shortenedSessionPrefix(HookPayloads::stringValue(payload, QStringLiteral("session_id")));
    const auto& list = m_store.published();
    std::optional<qsizetype> index;
    if (!sid.isEmpty()) {
        // A repeated hook leaves here before the start time is touched, so it does not prolong the
        // display.
        if (m_store.notes(sid).stop.at.has_value() || m_store.isCompacting(sid))
            return;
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
        for (const ConversationInfo& c : list)
            if (canStartCompacting(c, agent) && matchesCompactionCwd(c, cwd, agent))
                candidates << c.sessionId;
        // With two matching sessions in one folder nothing tells which is meant, so neither is
        // marked.
        if (candidates.size() != 1)
            return;
        sid = candidates.first();
        index = firstIndexOfSession(list, sid);
    }
    const QDateTime now = m_clock->now();
    // Both dates start equal, but stop clears only the first; the last start outlives the display
    // until forgetLast or the sweep removes it.
    m_store.update(sid, [&](SessionNotes& notes) {
        notes.compaction.since = now;
        notes.compaction.lastStartedAt = now;
    });
    if (index)
        rewriteState(*index, SessionState::compacting);
    m_store.set(sid, &CompactionNotes::dismissScheduled, true);
    // The lambda holds its own copy of the id because it runs long after this call has returned.
    startKeyedTimer(*m_clock, m_timers, sid, kCompactionDisplaySecs, [this, sid] { finish(sid); });
}

void CompactionDisplay::stop(const QString& sessionId)
{
    m_store.update(sessionId, [](SessionNotes& notes) {
        notes.compaction.since.reset();
        notes.compaction.dismissScheduled = false;
    });
    m_timers.remove(sessionId);
    emit ended(sessionId);
}

void CompactionDisplay::endOnActivity(const QJsonObject& payload, bool force)
{
    const auto& list = m_store.published();
    const auto found = std::find_if(list.begin(), list.end(), [&](const ConversationInfo& c) {
        return HookPayloads::matchesConversation(c, payload);
    });
    if (found == list.end() || !m_store.isCompacting(found->sessionId))
        return;
    const qsizetype index = found - list.begin();
    const QString sid = found->sessionId;
    // A missing start counts as 1970, so the early-activity check below cannot hold the end back.
    const QDateTime start = m_store.notes(sid).compaction.since.value_or(QDateTime::fromSecsSinceEpoch(0));
    if (!force && SessionInternal::secondsBetween(start, m_clock->now()) < kEarlyActivitySecs)
        return;
    stop(sid);
    // Another state set in the meantime is kept; only compacting goes back to active.
    if (m_store.published().at(index).state == SessionState::compacting)
        rewriteState(index, SessionState::active);
}

void CompactionDisplay::endOnFileActivity(const QString& sessionId)
{
    const auto since = m_store.notes(sessionId).compaction.since;
    if (since && SessionInternal::secondsBetween(*since, m_clock->now()) >= kEarlyActivitySecs)
        stop(sessionId);
}

void CompactionDisplay::endFromRefresh(const QString& sessionId)
{
    // The timer and its scheduled flag stay, so finish still runs and emits the signal.
    m_store.reset(sessionId, &CompactionNotes::since);
}

void CompactionDisplay::finish(const QString& sessionId)
{
    stop(sessionId);
    // The list may have changed while the timer ran, so the position is looked up afresh; a
    // session no longer listed gets only its notes cleared.
    const auto index = firstIndexOfSession(m_store.published(), sessionId);
    if (index && m_store.published().at(*index).state == SessionState::compacting)
        rewriteState(*index, SessionState::active);
}

void CompactionDisplay::forgetLast(const QString& sessionId)
{
    m_store.reset(sessionId, &CompactionNotes::lastStartedAt);
}

void CompactionDisplay::forgetLastOfUnlisted(const QSet<QString>& listed)
{
    // An ageing sweep: it does not date the sessions' notes afresh.
    m_store.sweep([&](const QString& sid, SessionNotes& notes) {
        // Only the last start is dropped; a running compaction keeps its start time and its timed
        // end.
        if (!listed.contains(sid))
            notes.compaction.lastStartedAt.reset();
    });
}
