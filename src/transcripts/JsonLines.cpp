#include "transcripts/JsonLines.h"

#include "platform/TextUtil.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace ConversationReader::detail {

std::optional<QJsonObject> parseJsonObjectLine(QByteArrayView line)
{
    QJsonParseError error{};
    // The decoder copies what it keeps, so the line is lent to it rather than copied first.
    QJsonDocument document
        = QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size()), &error);
    if (error.error == QJsonParseError::IllegalUTF8String)
        document = QJsonDocument::fromJson(TextUtil::decodeLenient(line.toByteArray()).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

}  // namespace ConversationReader::detail
