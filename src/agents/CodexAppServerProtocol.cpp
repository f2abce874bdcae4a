#include "agents/CodexAppServerProtocol.h"

#include "shared/ReasoningEffort.h"

#include <QJsonArray>

namespace CodexAppServerProtocol {

namespace {

enum class Family { item, conversation };

std::optional<Family> familyOf(const QString& method)
{
    if (method == QLatin1String("item/commandExecution/requestApproval") ||
        method == QLatin1String("item/fileChange/requestApproval") ||
        method == QLatin1String("item/permissions/requestApproval"))
        return Family::item;
    if (method == QLatin1String("execCommandApproval") || method == QLatin1String("applyPatchApproval"))
        return Family::conversation;
    return std::nullopt;
}

std::optional<QString> nonEmpty(const std::optional<QString>& text)
{
    return text && !text->isEmpty() ? text : std::nullopt;
}

std::optional<QString> stringAt(const QJsonObject& object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

}  // namespace

QJsonObject threadStartParams(const QString& cwd, const std::optional<QString>& model,
                              const std::optional<QString>& effort)
{
    QJsonObject params{{QStringLiteral("cwd"), cwd},
                       {QStringLiteral("sandbox"), QStringLiteral("workspace-write")},
                       {QStringLiteral("approvalPolicy"), QStringLiteral("on-request")}};
    if (const auto wanted = nonEmpty(model))
        params.insert(QStringLiteral("model"), *wanted);
    if (const auto level = ReasoningEffort::requestableReasoningEffort(effort))
        params.insert(QStringLiteral("config"), QJsonObject{{QStringLiteral("model_reasoning_effort"), *level}});
    return params;
}

std::optional<QString> threadIdFromResult(const QJsonObject& result)
{
    return stringAt(result.value(QLatin1String("thread")).toObject(), QLatin1String("id"));
}

QJsonObject turnStartParams(const CodexRemoteSessionState& session, const QString& prompt,
                            const std::optional<QString>& cwd, const std::optional<QString>& model,
                            const std::optional<QString>& effort)
{
    QJsonObject params{
        {QStringLiteral("threadId"), session.fullThreadId},
        {QStringLiteral("input"),
         QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), prompt}}}}};
    if (const auto folder = nonEmpty(cwd) ? nonEmpty(cwd) : nonEmpty(session.projectPath))
        params.insert(QStringLiteral("cwd"), *folder);
    if (const auto wanted = nonEmpty(model))
        params.insert(QStringLiteral("model"), *wanted);
    if (const auto level = ReasoningEffort::requestableReasoningEffort(effort))
        params.insert(QStringLiteral("effort"), *level);
    return params;
}

std::optional<QString> codexTurnIdFromResult(const QJsonObject& result)
{
    return stringAt(result.value(QLatin1String("turn")).toObject(), QLatin1String("id"));
}

bool isCodexTurnCompletedNotification(const QJsonObject& message, const QString& threadId,
                                      const std::optional<QString>& turnId)
{
    if (message.value(QLatin1String("method")).toString() != QLatin1String("turn/completed"))
        return false;
    const QJsonObject params = message.value(QLatin1String("params")).toObject();
    if (stringAt(params, QLatin1String("threadId")) != threadId)
        return false;
    return !turnId || stringAt(params.value(QLatin1String("turn")).toObject(), QLatin1String("id")) == turnId;
}

std::optional<CodexAppServerPendingApproval> approvalRequest(const QJsonObject& message,
                                                             const CodexRemoteSessionState& session,
                                                             const QDateTime& now)
{
    const QJsonValue method = message.value(QLatin1String("method"));
    const QJsonValue params = message.value(QLatin1String("params"));
    if (!method.isString() || !message.contains(QLatin1String("id")) || !params.isObject())
        return std::nullopt;
    const auto family = familyOf(method.toString());
    if (!family)
        return std::nullopt;
    const QJsonObject fields = params.toObject();
    const bool itemFamily = *family == Family::item;
    const auto thread = stringAt(fields, itemFamily ? QLatin1String("threadId") : QLatin1String("conversationId"));
    const auto item = stringAt(fields, itemFamily ? QLatin1String("itemId") : QLatin1String("callId"));
    if (thread != session.fullThreadId || !item)
        return std::nullopt;
    const QJsonValue permissions = fields.value(QLatin1String("permissions"));
    return CodexAppServerPendingApproval{
        .sessionId = session.shortSessionId,
        .fullThreadId = session.fullThreadId,
        .itemId = *item,
        .approvalId = stringAt(fields, QLatin1String("approvalId")),
        .method = method.toString(),
        .requestId = message.value(QLatin1String("id")),
        .connection = {},
        .requestedPermissions = itemFamily && permissions.isObject() ? std::optional(permissions.toObject()) : std::nullopt,
        .createdAt = now};
}

ApprovalAnswer approvalAnswer(const CodexAppServerPendingApproval& approval, const QString& decision)
{
    const bool allow = decision == QLatin1String("allow");
    if (approval.method == QLatin1String("item/permissions/requestApproval")) {
        const QJsonObject granted = allow ? approval.requestedPermissions.value_or(QJsonObject()) : QJsonObject();
        return {{{QStringLiteral("permissions"), granted}, {QStringLiteral("scope"), QStringLiteral("turn")}},
                allow ? QStringLiteral("permissions") : QStringLiteral("denied")};
    }
    const bool conversation = familyOf(approval.method) == Family::conversation;
    const QString word = conversation ? (allow ? QStringLiteral("approved") : QStringLiteral("denied"))
                                      : (allow ? QStringLiteral("accept") : QStringLiteral("decline"));
    return {{{QStringLiteral("decision"), word}}, word};
}

QStringList approvalKeys(const CodexAppServerPendingApproval& approval)
{
    const QString tail = u'|' + approval.itemId + u'|' + approval.approvalId.value_or(QString());
    return {approval.sessionId + tail, approval.fullThreadId + tail};
}

QList<ParsedChunk> chunksOfCompletedItem(const QJsonObject& message)
{
    if (message.value(QLatin1String("method")).toString() != QLatin1String("item/completed"))
        return {};
    const QJsonObject item = message.value(QLatin1String("params")).toObject().value(QLatin1String("item")).toObject();
    const QString type = item.value(QLatin1String("type")).toString();
    if (type == QLatin1String("agentMessage")) {
        const QString text = item.value(QLatin1String("text")).toString();
        if (text.trimmed().isEmpty())
            return {};
        return {{QStringLiteral("text"), {{QStringLiteral("text"), text}}}};
    }
    if (type != QLatin1String("commandExecution"))
        return {};
    const QString callId = item.value(QLatin1String("id")).toString();
    QJsonObject use{{QStringLiteral("name"), QStringLiteral("Bash")},
                    {QStringLiteral("input"), QJsonObject{{QStringLiteral("command"), item.value(QLatin1String("command"))}}}};
    QJsonObject result{{QStringLiteral("tool_name"), QStringLiteral("Bash")}};
    if (!callId.isEmpty()) {
        use.insert(QStringLiteral("call_id"), callId);
        result.insert(QStringLiteral("call_id"), callId);
    }
    QList<ParsedChunk> chunks{{QStringLiteral("tool_use"), use}};
    const QString output = item.value(QLatin1String("aggregatedOutput")).toString();
    if (!output.isEmpty()) {
        const QJsonValue exitCode = item.value(QLatin1String("exitCode"));
        result.insert(QStringLiteral("output"), output);
        result.insert(QStringLiteral("is_error"), item.value(QLatin1String("status")).toString() != QLatin1String("completed") ||
                                                      (exitCode.isDouble() && exitCode.toInt() != 0));
        chunks.append({QStringLiteral("tool_result"), result});
    }
    return chunks;
}

}  // namespace CodexAppServerProtocol
