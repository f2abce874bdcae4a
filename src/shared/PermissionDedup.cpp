#include "shared/PermissionDedup.h"

#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/SortedJson.h"
#include "platform/TextUtil.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>

namespace PermissionDedup {
namespace {

QString text(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

}  // namespace

QString toolName(const QJsonObject& payload)
{
    const QString name = text(payload, "tool_name");
    return name.isEmpty() ? text(payload, "tool") : name;
}

QString description(const QJsonObject& payload)
{
    const QJsonObject input = payload.value(QLatin1String("tool_input")).toObject();
    for (const QString& candidate :
         {text(input, "command"), text(input, "file_path"), text(payload, "description"), text(payload, "command")}) {
        if (!candidate.isEmpty())
            return candidate;
    }
    return {};
}

QString hash(const QString& toolName, const QString& description)
{
    const QByteArray digest =
        QCryptographicHash::hash((toolName + QLatin1Char('|') + description).toUtf8(), QCryptographicHash::Md5);
    return QString::fromLatin1(digest.toHex().left(16));
}

QString sessionPart(const QString& sessionId)
{
    return TextUtil::firstCharacters(sessionId, 8);
}

bool isSafeSessionPart(const QString& sessionPart)
{
    static const QRegularExpression safe(QStringLiteral("\\A[A-Za-z0-9._-]*\\z"));
    return safe.match(sessionPart).hasMatch();
}

}  // namespace PermissionDedup

namespace PermissionResponseFile {

QString fileName(const QString& sessionPart, const QString& hash)
{
    return QStringLiteral("vestibrook-perm-") + sessionPart + QLatin1Char('-') + hash + QStringLiteral(".response");
}

QString legacyFileName(const QString& sessionPart)
{
    return QStringLiteral("vestibrook-perm-") + sessionPart + QStringLiteral(".response");
}

QByteArray content(const QString& decision, const QString& hash)
{
    return SortedJson::compact(QJsonObject{{QStringLiteral("decision"), decision}, {QStringLiteral("dedup_hash"), hash}});
}

WriteResult write(const QString& sessionPart, const QString& toolName, const QJsonObject& payload,
                  const QString& decision)
{
    WriteResult result;
    const QString dedupHash = PermissionDedup::hash(toolName, PermissionDedup::description(payload));
    if (decision != QLatin1String("allow") && decision != QLatin1String("deny")) {
        result.error = QStringLiteral("decision must be allow or deny");
        return result;
    }
    // The session part comes from a hook payload and becomes part of a file name.
    if (!PermissionDedup::isSafeSessionPart(sessionPart)) {
        result.error = QStringLiteral("session id not usable in a file name");
        return result;
    }
    const auto path = Paths::runtimeFile(fileName(sessionPart, dedupHash));
    if (!path) {
        result.error = QStringLiteral("runtime directory unusable");
        return result;
    }
    result.path = *path;
    if (!AtomicFile::write(*path, content(decision, dedupHash), 0600)) {
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    result.written = true;
    return result;
}

}  // namespace PermissionResponseFile
