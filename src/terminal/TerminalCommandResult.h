#pragma once

#include "terminal/TuiState.h"

#include <QString>
#include <QStringList>

#include <optional>

/// How a command typed into an agent's terminal for the phone ended: its failure text, or the
/// message to report with what the screen showed afterwards.
struct TerminalCommandResult {
    std::optional<QString> error{};
    QString message{};
    std::optional<TuiState> state{};
    /// The model or effort changes the agent confirmed on screen: the only ones to record.
    QStringList confirmations{};
    /// Milliseconds from the command's start to the moment that counts for it; none where no
    /// time is reported.
    std::optional<qint64> durationMs{};

    [[nodiscard]] static TerminalCommandResult failure(const QString& error,
                                                       std::optional<qint64> durationMs = std::nullopt)
    {
        return {.error = error, .durationMs = durationMs};
    }
    bool operator==(const TerminalCommandResult&) const = default;
};

/// How an answer or key press from the island ended, for its caller to report.
struct LocalTerminalInputResult {
    enum class Stage {
        /// An answer while no question shows: nothing typed.
        questionUiMissing,
        /// The answer grammar makes no keys of the input: nothing typed.
        unsupportedInput,
        /// The keys were handed to the terminal.
        delivery,
    };
    Stage stage = Stage::unsupportedInput;
    bool delivered = false;
    int bytesInjected = 0;
    /// Why a delivered answer did not count: its question stayed on screen. Empty otherwise.
    QString notSubmitted{};
    bool operator==(const LocalTerminalInputResult&) const = default;
};
