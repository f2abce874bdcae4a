#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Codex's shell-command approval prompt as its terminal draws it: "Would you like to run the
// following command?", an optional "Reason:" line, the command on "$ " lines, numbered options
// and a footer. Pure text functions over captured screen text, safe on any thread.
//
// A prompt's screen state is answered as an optional flag: true when the screen shows the
// prompt of the expected command, false when it shows none (or an answered one, or plainly
// another command), absent when it cannot be told.

/// The command and reason a prompt shows.
struct CodexPromptScreen {
    std::optional<QString> reason;
    QString command;  ///< flattened to one line, never empty

    bool operator==(const CodexPromptScreen&) const = default;
};

/// The text without control sequences, operating-system commands and colour codes whose ESC
/// got lost; nothing else changes.
[[nodiscard]] QString stripTerminalEscapes(const QString& text);

/// The lines from the last prompt's anchor phrase to the end of the screen; absent without a prompt.
[[nodiscard]] std::optional<QStringList> codexPromptBlockLines(const QString& screenText);

/// Something below the prompt shows the agent moved on: an activity line, the transcript hint
/// or the composer's input line. Option lines do not count.
[[nodiscard]] bool isCodexPromptSuperseded(const QStringList& block);

/// One screen line as the grammar compares it: escapes, box drawing, bullets and option tails
/// removed, blank runs made one space.
[[nodiscard]] QString normalizeCodexPromptLine(const QString& line);

/// The prompt shortened its command ("…" or a "view all" hint), so it cannot be compared in full.
[[nodiscard]] bool codexPromptShowsTruncation(const QStringList& block);

/// The block holds the expected text line by line, its first line as a "$ " line or alone.
[[nodiscard]] bool codexPromptLinesContainCommand(const QStringList& block, const QString& expected);

/// The command prefix the "don't ask again" option offers.
[[nodiscard]] std::optional<QString> codexDontAskAgainPrefix(const QStringList& block);

/// Every line normalised, the non-empty ones joined by one space.
[[nodiscard]] QString flattenCodexScreenText(const QString& text);

/// The reason and command of the waiting prompt; absent without one or when it was answered.
[[nodiscard]] std::optional<CodexPromptScreen> parseCodexPromptScreen(const QString& screenText);

/// Whether the screen shows the waiting prompt of `expectedCommand` (see above).
[[nodiscard]] std::optional<bool> codexPromptMatchState(const QString& screenText, const QString& expectedCommand);

/// Whether a hidden terminal's raw output (lines placed by cursor moves as Codex's full-screen
/// view draws them, or ended by line feeds) ends on the waiting prompt of `command`: the command,
/// blank runs collapsed, stands in the last prompt, which nothing below has answered. A blank
/// command takes any prompt still waiting, never one answered before.
[[nodiscard]] bool codexPTYShowsBashPrompt(const QString& output, const QString& command);
