/*
 * Builds a `TuiState` from a block of screen lines and converts states to JSON and back. Both
 * builders hand their lines to `Block`, which cuts off trailing output and collects options,
 * footer and subtitle; they then refuse blocks without choices or with permission wording before
 * filling in what is particular to their kind. The title tests decide whether a block is a model
 * picker, both while building and later on a finished state. `tuiStateSignature` reuses the JSON
 * form to compare states by content.
 */
#include "terminal/TuiState.h"

#include "platform/SortedJson.h"
#include "platform/TextUtil.h"
#include "terminal/TuiScreenText.h"

#include <QJsonArray>
#include <QRegularExpression>

using namespace TuiScreenText;

namespace {

// An absent value leaves the key out, while an empty string is written. `stringIfPresent` reads it
// back the same way, so the difference survives a round trip.
void insertIfPresent(QJsonObject& object, const QString& key, const std::optional<QString>& value)
{
    if (value)
        object.insert(key, *value);
}

// Expects both forms of the same line; the compact one still matches when the blanks were lost on
// screen. The reasoning title is compared as a prefix because a name follows "for", while the
// other titles must match in full.
bool isPickerTitleForms(const QString& folded, const QString& compact)
{
    return folded == QLatin1String("select model") || folded == QLatin1String("select model and effort")
        || folded.startsWith(QLatin1String("select reasoning level for ")) || compact == QLatin1String("selectmodel")
        || compact == QLatin1String("selectmodelandeffort")
        || compact.startsWith(QLatin1String("selectreasoninglevelfor"));
}

// Code-like lines are refused first, so a diff line that mentions an effort does not end a
// subtitle or become the picker's level.
bool isEffortLine(const QString& line)
{
    if (isCodeLikeLine(line))
        return false;
    return foldedForm(line).contains(u"effort not supported") || tuiEffortLineRegex().match(line).hasMatch();
}

bool startsSubtitleStop(const QString& line)
{
    return isOptionLine(line) || isEffortLine(line) || isTuiFooterHintLine(line);
}

/// The parts every builder reads off a block, after cutting away the lines below its
/// lowest footer, option or effort line.
struct Block {
    QStringList lines;
    QList<TuiOption> options;
    std::optional<QString> footer;
    std::optional<QString> subtitle;

    explicit Block(const QStringList& screenLines)
        : lines(screenLines)
    {
        // Finds the lowest line that belongs to the menu. For a title, two options, a footer and
        // one line of output, `lowest` is 3 and the first 4 lines stay. If no such line exists it
        // remains -1 and the block is kept whole.
        qsizetype lowest = -1;
        for (qsizetype i = lines.size() - 1; i >= 0 && lowest < 0; --i) {
            if (startsSubtitleStop(lines[i]))
                lowest = i;
        }
        if (lowest >= 0)
            lines = lines.first(lowest + 1);
        options = parseTuiOptionLines(lines);
        // The search goes upwards, so with several hints the lowest one becomes the footer.
        for (qsizetype i = lines.size() - 1; i >= 0 && !footer; --i) {
            if (isTuiFooterHintLine(lines[i]))
                footer = lines[i];
        }
        QStringList subtitleLines;
        for (qsizetype i = 1; i < lines.size() && !startsSubtitleStop(lines[i]); ++i)
            subtitleLines.append(lines[i]);
        if (const QString text = subtitleLines.join(u' ').trimmed(); !text.isEmpty())
            subtitle = text;
    }

    // An effort line alone does not make a menu; at least one option or a footer is needed.
    [[nodiscard]] bool isEmptyOfChoices() const { return options.isEmpty() && !footer; }

    // Fills only what the block itself knows. The command, the effort fields and `allowsFreeText`
    // are left for the builders to set.
    [[nodiscard]] TuiState stateOf(const QString& kind, const QString& title, const QString& agentName,
                                   const QDateTime& now) const
    {
        TuiState state;
        state.kind = kind;
        state.title = title;
        state.subtitle = subtitle;
        state.agentType = agentName;
        state.rawText = TuiStates::rawTextOf(lines);
        state.updatedAt = now;
        state.options = options;
        state.footer = footer;
        return state;
    }
};

}  // namespace

QJsonObject TuiOption::toJson() const
{
    QJsonObject object{{QStringLiteral("key"), key},
                       {QStringLiteral("label"), label},
                       {QStringLiteral("focused"), focused},
                       {QStringLiteral("selected"), selected}};
    insertIfPresent(object, QStringLiteral("detail"), detail);
    insertIfPresent(object, QStringLiteral("submitKey"), submitKey);
    // Written only when true; `fromJson` reads a missing key as false, so nothing is lost.
    if (freeText)
        object.insert(QStringLiteral("freeText"), true);
    return object;
}

QJsonObject TuiState::toJson() const
{
    // `Qt::ISODate` carries whole seconds, so a state read back has lost the milliseconds of
    // `updatedAt`.
    QJsonObject object{{QStringLiteral("kind"), kind},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("agentType"), agentType},
                       {QStringLiteral("rawText"), rawText},
                       {QStringLiteral("updatedAt"), updatedAt.toUTC().toString(Qt::ISODate)}};
    insertIfPresent(object, QStringLiteral("subtitle"), subtitle);
    insertIfPresent(object, QStringLiteral("command"), command);
    if (!options.isEmpty()) {
        QJsonArray array;
        for (const TuiOption& option : options)
            array.append(option.toJson());
        object.insert(QStringLiteral("options"), array);
    }
    if (allowsFreeText)
        object.insert(QStringLiteral("allowsFreeText"), true);
    insertIfPresent(object, QStringLiteral("footer"), footer);
    insertIfPresent(object, QStringLiteral("effort"), effort);
    insertIfPresent(object, QStringLiteral("effortDetail"), effortDetail);
    return object;
}

namespace {

std::optional<QString> stringIfPresent(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    // A value of another type, such as null or a number, is treated like a missing key.
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

}  // namespace

// Missing or mistyped fields become empty strings or false; no error is reported, so a caller that
// needs a key or label has to check for it.
TuiOption TuiOption::fromJson(const QJsonObject& object)
{
    return {.key = object.value(QStringLiteral("key")).toString(),
            .label = object.value(QStringLiteral("label")).toString(),
            .focused = object.value(QStringLiteral("focused")).toBool(),
            .selected = object.value(QStringLiteral("selected")).toBool(),
            .detail = stringIfPresent(object, QStringLiteral("detail")),
            .submitKey = stringIfPresent(object, QStringLiteral("submitKey")),
            .freeText = object.value(QStringLiteral("freeText")).toBool()};
}

TuiState TuiState::fromJson(const QJsonObject& object)
{
    // Designated initialisers must follow the order in which the fields are declared, so moving a
    // field in the struct means moving it here. A time that cannot be parsed gives an invalid
    // `QDateTime`.
    TuiState state{.kind = object.value(QStringLiteral("kind")).toString(),
                   .title = object.value(QStringLiteral("title")).toString(),
                   .subtitle = stringIfPresent(object, QStringLiteral("subtitle")),
                   .command = stringIfPresent(object, QStringLiteral("command")),
                   .agentType = object.value(QStringLiteral("agentType")).toString(),
                   .rawText = object.value(QStringLiteral("rawText")).toString(),
                   .updatedAt = QDateTime::fromString(object.value(QStringLiteral("updatedAt")).toString(), Qt::ISODate),
                   .options = {},
                   .allowsFreeText = object.value(QStringLiteral("allowsFreeText")).toBool(),
                   .footer = stringIfPresent(object, QStringLiteral("footer")),
                   .effort = stringIfPresent(object, QStringLiteral("effort")),
                   .effortDetail = stringIfPresent(object, QStringLiteral("effortDetail"))};
    // Entries that are not objects are skipped, so the list can come out shorter than the array. A
    // missing array gives no options.
    for (const QJsonValue& option : object.value(QStringLiteral("options")).toArray())
        if (option.isObject())
            state.options << TuiOption::fromJson(option.toObject());
    return state;
}

namespace TuiStates {

QString rawTextOf(const QStringList& lines)
{
    // The lines are joined before the cut, so the limit applies to the text as a whole and not to
    // each line.
    return TextUtil::firstCharacters(lines.join(u'\n'), rawTextLimit);
}

std::optional<TuiState> buildTuiPromptState(const QStringList& lines, const QString& kind, const QString& command,
                                            const QString& agentName, const QDateTime& now)
{
    if (lines.isEmpty())
        return std::nullopt;
    const Block block(lines);
    if (block.isEmptyOfChoices())
        return std::nullopt;
    // Permission wording makes this builder decline, except for the computer-use command, whose
    // own screen asks for permission. The test reads the trimmed block, so words in output below
    // the menu have no influence.
    if (isPermissionPromptText(block.lines) && command != QLatin1String("computer_use_permission"))
        return std::nullopt;
    // `first()` has a line to return: the input was not empty, and the cut in `Block` keeps at
    // least the line it stops at.
    TuiState state = block.stateOf(kind, block.lines.first(), agentName, now);
    state.command = command;
    state.allowsFreeText = std::any_of(block.options.begin(), block.options.end(),
                                       [](const TuiOption& option) { return isFreeTextOptionLabel(option.label); });
    return state;
}

std::optional<TuiState> buildTuiMenuState(const QStringList& lines, bool slashCommandAbove, const QString& screenText,
                                          const QString& agentName, const QDateTime& now)
{
    if (lines.isEmpty())
        return std::nullopt;
    const Block block(lines);
    // A slash command at the top is input and not a heading, so the first line without a leading
    // "/" gives the title. If there is none, `defaultTitle` is used.
    const auto titleLine = std::find_if(block.lines.begin(), block.lines.end(),
                                        [](const QString& line) { return !line.startsWith(u'/'); });
    const QString title = titleLine == block.lines.end() ? defaultTitle : *titleLine;
    if (block.isEmptyOfChoices() || isPermissionPromptText(block.lines))
        return std::nullopt;
    // Without a footer, numbered lines could be ordinary output. They are accepted only under a
    // model picker title that also has a slash command above it.
    if (!block.footer && !(isModelPickerHeader(title) && slashCommandAbove))
        return std::nullopt;

    // A block that passed the checks without options has a footer alone and is reported as a
    // prompt instead of a selection.
    TuiState state = block.stateOf(block.options.isEmpty() ? TuiState::kindPrompt : TuiState::kindSelection, title,
                                   agentName, now);
    if (const auto effort = parsePickerEffortLine(block.lines)) {
        state.effort = effort->effort;
        if (!effort->detail.isEmpty())
            state.effortDetail = effort->detail;
    }
    // Any of three signs sets the command: "/model" within the block, a picker title, or "/model"
    // elsewhere on the screen. The last needs a model header as well, since the wider screen may
    // mention the command for other reasons.
    const bool namesModel = block.lines.join(u'\n').contains(u"/model") || isModelEffortPickerTitle(title)
        || (screenText.contains(u"/model") && isModelPickerHeader(title));
    if (namesModel)
        state.command = QStringLiteral("/model");
    return state;
}

// Takes the topmost effort line that can be read. "● High effort · ←→" loses its marker, gives
// "High" and leaves " · ←→"; the arrows are replaced by words and the edges trimmed, so the detail
// is "Use left/right to adjust".
std::optional<EffortLine> parsePickerEffortLine(const QStringList& lines)
{
    static const QRegularExpression notSupported(QStringLiteral("Effort not supported"),
                                                 QRegularExpression::CaseInsensitiveOption);
    static const QString detailEdges = QStringLiteral(" \u00B7-");
    for (const QString& line : lines) {
        if (!isEffortLine(line))
            continue;
        const QString t = trimCharacters(line.trimmed(), markerCharacters());
        // This must come before the level match, as the phrase names no level. "Effort not
        // supported for this model" gives "Not supported" with the detail "for this model".
        if (foldedForm(t).contains(u"effort not supported")) {
            QString detail = t;
            detail.remove(notSupported);
            return EffortLine{QStringLiteral("Not supported"), trimCharacters(detail, detailEdges)};
        }
        // Matched again on the trimmed text because the offsets are used to cut `detail`, which is
        // a copy of `t` and not of `line`.
        const QRegularExpressionMatch match = tuiEffortLineRegex().match(t);
        if (!match.hasMatch())
            continue;
        QString detail = t;
        detail.remove(match.capturedStart(), match.capturedLength());
        detail.replace(QStringLiteral("←→"), QStringLiteral("Use left/right to adjust"));
        return EffortLine{match.captured(1), trimCharacters(detail, detailEdges)};
    }
    return std::nullopt;
}

bool isModelEffortPickerTitle(const QString& line)
{
    const QString folded = foldedForm(line);
    return isPickerTitleForms(folded, compactOfFolded(folded));
}

bool isModelPickerHeader(const QString& line)
{
    const QString folded = foldedForm(line);
    return isModelPickerHeaderForms(folded, compactOfFolded(folded));
}

// Wider than the picker titles: it also takes the "Switch model?" question. The folded form needs
// the question mark, but the compact form passes without it, so "Switch model" is accepted too.
bool isModelPickerHeaderForms(const QString& folded, const QString& compact)
{
    return isPickerTitleForms(folded, compact) || folded == QLatin1String("switch model?")
        || compact == QLatin1String("switchmodel?") || compact == QLatin1String("switchmodel");
}

QString tuiStateSignature(const TuiState& state)
{
    QJsonObject object = state.toJson();
    // The time differs with each reading of the same screen, so it is taken out before comparing.
    // Other written fields still count; moving the cursor to another option changes the signature
    // through `focused`.
    object.remove(QStringLiteral("updatedAt"));
    return QString::fromUtf8(SortedJson::compact(object));
}

bool isModelPickerState(const TuiState& state)
{
    if (state.command == QLatin1String("/model"))
        return true;
    // The title decides for states that carry no "/model" command. White space is removed before
    // comparing, so "Select model" and "selectmodel" are the same title here.
    QString title = state.title;
    title.replace(QChar(0x00A0), u' ');
    title = title.toLower();
    title.removeIf([](QChar c) { return c.isSpace(); });
    static const QStringList pickerTitles{QStringLiteral("selectmodel"), QStringLiteral("selectmodelandeffort"),
                                          QStringLiteral("switchmodel"), QStringLiteral("switchmodel?")};
    return pickerTitles.contains(title) || title.startsWith(QLatin1String("selectreasoninglevelfor"));
}

bool isAskUserQuestionCommand(const std::optional<TuiState>& state)
{
    // No state and a state without a command both give false; the case of the command does not
    // matter.
    return state && state->command.value_or(QString()).toLower() == QLatin1String("ask_user_question");
}

}  // namespace TuiStates
