/*
 * Remembers which session rows the backend holds and which are on their way there, so that
 * unchanged rows are not sent twice. A row passes through begin, which files it as in flight, and
 * then through commit when it was written or release when it was not. From the committed rows it
 * also derives sessions that vanished while working, sessions that are settled, and live counts.
 * Beside them it keeps the running sub-agents and the inline prompts that completed lately. The
 * lock covers the committed rows alone; the other members are used without it, so the methods
 * touching them must stay on one thread.
 */
#include "backend/SessionRowMirror.h"

#include "backend/MirrorLog.h"

#include <algorithm>

namespace {

constexpr qint64 kUploadIntervalMs = 1000;
constexpr int kOrphanMisses = 3;
// Three minutes: 3 x 60 x 1000 ms.
constexpr qint64 kInlineCompletionMs = 180'000;
constexpr qint64 kNewerUserMessageMs = 500;

/// States in which the phone shows a session as working: one the Mac lost must not stay there.
bool isWorkingState(const QString& state)
{
    static const QStringList working{QStringLiteral("active"), QStringLiteral("permission"),
                                     QStringLiteral("question"), QStringLiteral("compacting")};
    return working.contains(state);
}

/// A sub-agent whatever its description says: its parent, its type and when it started.
QString subAgentIdentity(const SubAgentRow& row)
{
    // The description is left out, so that a changed one shows up as a rename and not as a new
    // sub-agent. The separator keeps the parts apart: "ab" with "c" would otherwise equal "a" with
    // "bc".
    return QStringList{row.parentSessionId, row.agentType.value_or(QString()), row.createdAt.value_or(QString())}.join(
        QChar(0x1F));
}

// With no known time there is nothing to wait for, so that counts as settled; a change exactly at
// the cut-off does not.
bool isSettledSince(const std::optional<QDateTime>& changedAt, const QDateTime& cutOff)
{
    return !changedAt || *changedAt < cutOff;
}

}  // namespace

bool SessionRowMirror::begin(const SessionRow& row)
{
    {
        std::lock_guard guard(m_committedLock);
        const auto known = m_committed.constFind(row.sessionId);
        if (known != m_committed.cend() && known->sameContent(row))
            return false;
    }
    const auto inFlight = m_inFlight.constFind(row.sessionId);
    if (inFlight != m_inFlight.cend() && inFlight->sameContent(row))
        return false;
    // Replaces an older row of the same session that is still in flight: the newest content is the
    // one later calls compare with.
    m_inFlight.insert(row.sessionId, row);
    return true;
}

void SessionRowMirror::release(const QList<SessionRow>& rows)
{
    for (const SessionRow& row : rows) {
        const auto inFlight = m_inFlight.constFind(row.sessionId);
        // Only the same content is released. If row A is sent and a changed row B begins before A
        // returns, releasing A finds B and leaves it, so B is still known to be under way.
        if (inFlight != m_inFlight.cend() && inFlight->sameContent(row))
            m_inFlight.erase(inFlight);
    }
}

bool SessionRowMirror::claimUploadSlot(const QDateTime& now)
{
    // After an upload at 0 ms, a call at 999 ms is refused and one at 1000 ms passes. A refusal
    // does not move the time, so frequent calls cannot put the next upload off.
    if (m_lastUploadTime && m_lastUploadTime->msecsTo(now) < kUploadIntervalMs)
        return false;
    m_lastUploadTime = now;
    return true;
}

std::optional<SessionRow> SessionRowMirror::commit(const SessionRow& row)
{
    std::optional<SessionRow> previous;
    {
        std::lock_guard guard(m_committedLock);
        // The earlier row is copied out before it is overwritten, so the caller can compare the
        // two; a first commit returns none.
        if (const auto before = m_committed.constFind(row.sessionId); before != m_committed.cend())
            previous = *before;
        m_committed.insert(row.sessionId, row);
    }
    if (row.projectPath)
        m_projectPaths.insert(*row.projectPath);
    release({row});
    return previous;
}

std::optional<SessionRow> SessionRowMirror::committed(const QString& sessionId) const
{
    std::lock_guard guard(m_committedLock);
    const auto row = m_committed.constFind(sessionId);
    // Returned as a copy, which stays valid once the lock is released.
    return row == m_committed.cend() ? std::nullopt : std::optional(*row);
}

QList<SessionRow> SessionRowMirror::committedRows() const
{
    std::lock_guard guard(m_committedLock);
    return m_committed.values();
}

QStringList SessionRowMirror::committedIds() const
{
    std::lock_guard guard(m_committedLock);
    return m_committed.keys();
}

qsizetype SessionRowMirror::committedCount() const
{
    std::lock_guard guard(m_committedLock);
    return m_committed.size();
}

void SessionRowMirror::forgetCommitted(const QString& sessionId)
{
    std::lock_guard guard(m_committedLock);
    m_committed.remove(sessionId);
}

bool SessionRowMirror::isCommittedBusy(const QString& sessionId) const
{
    const std::optional<SessionRow> row = committed(sessionId);
    if (!row)
        return false;
    const QString state = row->state.toLower();
    return state == QLatin1String("active") || state == QLatin1String("permission") ||
           state == QLatin1String("compacting");
}

std::pair<std::optional<SessionRow>, int> SessionRowMirror::committedWithLiveCount(const QString& sessionId) const
{
    // The row and the count are taken under one lock, so they describe the same moment; a separate
    // call to committed could see a later one.
    std::lock_guard guard(m_committedLock);
    const auto live = std::count_if(m_committed.cbegin(), m_committed.cend(), [](const SessionRow& row) {
        return !row.replacedBy && (row.state == QLatin1String("active") || row.state == QLatin1String("permission"));
    });
    const auto row = m_committed.constFind(sessionId);
    // The count never falls below 1: with no live session it still reads 1, with three it reads 3.
    return {row == m_committed.cend() ? std::nullopt : std::optional(*row), std::max<int>(1, static_cast<int>(live))};
}

QStringList SessionRowMirror::projectPaths() const
{
    return m_projectPaths.values();
}

bool SessionRowMirror::isSettled(const QString& sessionId, const QDateTime& cutOff) const
{
    // A row on its way may change the committed state at any moment, so its session is not settled
    // yet.
    if (m_inFlight.contains(sessionId))
        return false;
    const std::optional<SessionRow> row = committed(sessionId);
    // A session without a committed row has nothing to wait for; one with a row must be finished
    // and unchanged since the cut-off.
    return !row
           || (MirrorSupport::isFinishedState(row->state)
               && isSettledSince(BackendRows::parseTimestampText(row->lastModified.value_or(QString())), cutOff));
}

QList<SessionRow> SessionRowMirror::takeOrphans(const QSet<QString>& listedIds)
{
    QList<SessionRow> candidates;
    for (const SessionRow& row : committedRows()) {
        if (isWorkingState(row.state) && !listedIds.contains(row.sessionId)) {
            candidates.append(row);
            // The count starts at 0 for a new id and grows by one for each call in which the
            // working session is missing from the list.
            ++m_orphanMisses[row.sessionId];
        }
    }
    // Being listed once wipes the count, so the misses must come in a row: missing, missing,
    // listed starts again from nothing.
    m_orphanMisses.removeIf([&](const auto& entry) { return listedIds.contains(entry.key()); });
    QList<SessionRow> orphans;
    for (const SessionRow& row : std::as_const(candidates)) {
        if (m_orphanMisses.value(row.sessionId) >= kOrphanMisses) {
            // Handed out at the third miss and counted afresh from there: if the row still reads
            // as working, it takes three more misses to be returned again.
            m_orphanMisses.remove(row.sessionId);
            orphans.append(row);
        }
    }
    return orphans;
}

SessionRowMirror::SubAgentPass SessionRowMirror::planSubAgentPass(QList<SubAgentRow> listed,
                                                                  const QString& finishedAt) const
{
    // Nothing is remembered here: noteSubAgentsWritten does that, so a pass whose write failed can
    // be planned again from the same state.
    SubAgentPass pass{.rows = std::move(listed), .renames = {}};
    QSet<QString> seen;
    for (const SubAgentRow& row : std::as_const(pass.rows)) {
        const QString identity = subAgentIdentity(row);
        seen.insert(identity);
        const auto running = m_runningSubAgents.constFind(identity);
        // Only sub-agents last noted as running are compared; the rename carries the former
        // description beside the new row.
        if (running != m_runningSubAgents.cend() && running->description != row.description)
            pass.renames.append({row, running->description.value_or(QString())});
    }
    // A sub-agent last written running that is no longer listed ended unseen: it is closed.
    for (SubAgentRow gone : std::as_const(m_runningSubAgents)) {
        if (seen.contains(subAgentIdentity(gone)))
            continue;
        gone.state = QStringLiteral("completed");
        gone.finishedAt = finishedAt;
        pass.rows.append(gone);
    }
    return pass;
}

void SessionRowMirror::noteSubAgentsWritten(const QList<SubAgentRow>& rows)
{
    // The set is replaced, not added to, so the whole pass must be given: a running sub-agent left
    // out would be forgotten and not closed later.
    m_runningSubAgents.clear();
    for (const SubAgentRow& row : rows) {
        if (row.state == QLatin1String("running"))
            m_runningSubAgents.insert(subAgentIdentity(row), row);
    }
}

void SessionRowMirror::noteInlinePromptCompleted(const QString& sessionId, const QDateTime& at)
{
    m_inlinePromptCompletions.insert(sessionId, at);
}

bool SessionRowMirror::readsInlinePromptCompleted(const QString& sessionId,
                                                  const std::optional<QDateTime>& lastUserMessageTime,
                                                  const QDateTime& now)
{
    // Old entries of all sessions go first, so the table cannot keep growing; one exactly three
    // minutes old still counts.
    m_inlinePromptCompletions.removeIf([&](const auto& entry) { return entry.value().msecsTo(now) > kInlineCompletionMs; });
    const auto entry = m_inlinePromptCompletions.constFind(sessionId);
    if (entry == m_inlinePromptCompletions.cend())
        return false;
    // The user wrote again after the remote prompt finished: the session is its own again.
    if (lastUserMessageTime && entry->msecsTo(*lastUserMessageTime) > kNewerUserMessageMs) {
        // A message up to 500 ms after the completion does not count as newer: 400 ms later keeps
        // the entry, 600 ms later drops it, and later calls then return false until another
        // completion is noted.
        m_inlinePromptCompletions.erase(entry);
        return false;
    }
    return true;
}

QSet<QString> SessionRowMirror::sessionIds() const
{
    QSet<QString> ids;
    for (const QString& sessionId : committedIds())
        ids.insert(sessionId);
    // Sessions known only from an upload under way or from a miss count belong to the answer too.
    for (auto it = m_inFlight.cbegin(); it != m_inFlight.cend(); ++it)
        ids.insert(it.key());
    for (auto it = m_orphanMisses.cbegin(); it != m_orphanMisses.cend(); ++it)
        ids.insert(it.key());
    return ids;
}

void SessionRowMirror::forget(const QString& sessionId)
{
    // An entry in flight is left alone: the commit or release of its upload clears it.
    forgetCommitted(sessionId);
    m_orphanMisses.remove(sessionId);
}

void SessionRowMirror::forgetAccountRows()
{
    {
        std::lock_guard guard(m_committedLock);
        m_committed.clear();
    }
    m_projectPaths.clear();
}

void SessionRowMirror::resetForAccount()
{
    forgetAccountRows();
    m_inFlight.clear();
    // With no last upload time, the next claimUploadSlot passes at once.
    m_lastUploadTime.reset();
}
