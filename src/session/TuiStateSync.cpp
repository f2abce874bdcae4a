/*
 * Numbers each write so that its later answer can be checked against m_inFlight, which send()
 * fills and both the answer and clearAllBut() empty.
 */
#include "session/TuiStateSync.h"

TuiStateSync::TuiStateSync(ScreenScanLinks& links) : m_links(links) {}

TuiStateSync::~TuiStateSync() = default;

void TuiStateSync::send(const QString& sessionId, const std::optional<TuiState>& state, const QString& signature,
                        const std::optional<QDateTime>& capturedAt)
{
    const auto stored = m_signatures.constFind(sessionId);
    if (stored != m_signatures.constEnd() && *stored == signature)
        return;
    if (const auto sending = m_inFlight.constFind(sessionId);
        sending != m_inFlight.constEnd() && sending->signature == signature)
        return;
    // Numbers start at 1, so the 0 of a missing entry matches no write, and an answer arriving
    // after clearAllBut() is ignored.
    const quint64 number = ++m_counter;
    m_inFlight.insert(sessionId, InFlight{signature, number});
    m_links.syncTuiState(sessionId, state, capturedAt, [weak = std::weak_ptr(m_self), sessionId, signature, number](bool ok) {
        const auto self = weak.lock();
        if (!self)
            return;
        TuiStateSync& sync = **self;
        // A later write of the same session decides what the backend holds.
        if (sync.m_inFlight.value(sessionId).number != number)
            return;
        // Removed on failure too; otherwise the same signature would count as on its way and be
        // held back.
        sync.m_inFlight.remove(sessionId);
        if (ok)
            sync.m_signatures.insert(sessionId, signature);
    });
}

void TuiStateSync::clearAllBut(const QSet<QString>& liveIds)
{
    // A copy of the keys, because the loop removes from the hash.
    const QStringList signedIds = m_signatures.keys();
    for (const QString& sessionId : signedIds) {
        if (liveIds.contains(sessionId))
            continue;
        m_signatures.remove(sessionId);
        m_inFlight.remove(sessionId);
        m_links.syncTuiState(sessionId, std::nullopt, std::nullopt, [](bool) {});
    }
}
