#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class QDateTime;
class QRegularExpression;
struct TuiOption;
struct TuiState;

/// The bottom layer of screen reading: captured terminal text made plain, the comparison forms
/// of a screen line, the line tests every recogniser shares and the grammar of a numbered menu
/// line. Pure functions, safe on any thread; the shared expressions are compiled once and
/// match Unicode white space, digits and word boundaries.
namespace TuiScreenText {

// Shared expressions, read by every menu parser.
/// A numbered menu line: optional cursor glyph, the number (1), a full stop, the rest (2).
[[nodiscard]] const QRegularExpression& tuiOptionLineRegex();
/// Two or more white-space characters: the column gap of a menu line.
[[nodiscard]] const QRegularExpression& tuiWhitespaceRunRegex();
/// A reasoning-effort line: optional marker glyph, the level word (1), "effort".
[[nodiscard]] const QRegularExpression& tuiEffortLineRegex();

// Escapes.
/// Cursor-forward moves as spaces (1 to 80), then every escape sequence removed.
[[nodiscard]] QString stripAnsiEscapes(const QString& text);
[[nodiscard]] QString expandCursorForwardEscapes(const QString& text);
/// One pass over the text dropping escape sequences, without expanding moves.
[[nodiscard]] QString stripAnsiEscapeScalars(const QString& text);

// Screen text as the parsers read it.
/// Escapes stripped, carriage returns made line feeds, no-break spaces made blanks.
[[nodiscard]] QString normalisedScreenText(const QString& captured);
/// The normalised text cut at every line break, each line trimmed, empty lines dropped.
[[nodiscard]] QStringList screenLines(const QString& normalised);

// Comparison forms of a line.
/// No-break spaces and middle dots as blanks, lowercased, trimmed.
[[nodiscard]] QString foldedForm(const QString& text);
/// The folded form without any white space: "enter to confirm" is "entertoconfirm".
[[nodiscard]] QString compactTuiKey(const QString& text);
/// `compactTuiKey` of a text already in folded form.
[[nodiscard]] QString compactOfFolded(QString folded);

/// The marker glyphs that lead picker and slash-command lines, and the blank.
[[nodiscard]] const QString& markerCharacters();
/// The text without any of `characters` at either end.
[[nodiscard]] QString trimCharacters(const QString& text, const QString& characters);

// Line tests.
[[nodiscard]] bool isCodeLikeLine(const QString& line);
[[nodiscard]] bool isTuiFooterHintLine(const QString& line);
[[nodiscard]] bool isFreeTextOptionLabel(const QString& label);
[[nodiscard]] bool isOptionLine(const QString& line);
/// Index of the last line whose folded form contains `phrase` (lower case), or -1.
[[nodiscard]] qsizetype lastLineContaining(const QStringList& lines, QStringView phrase);
/// Whether a line below `index` holds more than footer hints, frames and rules.
[[nodiscard]] bool hasMeaningfulLineAfter(const QStringList& lines, qsizetype index);
[[nodiscard]] bool isPermissionPromptText(const QStringList& lines);
/// The pieces between the matches, empty pieces kept.
[[nodiscard]] QStringList splitAtRegexMatches(const QString& text, const QRegularExpression& expression);

// Menu lines.
[[nodiscard]] std::optional<TuiOption> parseTuiOptionLine(const QString& line);
[[nodiscard]] QList<TuiOption> parseTuiOptionLines(const QStringList& lines);

/// The agent's workspace-trust question as a "terminal_choice" state; none for any other screen.
[[nodiscard]] std::optional<TuiState> parseWorkspaceTrustScreen(const QStringList& lines, const QString& agentName,
                                                                const QDateTime& now);

}  // namespace TuiScreenText
