#pragma once

#include "backend/BackendQuery.h"
#include "backend/UploaderTypes.h"
#include "shared/Agent.h"
#include "transcripts/ConversationInfo.h"
#include "usage/UsageDataProvider.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace ConversationReader {
struct CodexSessionMeta;
}

/// An `agent_status` row (conflict key "user_id,agent_name,session_id").
struct AgentStatusRow {
    QString agentName{};
    QString sessionId{};
    QString status{};  ///< "RUNNING", "BLOCKED", "PERMISSION", "COMPACTING", "DONE" or "IDLE"
    std::optional<QString> details{};
    std::optional<QString> userId{};  ///< the owner the access rules check

    bool operator==(const AgentStatusRow&) const = default;
    [[nodiscard]] QJsonObject toJson() const;
};

/// An `agent_usage` row (conflict key "user_id,device_id,agent").
struct AgentUsageRow {
    QString deviceId{};
    QString agent{};
    int sessionPct = 0;
    int sessionResetIn = 0;
    int weeklyPct = 0;
    int weeklyResetIn = 0;
    std::optional<int> deficitPct{};
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 cacheTokens = 0;
    std::optional<QString> planName{};
    QString modelTiers{};  ///< JSON array text
    std::optional<QString> userId{};  ///< the owner the access rules check

    bool operator==(const AgentUsageRow&) const = default;
    [[nodiscard]] QJsonObject toJson() const;
};

/// A `sub_agents` row (conflict key "user_id,parent_session_id,agent_type,description").
struct SubAgentRow {
    QString parentSessionId{};
    std::optional<QString> agentType{};
    std::optional<QString> description{};
    std::optional<QString> state{};  ///< "running" or "completed"
    std::optional<QString> createdAt{};
    std::optional<QString> finishedAt{};  ///< left out while running
    qint64 contextTokens = 0;

    bool operator==(const SubAgentRow&) const = default;
    [[nodiscard]] QJsonObject toJson() const;
};

/// Builders of the rows above from the app's own records; pure, any thread.
namespace BackendRows {

/// Time stamps as every row writes them: ISO 8601 in UTC, whole seconds, "Z".
[[nodiscard]] QString timestampText(const QDateTime& time);
/// A stored time text read back, with fractional seconds or without; absent when it is neither.
[[nodiscard]] std::optional<QDateTime> parseTimestampText(const QString& text);
/// Filters `query` on the request's description: equal to it, or null when it has none (an
/// equality with nothing never matches a null column).
void matchDescription(BackendQuery& query, const std::optional<QString>& description);

/// The `sessions` row of a conversation as of `now`; `codexChildren` (a Codex parent's children)
/// raises its sub-agent counts. A Codex record without an originator or parent takes them from
/// its transcript's metadata.
[[nodiscard]] SessionRow makeSessionRow(const ConversationReader::ConversationInfo& conversation,
                                        const QString& userId, const QString& deviceId,
                                        const std::optional<CodexSubagentCounts>& codexChildren, const QDateTime& now);

[[nodiscard]] AgentStatusRow makeAgentStatusRow(const StatusUpdate& update);
[[nodiscard]] AgentUsageRow makeAgentUsageRow(const AgentUsage& usage, const QString& deviceId);
/// The tiers as one compact JSON array of {name, used_pct, reset_in[, reset_description]}.
[[nodiscard]] QString modelTiersText(const QList<ModelTierUsage>& tiers);
/// A Codex child session as its parent's sub-agent.
[[nodiscard]] SubAgentRow makeSubAgentRow(const ConversationReader::ConversationInfo& child,
                                          const ConversationReader::CodexSessionMeta& meta);
/// A Claude session's sub-agent.
[[nodiscard]] SubAgentRow makeClaudeSubAgentRow(const QString& parentSessionId,
                                                const ConversationReader::SubAgentInfo& subAgent);

}  // namespace BackendRows
