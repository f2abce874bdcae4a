/*
 * Stands in for the terminal and IDE routes that remote commands take, without touching a real
 * terminal. Most routes log a line through record() and then return the answer field the test has
 * set; the log is read back with calls() or callsOf(). One mutex guards the log and the use of
 * `screens` during a capture. The other fields are read without it, so a test must set them before
 * another thread starts calling.
 */
#pragma once

#include "backend/RemoteCommandRoutes.h"

#include <QStringList>

#include <chrono>
#include <mutex>
#include <thread>

/// Routes of a machine that exists only in the test: one terminal per session, answers set by the
/// test, and a record of every call made (as "<route> <session> <text>"), taken from any thread.
/// Routes no test sets answer "not available".
class FakeRemoteCommandRoutes final : public UnavailableRemoteCommandRoutes {
public:
    QHash<QString, RemoteSessionTerminal> terminals;  ///< by session id; others have none
    bool injectSucceeds = true;
    bool interruptSucceeds = true;
    bool bufferDirty = false;
    // Time injectPrompt() blocks its calling thread between its two log lines; at 0 they follow
    // each other at once.
    std::chrono::milliseconds injectDuration{0};
    RemotePromptScreen screenAfterPrompt;
    std::optional<IDETerminalBridgeDelivery> bridgeDelivery;
    RemoteRouteOutcome resumeOutcome{true, QStringLiteral("resumed")};
    bool codexEditor = false;
    /// What every command typed into a terminal (keys, model or slash-command selection) gives.
    TerminalCommandResult typedResult{.message = QStringLiteral("Terminal input delivered")};
    RemoteRouteOutcome launchOutcome{true, QStringLiteral("launched:new-session")};
    /// What every answer or key press from the island gives.
    LocalTerminalInputResult localResult{.stage = LocalTerminalInputResult::Stage::delivery, .delivered = true,
                                         .bytesInjected = 1};
    /// When set, an answer or key press from the island reads the pending-question fallback and
    /// hands it here, on the worker.
    std::function<void(const std::optional<TuiState>&)> onPendingQuestion;
    /// What the captures of a tty show, one per capture (the last repeats); none: unreadable.
    QStringList screens;

    [[nodiscard]] QStringList calls() const
    {
        // Hands out a copy made under the lock, so the caller can go through it while other
        // threads keep logging.
        const std::lock_guard lock(m_mutex);
        return m_calls;
    }
    [[nodiscard]] QStringList callsOf(const QString& route) const
    {
        QStringList matching;
        // calls() takes the lock itself. Holding m_mutex here as well would deadlock, since
        // std::mutex is not recursive.
        for (const QString& call : calls())
            if (call.startsWith(route + u' '))
                matching << call;
        return matching;
    }

    std::optional<RemoteSessionTerminal> resolveSessionTTY(const QString& sessionId, const std::optional<QString>&,
                                                           const std::optional<QString>&) override
    {
        // Only the session id decides; the two optional hints are ignored. A session missing from
        // the map gets no terminal.
        const auto found = terminals.constFind(sessionId);
        return found == terminals.cend() ? std::nullopt : std::optional(*found);
    }
    bool injectPrompt(const QString& sessionId, const RemoteSessionTerminal&, const QString& text, bool) override
    {
        // Logs the start and the end of the injection separately, so a test can see whether two of
        // them overlapped. The lock is not held during the sleep, so lines of other threads can
        // land in between: "inject s1 a", "inject s2 b", "injected s1 a". The second line marks
        // the end of the wait, not success; it is written even when injectSucceeds is false.
        record(QStringLiteral("inject"), sessionId, text);
        std::this_thread::sleep_for(injectDuration);
        record(QStringLiteral("injected"), sessionId, text);
        return injectSucceeds;
    }
    // This query and the next one leave no line in the log.
    bool isPromptBufferDirty(const QString&) override { return bufferDirty; }
    bool isCodexVSCodeNativeSession(const QString&, const std::optional<QString>&) override { return codexEditor; }
    TerminalCommandResult runTerminalInput(const QString& sessionId, const RemoteSessionTerminal&,
                                           const std::optional<QString>&, const QString& input,
                                           const std::function<std::optional<TuiState>()>&,
                                           const QElapsedTimer&) override
    {
        // Neither the pending-question callback nor the timer is used here; only the local route
        // below can read the callback.
        record(QStringLiteral("keys"), sessionId, input);
        return typedResult;
    }
    LocalTerminalInputResult runLocalTerminalInput(const QString& sessionId, const RemoteSessionTerminal&,
                                                   const std::optional<QString>&, const QString& input,
                                                   const std::function<std::optional<TuiState>()>& pendingQuestion) override
    {
        record(QStringLiteral("local"), sessionId, input);
        // pendingQuestion() is called only when a test has set the hook, and on the calling
        // thread, before the result is returned. Without the hook the fallback is never read, so a
        // test that expects it to be read must set one.
        if (onPendingQuestion)
            onPendingQuestion(pendingQuestion());
        return localResult;
    }
    std::optional<QString> captureVisibleScreen(const QString& tty) override
    {
        // Has to come before the lock below, because record() locks the same mutex. The session id
        // is empty, which leaves two spaces in the line: "capture  /dev/pts/3".
        record(QStringLiteral("capture"), {}, tty);
        const std::lock_guard lock(m_mutex);
        if (screens.isEmpty())
            return std::nullopt;
        // Uses up the list down to its last entry, which then stays: with screens "A" and "B",
        // three captures show A, B, B. The list is shared by all ttys, so captures of different
        // terminals draw from the same sequence.
        return screens.size() > 1 ? screens.takeFirst() : screens.first();
    }
    void publishFollowUpQuestion(const QString& sessionId, const TuiState& state) override
    {
        record(QStringLiteral("followUp"), sessionId, state.title);
    }
    TerminalCommandResult applyModelViaSlashCommand(const QString& sessionId, const RemoteSessionTerminal&,
                                                    const std::optional<QString>&,
                                                    const AgentModelSelectionPayload& payload) override
    {
        // A payload without a model value is logged with empty text, so the line ends in a space
        // after the session id.
        record(QStringLiteral("slashModel"), sessionId, payload.modelValue.value_or(QString()));
        return typedResult;
    }
    TerminalCommandResult applyModelViaPicker(const QString& sessionId, const RemoteSessionTerminal&,
                                              const std::optional<QString>&,
                                              const AgentModelSelectionPayload& payload) override
    {
        record(QStringLiteral("picker"), sessionId, payload.modelValue.value_or(QString()));
        return typedResult;
    }
    TerminalCommandResult applyCommandSelection(const QString& sessionId, const RemoteSessionTerminal&,
                                                const std::optional<QString>&, const QString& text,
                                                const QString&) override
    {
        record(QStringLiteral("command"), sessionId, text);
        return typedResult;
    }
    bool sendInterrupt(const QString& sessionId, const RemoteSessionTerminal&) override
    {
        // There is no text to log, so the line is "escape <session> " with a space at its end.
        record(QStringLiteral("escape"), sessionId, {});
        return interruptSucceeds;
    }
    RemotePromptScreen readScreenAfterPrompt(const QString&, const RemoteSessionTerminal&, const QString&,
                                             const std::optional<QString>&) override
    {
        // Leaves no line in the log, and gives the same screen whatever prompt was sent.
        return screenAfterPrompt;
    }
    QString resolvePromptAttachments(const QString& prompt, const QStringList& urls) override
    {
        // Logs the URLs as one comma-separated text and gives the prompt back unchanged, so no
        // attachment path ever shows up in it.
        record(QStringLiteral("attachments"), {}, urls.join(u','));
        return prompt;
    }
    std::optional<IDETerminalBridgeDelivery> sendPromptViaIDETerminalBridge(const std::optional<QString>&,
                                                                            const std::optional<QString>&,
                                                                            const std::optional<QString>&,
                                                                            const QString& text) override
    {
        // Only the text is logged; the three optional arguments are dropped, so a test cannot
        // check them here.
        record(QStringLiteral("bridge"), {}, text);
        return bridgeDelivery;
    }
    RemoteRouteOutcome resumeClaudeSessionInTerminal(const QString& sessionId, const QString& text,
                                                     const std::optional<QString>&, const std::optional<QString>&,
                                                     const std::optional<QString>&) override
    {
        // Resume and launch log under different route names and have separate outcomes, so a test
        // can let one fail and the other succeed.
        record(QStringLiteral("resumeClaude"), sessionId, text);
        return resumeOutcome;
    }
    RemoteRouteOutcome launchClaudeSessionInTerminal(const QString& sessionId, const QString& text,
                                                     const std::optional<QString>&, const std::optional<QString>&) override
    {
        record(QStringLiteral("launchClaude"), sessionId, text);
        return launchOutcome;
    }

private:
    // Every log line is built here, under the lock. Callers must not hold m_mutex.
    void record(const QString& route, const QString& sessionId, const QString& text)
    {
        const std::lock_guard lock(m_mutex);
        m_calls << route + u' ' + sessionId + u' ' + text;
    }

    // Mutable so that calls(), a const method, can lock it.
    mutable std::mutex m_mutex;
    QStringList m_calls;
};
