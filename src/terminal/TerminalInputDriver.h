#pragma once

#include "terminal/TerminalCommandResult.h"
#include "terminal/TerminalInputInjector.h"
#include "terminal/TuiOptionMatching.h"
#include "terminal/TuiState.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

/// The terminal a delivery types into: the session it belongs to, its tty, and the foreground
/// process group of the agent that must still own it when the keys go in (none: not known).
struct TerminalInputTarget {
    QString sessionId;
    QString tty;
    std::optional<int> agentProcessGroup;
};

/// Types prompts and question answers into an agent's terminal and reads the screen for their
/// effect: the transcript pager closed first, a half-typed input line cleared, one delivery
/// route chosen per use, the answered question watched until it moves on. Every operation
/// blocks its thread (captures, typing, pauses) and runs off the main thread, where captures
/// are refused. The set of terminals whose input line may hold stray text is shared by all
/// deliveries and guarded by its own lock.
class TerminalInputDriver final {
public:
    struct Dependencies {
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
        [[nodiscard]] static Dependencies system(TerminalInputInjector& injector);
    };

    /// What the check after an answer saw.
    struct SubmissionCheck {
        bool submitted = false;
        QString message;  ///< "Terminal input did not submit" when not submitted
        std::optional<TuiState> nextQuestion;
        bool operator==(const SubmissionCheck&) const = default;
    };

    /// The screen after input: a new state, or the line confirming a model or effort change.
    struct Refresh {
        std::optional<TuiState> state;
        std::optional<QString> confirmation;
        bool operator==(const Refresh&) const = default;
    };

    static inline const QString notSubmittedMessage = QStringLiteral("Terminal input did not submit");
    /// Prompts up to this many characters on one line are written with their Return in one piece.
    static constexpr qsizetype combinedWriteLimit = 240;

    /// Types and reads through `injector`, which outlives the driver.
    TerminalInputDriver(TerminalInputInjector& injector, Dependencies dependencies);

    // ── Prompts ───────────────────────────────────────────────────────────────────────────
    /// Types `text` and submits it: pager closed, stray input cleared, one or two writes.
    [[nodiscard]] bool injectTerminalPrompt(const TerminalInputTarget& target, const QString& text,
                                            bool hasAttachments);
    /// Empties the agent's input line with ^U, ^A, ^K.
    [[nodiscard]] bool clearTerminalPromptBuffer(const TerminalInputTarget& target);
    /// One text (a key, arrows, a word) with no preparation; true for an empty text.
    [[nodiscard]] bool injectTerminalTextWithFallbacks(const QString& text, const TerminalInputTarget& target);
    /// One text through the application showing the terminal alone (its scripting, then its
    /// control interface), never written to the device; true for an empty text.
    [[nodiscard]] bool injectTerminalTextVisibly(const QString& text, const TerminalInputTarget& target);
    /// The tty's foreground group is still the agent's (or the agent's group is not known).
    [[nodiscard]] bool agentOwnsTerminal(const TerminalInputTarget& target);
    /// Whether the agent's input line still holds `text` unsubmitted.
    [[nodiscard]] bool screenShowsPendingPrompt(const QString& tty, const QString& text);
    /// Closes the agent's transcript pager when it shows; true when no pager is (any longer) shown.
    [[nodiscard]] bool recoverFromTranscriptPager(const TerminalInputTarget& target);
    /// Some bytes of a delivery reached the terminal: the session is dirty until a clear succeeds.
    void markPartialPromptWrite(const TerminalInputTarget& target, const QString& reason);
    /// Clears a dirty session's input line; true when the session is (now) clean.
    [[nodiscard]] bool recoverDirtyPromptBuffer(const TerminalInputTarget& target);
    [[nodiscard]] bool isPromptBufferDirty(const QString& sessionId) const;
    /// Whether the input line (the lowest line led by a prompt marker) holds `text`; an echo of
    /// a submitted prompt higher up does not count.
    [[nodiscard]] static bool inputLineHoldsText(const QStringList& screenLines, const QString& text);

    // ── Question answers ──────────────────────────────────────────────────────────────────
    /// The "[Qdiag]" lines describing an answer about to be typed.
    void questionInjectDiagnostics(const QString& label, const TerminalInputTarget& target, const QString& rawCommand,
                                   const QString& keystrokes, const std::optional<TuiState>& state);
    /// Types planned answer keys; refused when the tty's foreground group is not the agent's.
    [[nodiscard]] TerminalInjectionResult injectQuestionAnswer(const QString& keystrokes,
                                                               const TerminalInputTarget& target);
    /// Watches the screen for 3.42 s: submitted, moved on to another question, or unchanged.
    [[nodiscard]] SubmissionCheck verifyQuestionSubmission(const TerminalInputTarget& target,
                                                           const std::optional<QString>& agentName,
                                                           const QString& rawCommand,
                                                           const std::optional<TuiState>& baseline);

    // ── Key commands of the phone ─────────────────────────────────────────────────────────
    /// A key word, "focus:" move or question answer, from the screen read before it to the
    /// screen after it. `pendingQuestion` stands in for a question the screen does not show;
    /// durations count from `started`.
    [[nodiscard]] TerminalCommandResult runTerminalInputCommand(
        const TerminalInputTarget& target, const std::optional<QString>& agentName, const QString& input,
        const std::function<std::optional<TuiState>()>& pendingQuestion, const QElapsedTimer& started);

    /// An answer or key press from the island: planned against what the screen (or, for an
    /// answer, the pending question) shows, typed and, for an answer, watched until the
    /// question moves on; a next question is published.
    [[nodiscard]] LocalTerminalInputResult runLocalTerminalInput(
        const TerminalInputTarget& target, const std::optional<QString>& agentName, const QString& input,
        const std::function<std::optional<TuiState>()>& pendingQuestion);

    // ── Model and effort through slash commands ───────────────────────────────────────────
    /// Types "/model <alias>", then "/effort <level>" when one is asked for, reading the
    /// agent's confirmation line after each; the message holds one line per change. A model
    /// change stays confirmed when the effort change after it fails.
    [[nodiscard]] TerminalCommandResult applyModelViaSlashCommand(const TerminalInputTarget& target,
                                                        const std::optional<QString>& agentName,
                                                        const AgentModelSelectionPayload& payload);
    /// Opens the agent's model picker, moves to the model (and the effort, in the picker or in
    /// the reasoning picker after it) and submits; the agent's confirmation, if it shows one.
    [[nodiscard]] TerminalCommandResult applyModelViaPicker(const TerminalInputTarget& target,
                                                            const std::optional<QString>& agentName,
                                                            const AgentModelSelectionPayload& payload);
    /// Types a slash command or prompt and reads what the screen shows after it; `asked`
    /// describes the change when the agent confirms none.
    [[nodiscard]] TerminalCommandResult applyCommandSelection(const TerminalInputTarget& target,
                                                              const std::optional<QString>& agentName,
                                                              const QString& text, const QString& asked);

    // ── Screen state after input ──────────────────────────────────────────────────────────
    [[nodiscard]] std::optional<TuiState> captureTerminalTuiImmediately(const QString& sessionId, const QString& tty,
                                                                        const std::optional<QString>& agentName);
    [[nodiscard]] std::optional<TuiState> captureTerminalTuiAfterInput(const QString& sessionId, const QString& tty,
                                                                       const std::optional<QString>& agentName,
                                                                       bool clear);
    [[nodiscard]] Refresh refreshTuiStateAfterInput(const QString& sessionId, const QString& tty,
                                                    const std::optional<QString>& agentName, const QString& input,
                                                    const std::optional<TuiState>& before,
                                                    const std::optional<QString>& confirmationBefore);
    /// A fresh capture of the tty's text; none on the main thread or for an empty screen.
    [[nodiscard]] std::optional<QString> freshScreen(const QString& tty);
    /// Appends a line to the realtime log.
    void realtimeLog(const QString& line) const { m_deps.realtimeLog(line); }
    /// Writes (or with none clears) the session's terminal-UI state on the phone.
    void publish(const QString& sessionId, const std::optional<TuiState>& state,
                 const std::optional<QDateTime>& capturedAt = std::nullopt);
    /// Shows the next question of a prompt of several to the phone.
    void publishFollowUpQuestion(const QString& sessionId, const TuiState& state);
    /// The screen's state parsed for the agent; none when unreadable or nothing waits.
    [[nodiscard]] std::optional<TuiState> captureAndParse(const QString& tty, const std::optional<QString>& agentName);

private:
    /// The rows of the delivery table: which routes one kind of text may take.
    enum class ChainUse { singleText, terminalKey, clearKey, pagerKey, combinedWrite, splitWrite, terminalAppRetry };

    [[nodiscard]] TerminalInjectionResult deliver(const QString& text, const TerminalInputTarget& target, ChainUse use);
    /// Types one slash command; what the screen showed after it, none when typing failed.
    [[nodiscard]] std::optional<Refresh> typeSlashCommand(const TerminalInputTarget& target,
                                                          const std::optional<QString>& agentName, const QString& text);
    /// The state a question answer is planned against; none when no question shows.
    [[nodiscard]] std::optional<TuiState> visibleQuestion(
        const TerminalInputTarget& target, const std::optional<QString>& agentName,
        const std::function<std::optional<TuiState>()>& pendingQuestion);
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
    [[nodiscard]] SubmissionCheck confirmAnswer(const TerminalInputTarget& target,
                                                const std::optional<QString>& agentName, const QString& input,
                                                const std::optional<TuiState>& state);
    /// Types picker keys (nothing for none) and reads the picker again into `state`.
    [[nodiscard]] bool movePicker(const TerminalInputTarget& target, const std::optional<QString>& agentName,
                                  const QString& keys, TuiState& state);
    [[nodiscard]] bool writePromptSplit(const TerminalInputTarget& target, const QString& text);
    [[nodiscard]] bool retryTerminalAppSubmit(const TerminalInputTarget& target);
    void setDirty(const QString& sessionId, bool dirty);

    TerminalInputInjector& m_injector;
    Dependencies m_deps;
    mutable std::mutex m_dirtyLock;
    QSet<QString> m_dirtyRemotePromptSessions;
};
