#pragma once

#include "shared/CharacterStyle.h"

#include <QDateTime>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

/// A coding agent as the process and log monitors see it. Not the transcript-level
/// agent type of the session records: this one knows aider and uses lower-case raw values.
enum class Agent { claude, aider, codex, gemini, opencode, copilot, kiro, droid };

/// What an agent is doing.
enum class AgentStatus { running, blocked, permission, compacting, done, idle };

namespace Agents {
inline constexpr std::array allCases{Agent::claude, Agent::aider,   Agent::codex, Agent::gemini,
                                     Agent::opencode, Agent::copilot, Agent::kiro,  Agent::droid};
[[nodiscard]] QString rawValue(Agent agent);
[[nodiscard]] std::optional<Agent> fromRawValue(const QString& raw);
}  // namespace Agents

namespace AgentStatuses {
inline constexpr std::array allCases{AgentStatus::running,    AgentStatus::blocked, AgentStatus::permission,
                                     AgentStatus::compacting, AgentStatus::done,    AgentStatus::idle};
[[nodiscard]] QString rawValue(AgentStatus status);
[[nodiscard]] std::optional<AgentStatus> fromRawValue(const QString& raw);
}  // namespace AgentStatuses

/// One report of an agent's status change.
struct StatusUpdate {
    Agent agentName;
    QString sessionId;
    AgentStatus status;
    std::optional<QString> details;
    std::optional<CharacterStyle> characterStyle;
    QDateTime updatedAt;

    bool operator==(const StatusUpdate&) const = default;

    /// Keys are the field names; "details" and "characterStyle" are left out when absent;
    /// "updatedAt" is an ISO-8601 UTC text with milliseconds.
    [[nodiscard]] QJsonObject toJson() const;
    /// Absent when a required key is missing or a value has the wrong type or an unknown raw value.
    [[nodiscard]] static std::optional<StatusUpdate> fromJson(const QJsonObject& json);
};

/// The regular-expression texts that classify an agent's log line as blocked or done.
/// Consumers compile them with `compile` and match with `matchesAny`.
namespace AgentPatterns {
[[nodiscard]] const QStringList& blockedPatterns();
[[nodiscard]] const QStringList& donePatterns();
/// Case-insensitive expressions for `patterns`; a pattern that fails to compile is skipped.
[[nodiscard]] QList<QRegularExpression> compile(const QStringList& patterns);
/// Whether any expression finds a match anywhere in `line`.
[[nodiscard]] bool matchesAny(const QList<QRegularExpression>& expressions, const QString& line);
}  // namespace AgentPatterns
