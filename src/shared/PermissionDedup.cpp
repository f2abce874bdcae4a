/*
 * Derives a permission request's tool name, description, hash and request id from a hook payload,
 * and writes the decision on it to a response file named after that id.
 * PermissionResponseFile::write ties the parts together: it checks the decision, then the id, then
 * the path, and only then computes the hash and writes. Each failure returns early with an error
 * text and written still false.
 */
#include "shared/PermissionDedup.h"

#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/SortedJson.h"
#include "shared/PermissionDescriptionKeys.h"
#include "shared/Utf8Writer.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>

namespace PermissionDedup {
namespace {

template <std::size_t N>
QString firstText(const QJsonObject& object, const std::array<std::string_view, N>& keys)
{
    for (const std::string_view key : keys) {
        const QJsonValue value = object.value(QLatin1String(key.data(), qsizetype(key.size())));
        // A number, null or empty string is passed over, but blanks count as text. {"tool_name":
        // "", "tool": "Bash"} yields "Bash".
        if (value.isString() && !value.toString().isEmpty())
            return value.toString();
    }
    return {};
}

QJsonObject toolInput(const QJsonObject& payload)
{
    for (const std::string_view key : PermissionDescriptionKeys::toolInput) {
        const QJsonValue value = payload.value(QLatin1String(key.data(), qsizetype(key.size())));
        // An empty object is taken too, and "input" is then not looked at.
        if (value.isObject())
            return value.toObject();
    }
    return {};
}

// UTF-8 with each lone surrogate kept as the three bytes of its code unit, as both hook engines
// encode it (Python's "surrogatepass"); toUtf8() would turn every one of them into the same "?".
QByteArray utf8KeepingLoneSurrogates(QStringView text)
{
    // One UTF-16 unit needs at most three bytes, and a surrogate pair four for its two units, so
    // the reserved space is enough.
    QByteArray bytes;
    bytes.reserve(text.size() * 3);
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        // D83D followed by DE00 becomes the single code point 1F600, and the extra step skips the
        // low half; an unpaired half is passed on as it stands.
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        Utf8Writer::append(bytes, c);
    }
    return bytes;
}

}  // namespace

QString toolName(const QJsonObject& payload)
{
    return firstText(payload, PermissionDescriptionKeys::toolName);
}

QString description(const QJsonObject& payload)
{
    const QString fromInput = firstText(toolInput(payload), PermissionDescriptionKeys::inToolInput);
    return fromInput.isEmpty() ? firstText(payload, PermissionDescriptionKeys::inPayload) : fromInput;
}

QString hash(const QString& toolName, const QString& description)
{
    // The separator keeps tool "ab" with description "c" from hashing like "a" with "bc".
    const QByteArray digest =
        QCryptographicHash::hash(utf8KeepingLoneSurrogates(QString(toolName + QLatin1Char('|') + description)),
                                 QCryptographicHash::Md5);
    return QString::fromLatin1(digest.toHex().left(16));
}

QString hookRequestId(const QJsonObject& payload)
{
    // \z admits no trailing line break, which $ would. A missing or non-text id becomes an empty
    // string, and the minimum of one character rejects it.
    static const QRegularExpression usable(QStringLiteral("\\A[A-Za-z0-9._-]{1,128}\\z"));
    const QString id = payload.value(QLatin1String("hook_request_id")).toString();
    return usable.match(id).hasMatch() ? id : QString();
}

bool isSafeSessionPart(const QString& sessionPart)
{
    static const QRegularExpression safe(QStringLiteral("\\A[A-Za-z0-9._-]*\\z"));
    return safe.match(sessionPart).hasMatch();
}

}  // namespace PermissionDedup

namespace PermissionResponseFile {

// Puts the id into the name unchanged, so it must have passed hookRequestId first, as it has in
// write.
QString fileName(const QString& requestId)
{
    return QStringLiteral("vestibrook-perm-") + requestId + QStringLiteral(".response");
}

QByteArray content(const QString& decision, const QString& hash)
{
    return SortedJson::compact(QJsonObject{{QStringLiteral("decision"), decision}, {QStringLiteral("dedup_hash"), hash}});
}

WriteResult write(const QString& toolName, const QJsonObject& payload, const QString& decision)
{
    WriteResult result;
    if (decision != QLatin1String("allow") && decision != QLatin1String("deny")) {
        result.error = QStringLiteral("decision must be allow or deny");
        return result;
    }
    // The id comes from a hook payload and becomes part of a file name.
    const QString requestId = PermissionDedup::hookRequestId(payload);
    if (requestId.isEmpty()) {
        result.error = QStringLiteral("no hook waits for this request");
        return result;
    }
    const auto path = Paths::runtimeFile(fileName(requestId));
    if (!path) {
        result.error = QStringLiteral("runtime directory unusable");
        return result;
    }
    // Set before the write, so that a failed write still reports its path.
    result.path = *path;
    const QString dedupHash = PermissionDedup::hash(toolName, PermissionDedup::description(payload));
    if (!AtomicFile::writePrivate(*path, content(decision, dedupHash))) {
        // errno has to be read straight after the failed call, before another call can overwrite
        // it.
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    result.written = true;
    return result;
}

}  // namespace PermissionResponseFile
