#pragma once

#include <QByteArray>
#include <QString>

class QJsonObject;

/// The identity of a permission request that the blocking permission hook and the app
/// agree on: the hook waits for a response file named after it, the app writes that file.
/// The hook script computes the same values; keep the two in step.
namespace PermissionDedup {

/// The payload's "tool_name", else its "tool", else empty.
[[nodiscard]] QString toolName(const QJsonObject& payload);

/// What the hash covers besides the tool: the tool input's "command", else its
/// "file_path", else the payload's "description", else its "command", else empty.
[[nodiscard]] QString description(const QJsonObject& payload);

/// First 16 lowercase hex digits of MD5 over UTF-8 "<tool>|<description>".
[[nodiscard]] QString hash(const QString& toolName, const QString& description);

/// The part of a session id that names its response files: the first 8 characters
/// (the hook script cuts it the same way; not the display short id of SessionIds).
[[nodiscard]] QString sessionPart(const QString& sessionId);

/// Whether a short session id may become part of a file name ([A-Za-z0-9._-]*; empty is allowed).
[[nodiscard]] bool isSafeSessionPart(const QString& sessionPart);

}  // namespace PermissionDedup

/// The response file that ends the wait of the blocking permission hook.
namespace PermissionResponseFile {

/// "vestibrook-perm-<session part>-<hash>.response", in the private runtime directory.
[[nodiscard]] QString fileName(const QString& sessionPart, const QString& hash);
/// The older one-per-session name "vestibrook-perm-<session part>.response".
[[nodiscard]] QString legacyFileName(const QString& sessionPart);

/// {"decision":...,"dedup_hash":...} on one line, without blanks.
[[nodiscard]] QByteArray content(const QString& decision, const QString& hash);

struct WriteResult {
    bool written = false;
    QString path;   ///< the file written, or that would have been
    QString error;  ///< why nothing was written
};

/// Writes, atomically and 0600, the response for the request of `payload` made by
/// `toolName` in the session whose short id is `sessionPart`. `decision` is "allow" or "deny".
[[nodiscard]] WriteResult write(const QString& sessionPart, const QString& toolName, const QJsonObject& payload,
                                const QString& decision);

}  // namespace PermissionResponseFile
