/*
 * Decides which option of a parsed menu stands for a requested model or effort, and turns options
 * into arrow keys, phone entries and log text. Model texts are compared by their pickerMatchKey
 * forms: the exact and the loose match share anyPair and differ only in the test handed to it.
 * Effort texts are first searched for a known level word and then compared loosely. The pickers
 * return an option's key, and an option whose key is empty is never returned as an answer. No
 * function changes shared state, so the result follows from the arguments.
 */
#include "terminal/TuiOptionMatching.h"

#include "platform/TextUtil.h"

#include <QJsonArray>

#include <QRegularExpression>

namespace TuiOptionMatching {

namespace {

// effortAdjustmentKeys counts arrow presses from the positions in this list, so the order must be
// the one in which the picker steps.
const QStringList effortLadder{QStringLiteral("low"), QStringLiteral("medium"), QStringLiteral("high"),
                               QStringLiteral("xhigh"), QStringLiteral("max")};
// This is the sequence TmuxPanes::sendKeysArguments recognises as the "Right" key, and the next
// one as "Left".
const QString rightArrow = QStringLiteral("\x1b[C");
const QString leftArrow = QStringLiteral("\x1b[D");

QStringList optionTexts(const TuiOption& option)
{
    QStringList texts{option.label};
    if (option.detail)
        texts << *option.detail;
    return texts;
}

// True when one requested text and one offered text pass the test. The test receives their match
// keys, not the raw texts.
template <typename Test>
bool anyPair(const QStringList& requested, const QStringList& offered, Test test)
{
    for (const QString& wanted : requested)
        for (const QString& text : offered)
            if (test(pickerMatchKey(wanted), pickerMatchKey(text)))
                return true;
    return false;
}

bool sameForm(const QString& a, const QString& b)
{
    // A text made only of punctuation or a parenthesised note has an empty key; without these
    // checks two such texts would count as the same.
    return !a.isEmpty() && !b.isEmpty() && a == b;
}

bool looseForm(const QString& a, const QString& b)
{
    // Containment works both ways: "model4" matches "model45" and the reverse. Every string
    // contains the empty one, so empty keys have to be ruled out first.
    return !a.isEmpty() && !b.isEmpty() && (a == b || a.contains(b) || b.contains(a));
}

QString keyAndCursor(const TuiOption& option)
{
    return (option.key.isEmpty() ? QStringLiteral("?") : option.key) + (option.focused ? QStringLiteral("*") : QString());
}

QString trimmedOrEmpty(const std::optional<QString>& text)
{
    return text.value_or(QString()).trimmed();
}

}  // namespace

QString pickerMatchKey(const QString& text)
{
    // The lazy pattern stops at the first ")", so "A (x) B (y)" loses both notes and keeps the B.
    // "Model 4.5 (default)" ends up as "model45".
    static const QRegularExpression note(QStringLiteral("\\(.*?\\)"));
    QString lowered = text.toLower();
    lowered.replace(note, QStringLiteral(" "));
    QString key;
    for (const QChar c : std::as_const(lowered))
        if (c.isLetterOrNumber() || c.isMark())
            key.append(c);
    return key;
}

bool looselyMatchesText(const QString& requested, const QString& optionText)
{
    return looseForm(pickerMatchKey(requested), pickerMatchKey(optionText));
}

bool optionMatchesExactly(const TuiOption& option, const QStringList& requested)
{
    return anyPair(requested, optionTexts(option), sameForm);
}

bool optionMatchesLoosely(const TuiOption& option, const QStringList& requested)
{
    return anyPair(requested, optionTexts(option), looseForm);
}

// Tries three ways in falling order of certainty: an exact match, the key sent along if its option
// fits, then the first loose match. Exact must come first, or a request for "model45" could be
// answered by an option "model4" that stands higher in the list.
std::optional<QString> modelPickerOptionKey(const AgentModelSelectionPayload& payload, const TuiState& state)
{
    QStringList requested;
    for (const auto& text : {payload.modelValue, payload.modelLabel, payload.modelDisplay})
        if (const QString trimmed = trimmedOrEmpty(text); !trimmed.isEmpty())
            requested << trimmed;
    // A payload with only modelKey gives no answer, because nothing is left to check the key
    // against.
    if (requested.isEmpty())
        return std::nullopt;
    const auto exact = std::find_if(state.options.cbegin(), state.options.cend(),
                                    [&](const TuiOption& o) { return optionMatchesExactly(o, requested); });
    // An exact match without a key does not end the search; the two weaker ways still get their
    // turn.
    if (exact != state.options.cend() && !exact->key.isEmpty())
        return exact->key;
    if (const QString modelKey = trimmedOrEmpty(payload.modelKey); !modelKey.isEmpty()) {
        const auto keyed = std::find_if(state.options.cbegin(), state.options.cend(),
                                        [&](const TuiOption& o) { return o.key == modelKey; });
        // The option that now holds the key must also fit a requested text: key "2" sent for
        // "model a" is refused when option 2 reads "model b".
        if (keyed != state.options.cend() && optionMatchesLoosely(*keyed, requested))
            return modelKey;
    }
    const auto loose = std::find_if(state.options.cbegin(), state.options.cend(),
                                    [&](const TuiOption& o) { return optionMatchesLoosely(o, requested); });
    // Only the first loose match is considered. If it has no key, later ones are not tried.
    if (loose != state.options.cend() && !loose->key.isEmpty())
        return loose->key;
    return std::nullopt;
}

std::optional<QString> effortWordInText(const QString& text)
{
    const QString lowered = text.toLower();
    // This test must precede the word loop, since "xhigh" and "extra high" both contain "high".
    if (lowered.contains(QLatin1String("extra high")) || lowered.contains(QLatin1String("xhigh")) ||
        lowered.contains(QLatin1String("x high")))
        return QStringLiteral("xhigh");
    // The order of the words decides when a text holds several: "medium to high" gives "medium".
    for (const char* word : {"medium", "high", "low", "max"})
        if (lowered.contains(QLatin1String(word)))
            return QString::fromLatin1(word);
    return normalizeReasoningEffort(text);
}

bool optionMatchesEffort(const TuiOption& option, const QString& effort)
{
    const QStringList texts = optionTexts(option);
    return std::any_of(texts.cbegin(), texts.cend(), [&](const QString& text) {
        // The loose comparison covers levels that effortWordInText does not recognise but the
        // option spells out.
        return effortWordInText(text) == effort || looselyMatchesText(effort, text);
    });
}

std::optional<QString> effortPickerOptionKey(const QString& effort, const TuiState& state)
{
    // The first matching option decides, even when its key is empty and the answer is therefore
    // none.
    for (const TuiOption& option : state.options)
        if (optionMatchesEffort(option, effort))
            return option.key.isEmpty() ? std::nullopt : std::optional(option.key);
    return std::nullopt;
}

bool tuiStateSupportsEffort(const TuiState& state)
{
    const auto level = normalizeReasoningEffort(state.effort);
    return level && *level != QLatin1String("notsupported");
}

QString effortAdjustmentKeys(const TuiState& state, const QString& effort)
{
    // A level that cannot be normalised becomes an empty string, which is not on the ladder and
    // gives -1. The target is looked up as passed, so it must already be spelled as on the ladder.
    const qsizetype current = effortLadder.indexOf(normalizeReasoningEffort(state.effort).value_or(QString()));
    const qsizetype target = effortLadder.indexOf(effort);
    // An empty result means either that the level is already right or that one of the two is
    // unknown; the caller cannot tell which from the string.
    if (current < 0 || target < 0 || current == target)
        return {};
    // From "medium" (1) to "max" (4) gives three right arrows, from "high" (2) to "low" (0) two
    // left arrows.
    return target > current ? rightArrow.repeated(target - current) : leftArrow.repeated(current - target);
}

std::optional<int> focusedTuiOptionIndex(const std::optional<TuiState>& state)
{
    if (!state)
        return std::nullopt;
    for (int i = 0; i < state->options.size(); ++i)
        if (state->options.at(i).focused)
            return i;
    return std::nullopt;
}

bool isFocusedSubmitOption(const TuiOption& option)
{
    if (!option.focused)
        return false;
    const QString label = option.label.trimmed().toLower();
    return label.contains(QLatin1String("submit")) || label.contains(QStringLiteral("제출"));
}

std::optional<QVariantMap> phoneQuestionOption(const TuiOption& option)
{
    if (option.key.isEmpty())
        return std::nullopt;
    QVariantMap entry{{QStringLiteral("key"), option.key}, {QStringLiteral("label"), option.label}};
    if (option.detail && !option.detail->isEmpty())
        entry.insert(QStringLiteral("description"), *option.detail);
    return entry;
}

std::optional<QJsonObject> followUpQuestionData(const TuiState& state)
{
    if (state.options.isEmpty())
        return std::nullopt;
    QJsonArray options;
    // Options without a key are left out, so positions in this array can differ from those in
    // state.options, and the array may be empty. The free text flag below still looks at all
    // options.
    for (const TuiOption& option : state.options)
        if (const auto entry = phoneQuestionOption(option))
            options.append(QJsonObject::fromVariantMap(*entry));
    const bool freeText =
        std::any_of(state.options.cbegin(), state.options.cend(), [](const TuiOption& o) { return o.freeText; });
    return QJsonObject{{QStringLiteral("question"), state.title},
                       {QStringLiteral("header"), QString()},
                       {QStringLiteral("options"), options},
                       {QStringLiteral("multiSelect"), false},
                       {QStringLiteral("allowsFreeText"), freeText}};
}

QString tuiOptionDiagnostic(int index, const TuiOption& option)
{
    // The label is shortened and its newlines become spaces so that the entry stays on one log
    // line.
    QString label = TextUtil::firstCharacters(option.label, 40);
    label.replace(u'\n', u' ');
    return QString::number(index) + QStringLiteral(":k=") + keyAndCursor(option) +
           (option.freeText ? QStringLiteral("(ft)") : QString()) + QStringLiteral(" [") + label + u']';
}

QString tuiOptionFocusSummary(int index, const TuiOption& option)
{
    return QString::number(index) + u':' + keyAndCursor(option);
}

}  // namespace TuiOptionMatching
