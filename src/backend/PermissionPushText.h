#pragma once

#include <QString>

#include <optional>

/// The texts a permission push is built from.
namespace PermissionPushText {

/// "<session id>|<tool>|<16 hex digits of SHA-256 over "<tool>|<description>">": one request, so
/// that it is pushed once. No description and an empty one are the same request.
[[nodiscard]] QString permissionContentSignature(const QString& sessionId, const QString& tool,
                                                 const std::optional<QString>& description);

/// The text without terminal control sequences (CSI, OSC, string controls, two-character escapes
/// and colour codes that lost their escape), which a phone would show as garbage. Not trimmed.
[[nodiscard]] QString sanitizePushText(const std::optional<QString>& text);

}  // namespace PermissionPushText
