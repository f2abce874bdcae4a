/*
 * Decides what a user said in a Codex rollout record, or that it holds nothing the user wrote.
 * Text is taken from a string or from the text items of an array, cleaned, cut to the length asked
 * for and checked against known injected text. Shell commands are refused before any text is read
 * out, and for whole payloads without text the pictures sent are counted instead. A separate check
 * recognises tool output that reports a refusal by the user. The functions that give text answer
 * nullopt when there is none to show.
 */
#include "transcripts/codex/CodexRollouts.h"

#include "platform/TextUtil.h"
#include "transcripts/TextCleaner.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace ConversationReader {
namespace {

const QString kShellCommandTag = QStringLiteral("<user_shell_command>");

std::optional<QString> cut(const QString& text, std::optional<qsizetype> maxLength)
{
    return maxLength ? TextUtil::firstCharacters(text, *maxLength) : text;
}

// The objects of an array, in order; empty for anything else.
QList<QJsonObject> objectsOf(const QJsonValue& value)
{
    QList<QJsonObject> objects;
    if (!value.isArray())
        return objects;
    for (const QJsonValue& element : value.toArray()) {
        if (element.isObject())
            objects.append(element.toObject());
    }
    return objects;
}

qsizetype arrayCount(const QJsonValue& value)
{
    return value.isArray() ? value.toArray().size() : 0;
}

bool startsWithShellCommand(const QString& text)
{
    return QStringView(text).trimmed().startsWith(kShellCommandTag);
}

// Newer rollouts mark what the CLI wrote itself; older ones only show it by its opening tag.
bool isHarnessItem(const QJsonObject& payload)
{
    // toObject on a missing or mistyped value gives an empty object, so records without this
    // metadata fall through to the tag test. One marked item is enough to mark the whole payload.
    const QJsonValue passthrough = payload.value(QLatin1String("internal_chat_message_metadata_passthrough"));
    const QList<QJsonObject> metadata = objectsOf(passthrough.toObject().value(QLatin1String("content_item_metadata")));
    const bool markedHarness = std::any_of(metadata.cbegin(), metadata.cend(), [](const QJsonObject& item) {
        const QJsonValue provenance = item.value(QLatin1String("provenance"));
        return provenance.toObject().value(QLatin1String("type")).toString() == QLatin1String("harness");
    });
    if (markedHarness)
        return true;
    const auto opensWithInjectedTag = [](const QJsonValue& text) {
        const QString trimmed = text.toString().trimmed();
        return trimmed.startsWith(QLatin1String("<environment_context>"))
               || trimmed.startsWith(QLatin1String("<turn_aborted>"));
    };
    const QJsonValue content = payload.value(QLatin1String("content"));
    if (content.isString())
        return opensWithInjectedTag(content);
    const QList<QJsonObject> items = objectsOf(content);
    return std::any_of(items.cbegin(), items.cend(), [&](const QJsonObject& item) {
        return opensWithInjectedTag(item.value(QLatin1String("text")));
    });
}

std::optional<QString> pictureText(qsizetype count, std::optional<qsizetype> maxLength)
{
    // One picture gives "Image attached", three give "3 images attached"; none gives nullopt, so a
    // record without pictures stays without text.
    if (count < 1)
        return std::nullopt;
    const QString text =
        count == 1 ? QStringLiteral("Image attached") : QString::number(count) + QStringLiteral(" images attached");
    const auto cleaned = cleanText(text);
    if (!cleaned)
        return std::nullopt;
    return cut(*cleaned, maxLength);
}

}  // namespace

// Accepts the types text and input_text only, so an item of another type, an image for instance,
// adds nothing to the text.
std::optional<QString> codexContentItemText(const QJsonObject& item)
{
    const QJsonValue type = item.value(QLatin1String("type"));
    if (!type.isString() || (type.toString() != QLatin1String("text") && type.toString() != QLatin1String("input_text")))
        return std::nullopt;
    const QJsonValue text = item.value(QLatin1String("text"));
    if (!text.isString())
        return std::nullopt;
    return cleanText(text.toString());
}

std::optional<QString> codexContentItemsText(const QList<QJsonObject>& items, std::optional<qsizetype> maxLength)
{
    QStringList texts;
    for (const QJsonObject& item : items) {
        if (auto text = codexContentItemText(item))
            texts.append(*text);
    }
    if (texts.isEmpty())
        return std::nullopt;
    // The joined text is cleaned once more and only then cut, so maxLength bounds the whole
    // message and not each item.
    const auto joined = cleanText(texts.join(QLatin1Char('\n')));
    if (!joined)
        return std::nullopt;
    return cut(*joined, maxLength);
}

std::optional<QString> codexContentText(const QJsonValue& content, std::optional<qsizetype> maxLength)
{
    if (content.isString()) {
        const auto cleaned = cleanText(content.toString());
        if (!cleaned)
            return std::nullopt;
        return cut(*cleaned, maxLength);
    }
    if (content.isArray())
        return codexContentItemsText(objectsOf(content), maxLength);
    return std::nullopt;
}

bool isCodexUserShellCommand(const QJsonValue& content)
{
    if (content.isString())
        return startsWithShellCommand(content.toString());
    const QList<QJsonObject> objects = objectsOf(content);
    return std::any_of(objects.cbegin(), objects.cend(), [](const QJsonObject& item) {
        const QJsonValue text = item.value(QLatin1String("text"));
        return text.isString() && startsWithShellCommand(text.toString());
    });
}

bool isCodexBoilerplateUserText(const QString& cleanedText)
{
    // Matches a date and a zone such as Europe/Berlin, alone or after exactly two words;
    // three-part zones such as America/Argentina/Ushuaia match too. The anchors demand that
    // nothing else be in the text, so a prompt that merely mentions a date and zone is kept.
    static const QRegularExpression dateAndZoneLine(
        QStringLiteral("^(?:\\S+\\s+\\S+\\s+)?\\d{4}-\\d{2}-\\d{2}\\s+[A-Za-z_]+/[A-Za-z_]+(?:/[A-Za-z_]+)?$"),
        QRegularExpression::UseUnicodePropertiesOption);
    const QStringView text = QStringView(cleanedText).trimmed();
    if (text.isEmpty() || text.startsWith(QLatin1String("# AGENTS.md instructions for ")))
        return true;
    // Most prompts hold no "/" that the zone's name needs; they are spared the pattern.
    return text.contains(QLatin1Char('/')) && dateAndZoneLine.match(text).hasMatch();
}

// An input_image type is enough, and so is the mere presence of image_url or path, whatever its
// value.
bool isCodexImageItem(const QJsonObject& item)
{
    if (item.value(QLatin1String("type")).toString().toLower().contains(QLatin1String("image")))
        return true;
    return item.contains(QLatin1String("image_url")) || item.contains(QLatin1String("path"));
}

qsizetype codexImageItemCount(const QJsonValue& content)
{
    const QList<QJsonObject> objects = objectsOf(content);
    return std::count_if(objects.cbegin(), objects.cend(), [](const QJsonObject& item) { return isCodexImageItem(item); });
}

// Shell commands and harness items end in nullopt at once, even with pictures attached.
// Boilerplate text does not: it falls through to the picture count.
std::optional<QString> codexResponseItemUserText(const QJsonObject& payload, std::optional<qsizetype> maxLength)
{
    const QJsonValue role = payload.value(QLatin1String("role"));
    if (payload.isEmpty() || !role.isString() || role.toString() != QLatin1String("user"))
        return std::nullopt;
    const QJsonValue content = payload.value(QLatin1String("content"));
    if (isCodexUserShellCommand(content) || isHarnessItem(payload))
        return std::nullopt;
    if (auto text = codexContentText(content, maxLength); text && !isCodexBoilerplateUserText(*text))
        return text;
    // Only injected text (or none): what the user sent was pictures, if anything.
    return pictureText(codexImageItemCount(content), maxLength);
}

// message is tried before text_elements, and the first that yields text decides: if that is
// boilerplate the result is nullopt, with no look at the other source or at the pictures, unlike
// in codexResponseItemUserText.
std::optional<QString> codexUserMessageEventText(const QJsonObject& payload, std::optional<qsizetype> maxLength)
{
    const QJsonValue message = payload.value(QLatin1String("message"));
    const QJsonValue elements = payload.value(QLatin1String("text_elements"));
    if (isCodexUserShellCommand(message) || isCodexUserShellCommand(elements))
        return std::nullopt;
    for (const QJsonValue& source : {message, elements}) {
        if (auto text = codexContentText(source, maxLength)) {
            if (isCodexBoilerplateUserText(*text))
                return std::nullopt;
            return text;
        }
    }
    const qsizetype attached = arrayCount(payload.value(QLatin1String("images")))
                               + arrayCount(payload.value(QLatin1String("local_images")));
    // Takes the larger count, not the sum, so pictures listed both in the message and in the
    // arrays count once: 2 image items with 1 image and 1 local image give 2.
    return pictureText(std::max(codexImageItemCount(message), attached), maxLength);
}

// The shell test has to come before the move, which gives message away. A bare message carries no
// attachments, so there is no picture text to fall back on.
std::optional<QString> codexUserMessageEventText(QString message, std::optional<qsizetype> maxLength)
{
    if (startsWithShellCommand(message))
        return std::nullopt;
    const auto cleaned = cleanText(std::move(message));
    if (!cleaned)
        return std::nullopt;
    auto text = cut(*cleaned, maxLength);
    if (isCodexBoilerplateUserText(*text))
        return std::nullopt;
    return text;
}

// Needs both an opening refusal and the words "conversation interrupted" near the top; output that
// merely quotes them further down is not taken for a refusal.
bool isCodexCancelledToolOutput(const QString& output)
{
    // Outputs are often long and almost never a refusal: the opening decides before any split.
    const QStringView opening = QStringView(output).trimmed();
    if (!opening.startsWith(u"\u2717 you canceled", Qt::CaseInsensitive)
        && !opening.startsWith(u"\u00d7 you canceled", Qt::CaseInsensitive)
        && !opening.startsWith(u"you canceled the request", Qt::CaseInsensitive))
        return false;
    const QString trimmed = opening.toString();
    // Every line or paragraph separator splits on its own, so "\r\n" leaves an empty piece.
    static const QRegularExpression newline(QStringLiteral("[\\n\\x{000B}\\x{000C}\\r\\x{0085}\\x{2028}\\x{2029}]"));
    // Only the first six pieces are searched. With "\r\n" each line takes two of them, so the six
    // cover three lines of such output. The lower case is needed because the comparisons below are
    // case-sensitive.
    const QString head = trimmed.split(newline).mid(0, 6).join(QLatin1Char('\n')).toLower();
    const bool cancelled = head.startsWith(QStringLiteral("\u2717 you canceled"))
                           || head.startsWith(QStringLiteral("\u00d7 you canceled"))
                           || head.startsWith(QLatin1String("you canceled the request"));
    return cancelled && head.contains(QLatin1String("conversation interrupted"));
}

}  // namespace ConversationReader
