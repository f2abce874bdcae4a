/*
 * Builds the key that marks a permission request as already seen and the display text of its push;
 * both results depend on the arguments alone.
 */
#include "backend/PermissionPushText.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace PermissionPushText {

QString permissionContentSignature(const QString& sessionId, const QString& tool,
                                   const std::optional<QString>& description)
{
    const QByteArray content = (tool + u'|' + description.value_or(QString())).toUtf8();
    // Half of the digest is cut away: 32 bytes give 64 hex digits, of which the first 16 stay.
    const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
    return sessionId + u'|' + tool + u'|' + QString::fromLatin1(digest.left(16));
}

QString sanitizePushText(const std::optional<QString>& text)
{
    if (!text || text->isEmpty())
        return {};
    // In this order: a later pattern must not see the pieces an earlier one removes.
    static const QRegularExpression patterns[] = {
        QRegularExpression(QStringLiteral("\x1b\\[[\\x30-\\x3f]*[\\x20-\\x2f]*[\\x40-\\x7e]")),
        QRegularExpression(QStringLiteral("\x1b\\][^\x07]*(?:\x07|\x1b\\\\)")),
        QRegularExpression(QStringLiteral("\x1b[PX^_].*?\x1b\\\\")),
        QRegularExpression(QStringLiteral("\x1b[\\x40-\\x5a\\x5c-\\x5f]")),
        QRegularExpression(QStringLiteral("\\[[0-9;]*m")),
    };
    QString result = *text;
    // Each pattern runs over what the earlier ones left: a colour code with its escape goes whole
    // in the first pass, so the last meets only bare ones such as "[31m".
    for (const QRegularExpression& pattern : patterns)
        result.remove(pattern);
    return result;
}

}  // namespace PermissionPushText
