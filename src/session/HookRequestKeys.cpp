/*
 * Works out the tool name, description and keys under which a permission request is filed and
 * found again. Tool and description are settled first, and the keys are built from them, so a
 * change to the wording of a description also changes the keys. One function gives the single key
 * for filing, the other the several keys a later hook of the same call should try.
 */
#include "session/HookRequestKeys.h"

#include "session/HookPayloads.h"
#include "session/PendingPermissions.h"
#include "shared/PermissionDedup.h"

namespace HookRequestKeys {

namespace {

bool isShellTool(const QString& name)
{
    return name == QLatin1String("exec_command") || name == QLatin1String("functions.exec_command");
}

/// The first member of `keys` that is text, looked up in each object in turn; an empty text counts.
QString firstText(const QList<std::pair<const QJsonObject*, const char*>>& keys)
{
    for (const auto& [object, key] : keys)
        if (const QJsonValue value = object->value(QLatin1String(key)); value.isString())
            return value.toString();
    return {};
}

}  // namespace

ToolAndDescription permissionToolAndDescription(const QString& event, const QJsonObject& payload)
{
    const QString name = HookPayloads::toolNameFromPayload(payload);
    if (!HookPayloads::isEscalatedSandboxRequest(event, payload) && !isShellTool(name))
        return {name.isEmpty() ? QStringLiteral("Unknown") : name, PermissionDedup::description(payload)};
    const QJsonObject input = HookPayloads::hookToolInput(payload);
    // The tool input is searched before the payload, and "cmd" before "command". An empty "cmd"
    // still ends the search and leaves the command empty.
    const QString command = firstText({{&input, "cmd"}, {&input, "command"}, {&payload, "cmd"}, {&payload, "command"}});
    const QString justification = firstText({{&input, "justification"}, {&payload, "justification"}});
    QString description;
    // Command "ls" with justification "list files" gives "list files", a line break and "$ ls".
    // Without a command the justification is not used and the shared description takes over.
    if (!command.isEmpty())
        description = justification.isEmpty() ? command : justification + QStringLiteral("\n$ ") + command;
    else
        description = PermissionDedup::description(payload);
    return {QStringLiteral("Bash"), description};
}

std::optional<QString> hookPermissionRequestId(const QJsonObject& payload)
{
    const QJsonObject input = HookPayloads::hookToolInput(payload);
    const QList<std::pair<const QJsonObject*, const char*>> keys{{&payload, "permission_request_id"},
                                                                 {&payload, "call_id"},
                                                                 {&input, "permission_request_id"},
                                                                 {&input, "call_id"},
                                                                 {&input, "request_id"}};
    // Position in the list is the priority: the payload's own ids come before those in the tool
    // input. An empty or "__legacy__" value is passed over, not taken as the answer.
    for (const auto& [object, key] : keys) {
        const QString id = HookPayloads::stringValue(*object, QLatin1String(key));
        if (!id.isEmpty() && id != QLatin1String("__legacy__"))
            return id;
    }
    return std::nullopt;
}

QString permissionKey(const QString& event, const QJsonObject& payload)
{
    const auto [tool, description] = permissionToolAndDescription(event, payload);
    // The event name decides here, not the payload: an escalated pre-tool hook takes the path
    // below, where the description and request id stand in for the raw input.
    if (HookPayloads::isPermissionRequestEventName(event))
        return toolInputKey(tool, HookPayloads::hookToolInput(payload));
    return toolInputKey(tool, descriptionRequestIdInput(description, hookPermissionRequestId(payload)));
}

QStringList permissionKeyCandidates(const QString& event, const QJsonObject& payload)
{
    QStringList keys;
    const QString name = HookPayloads::toolNameFromPayload(payload);
    // An unnamed tool gets no key over its raw input; the keys below file it under "Unknown".
    if (!name.isEmpty())
        keys << toolInputKey(name, HookPayloads::hookToolInput(payload));
    const auto [tool, description] = permissionToolAndDescription(event, payload);
    keys << toolInputKey(tool, descriptionRequestIdInput(description, hookPermissionRequestId(payload)));
    // Repeats the previous key without the request id, so a record filed without one is still
    // found by a hook that carries one. With no id the two are equal and one is dropped.
    keys << toolInputKey(tool, descriptionRequestIdInput(description, std::nullopt));
    keys.removeDuplicates();
    return keys;
}

}  // namespace HookRequestKeys
