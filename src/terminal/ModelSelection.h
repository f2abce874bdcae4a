#pragma once

#include "terminal/TuiOptionMatching.h"

#include <QJsonObject>
#include <QString>

#include <optional>

/// What the phone asks for when it runs one of the agent's own slash commands.
struct AgentCommandSelectionPayload {
    std::optional<QString> command{};
    std::optional<QString> value{};
    std::optional<QString> label{};
    std::optional<QString> display{};
    std::optional<QString> directPrompt{};
    bool operator==(const AgentCommandSelectionPayload&) const = default;

    /// The direct prompt, else the command and its value; empty when nothing is to be typed.
    [[nodiscard]] QString promptText() const;
};

/// The texts and value rules of model, effort and slash-command changes asked for by the
/// phone: the alias typed after "/model", the result lines, and the session columns a
/// confirmation line stands for. Pure functions.
namespace ModelSelection {

// Payloads of the phone's selection commands: a JSON object of optional strings; none when the
// text is no such object.
[[nodiscard]] std::optional<AgentModelSelectionPayload> decodeModelSelection(const QString& json);
[[nodiscard]] std::optional<AgentCommandSelectionPayload> decodeCommandSelection(const QString& json);

// Which road a selection takes, by the session's agent name.
/// A Claude "/model" (or command-less) selection naming one of the Claude aliases.
[[nodiscard]] bool isClaudeModelSelection(const std::optional<QString>& agentType,
                                          const AgentModelSelectionPayload& payload);
/// A Codex "/model" (or command-less) selection with a model value.
[[nodiscard]] bool isCodexModelSelection(const std::optional<QString>& agentType,
                                         const AgentModelSelectionPayload& payload);
/// A Claude "/effort" selection whose value is an effort level.
[[nodiscard]] bool isClaudeEffortSelection(const std::optional<QString>& agentType,
                                           const AgentCommandSelectionPayload& payload);
/// The effort a selection recorded without a terminal reports: none for "notsupported", and
/// for "max" on Codex, which has no such level.
[[nodiscard]] std::optional<QString> recordedSelectionEffort(const std::optional<QString>& agentType,
                                                             const AgentModelSelectionPayload& payload);

/// "opus", "sonnet", "haiku" or "default" from the payload's value, label or display name; empty when none applies.
[[nodiscard]] QString claudeModelSlashArgument(const AgentModelSelectionPayload& payload);
/// The model name as the Claude command line takes it; none for an empty or synthetic name.
[[nodiscard]] std::optional<QString> claudeModelAlias(const std::optional<QString>& modelName);
[[nodiscard]] QString commandSelectionResultMessage(const std::optional<QString>& command,
                                                    const std::optional<QString>& value,
                                                    const std::optional<QString>& label);
/// A change typed but not confirmed by the agent, so reported as asked for and never recorded.
[[nodiscard]] QString unconfirmed(const QString& asked);
[[nodiscard]] QString modelSelectionResultMessage(const AgentModelSelectionPayload& payload,
                                                  const std::optional<QString>& effort);
/// The `sessions` columns a result line stands for ("model_name", "thinking_effort",
/// "updated_at" as ISO 8601 of `now`); none for any other line.
[[nodiscard]] std::optional<QJsonObject> parseModelEffortChange(const std::optional<QString>& line,
                                                                const QDateTime& now);

}  // namespace ModelSelection
