#pragma once

// Helpers shared by the turn topic files of ConversationReader; not part of its interface.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace ConversationReader::detail {

/// What one tool use adds to a turn: its label in `tools` and the "input" of its block.
struct ToolUseSummary {
    QString label{};
    std::optional<QJsonObject> input{};  ///< absent: the block carries no "input"

    bool operator==(const ToolUseSummary&) const = default;
};

/// The label and the block input of a tool use named `name` (not empty) with `input`.
[[nodiscard]] ToolUseSummary summarizeToolUse(const QString& name, const QJsonValue& input);

/// The "question" block of the first question of an "AskUserQuestion" tool use.
[[nodiscard]] QJsonObject questionBlock(const QJsonObject& question);

}  // namespace ConversationReader::detail
