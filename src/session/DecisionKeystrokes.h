#pragma once

#include "session/SessionTypes.h"
#include "terminal/TerminalInjectionResult.h"
#include "terminal/TerminalScreenReader.h"

#include <QString>
#include <QStringList>

#include <array>
#include <chrono>
#include <functional>
#include <optional>

class TerminalInputInjector;

/// A Codex MCP tool prompt: the tool "MCP:..." or a description that names its MCP server.
[[nodiscard]] bool isCodexMcpPrompt(const QString& tool, const QString& description);
/// A Codex file edit prompt.
[[nodiscard]] bool isCodexEditPrompt(const QString& tool, const QString& description);
/// The keys that answer a Codex approval prompt. Only "allow" approves: an edit with "y", an MCP
/// tool with a line feed (tested in that order), a command with "y" and a carriage return;
/// every other decision text refuses with Escape.
[[nodiscard]] QString remoteDecisionKeystrokes(const QString& tool, const QString& description, const QString& decision);

/// The text that answers a permission prompt in the agent's terminal: the option key and a
/// carriage return; for Codex the key its prompt kind takes ("y", a line feed, Escape).
[[nodiscard]] QString decisionKeystrokes(const PermissionInfo& permission, const QString& optionKey,
                                         const QString& decision);

/// Types a permission decision into the terminal of the agent that waits for it. For Codex it
/// confirms, before typing, that the prompt is still shown (a decision from the phone asks the
/// rollout first for a shell command, then the screen), and watches it go after typing. Blocks its thread (screen reads, typing, up to 3.04 s of pauses): run it off
/// the main thread, and apply its outcome there.
class KeystrokeDelivery {
public:
    using Snapshot = TerminalScreenReader::Snapshot;

    /// The pauses before the five screen checks after typing (0.18 s ... 1.2 s).
    static constexpr std::array<std::chrono::milliseconds, 5> verifyDelays{
        std::chrono::milliseconds(180), std::chrono::milliseconds(320), std::chrono::milliseconds(520),
        std::chrono::milliseconds(820), std::chrono::milliseconds(1200)};

    /// Everything the delivery reaches outside itself; tests replace it.
    struct Dependencies {
        std::function<TerminalInjectionResult(const QString& text, const QString& tty,
                                              ConversationReader::AgentType agent, std::optional<int> processGroup)>
            inject;
        /// A fresh read of the tty's screen; absent when it cannot be read.
        std::function<std::optional<Snapshot>(const QString& tty)> captureScreen;
        /// The tty of the session's agent from the process list.
        std::function<std::optional<QString>(const QString& sessionId,
                                             const QList<ConversationReader::ConversationInfo>& conversations)>
            findSessionTTY;
        std::function<void()> beep;
        std::function<void(std::chrono::milliseconds)> pause;
        /// Whether the Codex transcript still shows the shell escalation pending; unset: cannot tell.
        std::function<std::optional<bool>(const QString& sessionId)> bashEscalationPendingInJSONL;
        /// The realtime log, where the verdicts on a phone's decision go.
        std::function<void(const QString& line)> realtimeLog;

        /// The injector's delivery and captures, /proc, the system beep, real pauses and the rollouts.
        [[nodiscard]] static Dependencies system(TerminalInputInjector& injector);
    };

    /// One decision, with what the routing gathered on the main thread.
    struct Request {
        PermissionInfo permission;
        QString decision;  ///< "allow" or "deny"
        QString keystrokes;
        std::optional<QString> knownTTY;
        std::function<std::optional<QString>(const QString& sessionId)> ttyResolver;
        bool verifyOnScreen = false;  ///< Codex
        std::optional<QString> projectPath;
        /// The model's sessions, copied on the main thread, for the process-list search.
        QList<ConversationReader::ConversationInfo> conversations;
        QString expectedCommand;
        bool beepOnFailure = true;
        /// This card was typed before: it is never typed again without a readable screen.
        bool typedBefore = false;
        /// Decided on the paired phone: checked by checkCodexRemotePromptVisible, and an
        /// unreadable screen after typing does not undo it.
        bool fromPhone = false;
    };

    /// What happened, for the main thread to apply in order.
    struct Outcome {
        bool delivered = false;
        bool typed = false;
        QStringList traceLines;
        /// A screen seen before typing, for the session's terminal records.
        std::optional<std::pair<QString, Snapshot>> screen;
    };

    explicit KeystrokeDelivery(Dependencies dependencies) : m_deps(std::move(dependencies)) {}
    /// The beep this delivery sounds on a failure.
    [[nodiscard]] const std::function<void()>& beep() const { return m_deps.beep; }

    [[nodiscard]] Outcome deliver(const Request& request) const;

    /// Whether a phone's decision for a Codex prompt may be typed into `tty` now: a shell
    /// command by the rollout when it can tell, else by the screen; an edit or MCP prompt by the
    /// screen's parsed prompt. An unreadable screen lets a first answer through; a prompt that
    /// is gone, answered or another request's refuses it. Writes each verdict to the realtime log.
    [[nodiscard]] bool checkCodexRemotePromptVisible(const Request& request, const QString& tty, Outcome& outcome) const;

private:
    /// What a screen shows of the request's prompt.
    enum class PromptSight { shown, otherPrompt, noPrompt, unclear };
    [[nodiscard]] static PromptSight promptSight(const Request& request, const QString& screen);
    /// Whether the screen still shows this request's prompt; absent when it cannot be told.
    [[nodiscard]] static std::optional<bool> promptState(const Request& request, const QString& screen);
    [[nodiscard]] std::optional<QString> findTTY(const Request& request) const;
    [[nodiscard]] bool checkScreenBeforeTyping(const Request& request, const QString& tty, Outcome& outcome) const;
    [[nodiscard]] std::optional<bool> bashEscalationPending(const Request& request) const;
    void realtimeLog(const QString& line) const;
    /// True when the prompt went, false when it stayed, absent when the screen could no longer be read.
    [[nodiscard]] std::optional<bool> watchPromptGo(const Request& request, const QString& tty) const;
    void fail(const Request& request, Outcome& outcome) const;

    Dependencies m_deps;
};
