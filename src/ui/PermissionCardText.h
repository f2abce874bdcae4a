#pragma once

#include <QString>

/// The texts and tints of a permission card, from the request's raw strings.
namespace PermissionCardText {

/// Drops terminal escape sequences (an unfinished one takes the rest of the text with it) and
/// colour codes that lost their escape character.
[[nodiscard]] QString stripEscapes(const QString& text);
/// Escapes stripped, line ends unified, runs of blanks folded, each line and the whole trimmed.
[[nodiscard]] QString clean(const QString& text);

/// "deny" for an option that says no, else "approve"; the view turns these into red and green.
[[nodiscard]] QString optionTint(const QString& label);
/// The button's text: "No (all)" for a no in a Codex card that stands for several prompts, and
/// "Denying"/"Approving" while this option's decision is on its way.
[[nodiscard]] QString optionLabel(const QString& label, bool codexMultiPrompt, bool submitting);

}  // namespace PermissionCardText
