/*
 * Grants claims under one mutex, so that testing whether work is taken and taking it are a single
 * step. `claimParse` pairs with `releaseParses` and `claimDeferredRetry` with `endDeferredRetry`;
 * a claim stays until its other half is called. No method here calls another, since the mutex
 * isn't recursive.
 */
#include "backend/TurnsMirrorLedger.h"

std::optional<QString> TurnsMirrorLedger::claimParse(const QString& sessionId, const TranscriptSignature& signature,
                                                     const QString& parseSignature)
{
    std::lock_guard guard(m_lock);
    if (m_memory.isUnchanged(sessionId, signature))
        return QStringLiteral("unchanged");
    if (m_parsingSignatures.contains(parseSignature))
        return QStringLiteral("inflight");
    // Reached when the session is being read in a different state, say before its file grew, so
    // the caller can tell this from "inflight".
    if (m_parsingSessionIds.contains(sessionId))
        return QStringLiteral("session-inflight");
    m_parsingSignatures.insert(parseSignature);
    m_parsingSessionIds.insert(sessionId);
    return std::nullopt;
}

void TurnsMirrorLedger::releaseParses(const QStringList& parseSignatures, const QStringList& sessionIds)
{
    std::lock_guard guard(m_lock);
    for (const QString& signature : parseSignatures)
        m_parsingSignatures.remove(signature);
    for (const QString& sessionId : sessionIds)
        m_parsingSessionIds.remove(sessionId);
}

bool TurnsMirrorLedger::isParsing(const QString& sessionId) const
{
    std::lock_guard guard(m_lock);
    return m_parsingSessionIds.contains(sessionId);
}

bool TurnsMirrorLedger::claimDeferredRetry(const QString& sessionId)
{
    std::lock_guard guard(m_lock);
    if (m_deferredRetrySessionIds.contains(sessionId))
        return false;
    m_deferredRetrySessionIds.insert(sessionId);
    return true;
}

void TurnsMirrorLedger::endDeferredRetry(const QString& sessionId)
{
    std::lock_guard guard(m_lock);
    m_deferredRetrySessionIds.remove(sessionId);
}

bool TurnsMirrorLedger::claimPass(const QDateTime& now, qint64 intervalMs)
{
    std::lock_guard guard(m_lock);
    // Without an earlier pass the claim succeeds; at 15000 ms, a gap of 14999 is refused and
    // leaves `m_lastPass` alone.
    if (m_lastPass && m_lastPass->msecsTo(now) < intervalMs)
        return false;
    m_lastPass = now;
    return true;
}

void TurnsMirrorLedger::resetPass()
{
    std::lock_guard guard(m_lock);
    m_lastPass.reset();
}
