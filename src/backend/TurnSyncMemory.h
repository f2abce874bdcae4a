#pragma once

#include "backend/UploaderTypes.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

/// A transcript's state when the turn sync read it.
struct TranscriptSignature {
    QDateTime modified{};
    qint64 size = -1;  ///< -1 when unreadable

    bool operator==(const TranscriptSignature&) const = default;
};

/// What the conversation-turn sync remembers between runs: each transcript's state at its last
/// finished run, the last uploaded version of every turn, and the highest turn uploaded per
/// session with the transcript's state at that moment. Not thread-safe: the turns ledger keeps it
/// under its lock. Lives as long as the process.
class TurnSyncMemory {
public:
    using Signatures = QHash<QString, TranscriptSignature>;

    /// More remembered turns than this prunes those of sessions the mirror no longer writes.
    static constexpr qsizetype prunedAbove = 512;

    [[nodiscard]] bool isUnchanged(const QString& sessionId, const TranscriptSignature& signature) const;
    void recordSyncedSignatures(const Signatures& pending);
    /// Parses again next time even when the transcript stays as it is.
    void forgetSyncedSignature(const QString& sessionId) { m_syncedSignatures.remove(sessionId); }

    /// After an upload: the signatures and every row; over the limit, rows of sessions missing
    /// from `uploadedSessions` are dropped.
    void commitUploadedRows(const Signatures& pending, const QList<ConversationTurnRow>& rows,
                            const QSet<QString>& uploadedSessions);
    [[nodiscard]] std::optional<ConversationTurnRow> uploadedRow(const QString& turnKey) const;
    [[nodiscard]] bool hasUploadedRows(const QString& sessionId) const;
    [[nodiscard]] qsizetype uploadedRowCount() const { return m_uploadedRows.size(); }

    /// Whether the backend's rows above `maxTurn` must go: the first upload of a session, a new
    /// highest turn, or fewer turns from a transcript that shrank (fewer from one that did not
    /// shrink come from a partial read).
    [[nodiscard]] bool staleTurnsDue(const QString& sessionId, qint64 maxTurn, const Signatures& pending) const;
    /// Notes `maxTurn` as the session's highest uploaded turn, once the rows above it are gone.
    void recordTurnMax(const QString& sessionId, qint64 maxTurn, const Signatures& pending);

private:
    Signatures m_syncedSignatures;
    QHash<QString, ConversationTurnRow> m_uploadedRows;  // by turn key
    QHash<QString, qint64> m_turnMax;
    Signatures m_turnMaxSignatures;
};
