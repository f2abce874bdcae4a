/*
 * Translates between the app's own types and the JSON that Codex speaks, without doing any input
 * or output. One part builds parameters for threads and turns and reads ids from the answers;
 * another turns an approval request into a pending record and, later, the user's decision into the
 * matching reply. The rest reduces app server items, "codex exec" lines and rollout lines to the
 * same ParsedChunk events. The functions keep no state between calls, except that rollout parsing
 * uses a map owned by the caller to link a tool's output to its earlier call, so those lines must
 * be fed in file order.
 */
#include "agents/CodexAppServerProtocol.h"

#include "shared/ReasoningEffort.h"
#include "transcripts/codex/CodexTurns.h"

#include <QJsonArray>

namespace CodexAppServerProtocol {

namespace {

// Approval requests come in two dialects. The item one names its subject with threadId and itemId
// and is answered "accept" or "decline"; the conversation one uses conversationId and callId and
// is answered "approved" or "denied".
enum class Family { item, conversation };

// Any other method gives none, which is how approvalRequest passes over messages that ask for no
// approval.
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

// Folds empty text into absence, so that callers leave the key out of the JSON instead of sending
// an empty value.
std::optional<QString> nonEmpty(const std::optional<QString>& text)
{
    return text && !text->isEmpty() ? text : std::nullopt;
}

// Keeps a missing or non-string value apart from an empty string, which a bare toString() would
// not.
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
    // A thread takes the effort inside "config", under another name than the top-level "effort" of
    // turnStartParams. When the helper gives no level, the key is left out.
    if (const auto level = ReasoningEffort::requestableReasoningEffort(effort))
        params.insert(QStringLiteral("config"), QJsonObject{{QStringLiteral("model_reasoning_effort"), *level}});
    return params;
}

// A missing or malformed "thread" reads as an empty object, so it gives none without a check of
// its own.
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
    // The folder is the caller's if it has text, otherwise the session's project path; with
    // neither, "cwd" is not sent at all.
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
    // An absent thread id compares unequal to any text, so a notification without one is refused
    // too.
    if (stringAt(params, QLatin1String("threadId")) != threadId)
        return false;
    // Without a turn id, any finished turn of the thread matches. With one, the notification must
    // carry the same id, and a missing id does not match.
    return !turnId || stringAt(params.value(QLatin1String("turn")).toObject(), QLatin1String("id")) == turnId;
}

std::optional<CodexAppServerPendingApproval> approvalRequest(const QJsonObject& message,
                                                             const CodexRemoteSessionState& session,
                                                             const QDateTime& now)
{
    const QJsonValue method = message.value(QLatin1String("method"));
    const QJsonValue params = message.value(QLatin1String("params"));
    // The id is required because the reply has to be sent under it. It is kept below as a raw JSON
    // value, so a string and a number both survive unchanged.
    if (!method.isString() || !message.contains(QLatin1String("id")) || !params.isObject())
        return std::nullopt;
    const auto family = familyOf(method.toString());
    if (!family)
        return std::nullopt;
    const QJsonObject fields = params.toObject();
    const bool itemFamily = *family == Family::item;
    const auto thread = stringAt(fields, itemFamily ? QLatin1String("threadId") : QLatin1String("conversationId"));
    const auto item = stringAt(fields, itemFamily ? QLatin1String("itemId") : QLatin1String("callId"));
    // Requests of other threads are dropped here, as are those without an item id, which
    // approvalKeys needs. A missing thread id counts as another thread.
    if (thread != session.fullThreadId || !item)
        return std::nullopt;
    const QJsonValue permissions = fields.value(QLatin1String("permissions"));
    // The short and the full session id are both stored, for the two keys of approvalKeys. The
    // permissions asked for are kept so that approvalAnswer can grant exactly those; the
    // connection is left empty here.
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

// Gives the JSON result to send back together with the word that sums it up. Only the exact text
// "allow" grants anything; every other decision, an empty one included, denies.
ApprovalAnswer approvalAnswer(const CodexAppServerPendingApproval& approval, const QString& decision)
{
    const bool allow = decision == QLatin1String("allow");
    // This request has no yes-or-no field: allowing echoes the requested permissions, and denying
    // is an empty set of them. Either way the scope is one turn.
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

// The same approval can be looked up by short or full session id. Session "ab12" with full id
// "ab12-ff", item "i7" and no approval id gives "ab12|i7|" and "ab12-ff|i7|"; the closing bar
// stays, so the parts keep their places.
QStringList approvalKeys(const CodexAppServerPendingApproval& approval)
{
    const QString tail = u'|' + approval.itemId + u'|' + approval.approvalId.value_or(QString());
    return {approval.sessionId + tail, approval.fullThreadId + tail};
}

namespace {

/// The events of one finished item in the app server's form: an agent message's text, a
/// command's call and its output. Other items give none.
QList<ParsedChunk> chunksOfItem(const QJsonObject& item)
{
    const QString type = item.value(QLatin1String("type")).toString();
    if (type == QLatin1String("agentMessage")) {
        const QString text = item.value(QLatin1String("text")).toString();
        // Blank text gives no event, but text that has any content is passed on with its
        // surrounding whitespace.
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
    // The same id goes into both events so that the output can be matched to its call; without
    // one, neither has the key.
    if (!callId.isEmpty()) {
        use.insert(QStringLiteral("call_id"), callId);
        result.insert(QStringLiteral("call_id"), callId);
    }
    QList<ParsedChunk> chunks{{QStringLiteral("tool_use"), use}};
    const QString output = item.value(QLatin1String("aggregatedOutput")).toString();
    // A command that printed nothing gives only its tool_use event.
    if (!output.isEmpty()) {
        const QJsonValue exitCode = item.value(QLatin1String("exitCode"));
        result.insert(QStringLiteral("output"), output);
        // Either sign of failure is enough: "completed" with exit code 2 is an error, and so is
        // any other status, even a missing one. An exit code that is not a number is ignored, so
        // the status alone decides.
        result.insert(QStringLiteral("is_error"), item.value(QLatin1String("status")).toString() != QLatin1String("completed") ||
                                                      (exitCode.isDouble() && exitCode.toInt() != 0));
        chunks.append({QStringLiteral("tool_result"), result});
    }
    return chunks;
}

/// An item as "codex exec --json" writes it, in the app server's names.
QJsonObject appServerItem(const QJsonObject& execItem)
{
    // One table serves both field names and type names: {"type":"command_execution","exit_code":1}
    // becomes {"type":"commandExecution","exitCode":1}. Names it does not list pass through
    // unchanged.
    static const QHash<QString, QString> names{{QStringLiteral("agent_message"), QStringLiteral("agentMessage")},
                                               {QStringLiteral("command_execution"), QStringLiteral("commandExecution")},
                                               {QStringLiteral("aggregated_output"), QStringLiteral("aggregatedOutput")},
                                               {QStringLiteral("exit_code"), QStringLiteral("exitCode")}};
    QJsonObject item;
    for (auto field = execItem.constBegin(); field != execItem.constEnd(); ++field) {
        // Only the value of "type" is translated. Other values are content, such as a command
        // line, and must stay as they are even if they equal a name in the table.
        const QJsonValue value = field.key() == QLatin1String("type")
                                     ? QJsonValue(names.value(field.value().toString(), field.value().toString()))
                                     : field.value();
        item.insert(names.value(field.key(), field.key()), value);
    }
    return item;
}

}  // namespace

// Only finished items count, so the notice that an item has started adds no second event for it.
// The method is spelled with a slash here, while chunksOfExecEvent expects a dot.
QList<ParsedChunk> chunksOfCompletedItem(const QJsonObject& message)
{
    if (message.value(QLatin1String("method")).toString() != QLatin1String("item/completed"))
        return {};
    return chunksOfItem(message.value(QLatin1String("params")).toObject().value(QLatin1String("item")).toObject());
}

QList<ParsedChunk> chunksOfExecEvent(const QJsonObject& line)
{
    if (line.value(QLatin1String("type")).toString() != QLatin1String("item.completed"))
        return {};
    // Renaming first lets both sources share chunksOfItem, so a new item type needs its exec
    // spelling in the table of appServerItem as well.
    return chunksOfItem(appServerItem(line.value(QLatin1String("item")).toObject()));
}

namespace {

std::optional<ParsedChunk> outputTextChunk(const QJsonObject& item)
{
    const QJsonValue text = item.value(QLatin1String("text"));
    if (item.value(QLatin1String("type")).toString() != QLatin1String("output_text") || !text.isString() ||
        text.toString().trimmed().isEmpty())
        return std::nullopt;
    return ParsedChunk{QStringLiteral("text"), {{QStringLiteral("text"), text.toString()}}};
}

// Each non-blank "output_text" part becomes an event of its own, in order. Messages of other roles
// give none, which keeps the user's prompts out.
QList<ParsedChunk> assistantTextChunks(const QJsonObject& payload)
{
    const QJsonValue content = payload.value(QLatin1String("content"));
    if (payload.value(QLatin1String("role")).toString() != QLatin1String("assistant") || !content.isArray())
        return {};
    QList<ParsedChunk> chunks;
    for (const QJsonValue& item : content.toArray()) {
        if (const auto chunk = outputTextChunk(item.toObject()))
            chunks << *chunk;
    }
    return chunks;
}

QList<ParsedChunk> toolUseChunk(const QJsonObject& payload, bool custom, QHash<QString, QString>& toolNameByCallId)
{
    const QJsonValue rawName = payload.value(QLatin1String("name"));
    const QString name = rawName.isString() ? rawName.toString() : QStringLiteral("Tool");
    // Custom tools carry their arguments in "input" and function calls in "arguments", so each has
    // its own reader.
    const QJsonObject arguments = custom
                                      ? ConversationReader::customToolInputDictionary(name, payload.value(QLatin1String("input")))
                                      : ConversationReader::parseToolArguments(payload.value(QLatin1String("arguments")));
    // Polling a running command types nothing: no event.
    if (!custom && name == QLatin1String("write_stdin") && ConversationReader::isEmptyStdinPoll(arguments))
        return {};
    const QString display = ConversationReader::codexToolDisplayName(name);
    const QString callId = payload.value(QLatin1String("call_id")).toString();
    QJsonObject content{{QStringLiteral("name"), display}};
    if (!callId.isEmpty()) {
        // The output record is matched by call id alone, so the display name is remembered here
        // for toolResultChunk. The empty poll above returned before this point, and its output
        // would therefore go out under the name "Tool".
        toolNameByCallId.insert(callId, display);
        content.insert(QStringLiteral("call_id"), callId);
    }
    if (const auto input = ConversationReader::summarizeCodexToolInput(display, arguments).input)
        content.insert(QStringLiteral("input"), *input);
    return {{QStringLiteral("tool_use"), content}};
}

QList<ParsedChunk> toolResultChunk(const QJsonObject& payload, QHash<QString, QString>& toolNameByCallId)
{
    const QString callId = payload.value(QLatin1String("call_id")).toString();
    const QString name = toolNameByCallId.value(callId, QStringLiteral("Tool"));
    // The entry has served its purpose once the output arrives, even if that turns out empty
    // below. Removing it keeps the map from growing; a second output with the same id would be
    // named "Tool".
    if (!callId.isEmpty())
        toolNameByCallId.remove(callId);
    const QString output = ConversationReader::stringifyToolValue(payload.value(QLatin1String("output"))).value_or(QString());
    const QString error = ConversationReader::stringifyToolValue(payload.value(QLatin1String("error"))).value_or(QString());
    // The error text is shown only when there is no output, but it marks the event as an error in
    // both cases: output "done" with error "warn" shows "done" and sets is_error to true.
    const QString shown = output.isEmpty() ? error : output;
    if (shown.isEmpty())
        return {};
    const QJsonValue isError = payload.value(QLatin1String("is_error"));
    QJsonObject content{{QStringLiteral("output"), shown},
                        {QStringLiteral("is_error"), (isError.isBool() && isError.toBool()) || !error.isEmpty()},
                        {QStringLiteral("tool_name"), name}};
    if (!callId.isEmpty())
        content.insert(QStringLiteral("call_id"), callId);
    return {{QStringLiteral("tool_result"), content}};
}

}  // namespace

// Takes one line of a rollout at a time and needs the same map on each call for one transcript: a
// call adds its name, and the matching output reads and removes it. Lines other than
// "response_item", or without a payload object, give nothing and leave the map alone.
QList<ParsedChunk> parseCodexRolloutChunk(const QJsonObject& line, QHash<QString, QString>& toolNameByCallId)
{
    const QJsonValue payloadValue = line.value(QLatin1String("payload"));
    if (line.value(QLatin1String("type")).toString() != QLatin1String("response_item") || !payloadValue.isObject())
        return {};
    const QJsonObject payload = payloadValue.toObject();
    const QString type = payload.value(QLatin1String("type")).toString();
    if (type == QLatin1String("message"))
        return assistantTextChunks(payload);
    if (type == QLatin1String("function_call") || type == QLatin1String("custom_tool_call"))
        return toolUseChunk(payload, type == QLatin1String("custom_tool_call"), toolNameByCallId);
    // A custom tool's own output record is left out, as the phone shows no result for it.
    if (type == QLatin1String("function_call_output"))
        return toolResultChunk(payload, toolNameByCallId);
    return {};
}

}  // namespace CodexAppServerProtocol
