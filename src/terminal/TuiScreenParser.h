#pragma once

#include "terminal/TuiState.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

/// Captured terminal screens read as what waits for the user. Pure functions, safe on any
/// thread; they never log and answer none for anything they do not recognise.
namespace TuiScreenParser {

/// The one entry from a captured screen to its state. The Claude recognisers (workspace trust,
/// computer use, question) run only when `agentName` names Claude; then numbered menus and
/// pickers under a heading are tried bottom-up, and last the block above the lowest footer.
[[nodiscard]] std::optional<TuiState> parseInteractiveTuiScreen(const QString& text, const QString& agentName,
                                                                const QDateTime& now = QDateTime::currentDateTimeUtc());

/// A line that heads a menu: a picker title, or a "select ..." or "choose" line.
[[nodiscard]] bool isMenuHeaderLine(const QString& line);
[[nodiscard]] std::optional<TuiState> parseComputerUseScreen(const QStringList& lines, const QString& agentName,
                                                             const QDateTime& now);
[[nodiscard]] std::optional<TuiState> parseQuestionScreen(const QStringList& lines, const QString& normalisedText,
                                                          const QString& agentName, const QDateTime& now);
[[nodiscard]] bool isQuestionTitleLine(const QString& line);

/// Whether the screen is the agent's full-screen transcript pager rather than its prompt.
[[nodiscard]] bool isTranscriptPagerScreen(const QString& text);
/// The line in which the agent confirms a model or effort change after `sentCommand`.
[[nodiscard]] std::optional<QString> findModelEffortConfirmationLine(const QString& text,
                                                                     const std::optional<QString>& sentCommand);

}  // namespace TuiScreenParser
