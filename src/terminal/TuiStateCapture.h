#pragma once

#include "terminal/TuiState.h"

#include <QDateTime>
#include <QString>

#include <optional>

struct TerminalInputServices;

/// The screen after input: read again (never on the main thread), parsed for the agent, and
/// its terminal-UI state or follow-up question published for the phone.
class TuiStateCapture final {
public:
    /// The screen after input: a new state, or the line confirming a model or effort change.
    struct Refresh {
        std::optional<TuiState> state;
        std::optional<QString> confirmation;
        bool operator==(const Refresh&) const = default;
    };

    /// `services` outlives the capture.
    explicit TuiStateCapture(const TerminalInputServices& services);

    /// A fresh capture of the tty's text; none on the main thread or for an empty screen.
    [[nodiscard]] std::optional<QString> freshScreen(const QString& tty);
    /// The screen's state parsed for the agent; none when unreadable or nothing waits.
    [[nodiscard]] std::optional<TuiState> captureAndParse(const QString& tty, const std::optional<QString>& agentName);
    /// `screen` parsed for the agent ("terminal" when none is named).
    [[nodiscard]] std::optional<TuiState> parse(const QString& screen, const std::optional<QString>& agentName) const;

    [[nodiscard]] std::optional<TuiState> captureTerminalTuiImmediately(const QString& sessionId, const QString& tty,
                                                                        const std::optional<QString>& agentName);
    /// Tries twice, after 120 and 280 ms; with `clear`, a screen with no state clears the phone's.
    [[nodiscard]] std::optional<TuiState> captureTerminalTuiAfterInput(const QString& sessionId, const QString& tty,
                                                                       const std::optional<QString>& agentName,
                                                                       bool clear);
    /// Watches the screen for up to 8.7 s for a new state or the confirmation of `input`; an answer
    /// whose question is still shown counts as nothing new.
    [[nodiscard]] Refresh refreshTuiStateAfterInput(const QString& sessionId, const QString& tty,
                                                    const std::optional<QString>& agentName, const QString& input,
                                                    const std::optional<TuiState>& before,
                                                    const std::optional<QString>& confirmationBefore);

    /// Writes (or with none clears) the session's terminal-UI state on the phone.
    void publish(const QString& sessionId, const std::optional<TuiState>& state,
                 const std::optional<QDateTime>& capturedAt = std::nullopt);
    /// Shows the next question of a prompt of several to the phone.
    void publishFollowUpQuestion(const QString& sessionId, const TuiState& state);

private:
    const TerminalInputServices& m_services;
};
