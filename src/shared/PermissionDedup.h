#pragma once

#include <QByteArray>
#include <QString>

class QJsonObject;

/// The identity of a permission request that the blocking permission hook and the app agree
/// on. The hook computes the same values (the compiled helper from PermissionDescriptionKeys,
/// the Python fallback from its own copy of those lists); keep them in step.
namespace PermissionDedup {

/// The payload's "tool_name", else its "tool", else empty.
[[nodiscard]] QString toolName(const QJsonObject& payload);

/// What the hash covers besides the tool, the first non-empty text of: the tool input's
/// (the payload's "tool_input", else its "input") "command", "cmd", "file_path", "pattern",
/// "description", "prompt", "justification"; then the payload's "description", "command",
/// "cmd", "justification"; else empty.
[[nodiscard]] QString description(const QJsonObject& payload);

/// First 16 lowercase hex digits of MD5 over UTF-8 "<tool>|<description>", a lone surrogate
/// written as the three bytes of its code unit (as the hook's engines write it).
[[nodiscard]] QString hash(const QString& toolName, const QString& description);

/// The id under which a blocking permission hook waits ("hook_request_id"), when it is
/// usable ([A-Za-z0-9._-], at most 128 characters); empty otherwise.
[[nodiscard]] QString hookRequestId(const QJsonObject& payload);

/// Whether a short session id may become part of a file name ([A-Za-z0-9._-]*; empty is allowed).
[[nodiscard]] bool isSafeSessionPart(const QString& sessionPart);

}  // namespace PermissionDedup

/// The response file of a waiting permission hook: the way to its decision that does not go
/// through the hook's own connection. The hook reads only the file named after its request.
namespace PermissionResponseFile {

/// "vestibrook-perm-<request id>.response", in the private runtime directory.
[[nodiscard]] QString fileName(const QString& requestId);

/// {"decision":...,"dedup_hash":...} on one line, without blanks.
[[nodiscard]] QByteArray content(const QString& decision, const QString& hash);

struct WriteResult {
    bool written = false;
    QString path;   ///< the file written, or that would have been
    QString error;  ///< why nothing was written
};

/// Writes, atomically and 0600, the response to the request of `payload` (a blocking hook's
/// request, which names its request id) made by `toolName`. `decision` is "allow" or "deny".
[[nodiscard]] WriteResult write(const QString& toolName, const QJsonObject& payload, const QString& decision);

}  // namespace PermissionResponseFile
