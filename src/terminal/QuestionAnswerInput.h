#pragma once

#include "terminal/TerminalInjectionResult.h"
#include "terminal/TerminalInputTarget.h"
#include "terminal/TuiState.h"

#include <QString>

#include <optional>

class TerminalInputInjector;
class TerminalTyping;
class TuiStateCapture;
struct TerminalInputServices;

/// A question answer's keys: described in "[Qdiag]" lines before they are typed, typed by the
/// route that reaches the question (the Superset host's, key events, else the delivery chain)
/// while the agent holds the terminal, and watched until the question moves on.
class QuestionAnswerInput final {
public:
    /// What the check after an answer saw.
    struct SubmissionCheck {
        bool submitted = false;
        QString message;  ///< "Terminal input did not submit" when not submitted
        std::optional<TuiState> nextQuestion;
        bool operator==(const SubmissionCheck&) const = default;
    };

    static inline const QString notSubmittedMessage = QStringLiteral("Terminal input did not submit");

    /// Every argument outlives the answering.
    QuestionAnswerInput(TerminalInputInjector& injector, TerminalTyping& typing, TuiStateCapture& screen,
                        const TerminalInputServices& services);

    /// The "[Qdiag]" lines describing an answer about to be typed.
    void questionInjectDiagnostics(const QString& label, const TerminalInputTarget& target, const QString& rawCommand,
                                   const QString& keystrokes, const std::optional<TuiState>& state);
    /// Types planned answer keys; refused when the tty's foreground group is not the agent's.
    [[nodiscard]] TerminalInjectionResult injectQuestionAnswer(const QString& keystrokes,
                                                               const TerminalInputTarget& target);
    /// Watches the screen for 3.42 s: submitted, moved on to another question, or unchanged
    /// (then the input line is marked dirty).
    [[nodiscard]] SubmissionCheck verifyQuestionSubmission(const TerminalInputTarget& target,
                                                           const std::optional<QString>& agentName,
                                                           const QString& rawCommand,
                                                           const std::optional<TuiState>& baseline);

private:
    TerminalInputInjector& m_injector;
    TerminalTyping& m_typing;
    TuiStateCapture& m_screen;
    const TerminalInputServices& m_services;
};
