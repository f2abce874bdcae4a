/*
 * Decides which committed rows earn a "done" push and sends those pushes. decide compares a row
 * with the one committed before it, using a set of sessions that still owe a push and the
 * signature of the last turn decided for each session. pushDecided then starts one push per commit
 * flagged shouldPushDone, and each push waits, checks itself against the row mirror and that
 * signature, and goes out through FunctionsClient. The decision has to come first: a push whose
 * signature decide did not record is dropped as stale.
 */
#include "backend/DonePushNotifier.h"

#include "backend/MirrorOrders.h"
#include "backend/BackendRows.h"
#include "backend/FunctionsClient.h"
#include "backend/PreferencesSync.h"
#include "backend/SessionRowMirror.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "shared/SessionIds.h"
#include "transcripts/ProjectIdentity.h"

#include <QCoroTimer>

#include <vector>

namespace {

// The comparison is strict: a row exactly 500 ms older still counts as fresh.
constexpr qint64 kStaleCompletionMs = 500;
constexpr std::chrono::milliseconds kDonePushWait{500};
const QChar kUnitSeparator(0x1F);

/// A completion older by more than half a second than the row it follows: a late echo of an
/// earlier turn, which must not announce a finished turn.
bool isStaleCompletedRow(const SessionRow& row, const std::optional<SessionRow>& previous)
{
    // Only the step from another state to completed can be an echo. A completed row that follows a
    // completed one is judged by debt and signature in decideCompleted.
    if (row.state != QLatin1String("completed") || !previous || previous->state == QLatin1String("completed"))
        return false;
    // A missing, empty or unparsable time gives no value, and the row is then not treated as
    // stale.
    const auto time = [](const SessionRow& r) {
        return r.lastUserMessageTime && !r.lastUserMessageTime->isEmpty()
                   ? BackendRows::parseTimestampText(*r.lastUserMessageTime)
                   : std::nullopt;
    };
    const auto current = time(row);
    const auto before = time(*previous);
    // Positive when the earlier row carries the later user message: 12:00:00.400 after
    // 12:00:01.000 gives 600 and is stale, 12:00:00.500 gives 500 and is not.
    return current && before && current->msecsTo(*before) > kStaleCompletionMs;
}

// An answer of nothing but whitespace counts as no answer, so the push stays owed.
bool hasAssistantText(const SessionRow& row)
{
    return row.lastAssistantMessage && !row.lastAssistantMessage->trimmed().isEmpty();
}

}  // namespace

DonePushNotifier::DonePushNotifier(FunctionsClient& functions, const PreferencesSync& preferences,
                                   const SessionRowMirror& rows, const Clock& clock)
    : m_functions(functions), m_preferences(preferences), m_rows(rows), m_clock(clock)
{
}

// ── Which turns earn a push ──────────────────────────────────────────────────────────────────

bool DonePushNotifier::decide(const SessionRow& row, const std::optional<SessionRow>& previous)
{
    const QString& sessionId = row.sessionId;
    // Any other state means the session has moved on, so the debt of its earlier finish lapses.
    // Kept, it would let a later completed row pass as owed.
    if (row.state != QLatin1String("completed"))
        m_owed.remove(sessionId);
    if (row.replacedBy) {
        // A Codex child session: its parent speaks for it.
        m_owed.remove(sessionId);
        return false;
    }
    if (isStaleCompletedRow(row, previous)) {
        // With the debt gone, a completed row with text right after this one gets no push either:
        // it is neither a fresh finish nor owed.
        m_owed.remove(sessionId);
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("done push stale-completed suppressed sid=") + SessionIds::logId(sessionId));
        return false;
    }
    if (row.state != QLatin1String("completed"))
        return false;
    // Without a previous row this is false, so a session first seen already finished with its
    // answer is not announced.
    return decideCompleted(row, previous && previous->state != QLatin1String("completed"));
}

// Takes a finish in two steps when the answer lags. Active, then completed without text: the push
// is owed and the result is false. Completed again with text: justCompleted is false but the debt
// lets it through, and the result is true. A further identical row finds neither and is refused.
bool DonePushNotifier::decideCompleted(const SessionRow& row, bool justCompleted)
{
    const QString& sessionId = row.sessionId;
    const bool owed = m_owed.contains(sessionId);
    // A Codex turn that ended without text still finished: an owed push goes out with it.
    const bool decides = hasAssistantText(row)
                         || (row.isDoneCompletion && row.agentType == QLatin1String("Codex") && owed);
    if (!decides) {
        m_owed.insert(sessionId);
        return false;
    }
    // Settled before the checks below, so the debt is paid even when the signature turns out to be
    // announced already.
    m_owed.remove(sessionId);
    if (!justCompleted && !owed)
        return false;
    const QString turn = signature(row);
    // Catches a turn that went back to another state and completed again unchanged: it is a fresh
    // finish, but its signature is the one already announced.
    if (m_decidedSignatures.value(sessionId) == turn)
        return false;
    m_decidedSignatures.insert(sessionId, turn);
    return true;
}

QString DonePushNotifier::signature(const SessionRow& row)
{
    // With a user message time the answer stays out of the key, so a reworded answer is still the
    // same turn. Without one, the two texts stand in, and a changed answer makes another turn.
    const QString turnKey = row.lastUserMessageTime && !row.lastUserMessageTime->isEmpty()
                                ? *row.lastUserMessageTime
                                : row.lastUserMessage.value_or(QString()) + kUnitSeparator
                                      + row.lastAssistantMessage.value_or(QString());
    return QStringList{row.state, row.agentType, turnKey, row.lastUserMessage.value_or(QString())}.join(kUnitSeparator);
}

// ── Pushes ───────────────────────────────────────────────────────────────────────────────────

QCoro::Task<> DonePushNotifier::pushDecided(QList<SessionUploadCommit> commits)
{
    std::vector<QCoro::Task<>> pushes;
    for (const SessionUploadCommit& commit : std::as_const(commits)) {
        if (commit.shouldPushDone && !m_preferences.mutedProjects().contains(commit.row.projectName.value_or(QString())))
            pushes.push_back(push(commit.row.sessionId, commit.row));  // each starts at once
    }
    // The waits overlap, so three pushes spend about 500 ms waiting, not 1500. This loop touches
    // only the local list, since the notifier may be gone when a push ends.
    for (QCoro::Task<>& pending : pushes)
        co_await std::move(pending);
}

// The arguments are taken by value because the coroutine outlives its caller's references once it
// suspends.
QCoro::Task<> DonePushNotifier::push(QString sessionId, SessionRow row)
{
    // Taken before the first suspension. After each one, members may be read only if this has not
    // expired.
    const std::weak_ptr<const bool> alive = m_alive;
    co_await QCoro::sleepFor(kDonePushWait);
    if (alive.expired())
        co_return;
    const QString shortId = SessionIds::logId(sessionId);
    // The user may have started a new turn during the wait, and the mirror then holds a different
    // row.
    if (!isCurrent(sessionId, row)) {
        Log::console(lcBackend, "Vestibrook", QStringLiteral("pushDone skipped stale sid=") + shortId);
        co_return;
    }
    const QJsonObject fields{
        {QStringLiteral("project_name"), ConversationReader::preferredProjectDisplayName(row.projectName, row.projectPath)},
        {QStringLiteral("agent_type"), row.agentType},
        {QStringLiteral("user_message"), row.lastUserMessage.value_or(QString())},
        {QStringLiteral("assistant_message"), row.lastAssistantMessage.value_or(QString())},
        {QStringLiteral("character_style"), m_preferences.characterStyle()},
    };
    const std::optional<BackendResponse> answer =
        co_await m_functions.push(QStringLiteral("done"), sessionId, fields);
    // An absent answer means there was no backend or account to send for, and it goes unlogged.
    if (!alive.expired() && answer && answer->error)
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("pushDone failed: project=%1 agent=%2 sid=%3 err=%4")
                         .arg(row.projectName.value_or(QStringLiteral("?")), row.agentType, shortId,
                              answer->error->description()));
}

bool DonePushNotifier::isCurrent(const QString& sessionId, const SessionRow& row) const
{
    if (!MirrorOrders::isLiveActivityCandidateRow(row, m_clock.now()))
        return false;
    const QString turn = signature(row);
    const std::optional<SessionRow> committed = m_rows.committed(sessionId);
    // Signatures are compared, not whole rows, so a change in token counts during the wait does
    // not cancel the push.
    if (!committed || committed->state != QLatin1String("completed") || signature(*committed) != turn)
        return false;
    // The entry is missing if forget or forgetDecided ran during the wait, which cancels the push.
    const auto decided = m_decidedSignatures.constFind(sessionId);
    return decided != m_decidedSignatures.cend() && *decided == turn;
}

// ── Ageing ───────────────────────────────────────────────────────────────────────────────────

QSet<QString> DonePushNotifier::sessionIds() const
{
    QSet<QString> ids = m_owed;
    for (auto it = m_decidedSignatures.cbegin(); it != m_decidedSignatures.cend(); ++it)
        ids.insert(it.key());
    return ids;
}

void DonePushNotifier::forget(const QString& sessionId)
{
    m_decidedSignatures.remove(sessionId);
    m_owed.remove(sessionId);
}

void DonePushNotifier::forgetDecided()
{
    // Debts in m_owed stay. Pushes still waiting are dropped, because isCurrent no longer finds
    // their signature.
    m_decidedSignatures.clear();
}
