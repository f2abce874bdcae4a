#include "backend/BackendRows.h"

#include "platform/TextUtil.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QJsonArray>
#include <QJsonDocument>

using ConversationReader::SessionState;

namespace {

template <typename T>
void insertPresent(QJsonObject& json, const QString& key, const std::optional<T>& value)
{
    if (value)
        json.insert(key, *value);
}

constexpr qsizetype kDescriptionCharacters = 200;

}  // namespace

QJsonObject AgentStatusRow::toJson() const
{
    QJsonObject json{{QStringLiteral("agent_name"), agentName},
                     {QStringLiteral("session_id"), sessionId},
                     {QStringLiteral("status"), status}};
    insertPresent(json, QStringLiteral("details"), details);
    return json;
}

QJsonObject AgentUsageRow::toJson() const
{
    QJsonObject json{{QStringLiteral("device_id"), deviceId},
                     {QStringLiteral("agent"), agent},
                     {QStringLiteral("session_pct"), sessionPct},
                     {QStringLiteral("session_reset_in"), sessionResetIn},
                     {QStringLiteral("weekly_pct"), weeklyPct},
                     {QStringLiteral("weekly_reset_in"), weeklyResetIn},
                     {QStringLiteral("input_tokens"), inputTokens},
                     {QStringLiteral("output_tokens"), outputTokens},
                     {QStringLiteral("cache_tokens"), cacheTokens},
                     {QStringLiteral("model_tiers"), modelTiers}};
    insertPresent(json, QStringLiteral("deficit_pct"), deficitPct);
    insertPresent(json, QStringLiteral("plan_name"), planName);
    return json;
}

QJsonObject SubAgentRow::toJson() const
{
    QJsonObject json{{QStringLiteral("parent_session_id"), parentSessionId},
                     {QStringLiteral("context_tokens"), contextTokens}};
    insertPresent(json, QStringLiteral("agent_type"), agentType);
    insertPresent(json, QStringLiteral("description"), description);
    insertPresent(json, QStringLiteral("state"), state);
    insertPresent(json, QStringLiteral("created_at"), createdAt);
    insertPresent(json, QStringLiteral("finished_at"), finishedAt);
    return json;
}

namespace BackendRows {

QString timestampText(const QDateTime& time)
{
    return time.toUTC().toString(Qt::ISODate);
}

AgentStatusRow makeAgentStatusRow(const StatusUpdate& update)
{
    return {.agentName = Agents::rawValue(update.agentName),
            .sessionId = update.sessionId,
            .status = AgentStatuses::rawValue(update.status),
            .details = update.details};
}

AgentUsageRow makeAgentUsageRow(const AgentUsage& usage, const QString& deviceId)
{
    return {.deviceId = deviceId,
            .agent = usage.agent,
            .sessionPct = usage.sessionPct,
            .sessionResetIn = usage.sessionResetIn,
            .weeklyPct = usage.weeklyPct,
            .weeklyResetIn = usage.weeklyResetIn,
            .deficitPct = usage.deficitPct,
            .inputTokens = usage.inputTokens,
            .outputTokens = usage.outputTokens,
            .cacheTokens = usage.cacheTokens,
            .planName = usage.planName,
            .modelTiers = modelTiersText(usage.modelTiers)};
}

QString modelTiersText(const QList<ModelTierUsage>& tiers)
{
    QJsonArray array;
    for (const ModelTierUsage& tier : tiers) {
        QJsonObject object{{QStringLiteral("name"), tier.name},
                           {QStringLiteral("used_pct"), tier.usedPct},
                           {QStringLiteral("reset_in"), tier.resetIn}};
        insertPresent(object, QStringLiteral("reset_description"), tier.resetDescription);
        array.append(object);
    }
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

SubAgentRow makeSubAgentRow(const ConversationReader::ConversationInfo& child,
                            const ConversationReader::CodexSessionMeta& meta)
{
    QStringList names;
    for (const auto& name : {meta.agentNickname, meta.agentRole}) {
        if (name && !name->isEmpty())
            names << *name;
    }
    QString description = names.join(QStringLiteral(" \u00B7 "));
    if (description.isEmpty())
        description = child.lastUserMessage.value_or(QString());

    const bool running = child.state != SessionState::idle && child.state != SessionState::completed;
    const QDateTime created = meta.startedAt.value_or(child.lastUserMessageTime.value_or(child.lastModified));
    return {.parentSessionId = meta.parentSessionId.value_or(child.sessionId),
            .agentType = ConversationReader::AgentTypes::rawValue(child.agentType),
            .description = TextUtil::firstCharacters(description, kDescriptionCharacters),
            .state = running ? QStringLiteral("running") : QStringLiteral("completed"),
            .createdAt = timestampText(created),
            .finishedAt = running ? std::nullopt : std::optional(timestampText(child.lastModified)),
            .contextTokens = child.inputTokens + child.cacheReadTokens + child.cacheCreationTokens};
}

}  // namespace BackendRows
