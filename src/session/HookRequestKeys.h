#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// How a hook's permission request is named, described and keyed, so that a later tool hook
// of the same call finds the card it settles.
namespace HookRequestKeys {

struct ToolAndDescription {
    QString tool;
    QString description;
};

/// A shell command (an escalated pre-tool hook or Codex's exec tool) is "Bash" with its
/// justification and "$ command"; any other request is its tool ("Unknown" when unnamed)
/// with the description the permission hook hashes.
[[nodiscard]] ToolAndDescription permissionToolAndDescription(const QString& event, const QJsonObject& payload);

/// The first usable request id of the payload or its tool input ("__legacy__" is none).
[[nodiscard]] std::optional<QString> hookPermissionRequestId(const QJsonObject& payload);

/// The key a new request is recorded under: the tool over its raw input for a permission
/// request, over its description (and request id) for an escalated pre-tool hook.
[[nodiscard]] QString permissionKey(const QString& event, const QJsonObject& payload);

/// Every key under which an earlier record of the same request may be filed, without repeats.
[[nodiscard]] QStringList permissionKeyCandidates(const QString& event, const QJsonObject& payload);

}  // namespace HookRequestKeys
