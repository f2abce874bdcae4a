#pragma once

// Steps of the Codex turn list reading shared by its topic files and tests; not part of the
// reader's interface.

#include "transcripts/ConversationTurn.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

class QFileDevice;

namespace ConversationReader::detail {

using TurnList = QList<ConversationTurnData>;
using OptionalSeed = std::optional<TurnList>;

/// Characters kept of a user's message in a turn.
inline constexpr qsizetype kTurnUserTextLength = 2000;

/// Tail windows of 2, 4 and 8 MB, until one lines up with the seed or holds a whole turn; absent
/// when none could be lined up.
[[nodiscard]] std::optional<TurnList> readCodexTurnsFromTail(QFileDevice& file, quint64 size, int maxTurns,
                                                             const OptionalSeed& seed);
/// The window's turns renumbered after the first pair that matches the seed, merged with it.
[[nodiscard]] std::optional<TurnList> alignCodexTurnsWithSeed(const TurnList& windowTurns, const OptionalSeed& seed);
/// Re-creates the seed's running turn in front of a window that begins inside it.
[[nodiscard]] std::optional<TurnList> reparseWithActiveSeedTurn(QByteArrayView windowLines, const OptionalSeed& seed,
                                                                int maxTurns);
/// A "user_message" record holding `text`.
[[nodiscard]] std::optional<QByteArray> syntheticUserMessageLine(const QString& text);

void resetCodexTurnCache();

}  // namespace ConversationReader::detail
