#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

struct PermissionInfo;

namespace ConversationReader {
struct ConversationInfo;
}

/// The texts and tints of a permission card, from the request's raw strings.
namespace PermissionCardText {

/// Drops terminal escape sequences (an unfinished one takes the rest of the text with it) and
/// colour codes that lost their escape character.
[[nodiscard]] QString stripCardTextEscapes(const QString& text);
/// Escapes stripped, line ends unified, runs of blanks folded, each line and the whole trimmed.
[[nodiscard]] QString cleanPermissionCardText(const QString& text);

/// "deny" for an option that says no, else "approve"; the view turns these into red and green.
[[nodiscard]] QString optionTint(const QString& label);
/// The button's text: "No (all)" for a no in a Codex card that stands for several prompts, and
/// "Denying"/"Approving" while this option's decision is on its way.
[[nodiscard]] QString optionLabel(const QString& label, bool codexMultiPrompt, bool submitting);

// Folding near-identical requests of a session into one card.

/// The command a description ends with: its last "$ " line, else its last line that starts with
/// a backquote and holds a blank; none when neither gives a non-empty command.
[[nodiscard]] std::optional<QString> permissionCommandLine(const QString& description);
/// The cleaned command lower-cased, without quotes, backquotes or white space.
[[nodiscard]] QString permissionCommandMatchKey(const QString& command);
/// Equal keys, or keys of at least 80 characters that agree in their first 220.
[[nodiscard]] bool permissionCommandsMatch(const std::optional<QString>& a, const std::optional<QString>& b);
/// The cleaned description lower-cased, without line-count markers ("[12 lines]") or white space.
[[nodiscard]] QString permissionDescriptionMatchKey(const QString& description);
/// The requests in order, each left out when it repeats a kept one of the same session and tool
/// (the same command, or the same description give or take case, spacing and line counts).
[[nodiscard]] QList<PermissionInfo> dedupePermissionCards(const QList<PermissionInfo>& requests);

/// A Codex session waiting on a "Bash" request whose text is only a piece of its transcript view.
[[nodiscard]] bool isCodexBashPermissionArtifact(const ConversationReader::ConversationInfo& conversation);
/// The request a card stands for when the session waits on a permission the pending set does
/// not hold: the session's own tool and description with "Yes" and "No"; none without a tool.
[[nodiscard]] std::optional<PermissionInfo> conversationPermissionFallback(
    const ConversationReader::ConversationInfo& conversation, const QDateTime& now);

}  // namespace PermissionCardText
