#pragma once

#include "backend/TurnSyncMemory.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>

/// What the turns mirror keeps between runs: the turn-sync memory, the transcripts and sessions
/// being parsed, the sessions with a retry waiting, and when the periodic pass last ran. Locked:
/// runs go on the turns-sync worker thread as well as on the main thread.
class TurnsMirrorLedger {
public:
    /// A skip reason ("unchanged", "inflight", "session-inflight"), or none after claiming the
    /// parse of the session's transcript in that state.
    [[nodiscard]] std::optional<QString> claimParse(const QString& sessionId, const TranscriptSignature& signature,
                                                    const QString& parseSignature);
    void releaseParses(const QStringList& parseSignatures, const QStringList& sessionIds);
    [[nodiscard]] bool isParsing(const QString& sessionId) const;

    /// Notes a retry waiting for the session; false when one waits already.
    [[nodiscard]] bool claimDeferredRetry(const QString& sessionId);
    void endDeferredRetry(const QString& sessionId);

    /// Claims the periodic pass at `now` when `intervalMs` have passed since the last one.
    [[nodiscard]] bool claimPass(const QDateTime& now, qint64 intervalMs);
    /// The next periodic pass runs whenever the last one ran.
    void resetPass();

    /// Runs `work` on the turn-sync memory under the lock; `work` must not block.
    template <typename Work>
    auto withMemory(Work work)
    {
        std::lock_guard guard(m_lock);
        return work(m_memory);
    }
    template <typename Work>
    auto withMemory(Work work) const
    {
        std::lock_guard guard(m_lock);
        return work(m_memory);
    }

private:
    mutable std::mutex m_lock;
    TurnSyncMemory m_memory;
    QSet<QString> m_parsingSignatures;
    QSet<QString> m_parsingSessionIds;
    QSet<QString> m_deferredRetrySessionIds;
    std::optional<QDateTime> m_lastPass;
};
