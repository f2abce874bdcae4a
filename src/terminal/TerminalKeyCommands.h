#pragma once

#include "terminal/QuestionAnswerInput.h"
#include "terminal/TerminalCommandResult.h"
#include "terminal/TerminalInputTarget.h"
#include "terminal/TuiState.h"

#include <QElapsedTimer>
#include <QString>

#include <functional>
#include <optional>

class TerminalTyping;
class TuiStateCapture;
struct TerminalInputServices;

/// Key words, "focus:" moves and question answers from the phone and the island: planned
/// against what the screen (or, for an answer, the session's pending question) shows, typed,
/// and followed until the screen shows their effect.
class TerminalKeyCommands final {
public:
    /// The session model's pending question, for a question the screen parser cannot read.
    using PendingQuestion = std::function<std::optional<TuiState>()>;

    /// Every argument outlives the commands.
    TerminalKeyCommands(TerminalTyping& typing, QuestionAnswerInput& answers, TuiStateCapture& screen,
                        const TerminalInputServices& services);

    /// A key word, "focus:" move or question answer, from the screen read before it to the
    /// screen after it; durations count from `started`.
    [[nodiscard]] TerminalCommandResult runTerminalInputCommand(const TerminalInputTarget& target,
                                                                const std::optional<QString>& agentName,
                                                                const QString& input,
                                                                const PendingQuestion& pendingQuestion,
                                                                const QElapsedTimer& started);

    /// An answer or key press from the island, typed and, for an answer, watched until the
    /// question moves on; a next question is published.
    [[nodiscard]] LocalTerminalInputResult runLocalTerminalInput(const TerminalInputTarget& target,
                                                                 const std::optional<QString>& agentName,
                                                                 const QString& input,
                                                                 const PendingQuestion& pendingQuestion);

private:
    /// The state a question answer is planned against; none when no question shows.
    [[nodiscard]] std::optional<TuiState> visibleQuestion(const TerminalInputTarget& target,
                                                          const std::optional<QString>& agentName,
                                                          const PendingQuestion& pendingQuestion);
    /// Whether the terminal shows the pending question the screen parser could not read.
    [[nodiscard]] bool pendingQuestionOnScreen(const TerminalInputTarget& target, const TuiState& pending);
    /// The screen's state before a key command; none for input that is no terminal-UI input.
    [[nodiscard]] std::optional<TuiState> keyCommandState(const TerminalInputTarget& target,
                                                          const std::optional<QString>& agentName,
                                                          const QString& input);
    /// Types planned keys: an answer by the question route (after its diagnostics under
    /// `label`), anything else by the delivery chain.
    [[nodiscard]] TerminalInjectionResult typeInput(const TerminalInputTarget& target, bool answer,
                                                    const QString& input, const QString& keys,
                                                    const std::optional<TuiState>& state, const QString& label);
    /// The check after a typed answer; a next question it sees is published.
    [[nodiscard]] QuestionAnswerInput::SubmissionCheck confirmAnswer(const TerminalInputTarget& target,
                                                                     const std::optional<QString>& agentName,
                                                                     const QString& input,
                                                                     const std::optional<TuiState>& state);

    TerminalTyping& m_typing;
    QuestionAnswerInput& m_answers;
    TuiStateCapture& m_screen;
    const TerminalInputServices& m_services;
};
