/*
 * Turns an answer command, plus the options read from the screen, into one string of key codes.
 * The dispatcher picks a planner by the command's prefix. The planner looks up option rows by
 * index, and cursor travel is the difference between two row indexes. An empty string means
 * nothing should be typed. No state is kept between calls, so a plan is right only while the
 * screen still shows the options and focus it was given.
 */
#include "terminal/QuestionAnswerPlan.h"

#include "terminal/TuiOptionMatching.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace QuestionAnswerPlan {

namespace {

// Compared with a lowered command, so entries must be lower case. A prefix added here is only
// recognised; without its own branch in questionAnswerKeystrokes it plans no keys.
const QStringList answerPrefixes{QStringLiteral("select:"), QStringLiteral("select_many:"), QStringLiteral("answer:"),
                                 QStringLiteral("text:")};
// Shared by isQuestionFlowCommand and keyWordKeystrokes, so a word recognised as confirming also
// gets its key.
const QStringList confirmWords{QStringLiteral("enter"), QStringLiteral("return"), QStringLiteral("confirm")};
const QStringList cancelWords{QStringLiteral("esc"), QStringLiteral("escape"), QStringLiteral("cancel")};

QString lowered(const QString& command)
{
    return command.trimmed().toLower();
}

// Positive rows go down, negative rows go up: -2 gives two Ups. Zero takes the second branch and
// repeats nothing, so a cursor already in place costs no key.
QString cursorMove(qsizetype rows)
{
    return rows > 0 ? downKey.repeated(rows) : upKey.repeated(-rows);
}

// A missing state becomes an empty list, in which every lookup finds nothing, so the planners need
// no separate test for it.
QList<TuiOption> optionsOf(const std::optional<TuiState>& state)
{
    return state ? state->options : QList<TuiOption>{};
}

// Row 0 is assumed when no option is marked as focused. An empty list gives 0 too, so the result
// must not be used as an index unchecked.
int focusedOrFirst(const QList<TuiOption>& options)
{
    return firstFocusedOptionIndex(options).value_or(0);
}

// Unlike focusedOrFirst, a ticked row stands in for a missing focus mark: with no focus and the
// third option ticked this gives 2, where focusedOrFirst gives 0.
int focusedSelectedOrFirst(const QList<TuiOption>& options)
{
    if (const auto focused = firstFocusedOptionIndex(options))
        return *focused;
    const auto selected = std::find_if(options.cbegin(), options.cend(), [](const TuiOption& o) { return o.selected; });
    return selected == options.cend() ? 0 : int(selected - options.cbegin());
}

// The screen's own flag decides first. Otherwise the whole label must match, ignoring case and
// outer blanks: "Other" counts, "Other options" does not.
bool isFreeTextOption(const TuiOption& option)
{
    static const QStringList labels{QStringLiteral("type something"), QStringLiteral("other"),
                                    QStringLiteral("custom"), QStringLiteral("free text"),
                                    QStringLiteral("type your own answer")};
    return option.freeText || labels.contains(option.label.trimmed().toLower());
}

// Uses the same one-character key test by which multiSelectToggleKeystrokes skips rows. The two
// must agree, since callers read an empty toggle plan differently depending on this answer.
bool hasToggleableOptions(const QList<TuiOption>& options)
{
    return std::any_of(options.cbegin(), options.cend(), [](const TuiOption& o) { return o.key.size() == 1; });
}

// Text from outside typed as an answer: control characters would act as keys of their own.
QString typedText(const QString& text)
{
    QString kept;
    // An embedded Return would submit early and an Escape would cancel. Dropped characters leave
    // no gap, so "a", newline, "b" becomes "ab". Surrogate halves belong to another category, so
    // emoji survive.
    for (const QChar c : text)
        if (c.category() != QChar::Other_Control)
            kept.append(c);
    return kept;
}

/// The keys of a "select_many:" or "answer:" list, or none when one of them is unsafe.
std::optional<QStringList> safeKeys(const QStringList& pieces)
{
    QStringList keys;
    for (const QString& piece : pieces) {
        const QString key = piece.trimmed();
        // Blank pieces are skipped, so "1,,3" still gives 1 and 3.
        if (key.isEmpty())
            continue;
        // One bad key refuses the whole list, so a partly understood selection is never typed.
        if (!isSafeOptionKey(key))
            return std::nullopt;
        keys << key;
    }
    return keys;
}

/// The toggles for `keys`. The numbered fallback is only for a screen without usable options:
/// on a screen that already shows the requested ticks it would undo them.
QString toggles(const QStringList& keys, const std::optional<TuiState>& state)
{
    // The set loses the order of the keys, which is fine here: the toggle planner walks the
    // screen's rows and only asks whether each one is wanted.
    if (hasToggleableOptions(optionsOf(state)))
        return multiSelectToggleKeystrokes(QSet<QString>(keys.cbegin(), keys.cend()), state);
    return numberedToggleKeystrokes(keys);
}

QString selectKeystrokes(const QString& choice, const std::optional<TuiState>& state, const DiagnosticSink& diagnostics)
{
    // When no option has this key the choice itself comes back, so "select:esc" still ends in the
    // Escape branch.
    const QString submitKey = resolveOptionSubmitKey(choice, state);
    if (submitKey == QLatin1String("esc") || submitKey == QLatin1String("escape"))
        return escapeKey;
    if (submitKey == QLatin1String("enter") || submitKey == QLatin1String("return"))
        return returnKey;
    // A one-character submit key that differs from the choice is typed alone, without Return:
    // choosing "2" on an option whose submit key is "y" gives just "y".
    if (submitKey.size() == 1 && submitKey != choice)
        return isSafeOptionKey(submitKey) ? submitKey : QString();
    if (const auto planned = arrowNavigateAndConfirmKeystrokes(choice, state, diagnostics))
        return *planned;
    // Reached when no option has the key, for instance without a screen state: "select:7" then
    // types 7 and Return, while a longer choice plans nothing.
    return choice.size() == 1 && isSafeOptionKey(choice) ? choice + returnKey : QString();
}

QString selectManyKeystrokes(const QString& list, const std::optional<TuiState>& state)
{
    const auto keys = safeKeys(list.split(u',', Qt::SkipEmptyParts));
    if (!keys || keys->isEmpty())
        return {};
    const QString planned = toggles(*keys, state);
    // An empty plan has two meanings. With toggleable options the ticks are already as requested
    // and only the submit keys are needed; without them no key could be turned into a position, so
    // nothing may be submitted.
    if (planned.isEmpty() && !hasToggleableOptions(optionsOf(state)))
        return {};
    return planned + rightKey + returnKey;
}

QString textKeystrokes(const QString& text, const std::optional<TuiState>& state)
{
    // Checked for emptiness after the control characters are gone, so text made only of those is
    // refused instead of sending a bare Return to whatever is focused.
    const QString answer = typedText(text.trimmed());
    if (answer.isEmpty())
        return {};
    // The cursor is moved to the free-text row first. Without such a row the text goes wherever
    // the input already is.
    if (const auto key = freeTextOptionKey(state))
        return arrowKeysToOption(*key, state) + answer + returnKey;
    return answer + returnKey;
}

QString keyWordKeystrokes(const QString& word)
{
    if (confirmWords.contains(word))
        return returnKey;
    if (cancelWords.contains(word))
        return escapeKey;
    static const QHash<QString, QString> arrows{{QStringLiteral("up"), upKey},
                                                {QStringLiteral("down"), downKey},
                                                {QStringLiteral("left"), leftKey},
                                                {QStringLiteral("right"), rightKey}};
    // An unknown word gives an empty string, which the dispatcher takes as "not a key word" before
    // trying its last case.
    return arrows.value(word);
}

}  // namespace

// Looks at the prefix only, not at the payload: "select_many:" with nothing after it is an answer
// command, yet plans no keys.
bool isQuestionAnswerCommand(const QString& command)
{
    const QString word = lowered(command);
    return std::any_of(answerPrefixes.cbegin(), answerPrefixes.cend(),
                       [&](const QString& prefix) { return word.startsWith(prefix); }) ||
           word == QLatin1String("submit_text_question") || word == QLatin1String("submit_question");
}

bool isQuestionFlowCommand(const QString& command)
{
    const QString word = lowered(command);
    return isQuestionAnswerCommand(command) || confirmWords.contains(word) || cancelWords.contains(word);
}

// The three tests nest: each answer command is a flow command, and each flow command is a UI
// command. "focus:" and the arrows are added only here because they move the cursor without
// answering.
bool isTerminalUICommand(const QString& command)
{
    static const QStringList arrowWords{QStringLiteral("left"), QStringLiteral("right"), QStringLiteral("up"),
                                        QStringLiteral("down")};
    const QString word = lowered(command);
    return isQuestionFlowCommand(command) || word.startsWith(QLatin1String("focus:")) || arrowWords.contains(word);
}

bool isSafeOptionKey(const QString& key)
{
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9._-]{1,16}$"));
    return safe.match(key).hasMatch();
}

QString questionAnswerKeystrokes(const QString& command, const std::optional<TuiState>& state,
                                 const DiagnosticSink& diagnostics)
{
    // Two forms are kept: the lowered one for recognising commands, and this one for payloads
    // whose case matters. Base64 would decode to other bytes if lowered, and free text would lose
    // its capitals.
    const QString trimmed = command.trimmed();
    const QString word = trimmed.toLower();
    if (word.startsWith(QLatin1String("answer:")))
        return structuredAnswerKeystrokes(trimmed.mid(7), state);
    if (word.startsWith(QLatin1String("focus:")))
        return arrowKeysToOption(word.mid(6).trimmed(), state);
    if (word.startsWith(QLatin1String("select:")))
        return selectKeystrokes(word.mid(7).trimmed(), state, diagnostics);
    // Cannot be caught by the "select:" branch above, since the seventh character is "_" and not
    // ":", so the order of these two is free.
    if (word.startsWith(QLatin1String("select_many:")))
        return selectManyKeystrokes(word.mid(12), state);
    if (word.startsWith(QLatin1String("text:")))
        return textKeystrokes(trimmed.mid(5), state);
    if (word == QLatin1String("submit_text_question"))
        return tabKey + returnKey;
    // Return is enough when the submit option has the focus; otherwise Right comes first, the same
    // ending the multi-select plans use.
    if (word == QLatin1String("submit_question"))
        return hasFocusedSubmitOption(state) ? returnKey : rightKey + returnKey;
    if (const QString keys = keyWordKeystrokes(word); !keys.isEmpty())
        return keys;
    // Tests the command as received, so "2" is typed without Return, while " 2 " has three
    // characters and plans nothing.
    return command.size() == 1 && isSafeOptionKey(command) ? command : QString();
}

// With the focus on row 0 and the key on row 2 this gives two Downs. An empty result can mean
// either that the cursor is already there or that the option was not found.
QString arrowKeysToOption(const QString& key, const std::optional<TuiState>& state)
{
    const QList<TuiOption> options = optionsOf(state);
    if (key.size() != 1 || options.isEmpty())
        return {};
    const auto target = optionIndexForKey(key, options);
    return target ? cursorMove(*target - focusedSelectedOrFirst(options)) : QString();
}

QString structuredAnswerKeystrokes(const QString& payload, const std::optional<TuiState>& state)
{
    // Strict decoding: a character outside the alphabet refuses the answer instead of being
    // skipped and yielding altered JSON.
    const auto decoded = QByteArray::fromBase64Encoding(payload.trimmed().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(*decoded);
    if (!document.isObject())
        return {};
    QStringList pieces;
    // Going through a variant lets keys arrive as numbers or strings: 1 and "1" both become "1". A
    // missing "keys" gives an empty array.
    for (const QJsonValue& value : document.object().value(QStringLiteral("keys")).toArray())
        pieces << value.toVariant().toString();
    const auto keys = safeKeys(pieces);
    const QString text = typedText(document.object().value(QStringLiteral("text")).toString().trimmed());
    if (!keys || (keys->isEmpty() && text.isEmpty()))
        return {};

    const QList<TuiOption> options = optionsOf(state);
    int cursor = focusedOrFirst(options);
    QString keystrokes;
    if (!keys->isEmpty()) {
        keystrokes += toggles(*keys, state);
        cursor = optionIndexForKey(keys->last(), options).value_or(cursor);
    }
    if (!text.isEmpty()) {
        // Text alone, with focus on row 0 and the free-text option on row 3, gives three Downs,
        // the text and Return. When keys were ticked as well, a Down follows the text before that
        // Return.
        if (const auto freeText = freeTextOptionIndex(options))
            keystrokes += cursorMove(*freeText - cursor) + text + (keys->isEmpty() ? QString() : downKey);
        else
            keystrokes += text;
        return keystrokes + returnKey;
    }
    // Same rule as in selectManyKeystrokes: no toggles is fine only if the screen has options that
    // could be toggled.
    if (keystrokes.isEmpty() && !hasToggleableOptions(options))
        return {};
    return keystrokes + rightKey + returnKey;
}

std::optional<QString> arrowNavigateAndConfirmKeystrokes(const QString& key, const std::optional<TuiState>& state,
                                                         const DiagnosticSink& diagnostics)
{
    const QList<TuiOption> options = optionsOf(state);
    const auto target = optionIndexForKey(key, options);
    if (!target)
        return std::nullopt;
    // Counts from the focus mark or the top and ignores ticks. From row 2 to row 0 gives two Ups
    // and Return; a target already focused gives Return alone.
    const int focused = focusedOrFirst(options);
    const QString keystrokes = cursorMove(*target - focused) + returnKey;
    if (diagnostics) {
        QStringList summary;
        for (int i = 0; i < options.size(); ++i)
            summary << TuiOptionMatching::tuiOptionFocusSummary(i, options.at(i));
        // The summary and the dump are filled in by one call, so a "%6" inside the summary is not
        // mistaken for a place marker.
        diagnostics(QStringLiteral("arrow nav targetKey=%1 targetIdx=%2 focusedIdx=%3 delta=%4 opts=[%5] hex=[%6]")
                        .arg(key)
                        .arg(*target)
                        .arg(focused)
                        .arg(*target - focused)
                        .arg(summary.join(u','), hexDump(keystrokes)));
    }
    return keystrokes;
}

QString multiSelectToggleKeystrokes(const QSet<QString>& keys, const std::optional<TuiState>& state)
{
    const QList<TuiOption> options = optionsOf(state);
    int cursor = focusedSelectedOrFirst(options);
    QString keystrokes;
    for (int i = 0; i < options.size(); ++i) {
        const TuiOption& option = options.at(i);
        // Skips rows that cannot be toggled and rows whose tick is already right. With 2 ticked,
        // focus on 1 and keys {1,3}, all three rows differ: Space, Down, Space, Down, Space.
        if (option.key.size() != 1 || keys.contains(option.key) == option.selected)
            continue;
        keystrokes += cursorMove(i - cursor) + spaceKey;
        // Moves only on a toggle, so the next distance also covers the rows skipped in between.
        cursor = i;
    }
    return keystrokes;
}

QString numberedToggleKeystrokes(const QStringList& numbers)
{
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    QList<int> positions;
    for (const QString& number : numbers) {
        const QString trimmed = number.trimmed();
        bool ok = false;
        const int value = trimmed.toInt(&ok);
        // Anything that is not a whole number of at least 1 is dropped without refusing the rest.
        // Numbers count from 1, rows from 0.
        if (integer.match(trimmed).hasMatch() && ok && value >= 1)
            positions << value - 1;
    }
    // Sorted so the cursor only travels down from the top: "3,1" becomes rows 0 and 2, giving
    // Space, Down, Down, Space.
    std::sort(positions.begin(), positions.end());
    QString keystrokes;
    int cursor = 0;
    for (const int position : std::as_const(positions)) {
        keystrokes += cursorMove(position - cursor) + spaceKey;
        cursor = position;
    }
    return keystrokes;
}

QString resolveOptionSubmitKey(const QString& choice, const std::optional<TuiState>& state)
{
    const QList<TuiOption> options = optionsOf(state);
    const auto index = optionIndexForKey(choice, options);
    if (!index)
        return choice;
    // Lowered so selectKeystrokes can compare it with key names; an option without its own submit
    // key answers with the choice.
    return options.at(*index).submitKey.value_or(choice).trimmed().toLower();
}

std::optional<QString> freeTextOptionKey(const std::optional<TuiState>& state)
{
    const QList<TuiOption> options = optionsOf(state);
    const auto index = freeTextOptionIndex(options);
    // A free-text row without a key counts as none here, because callers reach it by key.
    // structuredAnswerKeystrokes uses the row index and can still move to it.
    if (!index || options.at(*index).key.isEmpty())
        return std::nullopt;
    return options.at(*index).key;
}

bool hasFocusedSubmitOption(const std::optional<TuiState>& state)
{
    const QList<TuiOption> options = optionsOf(state);
    return std::any_of(options.cbegin(), options.cend(), TuiOptionMatching::isFocusedSubmitOption);
}

std::optional<int> firstFocusedOptionIndex(const QList<TuiOption>& options)
{
    const auto it = std::find_if(options.cbegin(), options.cend(), [](const TuiOption& o) { return o.focused; });
    return it == options.cend() ? std::nullopt : std::optional(int(it - options.cbegin()));
}

std::optional<int> freeTextOptionIndex(const QList<TuiOption>& options)
{
    const auto it = std::find_if(options.cbegin(), options.cend(), isFreeTextOption);
    return it == options.cend() ? std::nullopt : std::optional(int(it - options.cbegin()));
}

// Compares exactly, case included, and takes the topmost option if several share a key.
std::optional<int> optionIndexForKey(const QString& key, const QList<TuiOption>& options)
{
    const auto it = std::find_if(options.cbegin(), options.cend(), [&](const TuiOption& o) { return o.key == key; });
    return it == options.cend() ? std::nullopt : std::optional(int(it - options.cbegin()));
}

// A Down key dumps as "1b 5b 42". A negative limit shows everything; the cut counts bytes, so it
// can fall inside a multi-byte character.
QString hexDump(const QString& text, qsizetype maxBytes)
{
    const QByteArray bytes = text.toUtf8();
    const QByteArray shown = maxBytes < 0 ? bytes : bytes.left(maxBytes);
    return QString::fromLatin1(shown.toHex(' '));
}

}  // namespace QuestionAnswerPlan
