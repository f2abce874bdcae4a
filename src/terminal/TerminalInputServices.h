#pragma once

#include "terminal/TuiState.h"

#include <QDateTime>
#include <QJsonArray>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class TerminalInputInjector;

/// What the terminal input driver's parts reach outside themselves: the screen, the clock,
/// pauses, the realtime log and the phone. The driver keeps one and shares it with its parts.
struct TerminalInputServices {
    /// A fresh read of the tty's visible text; none when it cannot be read.
    std::function<std::optional<QString>(const QString& tty)> captureScreen;
    std::function<void(std::chrono::milliseconds)> pause;
    std::function<bool()> isMainThread;
    /// The realtime log in the private runtime directory.
    std::function<void(const QString& line)> realtimeLog;
    /// Writes the session's terminal-UI state to the backend (none clears it).
    std::function<void(const QString& sessionId, const std::optional<TuiState>& state,
                       const std::optional<QDateTime>& capturedAt)>
        publishTuiState;
    /// Shows a follow-up question as the session's live status (state "question").
    std::function<void(const QString& sessionId, const QJsonArray& questionData)> publishQuestion;
    /// Screen tails reach the log only when this answers true.
    std::function<bool()> debugMode;
    std::function<QDateTime()> now;

    /// Screens read through `injector`, real pauses and the realtime log; nothing published.
    [[nodiscard]] static TerminalInputServices system(TerminalInputInjector& injector);
    /// Every callback is set.
    [[nodiscard]] bool isComplete() const;
};
