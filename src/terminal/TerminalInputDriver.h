#pragma once

#include "terminal/TerminalCommandResult.h"
#include "terminal/TerminalInputServices.h"
#include "terminal/TerminalInputTarget.h"
#include "terminal/TuiOptionMatching.h"
#include "terminal/TuiState.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class TerminalInputInjector;

/// Types prompts, keys and question answers into an agent's terminal and reads the screen for
/// their effect, for the remote routes and the island. Its parts own each concern:
/// `TuiStateCapture` (the screen after input and what reaches the phone), `TerminalTyping`
/// (the delivery table, prompts and the sessions whose input line may hold stray text),
/// `QuestionAnswerInput` (an answer's keys and the check that the agent took them),
/// `TerminalKeyCommands` (the phone's and the island's key commands) and
/// `TerminalModelSelection` (model and effort changes). Every operation blocks its thread
/// (captures, typing, pauses) and runs off the main thread, where captures are refused.
class TerminalInputDriver final {
public:
    using PendingQuestion = std::function<std::optional<TuiState>()>;

    /// Types and reads through `injector`, which outlives the driver; `services` is complete.
    TerminalInputDriver(TerminalInputInjector& injector, TerminalInputServices services);
    ~TerminalInputDriver();
    Q_DISABLE_COPY_MOVE(TerminalInputDriver)

    // ── Typing ────────────────────────────────────────────────────────────────────────────
    /// Types `text` and submits it: pager closed, stray input cleared, one or two writes.
    [[nodiscard]] bool injectTerminalPrompt(const TerminalInputTarget& target, const QString& text,
                                            bool hasAttachments);
    [[nodiscard]] bool isPromptBufferDirty(const QString& sessionId) const;
    /// One text (a key, arrows, a word) with no preparation; true for an empty text.
    [[nodiscard]] bool injectTerminalTextWithFallbacks(const QString& text, const TerminalInputTarget& target);
    /// One text through the application showing the terminal alone, never written to the
    /// device; true for an empty text.
    [[nodiscard]] bool injectTerminalTextVisibly(const QString& text, const TerminalInputTarget& target);
    /// The tty's foreground group is still the agent's (or the agent's group is not known).
    [[nodiscard]] bool agentOwnsTerminal(const TerminalInputTarget& target);
    /// Closes the agent's transcript pager when it shows; true when no pager is (any longer) shown.
    [[nodiscard]] bool recoverFromTranscriptPager(const TerminalInputTarget& target);

    // ── Key commands and question answers ─────────────────────────────────────────────────
    /// A key word, "focus:" move or question answer of the phone; `pendingQuestion` stands in
    /// for a question the screen does not show; durations count from `started`.
    [[nodiscard]] TerminalCommandResult runTerminalInputCommand(const TerminalInputTarget& target,
                                                                const std::optional<QString>& agentName,
                                                                const QString& input,
                                                                const PendingQuestion& pendingQuestion,
                                                                const QElapsedTimer& started);
    /// An answer or key press from the island.
    [[nodiscard]] LocalTerminalInputResult runLocalTerminalInput(const TerminalInputTarget& target,
                                                                 const std::optional<QString>& agentName,
                                                                 const QString& input,
                                                                 const PendingQuestion& pendingQuestion);

    // ── Model and effort ──────────────────────────────────────────────────────────────────
    [[nodiscard]] TerminalCommandResult applyModelViaSlashCommand(const TerminalInputTarget& target,
                                                                  const std::optional<QString>& agentName,
                                                                  const AgentModelSelectionPayload& payload);
    [[nodiscard]] TerminalCommandResult applyModelViaPicker(const TerminalInputTarget& target,
                                                            const std::optional<QString>& agentName,
                                                            const AgentModelSelectionPayload& payload);
    [[nodiscard]] TerminalCommandResult applyCommandSelection(const TerminalInputTarget& target,
                                                              const std::optional<QString>& agentName,
                                                              const QString& text, const QString& asked);

    // ── The screen and the phone ──────────────────────────────────────────────────────────
    /// A fresh capture of the tty's text; none on the main thread or for an empty screen.
    [[nodiscard]] std::optional<QString> freshScreen(const QString& tty);
    [[nodiscard]] std::optional<TuiState> captureTerminalTuiAfterInput(const QString& sessionId, const QString& tty,
                                                                       const std::optional<QString>& agentName,
                                                                       bool clear);
    /// Writes (or with none clears) the session's terminal-UI state on the phone.
    void publish(const QString& sessionId, const std::optional<TuiState>& state);
    /// Shows the next question of a prompt of several to the phone.
    void publishFollowUpQuestion(const QString& sessionId, const TuiState& state);
    /// Appends a line to the realtime log.
    void realtimeLog(const QString& line) const;

private:
    class Private;
    std::unique_ptr<Private> d;
};
