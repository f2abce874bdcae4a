/*
 * Remembers in hash maps what earlier sync runs finished, so that later ones can compare against
 * it. Signatures reach the memory from the caller's `pending` set, alone or together with the
 * uploaded rows. staleTurnsDue judges against what recordTurnMax stored last, so it has to be
 * asked before the new maximum is noted.
 */
#include "backend/TurnSyncMemory.h"

bool TurnSyncMemory::isUnchanged(const QString& sessionId, const TranscriptSignature& signature) const
{
    const auto found = m_syncedSignatures.constFind(sessionId);
    return found != m_syncedSignatures.cend() && *found == signature;
}

void TurnSyncMemory::recordSyncedSignatures(const Signatures& pending)
{
    for (auto it = pending.cbegin(); it != pending.cend(); ++it)
        m_syncedSignatures.insert(it.key(), it.value());
}

void TurnSyncMemory::commitUploadedRows(const Signatures& pending, const QList<ConversationTurnRow>& rows,
                                        const QSet<QString>& uploadedSessions)
{
    recordSyncedSignatures(pending);
    for (const ConversationTurnRow& row : rows)
        m_uploadedRows.insert(row.turnKey(), row);
    // The count may stay above the limit when the remaining rows all belong to uploaded sessions.
    if (m_uploadedRows.size() > prunedAbove)
        m_uploadedRows.removeIf([&](const auto& entry) { return !uploadedSessions.contains(entry.value().sessionId); });
}

std::optional<ConversationTurnRow> TurnSyncMemory::uploadedRow(const QString& turnKey) const
{
    const auto found = m_uploadedRows.constFind(turnKey);
    return found == m_uploadedRows.cend() ? std::nullopt : std::optional(*found);
}

bool TurnSyncMemory::hasUploadedRows(const QString& sessionId) const
{
    return std::any_of(m_uploadedRows.cbegin(), m_uploadedRows.cend(),
                       [&](const ConversationTurnRow& row) { return row.sessionId == sessionId; });
}

// With 12 noted, 13 is due and 12 is not; 9 is due only if the transcript shrank, say from 4,000
// to 3,000 bytes, or if no earlier signature was noted.
bool TurnSyncMemory::staleTurnsDue(const QString& sessionId, qint64 maxTurn, const Signatures& pending) const
{
    const auto previous = m_turnMax.constFind(sessionId);
    if (previous == m_turnMax.cend() || *previous < maxTurn)
        return true;
    if (*previous == maxTurn)
        return false;
    const auto now = pending.constFind(sessionId);
    if (now == pending.cend())
        return false;
    const auto before = m_turnMaxSignatures.constFind(sessionId);
    return before == m_turnMaxSignatures.cend() || now->size < before->size;
}

void TurnSyncMemory::recordTurnMax(const QString& sessionId, qint64 maxTurn, const Signatures& pending)
{
    m_turnMax.insert(sessionId, maxTurn);
    const auto now = pending.constFind(sessionId);
    // Without a pending signature the earlier one stays as the size to compare with.
    if (now != pending.cend())
        m_turnMaxSignatures.insert(sessionId, *now);
}
