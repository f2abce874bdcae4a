#pragma once

#include "transcripts/ConversationInfo.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

/// One hook event, read once from its name and payload. Every field follows the payload
/// readers' rule: a key of the wrong type reads as absent. The raw payload stays for what
/// forwards it whole (the mirror, stored activations, the permission intake).
struct HookEvent {
    /// The families the router tells apart.
    enum class Kind { sessionStart, turnEnd, notification, promptSubmit, toolStart, toolEnd, toolFailure, compaction,
                      subagent, other };

    QString name;
    Kind kind = Kind::other;
    QJsonObject payload;

    /// The id the model keys the session by; empty when the payload names none.
    QString sessionId;
    /// "session_id" as sent.
    QString rawSessionId;
    /// "parent_session_id", normalised as the model keys it; empty when absent.
    QString parentSessionId;
    QString cwd;
    QString transcriptPath;
    ConversationReader::AgentType agentType = ConversationReader::AgentType::claude;
    /// The payload says Codex: its agent type or a rollout under the Codex folder.
    bool isCodex = false;
    /// The tool's name; empty when none is given.
    QString toolName;
    QJsonObject toolInput;
    /// The cleaned prompt; read for prompt submits only.
    std::optional<QString> prompt;
    /// "terminal_tty" and "superset_pane_id", trimmed; absent unless text.
    std::optional<QString> terminalTty;
    std::optional<QString> terminalPane;
    /// "exit_code" when it is a number.
    std::optional<double> exitCode;
    /// The context window the agent says its model has ("context_window"."context_window_size"),
    /// when a positive whole number.
    std::optional<qint64> contextWindowSize;
    /// The event becomes a permission card.
    bool isPermissionRequest = false;
    /// A pre-tool hook asking for escalated sandbox rights.
    bool isEscalatedSandboxRequest = false;

    /// Whether a Codex session (or card) is already known by this compact id; such a session
    /// keeps that form of a long id.
    using KnownCodexSession = std::function<bool(const QString& compactId)>;
    [[nodiscard]] static HookEvent parse(const QString& name, const QJsonObject& payload,
                                         const KnownCodexSession& knownCodexSession = {});
    /// The id the model keys the payload's session by.
    [[nodiscard]] static QString resolveSessionId(const QJsonObject& payload,
                                                  const KnownCodexSession& knownCodexSession);
    [[nodiscard]] static Kind kindOf(const QString& name);
};
