/*
 * Converts the app's records of conversations, agent status, usage and sub-agents into flat rows
 * for the backend, and three of those row types into JSON objects. The builders shorten long
 * texts, write times as UTC text and fill gaps from fallback values; toJson() then leaves out the
 * optional fields that are still unset. The builders for status and usage rows do not set the
 * owner, so a caller that needs "user_id" in the JSON has to set it between the two steps. No
 * state is kept between calls.
 */
#include "backend/BackendRows.h"

#include "platform/TextUtil.h"
#include "transcripts/ContextWindow.h"
#include "transcripts/ProjectIdentity.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

using ConversationReader::SessionState;

namespace {

// An absent value leaves its key out of the object altogether; it is not written as a JSON null.
template <typename T>
void insertPresent(QJsonObject& json, const QString& key, const std::optional<T>& value)
{
    if (value)
        json.insert(key, *value);
}

constexpr qsizetype kDescriptionCharacters = 200;
constexpr qsizetype kUserMessageCharacters = 200;
constexpr qsizetype kAssistantMessageCharacters = 800;
constexpr qsizetype kToolUseCharacters = 200;
// A finished session untouched this long reads as idle on the phone.
constexpr qint64 kCompletedStaysCompletedSeconds = 7200;

// Keeps absent apart from empty: no text stays no text, and only a present one is cut to `count`.
std::optional<QString> firstCharacters(const std::optional<QString>& text, qsizetype count)
{
    return text ? std::optional(TextUtil::firstCharacters(*text, count)) : std::nullopt;
}

// A time that is set but invalid counts as absent, because timestampText() would turn it into an
// empty string.
std::optional<QString> optionalTimestamp(const std::optional<QDateTime>& time)
{
    return time && time->isValid() ? std::optional(BackendRows::timestampText(*time)) : std::nullopt;
}

QString rowState(const ConversationReader::ConversationInfo& conversation, const QDateTime& now)
{
    // Only a completed session ages, and only past the limit: 7200 seconds after its last change
    // it is still completed, at 7201 it is idle. Without a valid change time its age is unknown
    // and it keeps its state, as does one whose change time lies after `now`.
    if (conversation.state == SessionState::completed && conversation.lastModified.isValid()
        && conversation.lastModified.secsTo(now) > kCompletedStaysCompletedSeconds)
        return ConversationReader::SessionStates::name(SessionState::idle);
    return ConversationReader::SessionStates::name(conversation.state);
}

// An empty `value` counts as missing here, so it gives way to the fallback; the fallback is
// returned as it is, even when empty or absent.
std::optional<QString> presentOr(const std::optional<QString>& value, const std::optional<QString>& fallback)
{
    return value && !value->isEmpty() ? value : fallback;
}

}  // namespace

QJsonObject AgentStatusRow::toJson() const
{
    QJsonObject json{{QStringLiteral("agent_name"), agentName},
                     {QStringLiteral("session_id"), sessionId},
                     {QStringLiteral("status"), status}};
    insertPresent(json, QStringLiteral("details"), details);
    insertPresent(json, QStringLiteral("user_id"), userId);
    return json;
}

QJsonObject AgentUsageRow::toJson() const
{
    // `modelTiers` is already JSON text, so "model_tiers" is sent as a string that holds an array
    // and not as a nested array.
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
    insertPresent(json, QStringLiteral("user_id"), userId);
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

// The fraction of a second is dropped, not rounded: 12:00:00.900 at +02:00 becomes 10:00:00Z. An
// invalid time gives an empty string.
QString timestampText(const QDateTime& time)
{
    return time.toUTC().toString(Qt::ISODate);
}

SessionRow makeSessionRow(const ConversationReader::ConversationInfo& conversation, const QString& userId,
                          const QString& deviceId, const std::optional<CodexSubagentCounts>& codexChildren,
                          const QDateTime& now)
{
    std::optional<QString> originator = conversation.originator;
    std::optional<QString> parent = conversation.codexParentSessionId;
    // The transcript is parsed only when a Codex record lacks one of the two values, so a complete
    // record costs no parse. What the record already holds wins over the metadata unless it is
    // empty.
    if (conversation.agentType == ConversationReader::AgentType::codex && (!originator || !parent)) {
        const auto meta = ConversationReader::parseCodexSessionMeta(conversation.sessionFile);
        originator = presentOr(originator, meta.originator);
        parent = presentOr(parent, meta.parentSessionId);
    }
    const auto runningClaudeSubAgents =
        std::count_if(conversation.claudeSubAgents.cbegin(), conversation.claudeSubAgents.cend(),
                      [](const ConversationReader::SubAgentInfo& agent) { return agent.isRunning; });
    const CodexSubagentCounts children = codexChildren.value_or(CodexSubagentCounts{});

    // Each sub-agent count is the largest of its three sources and not their sum, since they can
    // describe the same agents: 2 listed, 3 recorded and 1 Codex child give 3, not 6. An empty
    // parent id is turned into an absent one, so `replacedBy` never holds an empty string. The
    // initializers must stay in the order in which SessionRow declares its fields, or this does
    // not compile.
    return {.userId = userId,
            .sessionId = conversation.sessionId,
            .agentType = ConversationReader::AgentTypes::rawValue(conversation.agentType),
            .projectName = ConversationReader::preferredProjectDisplayName(conversation.projectName,
                                                                           conversation.projectPath),
            .projectPath = conversation.projectPath,
            .state = rowState(conversation, now),
            .branchName = conversation.branchName,
            .isWorktree = conversation.isWorktree,
            .worktreeName = conversation.worktreeName,
            .originator = originator,
            .lastUserMessage = firstCharacters(conversation.lastUserMessage, kUserMessageCharacters),
            .lastAssistantMessage = firstCharacters(conversation.lastAssistantMessage, kAssistantMessageCharacters),
            .lastModified = optionalTimestamp(conversation.lastModified),
            .inputTokens = conversation.inputTokens,
            .outputTokens = conversation.outputTokens,
            .cacheReadTokens = conversation.cacheReadTokens,
            .cacheCreationTokens = conversation.cacheCreationTokens,
            .modelName = conversation.modelName,
            .contextWindowSize =
                ConversationReader::contextWindowSize(conversation.modelName, conversation.contextWindowSize),
            .thinkingEffort = conversation.thinkingEffort,
            .permissionTool = conversation.permissionTool,
            .permissionDescription = conversation.permissionDescription,
            .isPeersMessage = conversation.isPeersMessage,
            .lastUserMessageTime = optionalTimestamp(conversation.lastUserMessageTime),
            .lastEntryIsUser = conversation.lastEntryIsUser,
            .lastToolUse = firstCharacters(conversation.lastToolUse, kToolUseCharacters),
            .subagentCount = std::max({qint64(conversation.claudeSubAgents.size()), conversation.subagentCount,
                                       qint64(children.total)}),
            .runningSubagentCount =
                std::max({qint64(runningClaudeSubAgents), conversation.runningSubagentCount, qint64(children.running)}),
            .replacedBy = parent && !parent->isEmpty() ? parent : std::nullopt,
            .deviceId = deviceId,
            .updatedAt = timestampText(now),
            .isDoneCompletion = conversation.lastMsgType == QLatin1String("done")};
}

std::optional<QDateTime> parseTimestampText(const QString& text)
{
    // The first format that gives a valid time wins. Text that names no zone is read as local
    // time, while the output of timestampText() ends in "Z" and reads back as UTC.
    for (const Qt::DateFormat format : {Qt::ISODateWithMs, Qt::ISODate}) {
        const QDateTime parsed = QDateTime::fromString(text, format);
        if (parsed.isValid())
            return parsed;
    }
    return std::nullopt;
}

AgentStatusRow makeAgentStatusRow(const StatusUpdate& update)
{
    // `userId` stays absent here, so toJson() writes no "user_id" until the caller has set it.
    return {.agentName = Agents::rawValue(update.agentName),
            .sessionId = update.sessionId,
            .status = AgentStatuses::rawValue(update.status),
            .details = update.details};
}

AgentUsageRow makeAgentUsageRow(const AgentUsage& usage, const QString& deviceId)
{
    // As with the status row, the owner is left for the caller to set. The list of tiers is
    // flattened to text here, which lets rows be compared field by field with the defaulted
    // operator==.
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
    // No tiers give "[]", not an empty string, so the text is valid JSON for an empty list too.
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

SubAgentRow makeSubAgentRow(const ConversationReader::ConversationInfo& child,
                            const ConversationReader::CodexSessionMeta& meta)
{
    // The description is built from nickname and role, skipping whichever is missing: "Ada" and
    // "reviewer" give "Ada · reviewer", and "reviewer" alone stands without the dot.
    QStringList names;
    for (const auto& name : {meta.agentNickname, meta.agentRole}) {
        if (name && !name->isEmpty())
            names << *name;
    }
    QString description = names.join(QStringLiteral(" \u00B7 "));
    // With neither name the child's last user message stands in. If that is missing too the
    // description is empty but still set, and matchDescription() looks for a set one by equality,
    // not by null.
    if (description.isEmpty())
        description = child.lastUserMessage.value_or(QString());

    // Every state except idle and completed counts as running, so a state added to SessionState
    // later reads as running until it is listed here.
    const bool running = child.state != SessionState::idle && child.state != SessionState::completed;
    // The start time comes from the best source at hand: the metadata, then the last user message,
    // then the last change of the session.
    const QDateTime created = meta.startedAt.value_or(child.lastUserMessageTime.value_or(child.lastModified));
    // A child without a known parent is filed under its own session id. Once it no longer runs,
    // its last change serves as the finish time. Context tokens leave out the output: 100 input,
    // 2000 cache read and 300 cache creation give 2400.
    return {.parentSessionId = meta.parentSessionId.value_or(child.sessionId),
            .agentType = ConversationReader::AgentTypes::rawValue(child.agentType),
            .description = TextUtil::firstCharacters(description, kDescriptionCharacters),
            .state = running ? QStringLiteral("running") : QStringLiteral("completed"),
            .createdAt = timestampText(created),
            .finishedAt = running ? std::nullopt : std::optional(timestampText(child.lastModified)),
            .contextTokens = child.inputTokens + child.cacheReadTokens + child.cacheCreationTokens};
}

SubAgentRow makeClaudeSubAgentRow(const QString& parentSessionId, const ConversationReader::SubAgentInfo& subAgent)
{
    // Unlike for a Codex child, the times come straight from the record: the finish time is
    // written whenever the record has one and is not worked out from the running flag.
    return {.parentSessionId = parentSessionId,
            .agentType = subAgent.agentType,
            .description = TextUtil::firstCharacters(subAgent.description, kDescriptionCharacters),
            .state = subAgent.isRunning ? QStringLiteral("running") : QStringLiteral("completed"),
            .createdAt = timestampText(subAgent.createdAt),
            .finishedAt = subAgent.finishedAt ? std::optional(timestampText(*subAgent.finishedAt)) : std::nullopt,
            .contextTokens = subAgent.contextTokens};
}

}  // namespace BackendRows

void BackendRows::matchDescription(BackendQuery& query, const std::optional<QString>& description)
{
    // Only an absent description asks for null. An empty one is a value like any other and is
    // compared with "eq".
    if (description)
        query.eq(QStringLiteral("description"), *description);
    else
        query.isNull(QStringLiteral("description"));
}
