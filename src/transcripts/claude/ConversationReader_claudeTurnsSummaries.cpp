/*
 * Reduces the input of a tool call to a short label and a small JSON object for display.
 * summarizeToolUse picks a summary by tool name first and then by which known key the input holds,
 * ending with a cut of the raw JSON. questionBlock does the same kind of work for a question put
 * to the user. The helpers copy only known members and cut most long texts, so a large input
 * doesn't end up whole in a turn's blocks.
 */
#include "transcripts/claude/ClaudeTurns.h"

#include "platform/TextUtil.h"
#include "transcripts/ConversationReaderInternal.h"
#include "transcripts/claude/ClaudeTurnsInternal.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace ConversationReader {
namespace {

using detail::stringMember;

// Lists inside tool inputs are cut to this many items; the rest adds nothing a reader can use.
constexpr qsizetype kListItems = 20;

/// Copies `key` when it is a string, cut to `length` characters (whole when `length` is 0).
void copyString(QJsonObject& out, const QJsonObject& in, QLatin1String key, qsizetype length = 0)
{
    if (const auto text = stringMember(in, key))
        out.insert(key, length > 0 ? TextUtil::firstCharacters(*text, length) : *text);
}

template <typename Summarize> QJsonArray firstItems(const QJsonArray& items, Summarize&& summarize)
{
    QJsonArray out;
    // Items that are not objects become empty ones, so positions are kept: 25 items give the first
    // 20 summaries, in order.
    for (qsizetype i = 0; i < std::min(items.size(), kListItems); ++i)
        out.append(summarize(items.at(i).toObject()));
    return out;
}

detail::ToolUseSummary agentSummary(const QString& name, const QJsonObject& in)
{
    QJsonObject out;
    copyString(out, in, QLatin1String("description"), 300);
    copyString(out, in, QLatin1String("subagent_type"), 120);
    copyString(out, in, QLatin1String("prompt"), 2000);
    QString label = name;
    // The first of these that is a string makes the label, so the order is a ranking. An input
    // with only "subagent_type" and "prompt" is labelled by its type; with none of the three the
    // bare name stays.
    for (const char* key : {"description", "subagent_type", "prompt"}) {
        if (const auto text = stringMember(in, QLatin1String(key))) {
            label = detail::labelled(name, TextUtil::firstCharacters(*text, 200));
            break;
        }
    }
    // An input with none of the known members gives no input at all, and the caller then leaves
    // the key out of the block.
    return {label, out.isEmpty() ? std::nullopt : std::optional(out)};
}

detail::ToolUseSummary fileSummary(const QString& name, const QJsonObject& in, const QString& path)
{
    QJsonObject out{{QStringLiteral("file_path"), path}};
    // Covers edits and whole-file writes alike; members the call doesn't have are simply left out.
    for (const char* key : {"old_string", "new_string", "content"})
        copyString(out, in, QLatin1String(key), 2000);
    const QJsonValue edits = in.value(QLatin1String("edits"));
    if (edits.isArray())
        out.insert(QStringLiteral("edits"), firstItems(edits.toArray(), summarizeEditItem));
    return {detail::labelled(name, path), out};
}

// One key whose text makes both the label and the block input, each cut to its own length.
std::optional<detail::ToolUseSummary> keyedSummary(const QString& name, const QJsonObject& in, QLatin1String key,
                                                   qsizetype labelLength, qsizetype inputLength)
{
    const auto text = stringMember(in, key);
    if (!text)
        return std::nullopt;
    // A length of 0 means uncut, as in copyString.
    const QString label = labelLength > 0 ? TextUtil::firstCharacters(*text, labelLength) : *text;
    const QString kept = inputLength > 0 ? TextUtil::firstCharacters(*text, inputLength) : *text;
    return detail::ToolUseSummary{detail::labelled(name, label), QJsonObject{{key, kept}}};
}

}  // namespace

QJsonObject summarizeTodoItem(const QJsonObject& item)
{
    QJsonObject out;
    copyString(out, item, QLatin1String("content"), 300);
    copyString(out, item, QLatin1String("status"));
    copyString(out, item, QLatin1String("priority"));
    return out;
}

QJsonObject summarizeEditItem(const QJsonObject& item)
{
    QJsonObject out;
    copyString(out, item, QLatin1String("old_string"), 1000);
    copyString(out, item, QLatin1String("new_string"), 1000);
    const QJsonValue replaceAll = item.value(QLatin1String("replace_all"));
    // Copied only when it is a real boolean, so a reader of the block never meets another type
    // under this key.
    if (replaceAll.isBool())
        out.insert(QStringLiteral("replace_all"), replaceAll);
    return out;
}

QList<QJsonObject> summarizeQuestionOptions(const QList<QJsonObject>& options)
{
    QList<QJsonObject> out;
    // Each option gives one entry, even an empty one, so the order and number of choices stay as
    // they were asked.
    out.reserve(options.size());
    for (const QJsonObject& option : options) {
        QJsonObject summary;
        copyString(summary, option, QLatin1String("label"), 200);
        copyString(summary, option, QLatin1String("description"), 300);
        out << summary;
    }
    return out;
}

namespace detail {

ToolUseSummary summarizeToolUse(const QString& name, const QJsonValue& input)
{
    // Without an object there are no members to look at, so the label is the bare name.
    if (!input.isObject())
        return {name, std::nullopt};
    const QJsonObject in = input.toObject();

    if (name == QLatin1String("Agent"))
        return agentSummary(name, in);
    // A named tool whose expected key is missing doesn't stop here but falls through to the tests
    // by key below.
    if (name == QLatin1String("Skill")) {
        if (auto summary = keyedSummary(name, in, QLatin1String("skill"), 200, 300))
            return *summary;
    }
    if (name == QLatin1String("TodoWrite")) {
        const QJsonValue todos = in.value(QLatin1String("todos"));
        if (todos.isArray())
            return {name + QLatin1String(":updated"),
                    QJsonObject{{QStringLiteral("todos"), firstItems(todos.toArray(), summarizeTodoItem)}}};
    }
    if (name == QLatin1String("WebSearch")) {
        if (auto summary = keyedSummary(name, in, QLatin1String("query"), 200, 500))
            return *summary;
    }
    if (name == QLatin1String("WebFetch")) {
        if (auto summary = keyedSummary(name, in, QLatin1String("url"), 200, 500))
            return *summary;
    }
    // From here the order of the keys decides. An input with "command" set to "ls" and a
    // "description" is summarised by the command, and the description is dropped; general keys
    // such as "description" and "prompt" come last so that they don't hide a more telling one.
    if (auto summary = keyedSummary(name, in, QLatin1String("command"), 300, 300))
        return *summary;
    if (const auto path = stringMember(in, QLatin1String("file_path")))
        return fileSummary(name, in, *path);
    // The two zeros keep the pattern whole in both the label and the input.
    if (auto summary = keyedSummary(name, in, QLatin1String("pattern"), 0, 0))
        return *summary;
    if (auto summary = keyedSummary(name, in, QLatin1String("description"), 200, 200))
        return *summary;
    if (auto summary = keyedSummary(name, in, QLatin1String("prompt"), 200, 200))
        return *summary;

    // The cut can fall in the middle of the JSON, so the result is stored as plain text under
    // "_raw" and can't be relied on to parse.
    const QString raw
        = TextUtil::firstCharacters(QString::fromUtf8(QJsonDocument(in).toJson(QJsonDocument::Compact)), 300);
    return {detail::labelled(name, raw), QJsonObject{{QStringLiteral("_raw"), raw}}};
}

QJsonObject questionBlock(const QJsonObject& question)
{
    // Free text is marked as allowed for every question, whatever the input says.
    QJsonObject block{{QStringLiteral("type"), QStringLiteral("question")}, {QStringLiteral("allowsFreeText"), true}};
    copyString(block, question, QLatin1String("question"), 500);
    copyString(block, question, QLatin1String("header"));
    const QJsonValue multiSelect = question.value(QLatin1String("multiSelect"));
    if (multiSelect.isBool())
        block.insert(QStringLiteral("multiSelect"), multiSelect);
    const QJsonValue options = question.value(QLatin1String("options"));
    // Without a proper list of objects the "options" key is left out, and the block holds the
    // question alone.
    if (isArrayOfObjects(options)) {
        QList<QJsonObject> list;
        for (const QJsonValue& option : options.toArray())
            list << option.toObject();
        QJsonArray summaries;
        for (const QJsonObject& summary : summarizeQuestionOptions(list))
            summaries.append(summary);
        block.insert(QStringLiteral("options"), summaries);
    }
    return block;
}

}  // namespace detail
}  // namespace ConversationReader
