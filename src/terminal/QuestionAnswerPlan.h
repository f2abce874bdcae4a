#pragma once

#include "terminal/TuiState.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

/// The answer commands of the phone and the island ("select:2", "select_many:1,3", "answer:"
/// with Base64 JSON, "text:...", "focus:K", "submit_question", "submit_text_question", key
/// words) and the keystrokes that carry one out on the question the screen shows. Pure and
/// safe on any thread; the only side effect is the optional diagnostic sink.
namespace QuestionAnswerPlan {

inline const QString returnKey = QStringLiteral("\r");
inline const QString escapeKey = QStringLiteral("\x1b");
inline const QString tabKey = QStringLiteral("\t");
inline const QString spaceKey = QStringLiteral(" ");
inline const QString upKey = QStringLiteral("\x1b[A");
inline const QString downKey = QStringLiteral("\x1b[B");
inline const QString rightKey = QStringLiteral("\x1b[C");
inline const QString leftKey = QStringLiteral("\x1b[D");

/// Receives the one diagnostic line the planner writes (the arrow navigation summary).
using DiagnosticSink = std::function<void(const QString& line)>;

/// An answer command of the grammar (not a bare key word).
[[nodiscard]] bool isQuestionAnswerCommand(const QString& command);
/// An answer command, or one of the key words that confirm or cancel a question.
[[nodiscard]] bool isQuestionFlowCommand(const QString& command);
/// A question-flow command, a "focus:" move or an arrow key: input meant for the agent's menus.
[[nodiscard]] bool isTerminalUICommand(const QString& command);
/// An option key that may be typed or listed: letters, digits, ".", "_" or "-", at most 16.
[[nodiscard]] bool isSafeOptionKey(const QString& key);

/// The keys that carry out `command` on `state`; empty when the command plans nothing.
[[nodiscard]] QString questionAnswerKeystrokes(const QString& command, const std::optional<TuiState>& state,
                                               const DiagnosticSink& diagnostics = {});
/// Cursor moves from the focused option to the option of `key`; nothing is confirmed.
[[nodiscard]] QString arrowKeysToOption(const QString& key, const std::optional<TuiState>& state);
[[nodiscard]] QString structuredAnswerKeystrokes(const QString& payload, const std::optional<TuiState>& state);
/// Moves onto the option of `key` and presses Return; none when no option has that key.
[[nodiscard]] std::optional<QString> arrowNavigateAndConfirmKeystrokes(const QString& key,
                                                                     const std::optional<TuiState>& state,
                                                                     const DiagnosticSink& diagnostics = {});
/// Spaces that leave exactly the options of `keys` ticked.
[[nodiscard]] QString multiSelectToggleKeystrokes(const QSet<QString>& keys, const std::optional<TuiState>& state);
/// Spaces at the positions the numbers name, counted from the top, whatever the screen shows.
[[nodiscard]] QString numberedToggleKeystrokes(const QStringList& numbers);
/// The key that picks the option: its own submit key, else the choice.
[[nodiscard]] QString resolveOptionSubmitKey(const QString& choice, const std::optional<TuiState>& state);
[[nodiscard]] std::optional<QString> freeTextOptionKey(const std::optional<TuiState>& state);
[[nodiscard]] bool hasFocusedSubmitOption(const std::optional<TuiState>& state);

[[nodiscard]] std::optional<int> firstFocusedOptionIndex(const QList<TuiOption>& options);
[[nodiscard]] std::optional<int> freeTextOptionIndex(const QList<TuiOption>& options);
[[nodiscard]] std::optional<int> optionIndexForKey(const QString& key, const QList<TuiOption>& options);

/// Each byte of the text's UTF-8 form as two lower-case hex digits, joined by blanks.
[[nodiscard]] QString hexDump(const QString& text, qsizetype maxBytes = -1);

}  // namespace QuestionAnswerPlan
