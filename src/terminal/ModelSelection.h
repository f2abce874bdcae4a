#pragma once

#include "terminal/TuiOptionMatching.h"

#include <QJsonObject>
#include <QString>

#include <optional>

/// The texts and value rules of model, effort and slash-command changes asked for by the
/// phone: the alias typed after "/model", the result lines, and the session columns a
/// confirmation line stands for. Pure functions.
namespace ModelSelection {

/// "opus", "sonnet", "haiku" or "default" from the payload's value, label or display name; empty when none applies.
[[nodiscard]] QString claudeModelSlashArgument(const AgentModelSelectionPayload& payload);
/// The model name as the Claude command line takes it; none for an empty or synthetic name.
[[nodiscard]] std::optional<QString> claudeModelAlias(const std::optional<QString>& modelName);
[[nodiscard]] QString commandSelectionResultMessage(const std::optional<QString>& command,
                                                    const std::optional<QString>& value,
                                                    const std::optional<QString>& label);
[[nodiscard]] QString modelSelectionResultMessage(const AgentModelSelectionPayload& payload,
                                                  const std::optional<QString>& effort);
/// The `sessions` columns a result line stands for ("model_name", "thinking_effort",
/// "updated_at" as ISO 8601 of `now`); none for any other line.
[[nodiscard]] std::optional<QJsonObject> parseModelEffortChange(const std::optional<QString>& line,
                                                                const QDateTime& now);

}  // namespace ModelSelection
