/*
 * Turns the tool calls of a Codex rollout into the names, short summaries and result blocks a
 * transcript shows. Arguments arrive as an object or as JSON text and are brought to one object
 * shape, from which the first telling key picks the label and the input that is kept. A call's
 * result becomes a tool_result block, and the index lookups find the tool_use block with a given
 * call_id. Apart from constant tables and patterns no state is kept, so the functions can be
 * called in any order.
 */
#include "transcripts/codex/CodexTurns.h"

#include "platform/TextUtil.h"
#include "transcripts/ConversationReaderInternal.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <cmath>

namespace ConversationReader {
namespace {

constexpr qsizetype kResultOutputLength = 4000;

// Raw tool names whose display name differs.
const QHash<QString, QString>& displayNames()
{
    static const QHash<QString, QString> names{
        {QStringLiteral("exec_command"), QStringLiteral("Bash")},
        {QStringLiteral("write_stdin"), QStringLiteral("Bash")},
        {QStringLiteral("view_image"), QStringLiteral("ViewImage")},
        {QStringLiteral("apply_patch"), QStringLiteral("Edit")},
        {QStringLiteral("request_user_input"), QStringLiteral("AskUserQuestion")},
    };
    return names;
}

std::optional<QString> nonEmptyString(const QJsonObject& object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString() || value.toString().isEmpty())
        return std::nullopt;
    return value.toString();
}

CodexToolInputSummary keyed(const QString& name, const QString& value, qsizetype length, const QString& inputKey)
{
    const QString cut = TextUtil::firstCharacters(value, length);
    return {detail::labelled(name, cut), QJsonObject{{inputKey, cut}}};
}

QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Searches from the end when last is set, from the start otherwise; the two differ only when
// several tool_use blocks share a call_id. A block whose call_id is missing or not a string is no
// match, even for an empty callId.
std::optional<qsizetype> toolUseAt(const QList<QJsonObject>& blocks, const QString& callId, bool last)
{
    const auto matches = [&](qsizetype i) {
        const QJsonObject& block = blocks.at(i);
        const QJsonValue id = block.value(QLatin1String("call_id"));
        return block.value(QLatin1String("type")).toString() == QLatin1String("tool_use") && id.isString()
               && id.toString() == callId;
    };
    if (last) {
        for (qsizetype i = blocks.size() - 1; i >= 0; --i)
            if (matches(i))
                return i;
    } else {
        for (qsizetype i = 0; i < blocks.size(); ++i)
            if (matches(i))
                return i;
    }
    return std::nullopt;
}

}  // namespace

QString codexToolDisplayName(const QString& rawName)
{
    return displayNames().value(rawName, rawName);
}

// Arguments may be an object or that object encoded as a string. Text that is not valid JSON, or
// holds an array, yields an empty object, which callers cannot tell from a call without arguments.
QJsonObject parseToolArguments(const QJsonValue& value)
{
    if (value.isObject())
        return value.toObject();
    if (!value.isString())
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(value.toString().toUtf8());
    return document.isObject() ? document.object() : QJsonObject();
}

// A missing chars key is no poll; only a string that is empty or all whitespace is. A control
// character such as Ctrl-C is not whitespace, so it counts as real input.
bool isEmptyStdinPoll(const QJsonObject& arguments)
{
    const QJsonValue chars = arguments.value(QLatin1String("chars"));
    return chars.isString() && chars.toString().trimmed().isEmpty();
}

// Unlike parseToolArguments, keeps text that is no JSON object: it is stored under _raw, cut to
// the result length.
QJsonObject customToolInputDictionary(const QString& rawName, const QJsonValue& input)
{
    if (input.isObject())
        return input.toObject();
    if (!input.isString() || input.toString().isEmpty())
        return {};
    const QString text = input.toString();
    // A patch may itself look like JSON; it is still a patch.
    if (rawName == QLatin1String("apply_patch") || rawName == QLatin1String("functions.apply_patch"))
        return {{QStringLiteral("patch"), text}};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (document.isObject())
        return document.object();
    return {{QStringLiteral("_raw"), TextUtil::firstCharacters(text, kResultOutputLength)}};
}

// Returns the first file in the patch's own order, whichever of the three headers names it.
// Trimming also drops the carriage return of a CRLF line, and a header with a blank path is passed
// over in favour of a later one.
std::optional<QString> firstPatchFilePath(const QString& patch)
{
    static const QLatin1String prefixes[] = {QLatin1String("*** Update File: "), QLatin1String("*** Add File: "),
                                             QLatin1String("*** Delete File: ")};
    for (const QStringView line : QStringView(patch).split(QLatin1Char('\n'))) {
        for (const QLatin1String prefix : prefixes) {
            if (!line.startsWith(prefix))
                continue;
            const QString path = line.mid(prefix.size()).trimmed().toString();
            if (!path.isEmpty())
                return path;
        }
    }
    return std::nullopt;
}

// The first key with usable text decides, in the order written here, so arguments holding both cmd
// and path are summed up by the command. Arguments with no such key fall back to their compact
// JSON, and an empty object gives the bare name.
CodexToolInputSummary summarizeCodexToolInput(const QString& name, const QJsonObject& arguments)
{
    if (const auto cmd = nonEmptyString(arguments, QLatin1String("cmd")))
        return keyed(name, *cmd, 300, QStringLiteral("command"));
    // Typed characters are shown as typed, blanks included.
    if (const auto chars = nonEmptyString(arguments, QLatin1String("chars")); chars && !chars->trimmed().isEmpty())
        return keyed(name, *chars, 300, QStringLiteral("command"));
    if (const auto patch = nonEmptyString(arguments, QLatin1String("patch"))) {
        QJsonObject input{{QStringLiteral("patch"), TextUtil::firstCharacters(*patch, 4000)}};
        // Searches the whole patch, not the cut copy, so a header beyond the first 4000 characters
        // is still found.
        const auto path = firstPatchFilePath(*patch);
        if (path)
            input.insert(QStringLiteral("file_path"), *path);
        return {detail::labelled(name, path.value_or(QStringLiteral("patch"))), input};
    }
    if (const auto filePath = nonEmptyString(arguments, QLatin1String("file_path"))) {
        QJsonObject input{{QStringLiteral("file_path"), *filePath}};
        for (const char* key : {"old_string", "new_string", "content"}) {
            const QJsonValue value = arguments.value(QLatin1String(key));
            if (value.isString())
                input.insert(QLatin1String(key), TextUtil::firstCharacters(value.toString(), 2000));
        }
        return {detail::labelled(name, *filePath), input};
    }
    if (const auto path = nonEmptyString(arguments, QLatin1String("path")))
        return {detail::labelled(name, *path), QJsonObject{{QStringLiteral("file_path"), *path}}};
    if (const auto pattern = nonEmptyString(arguments, QLatin1String("pattern")))
        return keyed(name, *pattern, 300, QStringLiteral("pattern"));
    if (const auto prompt = nonEmptyString(arguments, QLatin1String("prompt")))
        return keyed(name, *prompt, 200, QStringLiteral("prompt"));
    if (const auto justification = nonEmptyString(arguments, QLatin1String("justification")))
        return keyed(name, *justification, 200, QStringLiteral("description"));
    if (!arguments.isEmpty())
        return keyed(name, compactJson(arguments), 300, QStringLiteral("_raw"));
    return {name, std::nullopt};
}

std::optional<QString> stringifyToolValue(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null:
        return std::nullopt;
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Object:
        return compactJson(value.toObject());
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Double: {
        const double number = value.toDouble();
        // Whole numbers are printed without exponent or fraction, so 3.0 gives 3, while 2.5 takes
        // the shortest form below. The bound of 1e15 keeps the cast well inside the range of
        // qint64, and doubles below it still hold whole numbers exactly.
        if (number == std::floor(number) && std::abs(number) < 1e15)
            return QString::number(qint64(number));
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    }
    return std::nullopt;
}

namespace {

// Newer CLIs write no error field: a command's output ends in its exit code, or says it was stopped.
bool outputReportsFailure(const QString& output)
{
    // MultilineOption lets ^ and $ match at each line, so the exit line is found inside a longer
    // output. The sign is optional, so code -1 is a failure too.
    static const QRegularExpression exitCode(QStringLiteral("^Process exited with code (-?\\d+)$"),
                                             QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = exitCode.match(output);
    if (match.hasMatch() && match.captured(1) != QLatin1String("0"))
        return true;
    const QString trimmed = output.trimmed();
    // Without a newline lastIndexOf gives -1, so mid(0) takes the whole text as its last line.
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('\n')) + 1) == QLatin1String("aborted by user");
}

}  // namespace

// Gives no block when the chosen text is empty or absent. A null or missing output falls back to
// the error, and a non-empty error text marks the block as failed even when the output is the text
// shown.
std::optional<QJsonObject> toolResultBlock(const QJsonObject& payload, const QString& toolName, const QString& callId)
{
    const QJsonValue isError = payload.value(QLatin1String("is_error"));
    const bool errorFlag = isError.isBool() && isError.toBool();
    const auto errorText = stringifyToolValue(payload.value(QLatin1String("error")));
    const auto outputText = stringifyToolValue(payload.value(QLatin1String("output")));
    const auto text = outputText ? outputText : errorText;
    if (!text || text->isEmpty())
        return std::nullopt;
    // The failure test reads the full output rather than the cut one, because an exit line may
    // stand beyond the 4000 characters that are kept.
    QJsonObject block{{QStringLiteral("type"), QStringLiteral("tool_result")},
                      {QStringLiteral("output"), TextUtil::firstCharacters(*text, kResultOutputLength)},
                      {QStringLiteral("is_error"), errorFlag || (errorText && !errorText->isEmpty())
                                                       || (outputText && outputReportsFailure(*outputText))},
                      {QStringLiteral("tool_name"), toolName}};
    if (!callId.isEmpty())
        block.insert(QStringLiteral("call_id"), callId);
    return block;
}

std::optional<qsizetype> toolUseIndex(const QList<QJsonObject>& blocks, const QString& callId)
{
    return toolUseAt(blocks, callId, false);
}

std::optional<qsizetype> lastToolUseIndex(const QList<QJsonObject>& blocks, const QString& callId)
{
    return toolUseAt(blocks, callId, true);
}

}  // namespace ConversationReader
