#pragma once

#include "terminal/TerminalInjectionResult.h"
#include "terminal/TerminalInputTarget.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <mutex>

class TerminalInputInjector;
class TuiStateCapture;
struct TerminalInputServices;

/// Typing into an agent's terminal: the delivery table (which routes each kind of text may
/// take), prompts with the transcript pager closed and a half-typed input line cleared first,
/// written in one piece or two, and the sessions whose input line may hold stray text. That
/// set is shared by every delivery and guarded by its own lock. Blocks its thread.
class TerminalTyping final {
public:
    /// The rows of the delivery table: which routes one kind of text may take.
    enum class ChainUse { singleText, terminalKey, clearKey, pagerKey, combinedWrite, splitWrite, terminalAppRetry };

    /// Prompts up to this many characters on one line are written with their Return in one piece.
    static constexpr qsizetype combinedWriteLimit = 240;

    /// Every argument outlives the typing.
    TerminalTyping(TerminalInputInjector& injector, TuiStateCapture& screen, const TerminalInputServices& services);

    [[nodiscard]] TerminalInjectionResult deliver(const QString& text, const TerminalInputTarget& target, ChainUse use);
    /// One text (a key, arrows, a word) with no preparation; true for an empty text.
    [[nodiscard]] bool injectTerminalTextWithFallbacks(const QString& text, const TerminalInputTarget& target);
    /// One text through the application showing the terminal alone (its scripting, then its
    /// control interface), never written to the device; true for an empty text.
    [[nodiscard]] bool injectTerminalTextVisibly(const QString& text, const TerminalInputTarget& target);
    /// The tty's foreground group is still the agent's (or the agent's group is not known).
    [[nodiscard]] bool agentOwnsTerminal(const TerminalInputTarget& target);

    /// Types `text` and submits it: pager closed, stray input cleared, one or two writes.
    [[nodiscard]] bool injectTerminalPrompt(const TerminalInputTarget& target, const QString& text,
                                            bool hasAttachments);
    /// Closes the agent's transcript pager when it shows; true when no pager is (any longer) shown.
    [[nodiscard]] bool recoverFromTranscriptPager(const TerminalInputTarget& target);

    /// The session's input line may hold stray text: the next prompt clears it first.
    void markPromptBufferDirty(const QString& sessionId);
    [[nodiscard]] bool isPromptBufferDirty(const QString& sessionId) const;
    /// Whether the input line (the lowest line led by a prompt marker) holds `text`; an echo of
    /// a submitted prompt higher up does not count.
    [[nodiscard]] static bool inputLineHoldsText(const QStringList& screenLines, const QString& text);

private:
    /// Empties the agent's input line with ^U, ^A, ^K.
    [[nodiscard]] bool clearTerminalPromptBuffer(const TerminalInputTarget& target);
    /// Some bytes of a delivery reached the terminal: the session is dirty until a clear succeeds.
    void markPartialPromptWrite(const TerminalInputTarget& target, const QString& reason);
    /// Clears a dirty session's input line; true when the session is (now) clean.
    [[nodiscard]] bool recoverDirtyPromptBuffer(const TerminalInputTarget& target);
    /// Whether the agent's input line still holds `text` unsubmitted.
    [[nodiscard]] bool screenShowsPendingPrompt(const QString& tty, const QString& text);
    [[nodiscard]] bool writePromptSplit(const TerminalInputTarget& target, const QString& text);
    [[nodiscard]] bool retryTerminalAppSubmit(const TerminalInputTarget& target);
    void setDirty(const QString& sessionId, bool dirty);

    TerminalInputInjector& m_injector;
    TuiStateCapture& m_screen;
    const TerminalInputServices& m_services;
    mutable std::mutex m_dirtyLock;
    QSet<QString> m_dirtyRemotePromptSessions;
};
