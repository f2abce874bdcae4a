#pragma once

#include "terminal/TuiState.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

/// Waits until a Claude Code terminal opened for the phone takes input: it reads the screen
/// fresh on every pass, leaves the transcript pager, mirrors a trust prompt to the phone while
/// it waits for the user, or confirms that prompt with Enter when asked; it gives up on a
/// logged-out screen or after a bounded number of passes. Blocks between passes: never on the
/// main thread.
class ClaudeTerminalReadiness {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    struct ProcessCheck {
        bool running = false;
        QString reason{};
    };

    struct Dependencies {
        /// A fresh read of the tty's visible text; none when it cannot be read.
        std::function<std::optional<QString>(const QString& tty)> captureScreen;
        /// Whether a Claude process runs on the tty (naming the session when that is required),
        /// and the process lines that tell why not.
        std::function<ProcessCheck(const QString& tty, const QString& sessionId, bool requireSessionMatch)> claudeRunsOnTTY;
        /// Delivers Enter through every route that types into the tty; true when delivered.
        std::function<bool(const QString& tty)> pressEnter;
        /// Delivers Enter through the visible terminal application only; true when delivered.
        std::function<bool(const QString& tty)> pressEnterVisibly;
        /// Closes the transcript pager when it shows.
        std::function<void(const QString& sessionId, const QString& tty)> recoverFromTranscriptPager;
        /// Shows (or with none clears) the session's terminal-UI state on the phone.
        std::function<void(const QString& sessionId, const std::optional<TuiState>& state)> publishTuiState;
        std::function<void(std::chrono::milliseconds)> pause;
        std::function<SteadyTime()> now;
        std::function<void(const QString&)> log;
        /// Every callback is set.
        [[nodiscard]] bool isComplete() const;
    };

    static constexpr int maximumPasses = 80;
    static constexpr int fallbackConfirmPass = 8;
    static constexpr int trustClearChecks = 12;

    explicit ClaudeTerminalReadiness(Dependencies dependencies);

    /// A Claude process runs on the tty; logs why not.
    [[nodiscard]] bool checkClaudeTerminalReady(const QString& tty, const QString& sessionId, bool requireSessionMatch);
    /// True once the screen is ready for input, false when logged out or never ready.
    [[nodiscard]] bool waitForClaudeTerminalInputReady(const QString& sessionId, const QString& tty,
                                                       const std::optional<QString>& agentName, bool autoConfirmTrust,
                                                       bool requireSessionMatch);
    /// Presses Enter on the trust prompt, then through the visible application if it stayed;
    /// true when the prompt went away.
    [[nodiscard]] bool confirmClaudeTrustPrompt(const QString& sessionId, const QString& tty);

private:
    struct WaitState;
    enum class PassOutcome { ready, loggedOut, nextPass };

    [[nodiscard]] PassOutcome runPass(WaitState& state);
    [[nodiscard]] PassOutcome onTrustPrompt(WaitState& state, const QString& screen);
    [[nodiscard]] PassOutcome onUnrecognisedScreen(WaitState& state, const QString& reason);
    [[nodiscard]] bool claudeInputReadyAfterTrust(const WaitState& state);
    [[nodiscard]] bool waitForClaudeTrustPromptToClear(const QString& sessionId, const QString& tty, const QString& source);
    [[nodiscard]] std::optional<QString> screenText(const QString& tty) const;
    [[nodiscard]] double secondsSince(SteadyTime time) const;

    Dependencies m_deps;
};
