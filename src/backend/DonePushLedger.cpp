/*
 * Decides whether a session row should announce a finished turn. `decide` turns away rows that are
 * not completed, are replaced or are stale, and passes the rest to decideCompleted, which marks a
 * completion without assistant text as owed until a later row can settle it. m_owed holds the
 * sessions still waiting, and m_decidedSignatures the last turn decided for each session, so a
 * repeat of that turn is refused.
 */
#include "backend/DonePushLedger.h"

#include "backend/BackendMirrorPrivate.h"
#include "backend/BackendRows.h"
#include "platform/Log.h"

namespace {

constexpr qint64 kStaleCompletionMs = 500;
const QChar kUnitSeparator(0x1F);

/// A completion older by more than half a second than the row it follows: a late echo of an
/// earlier turn, which must not announce a finished turn.
bool isStaleCompletedRow(const SessionRow& row, const std::optional<SessionRow>& previous)
{
    if (row.state != QLatin1String("completed") || !previous || previous->state == QLatin1String("completed"))
        return false;
    const auto time = [](const SessionRow& r) {
        return r.lastUserMessageTime && !r.lastUserMessageTime->isEmpty()
                   ? BackendRows::parseTimestampText(*r.lastUserMessageTime)
                   : std::nullopt;
    };
    const auto current = time(row);
    const auto before = time(*previous);
    // A row at 10:00:00.000 after one at 10:00:00.600 is stale (600 ms); a gap of exactly 500 ms
    // is not. If either time is missing or unreadable, the row is not stale.
    return current && before && current->msecsTo(*before) > kStaleCompletionMs;
}

bool hasAssistantText(const SessionRow& row)
{
    return row.lastAssistantMessage && !row.lastAssistantMessage->trimmed().isEmpty();
}

}  // namespace

bool DonePushLedger::decide(const SessionRow& row, const std::optional<SessionRow>& previous)
{
    const QString& sessionId = row.sessionId;
    // Leaving the completed state cancels the debt, so text from a later turn cannot settle an
    // earlier one.
    if (row.state != QLatin1String("completed"))
        m_owed.remove(sessionId);
    if (row.replacedBy) {
        // A Codex child session: its parent speaks for it.
        m_owed.remove(sessionId);
        return false;
    }
    if (isStaleCompletedRow(row, previous)) {
        m_owed.remove(sessionId);
        Log::console(lcBackend, "Vestibrook",
                     QStringLiteral("done push stale-completed suppressed sid=") + MirrorSupport::shortId(sessionId));
        return false;
    }
    if (row.state != QLatin1String("completed"))
        return false;
    // Without a previous row this is false, so a session first seen as already completed announces
    // nothing unless a push is owed.
    return decideCompleted(row, previous && previous->state != QLatin1String("completed"));
}

bool DonePushLedger::decideCompleted(const SessionRow& row, bool justCompleted)
{
    const QString& sessionId = row.sessionId;
    const bool owed = m_owed.contains(sessionId);
    // A Codex turn that ended without text still finished: an owed push goes out with it.
    const bool decides = hasAssistantText(row)
                         || (row.isDoneCompletion && row.agentType == QLatin1String("Codex") && owed);
    // A turn that completes without text is marked here and returns false; when the next completed
    // row brings the text, it is no longer just completed, but the debt lets it through.
    if (!decides) {
        m_owed.insert(sessionId);
        return false;
    }
    m_owed.remove(sessionId);
    if (!justCompleted && !owed)
        return false;
    const QString turn = signature(row);
    if (m_decidedSignatures.value(sessionId) == turn)
        return false;
    // Stored at the decision itself, so another row of the same turn is refused from now on.
    m_decidedSignatures.insert(sessionId, turn);
    return true;
}

bool DonePushLedger::isDecided(const QString& sessionId, const QString& signature) const
{
    const auto decided = m_decidedSignatures.constFind(sessionId);
    return decided != m_decidedSignatures.cend() && *decided == signature;
}

// The message time identifies the turn when there is one, so a reply that changes later keeps the
// signature. Without it both texts stand in, and a changed reply then makes a new signature.
QString DonePushLedger::signature(const SessionRow& row)
{
    const QString turnKey = row.lastUserMessageTime && !row.lastUserMessageTime->isEmpty()
                                ? *row.lastUserMessageTime
                                : row.lastUserMessage.value_or(QString()) + kUnitSeparator
                                      + row.lastAssistantMessage.value_or(QString());
    return QStringList{row.state, row.agentType, turnKey, row.lastUserMessage.value_or(QString())}.join(kUnitSeparator);
}

QSet<QString> DonePushLedger::sessionIds() const
{
    // Starts from the owed sessions, as one may be waiting without ever having had a turn decided.
    QSet<QString> ids = m_owed;
    for (auto it = m_decidedSignatures.cbegin(); it != m_decidedSignatures.cend(); ++it)
        ids.insert(it.key());
    return ids;
}

void DonePushLedger::forget(const QString& sessionId)
{
    m_decidedSignatures.remove(sessionId);
    m_owed.remove(sessionId);
}

// Debts stay, so an owed push can still go out, and a turn decided before may be decided again.
void DonePushLedger::forgetDecided()
{
    m_decidedSignatures.clear();
}
