#pragma once

#include "backend/UploaderTypes.h"
#include "transcripts/ConversationTurn.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

/// How the `conversation_turns` rows of one turn are reconciled when several versions of it meet
/// (a fresh parse, the row uploaded last time, the backend's own copy), so that text the phone
/// already shows is never lost to a parse that saw less of the turn. Pure; any thread.
namespace TurnRows {

using TurnData = ConversationReader::ConversationTurnData;
using Seed = QHash<QString, ExistingConversationTurnSnapshot>;

/// The most a merged assistant preview may hold, in characters.
constexpr qsizetype assistantPreviewMergeLimit = 100'000;

[[nodiscard]] QString turnKey(const QString& sessionId, qint64 turnNumber);
/// The sub-agents as a compact JSON array of {name, duration, isRunning}; "[]" when empty.
[[nodiscard]] QString encodeSubAgentsJSON(const QList<TurnData::SubAgent>& subAgents);

// ── Merging two versions of one turn ─────────────────────────────────────────────────────
/// Both not blank and neither (trimmed) contains the other.
[[nodiscard]] bool assistantPreviewsAreDistinct(const std::optional<QString>& a, const std::optional<QString>& b);
/// The containing text, or both joined (longer first) and cut to the merge limit.
[[nodiscard]] std::optional<QString> mergeAssistantPreviews(const std::optional<QString>& newer,
                                                            const std::optional<QString>& previous);
/// A running turn, or one whose preview overlaps the previous one, keeps what the previous held;
/// every turn keeps the previous one's phone command and each of its tool calls.
[[nodiscard]] ConversationTurnRow mergeTurnRows(const ConversationTurnRow& newer, const ConversationTurnRow& previous);
/// `row` reconciled with `uploaded`, the last uploaded version of its turn; once uploaded, a
/// turn keeps its prompt text.
[[nodiscard]] ConversationTurnRow preserveUploadedTurnRow(const ConversationTurnRow& row,
                                                          const std::optional<ConversationTurnRow>& uploaded);
[[nodiscard]] qint64 turnRowScore(const ConversationTurnRow& row);
/// The richer of two rows of one turn; on a tie the later time stamp, `candidate` when equal.
[[nodiscard]] const ConversationTurnRow& preferredTurnRow(const ConversationTurnRow& candidate,
                                                          const ConversationTurnRow& kept);
/// One row per turn key, at the position of its first row.
[[nodiscard]] QList<ConversationTurnRow> dedupeTurnRows(const QList<ConversationTurnRow>& rows);

// ── The backend's own copy of a session's turns ──────────────────────────────────────────
/// The newest `limit` snapshots as turn data, newest first; blank prompts left out.
[[nodiscard]] QList<TurnData> turnDataFromRemoteSnapshots(QList<ExistingConversationTurnSnapshot> snapshots,
                                                          qsizetype limit);
[[nodiscard]] std::optional<TurnData> turnDataFromSnapshot(const ExistingConversationTurnSnapshot& snapshot);
/// The stored version of `row`'s turn, when it has the same prompt.
[[nodiscard]] std::optional<ConversationTurnRow> restoreTurnRowFromSnapshot(
    const ExistingConversationTurnSnapshot& snapshot, const ConversationTurnRow& row);
[[nodiscard]] std::optional<ConversationTurnRow> restoreTurnRowFromSeed(const Seed& seed, const QString& key,
                                                                        const ConversationTurnRow& row);

// ── Turns older than the newest one ──────────────────────────────────────────────────────
/// What the older-turn guard did to a row, for the sync log.
struct OlderTurnGuard {
    enum class Outcome { unchanged, timestampPin, divergentPin };
    ConversationTurnRow row{};
    Outcome outcome = Outcome::unchanged;
    QString baselineSource{};  ///< "cache" or "remote" for a divergent pin
    qsizetype persistedLength = 0;
    qsizetype currentLength = 0;
};
/// An older turn keeps its uploaded time stamp, is never running, and keeps its uploaded text
/// when a later parse reads a different answer under the same prompt.
[[nodiscard]] OlderTurnGuard guardOlderTurn(const ConversationTurnRow& row,
                                            const std::optional<ConversationTurnRow>& cached,
                                            const std::optional<ConversationTurnRow>& remote);

/// Character count of the trimmed text; 0 when absent.
[[nodiscard]] qsizetype trimmedLength(const std::optional<QString>& text);

}  // namespace TurnRows
