/*
 * Turns the uploader's value types into JSON objects and back, and supplies the comparison, hashes
 * and prompt matching that a defaulted operator cannot give. Each decoder passes one ok flag
 * through its member readers, which can only lower it, and then returns a whole value or nothing.
 * A missing or null member leaves the flag alone, so a decoder that requires a member also tests
 * for its presence. The encoders write most absent optionals as null and leave out only the source
 * command id and the remote session's project path.
 */
#include "backend/UploaderTypes.h"

#include "platform/TextUtil.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace {

/// Reads one optional member; `ok` turns false when it is present with the wrong type.
template <typename T, typename Read>
std::optional<T> optionalMember(const QJsonObject& json, const char* key, bool& ok, bool (QJsonValue::*isType)() const,
                                Read read)
{
    const QJsonValue value = json.value(QLatin1String(key));
    // A missing key reads as undefined and takes the same way out as a null, with ok untouched.
    // Callers that need the member must check the result themselves.
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    // Tested before the read because Qt's conversions fall back to a default on a wrong type: the
    // number 5 under a string key would otherwise pass as an empty string.
    if (!(value.*isType)()) {
        ok = false;
        return std::nullopt;
    }
    return read(value);
}

std::optional<QString> optionalString(const QJsonObject& json, const char* key, bool& ok)
{
    return optionalMember<QString>(json, key, ok, &QJsonValue::isString, [](const QJsonValue& v) { return v.toString(); });
}

std::optional<qint64> optionalInteger(const QJsonObject& json, const char* key, bool& ok)
{
    // Qt reports every JSON number as a double, whole ones included, so this is the type to test
    // for. A number that is no exact 64-bit integer, such as 1.5, passes the test and is read as
    // 0.
    return optionalMember<qint64>(json, key, ok, &QJsonValue::isDouble,
                                  [](const QJsonValue& v) { return v.toInteger(); });
}

std::optional<bool> optionalBool(const QJsonObject& json, const char* key, bool& ok)
{
    return optionalMember<bool>(json, key, ok, &QJsonValue::isBool, [](const QJsonValue& v) { return v.toBool(); });
}

// One item of another type rejects the whole list, so a shortened list never gets through. An
// empty array gives an empty list, which is not the same as an absent one.
std::optional<QStringList> optionalStrings(const QJsonObject& json, const char* key, bool& ok)
{
    const auto array = optionalMember<QJsonArray>(json, key, ok, &QJsonValue::isArray,
                                                  [](const QJsonValue& v) { return v.toArray(); });
    if (!array)
        return std::nullopt;
    QStringList strings;
    for (const QJsonValue& item : *array) {
        if (!item.isString()) {
            ok = false;
            return std::nullopt;
        }
        strings << item.toString();
    }
    return strings;
}

// Reads an array of flat objects whose values are all strings. An object with key "1" and label
// "Yes" becomes a hash of two entries, while a label that is a number lowers ok and rejects the
// whole array. The list keeps the order of the objects, but each hash loses the order of its
// members.
std::optional<QList<QHash<QString, QString>>> optionalStringMaps(const QJsonObject& json, const char* key, bool& ok)
{
    const auto array = optionalMember<QJsonArray>(json, key, ok, &QJsonValue::isArray,
                                                  [](const QJsonValue& v) { return v.toArray(); });
    if (!array)
        return std::nullopt;
    QList<QHash<QString, QString>> maps;
    for (const QJsonValue& item : *array) {
        if (!item.isObject()) {
            ok = false;
            return std::nullopt;
        }
        QHash<QString, QString> map;
        const QJsonObject object = item.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!it->isString()) {
                ok = false;
                return std::nullopt;
            }
            map.insert(it.key(), it->toString());
        }
        maps << map;
    }
    return maps;
}

}  // namespace

bool SessionRow::sameContent(const SessionRow& other) const
{
    // Works on copies with the ignored fields blanked and leaves the rest to the defaulted
    // operator. A field added to SessionRow therefore counts as content unless it is blanked here
    // too.
    auto content = [](SessionRow row) {
        row.deviceId.clear();
        row.updatedAt.clear();
        // Blanked because toJson does not write it, so a difference here would not change the
        // stored row.
        row.isDoneCompletion = false;
        return row;
    };
    return content(*this) == content(other);
}

namespace {

// Only an absent string becomes null; one that is present but empty stays an empty string.
QJsonValue orNull(const std::optional<QString>& value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

}  // namespace

// Counts and flags are written even when they are 0 or false. A new column needs its key here as
// well as its field, since nothing ties the two together.
QJsonObject SessionRow::toJson() const
{
    return {{QStringLiteral("user_id"), userId},
            {QStringLiteral("session_id"), sessionId},
            {QStringLiteral("agent_type"), agentType},
            {QStringLiteral("project_name"), orNull(projectName)},
            {QStringLiteral("project_path"), orNull(projectPath)},
            {QStringLiteral("state"), state},
            {QStringLiteral("branch_name"), orNull(branchName)},
            {QStringLiteral("is_worktree"), isWorktree},
            {QStringLiteral("worktree_name"), orNull(worktreeName)},
            {QStringLiteral("originator"), orNull(originator)},
            {QStringLiteral("last_user_message"), orNull(lastUserMessage)},
            {QStringLiteral("last_assistant_message"), orNull(lastAssistantMessage)},
            {QStringLiteral("last_modified"), orNull(lastModified)},
            {QStringLiteral("input_tokens"), inputTokens},
            {QStringLiteral("output_tokens"), outputTokens},
            {QStringLiteral("cache_read_tokens"), cacheReadTokens},
            {QStringLiteral("cache_creation_tokens"), cacheCreationTokens},
            {QStringLiteral("model_name"), orNull(modelName)},
            {QStringLiteral("context_window_size"), contextWindowSize},
            {QStringLiteral("thinking_effort"), orNull(thinkingEffort)},
            {QStringLiteral("permission_tool"), orNull(permissionTool)},
            {QStringLiteral("permission_description"), orNull(permissionDescription)},
            {QStringLiteral("is_peers_message"), isPeersMessage},
            {QStringLiteral("last_user_message_time"), orNull(lastUserMessageTime)},
            {QStringLiteral("last_entry_is_user"), lastEntryIsUser},
            {QStringLiteral("last_tool_use"), orNull(lastToolUse)},
            {QStringLiteral("subagent_count"), subagentCount},
            {QStringLiteral("running_subagent_count"), runningSubagentCount},
            {QStringLiteral("replaced_by"), orNull(replacedBy)},
            {QStringLiteral("device_id"), deviceId},
            {QStringLiteral("updated_at"), updatedAt}};
}

std::optional<SessionNameRow> SessionNameRow::fromJson(const QJsonObject& json)
{
    bool ok = true;
    const auto sessionId = optionalString(json, "session_id", ok);
    // The empty id only fills the field until the check below, which refuses the row if the member
    // was absent.
    SessionNameRow row{.sessionId = sessionId.value_or(QString()),
                       .projectName = optionalString(json, "project_name", ok),
                       .projectPath = optionalString(json, "project_path", ok)};
    // ok may be tested only now, after the last reader has had its chance to lower it. An id that
    // is present but empty is accepted.
    return ok && sessionId ? std::optional(row) : std::nullopt;
}

// No member is required here: an empty object gives a value with every field absent, and only a
// wrong type gives nothing.
std::optional<PermOpts> PermOpts::fromJson(const QJsonObject& json)
{
    bool ok = true;
    PermOpts opts{.id = optionalInteger(json, "id", ok),
                  .toolName = optionalString(json, "tool_name", ok),
                  .description = optionalString(json, "description", ok),
                  .options = optionalStringMaps(json, "options", ok)};
    return ok ? std::optional(opts) : std::nullopt;
}

QString ConversationTurnRow::turnKey() const
{
    // Turn 7 of session abc gives abc#7. The number is not padded, so as text abc#10 sorts before
    // abc#9.
    return sessionId + QLatin1Char('#') + QString::number(turnNumber);
}

QJsonObject ConversationTurnRow::toJson() const
{
    // A default QJsonValue is null rather than undefined. That matters because inserting an
    // undefined value would drop the key.
    const auto text = [](const std::optional<QString>& value) { return value ? QJsonValue(*value) : QJsonValue(); };
    // The tools go out as a real JSON array, while subAgents and turnDetail are written as strings
    // that hold JSON text.
    QJsonObject json{{QStringLiteral("user_id"), userId},
                     {QStringLiteral("session_id"), sessionId},
                     {QStringLiteral("turn_number"), turnNumber},
                     {QStringLiteral("timestamp"), text(timestamp)},
                     {QStringLiteral("user_message"), userMessage},
                     {QStringLiteral("assistant_preview"), text(assistantPreview)},
                     {QStringLiteral("tools"), QJsonArray::fromStringList(tools)},
                     {QStringLiteral("sub_agents"), subAgents},
                     {QStringLiteral("ctx_tokens"), ctxTokens},
                     {QStringLiteral("out_tokens"), outTokens},
                     {QStringLiteral("model_name"), text(modelName)},
                     {QStringLiteral("is_active"), isActive},
                     {QStringLiteral("turn_detail"), text(turnDetail)},
                     {QStringLiteral("device_id"), deviceId}};
    // Rows with and without a command therefore differ in their set of keys.
    if (sourceCommandId)
        json.insert(QStringLiteral("source_command_id"), *sourceCommandId);
    return json;
}

// The names must match the keys that fromJson reads below: a column left out here would come back
// as an absent field, and without the session id or turn number every row would be refused. The
// two literals are joined as they stand, so the comma that ends the first is needed.
const QString ExistingConversationTurnSnapshot::columns = QStringLiteral(
    "session_id,turn_number,timestamp,user_message,assistant_preview,tools,sub_agents,ctx_tokens,out_tokens,"
    "model_name,is_active,turn_detail,device_id");

std::optional<ExistingConversationTurnSnapshot> ExistingConversationTurnSnapshot::fromJson(const QJsonObject& json)
{
    bool ok = true;
    const auto sessionId = optionalString(json, "session_id", ok);
    const auto turnNumber = optionalInteger(json, "turn_number", ok);
    ExistingConversationTurnSnapshot snapshot{.sessionId = sessionId.value_or(QString()),
                                              .turnNumber = static_cast<int>(turnNumber.value_or(0)),
                                              .timestamp = optionalString(json, "timestamp", ok),
                                              .userMessage = optionalString(json, "user_message", ok),
                                              .assistantPreview = optionalString(json, "assistant_preview", ok),
                                              .tools = optionalStrings(json, "tools", ok),
                                              .subAgents = optionalString(json, "sub_agents", ok),
                                              .ctxTokens = optionalInteger(json, "ctx_tokens", ok),
                                              .outTokens = optionalInteger(json, "out_tokens", ok),
                                              .modelName = optionalString(json, "model_name", ok),
                                              .isActive = optionalBool(json, "is_active", ok),
                                              .turnDetail = optionalString(json, "turn_detail", ok),
                                              .deviceId = optionalString(json, "device_id", ok)};
    // The two required members are tested for presence, not for their value, so a stored turn
    // number of 0 is kept although 0 also fills in for a missing one above.
    return ok && sessionId && turnNumber ? std::optional(snapshot) : std::nullopt;
}

QJsonObject PersistedCodexRemoteSession::toJson() const
{
    // The time is converted to UTC so that the text names the same instant in whatever zone it is
    // read: 14:30:00.250 at two hours ahead of UTC is written as 12:30:00.250Z.
    QJsonObject json{{QStringLiteral("shortSessionId"), shortSessionId},
                     {QStringLiteral("fullThreadId"), fullThreadId},
                     {QStringLiteral("serverURL"), serverURL},
                     {QStringLiteral("createdAt"), createdAt.toUTC().toString(Qt::ISODateWithMs)}};
    // Left out when absent; fromJson reads a missing key and a null alike.
    if (projectPath)
        json.insert(QStringLiteral("projectPath"), *projectPath);
    return json;
}

std::optional<PersistedCodexRemoteSession> PersistedCodexRemoteSession::fromJson(const QJsonObject& json)
{
    bool ok = true;
    const auto shortSessionId = optionalString(json, "shortSessionId", ok);
    const auto fullThreadId = optionalString(json, "fullThreadId", ok);
    const auto serverURL = optionalString(json, "serverURL", ok);
    const auto createdAt = optionalString(json, "createdAt", ok);
    // This format also accepts the milliseconds that toJson writes. Text that is no date gives an
    // invalid value, just as a missing member does, so one test below refuses both.
    const QDateTime created = createdAt ? QDateTime::fromString(*createdAt, Qt::ISODate) : QDateTime();
    if (!ok || !shortSessionId || !fullThreadId || !serverURL || !created.isValid())
        return std::nullopt;
    PersistedCodexRemoteSession session{.shortSessionId = *shortSessionId,
                                        .fullThreadId = *fullThreadId,
                                        .serverURL = *serverURL,
                                        .projectPath = optionalString(json, "projectPath", ok),
                                        .createdAt = created};
    // The project path is read after the first check, so ok is tested again: a path of the wrong
    // type refuses the session, a missing one does not.
    return ok ? std::optional(session) : std::nullopt;
}

// Covers the same fields as the defaulted equality, so equal targets get equal hashes. The
// presence flag goes in beside the path because equality tells an absent path from an empty one.
// As lastActivity and isLive count too, one session seen at two activity times makes two different
// keys.
size_t qHash(const TerminalTuiScanTarget& target, size_t seed) noexcept
{
    return qHashMulti(seed, target.sessionId, target.projectPath.has_value(), target.projectPath.value_or(QString()),
                      target.agentType, target.lastActivity, target.isLive);
}

// Follows the same scheme, with the presence of cwd hashed beside its value.
size_t qHash(const AgentTerminalCandidate& candidate, size_t seed) noexcept
{
    return qHashMulti(seed, candidate.tty, candidate.agentType, candidate.cwd.has_value(),
                      candidate.cwd.value_or(QString()));
}

QString RecentDispatchedCommand::normalizePrompt(const QString& prompt)
{
    // Static, so the pattern is built once and not for each prompt.
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    // The replacement works in place, hence the copy. Trimming comes last, as a run of whitespace
    // at either end has by then become a single space. A prompt of "  fix", a line break and "the
    // bug " becomes "fix the bug".
    return QString(prompt).replace(whitespace, QStringLiteral(" ")).trimmed();
}

// Expects both prompts already normalised: a line break in one against a space in the other would
// not match. The comparison is case-sensitive.
bool RecentDispatchedCommand::promptsMatch(const QString& a, const QString& b)
{
    // Equal prompts match whatever their length, so the minimum below does not shut out short
    // ones, or two empty ones.
    if (a == b)
        return true;
    // An agent may keep only the start of a long prompt, or add to it.
    const QString& shorter = a.size() <= b.size() ? a : b;
    // Both choices use the same test, so with equal sizes a and b still take one role each.
    const QString& longer = a.size() <= b.size() ? b : a;
    // The minimum keeps a short prompt such as "yes" from matching every longer one that begins
    // with it. "fix the bug" has 11 characters and matches "fix the bug in main", while "fix it"
    // has 6 and matches only itself.
    return TextUtil::characterCount(shorter) >= 8 && longer.startsWith(shorter);
}
