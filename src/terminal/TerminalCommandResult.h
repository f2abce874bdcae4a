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
