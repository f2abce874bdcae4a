/*
 * Turns a raw terminal capture into plain lines and reads numbered menu entries out of them. A
 * capture goes through `normalisedScreenText`, which strips escapes, and then `screenLines`, which
 * cuts and trims; the recognisers work on those lines. Line tests compare a folded form first and,
 * where blanks may be doubled or lost, a compact form without white space. `parseTuiOptionLine`
 * splits one menu line into its parts, and `parseWorkspaceTrustScreen` joins the tests and the
 * grammar to build a whole state. The only lasting data are function-local constants, built on
 * first use and not changed afterwards.
 */
#include "terminal/TuiScreenText.h"

#include "terminal/TuiState.h"

#include <QRegularExpression>
#include <QStringMatcher>

#include <algorithm>
#include <array>

namespace TuiScreenText {

namespace {

constexpr QChar escape(0x1B);
constexpr QChar bell(0x07);

QRegularExpression unicodeRegex(const QString& pattern)
{
    return QRegularExpression(pattern, QRegularExpression::UseUnicodePropertiesOption);
}

// The ASCII characters "-", "_", "=" and the blank are in the set too, so a rule drawn as "-----"
// or "== ==" counts as decoration just like a box-drawing one.
const QString& decorationCharacters()
{
    static const QString characters = QStringLiteral(
        "\u2500\u2501\u2502\u2503\u2504\u2505\u2506\u2507\u2508\u2509\u250A\u250B\u250C\u2510\u2514\u2518\u251C"
        "\u2524\u252C\u2534\u253C\u256D\u256E\u256F\u2570\u255E\u2561\u2565\u2568\u256A\u2550\u2551\u2554\u2557"
        "\u255A\u255D\u2560\u2563\u2566\u2569\u256C-_= ");
    return characters;
}

/// The needles are ASCII, so they are compared without building a string each time.
bool containsAny(const QString& text, std::initializer_list<const char*> needles)
{
    return std::any_of(needles.begin(), needles.end(),
                       [&](const char* needle) { return text.contains(QLatin1StringView(needle)); });
}



/// Whether `text` holds a scalar outside the frame and rule characters.
bool hasNonDecoration(const QString& text)
{
    const QString& decoration = decorationCharacters();
    return std::any_of(text.begin(), text.end(), [&](QChar c) { return !decoration.contains(c); });
}

/// Index just past the escape sequence starting at `i` (text[i] is ESC), as the one-pass
/// stripper reads it.
qsizetype skipEscapeScalars(const QString& text, qsizetype i)
{
    const qsizetype n = text.size();
    if (i + 1 >= n)
        return n;
    const QChar next = text[i + 1];
    // Parameters and intermediates lie below 0x40, so the first character from 0x40 to 0x7E ends
    // the sequence. For ESC "[31mOK" at 0, j stops at 4 on "m" and 5 is returned, the index of
    // "O". Without a final byte the result is n, and the rest of the text is dropped.
    if (next == u'[') {
        qsizetype j = i + 2;
        while (j < n && !(text[j].unicode() >= 0x40 && text[j].unicode() <= 0x7E))
            ++j;
        return std::min(j + 1, n);
    }
    // An operating-system command ends at BEL or at ESC "\", whichever comes first. Without either
    // it runs to the end of the text, whereas `osCommandAt` reports no match in that case.
    if (next == u']' && i + 2 < n) {
        for (qsizetype j = i + 2; j < n; ++j) {
            if (text[j] == bell)
                return j + 1;
            if (text[j] == escape && j + 1 < n && text[j + 1] == u'\\')
                return j + 2;
        }
        return n;
    }
    // Any other scalar goes with the ESC, both halves of a surrogate pair included.
    return (next.isHighSurrogate() && i + 2 < n && text[i + 2].isLowSurrogate()) ? i + 3 : i + 2;
}

}  // namespace

const QRegularExpression& tuiOptionLineRegex()
{
    // White space must follow the full stop, so "1.5 times" is no menu line, while "❯ 2. Second"
    // gives "2" and "Second". The anchors make the whole line take part; a number in the middle of
    // a sentence does not match.
    static const QRegularExpression regex = unicodeRegex(QStringLiteral("^\\s*(?:[❯›>]\\s*)?(\\d+)\\.\\s+(.+)$"));
    return regex;
}

const QRegularExpression& tuiWhitespaceRunRegex()
{
    static const QRegularExpression regex = unicodeRegex(QStringLiteral("\\s{2,}"));
    return regex;
}

const QRegularExpression& tuiEffortLineRegex()
{
    // The level is whatever single word stands before "effort", not one of a fixed list: "● High
    // effort" captures "High". The closing word boundary keeps "efforts" out.
    static const QRegularExpression regex =
        unicodeRegex(QStringLiteral("(?i)^\\s*(?:[❯›>•●○◉◐◑◒◓◔◕*]\\s*)?([a-z][a-z0-9_-]*)\\s+effort\\b"));
    return regex;
}

QString expandCursorForwardEscapes(const QString& text)
{
    // Only moves with an explicit number match. A bare ESC "[C" passes through here and is later
    // removed by `controlSequenceAt` without leaving a blank.
    static const QRegularExpression cursorForward(QStringLiteral("\\x{1B}\\[([0-9]+)C"));
    if (!text.contains(escape))
        return text;
    QString result;
    qsizetype copied = 0;
    auto it = cursorForward.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result += QStringView(text).mid(copied, match.capturedStart() - copied);
        bool ok = false;
        const int columns = match.capturedView(1).toInt(&ok);
        // The clamp keeps a captured number from creating a huge string: 0 gives 1 blank, 12 gives
        // 12 and 500 gives 80. Digits too large for an int make `ok` false and give 1 blank, so
        // the words on both sides still stay apart.
        result += QString(ok ? std::clamp(columns, 1, 80) : 1, u' ');
        copied = match.capturedEnd();
    }
    result += QStringView(text).mid(copied);
    return result;
}

namespace {

bool inRange(QChar c, char16_t low, char16_t high)
{
    return c.unicode() >= low && c.unicode() <= high;
}

/// Length of a control sequence at `i` (ESC "[", parameters, intermediates, a final byte), or 0.
qsizetype controlSequenceAt(const QString& text, qsizetype i)
{
    qsizetype j = i + 1;
    if (j >= text.size() || text[j] != u'[')
        return 0;
    ++j;
    while (j < text.size() && inRange(text[j], 0x30, 0x3F))
        ++j;
    while (j < text.size() && inRange(text[j], 0x20, 0x2F))
        ++j;
    // An unfinished sequence yields 0 and stays in the text. For ESC "[31m" at i = 0, j ends at 4
    // and the length is 5.
    return j < text.size() && inRange(text[j], 0x40, 0x7E) ? j + 1 - i : 0;
}

/// Length of an operating-system command at `i`, ended by its first BEL or ESC "\", or 0.
/// Lazy, so that a command ends at its own terminator and the visible text between two
/// hyperlinks stays.
qsizetype osCommandAt(const QString& text, qsizetype i)
{
    if (i + 1 >= text.size() || text[i + 1] != u']')
        return 0;
    for (qsizetype j = i + 2; j < text.size(); ++j) {
        if (text[j] == bell)
            return j + 1 - i;
        if (text[j] == escape && j + 1 < text.size() && text[j + 1] == u'\\')
            return j + 2 - i;
    }
    return 0;
}

/// Length of a device-control, start-of-string, privacy or application string at `i`, ended
/// by ESC "\" on the same line, or 0.
qsizetype deviceStringAt(const QString& text, qsizetype i)
{
    if (i + 1 >= text.size() || !QStringView(u"PX^_").contains(text[i + 1]))
        return 0;
    for (qsizetype j = i + 2; j < text.size() && text[j] != u'\n'; ++j) {
        if (text[j] == escape && j + 1 < text.size() && text[j + 1] == u'\\')
            return j + 2 - i;
    }
    return 0;
}

// The two ranges leave out "[", so an unfinished control sequence is not cut in half here. They do
// include "]", "P", "X", "^" and "_": when such a string has no terminator, only its two opening
// characters go and its body stays visible.
qsizetype twoCharacterEscapeAt(const QString& text, qsizetype i)
{
    return i + 1 < text.size() && (inRange(text[i + 1], u'@', u'Z') || inRange(text[i + 1], u'\\', u'_')) ? 2 : 0;
}

/// The text without every match of one kind of sequence, found left to right at its ESCs.
QString removeSequences(const QString& text, qsizetype (*matchAt)(const QString&, qsizetype))
{
    if (!text.contains(escape))
        return text;
    QString result;
    result.reserve(text.size());
    qsizetype copied = 0;
    for (qsizetype i = text.indexOf(escape); i >= 0; i = text.indexOf(escape, i)) {
        const qsizetype length = matchAt(text, i);
        if (length == 0) {
            // Steps past an ESC that this matcher does not claim; without it `indexOf` would find
            // the same ESC again and the loop would not end. The ESC itself stays in the text for
            // a later pass.
            ++i;
            continue;
        }
        result += QStringView(text).mid(copied, i - copied);
        i += length;
        copied = i;
    }
    result += QStringView(text).mid(copied);
    return result;
}

}  // namespace

QString stripAnsiEscapes(const QString& text)
{
    if (!text.contains(escape))
        return text;
    // One kind of sequence after the other over the whole text, as four separate passes would.
    QString result = expandCursorForwardEscapes(text);
    // The order matters. Cursor moves are already blanks by now, since `controlSequenceAt` would
    // remove them and join the words. `twoCharacterEscapeAt` comes last because it also matches
    // the openings of commands and device strings, and run earlier it would strip those and leave
    // their bodies as text.
    for (auto matchAt : {controlSequenceAt, osCommandAt, deviceStringAt, twoCharacterEscapeAt})
        result = removeSequences(result, matchAt);
    return result;
}

QString stripAnsiEscapeScalars(const QString& text)
{
    if (!text.contains(escape))
        return text;
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        if (text[i] != escape) {
            result += text[i++];
            continue;
        }
        i = skipEscapeScalars(text, i);
    }
    return result;
}

QString normalisedScreenText(const QString& captured)
{
    QString text = stripAnsiEscapes(captured);
    // A carriage return becomes a line break of its own, so text redrawn over a line shows up as a
    // separate line. The empty line that "\r\n" produces is dropped in `screenLines`.
    text.replace(u'\r', u'\n');
    text.replace(QChar(0x00A0), u' ');
    return text;
}

QStringList screenLines(const QString& normalised)
{
    const auto isLineBreak = [](QChar c) {
        const char16_t u = c.unicode();
        return u == u'\n' || u == u'\r' || u == 0x0B || u == 0x0C || u == 0x85 || u == 0x2028 || u == 0x2029;
    };
    QStringList lines;
    const QStringView text(normalised);
    qsizetype start = 0;
    // The loop runs one step past the last character so that a final line without a break is also
    // taken. "a\n\nb" gives "a" at i = 1, nothing at i = 2 and "b" at i = 4. Because empty lines
    // vanish, indexes into the result count non-empty lines and not screen rows.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isLineBreak(text[i]))
            continue;
        if (const QStringView line = text.mid(start, i - start).trimmed(); !line.isEmpty())
            lines.append(line.toString());
        start = i + 1;
    }
    return lines;
}

// Runs of blanks inside the text are kept, so "esc  to cancel" with two blanks does not contain
// "esc to cancel" in this form. Callers that must accept it also test the compact form.
QString foldedForm(const QString& text)
{
    QString folded = text;
    folded.replace(QChar(0x00A0), u' ');
    folded.replace(QChar(0x00B7), u' ');
    return folded.toLower().trimmed();
}

QString compactOfFolded(QString folded)
{
    folded.removeIf([](QChar c) { return c.isSpace(); });
    return folded;
}

QString compactTuiKey(const QString& text)
{
    return compactOfFolded(foldedForm(text));
}

const QString& markerCharacters()
{
    static const QString markers = QStringLiteral("›❯>•●○◉◐◑◒◓◔◕* ");
    return markers;
}

QString trimCharacters(const QString& text, const QString& characters)
{
    // Both loops stop where the ends meet, so a text made up only of `characters` gives an empty
    // string. Characters between two kept ones are not touched.
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && characters.contains(text[start]))
        ++start;
    while (end > start && characters.contains(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

// A leading "+" or "-" is taken as a diff line. The other needles are looked for case-sensitively
// with blanks removed, so `"key" :` is caught by the needle `":`.
bool isCodeLikeLine(const QString& line)
{
    const QString trimmed = line.trimmed();
    if (trimmed.startsWith(u'+') || trimmed.startsWith(u'-'))
        return true;
    QString spaceless = trimmed;
    spaceless.remove(u' ');
    return containsAny(spaceless,
                       {".contains(", "expect(", "func", "let", "final", "const", "return", "=>", "':", "\":"});
}

// The code test comes first, so a source line that quotes a hint such as "esc to cancel" is not
// taken for a footer. "Select model" counts as a hint too, which means a picker's title line
// passes this test.
bool isTuiFooterHintLine(const QString& line)
{
    if (isCodeLikeLine(line))
        return false;
    const QString folded = foldedForm(line);
    if (containsAny(folded,
                    {"enter to confirm", "enter to submit", "esc to exit", "esc to cancel", "press esc", "select model"}))
        return true;
    return containsAny(compactOfFolded(folded),
                       {"entertoconfirm", "entertosubmit", "esctoexit", "esctocancel", "pressesc", "selectmodel"});
}

// The whole folded label has to be equal: "Other" passes, "Other model" does not.
bool isFreeTextOptionLabel(const QString& label)
{
    static const QStringList labels{QStringLiteral("type something"), QStringLiteral("other"),
                                    QStringLiteral("custom"), QStringLiteral("free text"),
                                    QStringLiteral("type your own answer")};
    return labels.contains(foldedForm(label));
}

// Searching from the bottom finds the newest occurrence when older screens are still above it. For
// "quick safety check" the quick test looks for "check"; a phrase without a blank is used whole,
// since `lastIndexOf` gives -1 and the slice then starts at 0.
qsizetype lastLineContaining(const QStringList& lines, QStringView phrase)
{
    // A line whose folded form holds the phrase holds its last word in any case; folding every
    // line of a long screen costs more than the whole rest of a parse.
    const QStringMatcher lastWord(phrase.mid(phrase.lastIndexOf(u' ') + 1), Qt::CaseInsensitive);
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (lastWord.indexIn(lines[i]) >= 0 && foldedForm(lines[i]).contains(phrase))
            return i;
    }
    return -1;
}

bool isOptionLine(const QString& line)
{
    return tuiOptionLineRegex().match(line).hasMatch();
}

bool hasMeaningfulLineAfter(const QStringList& lines, qsizetype index)
{
    // An `index` of -1, as `lastLineContaining` returns for no match, makes the search cover all
    // lines.
    for (qsizetype i = std::max<qsizetype>(index + 1, 0); i < lines.size(); ++i) {
        if (isTuiFooterHintLine(lines[i]))
            continue;
        const QString trimmed = lines[i].trimmed();
        if (!trimmed.isEmpty() && hasNonDecoration(trimmed))
            return true;
    }
    return false;
}

bool isPermissionPromptText(const QStringList& lines)
{
    // Joining with blanks lets a phrase match that the terminal wrapped, such as "do you want" on
    // one line and "to proceed" on the next.
    const QString folded = foldedForm(lines.join(u' '));
    if (containsAny(folded, {"permission needed", "requires permission", "do you want to proceed", "allow the "}))
        return true;
    if (folded.contains(u"allow ") && folded.contains(u" to run "))
        return true;
    if (folded.contains(u"contains command_substitution"))
        return true;
    // "Esc to cancel" also closes ordinary menus, so it counts here only together with "bash" or
    // "permission".
    if (folded.contains(u"esc to cancel") && (folded.contains(u"bash") || folded.contains(u"permission")))
        return true;
    return containsAny(compactOfFolded(folded),
                       {"doyouwanttoproceed", "permissionneeded", "requirespermission", "containscommand_substitution"});
}

QStringList splitAtRegexMatches(const QString& text, const QRegularExpression& expression)
{
    QStringList pieces;
    qsizetype start = 0;
    auto it = expression.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        pieces.append(text.mid(start, match.capturedStart() - start));
        start = match.capturedEnd();
    }
    // The tail is appended even without a match, so the result has one piece more than there are
    // matches and is not empty even for an empty text.
    pieces.append(text.mid(start));
    return pieces;
}

namespace {

// The empty box U+2610 is left out on purpose of meaning: `baseLabel` removes it from the label,
// but it does not mark an option as selected.
const std::array<QChar, 3> checkmarks{QChar(0x2714), QChar(0x2713), QChar(0x2611)};

bool hasCheckmark(const QString& rest)
{
    static const QRegularExpression tickedBox(QStringLiteral("\\[[xX✓✔]\\]"));
    return std::any_of(checkmarks.begin(), checkmarks.end(), [&](QChar c) { return rest.contains(c); })
        || rest.contains(tickedBox);
}

QString baseLabel(const QString& rest)
{
    // The mark inside the brackets is optional because the check glyphs are removed before this
    // expression runs: "[✓] Tests" has become "[] Tests" by then and still ends as "Tests".
    static const QRegularExpression leadingBox = unicodeRegex(QStringLiteral("^\\s*\\[\\s*[xX✓✔ ]?\\s*\\]\\s*"));
    QString label = rest;
    for (QChar c : checkmarks)
        label.remove(c);
    label.remove(QChar(0x2610));
    label.remove(leadingBox);
    return label.trimmed();
}

// The key must be the last thing in the label: "No (esc)" gives "esc" and "Yes (Y)" gives "y". The
// suffix is only read, so it stays in the label.
std::optional<QString> submitKeyOf(const QString& label)
{
    static const QRegularExpression submitKey = unicodeRegex(
        QStringLiteral("(?i)\\((esc|enter|return|[A-Za-z0-9])\\)\\s*$"));
    const QRegularExpressionMatch match = submitKey.match(label);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toLower();
}

std::optional<QString> nonEmpty(const QString& text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

}  // namespace

// Splits a menu line by its "(current)" marker or, without one, by column gaps. "❯ 2. Beta
// (current) Fast" gives key "2", label "Beta" and detail "Fast", focused and selected. "1. Alpha
// Slow" has no marker, so the two blanks split it into label "Alpha" and detail "Slow".
std::optional<TuiOption> parseTuiOptionLine(const QString& line)
{
    static const QRegularExpression currentMarker = unicodeRegex(QStringLiteral("\\s*\\(current\\)\\s*"));
    const QRegularExpressionMatch match = tuiOptionLineRegex().match(line);
    if (!match.hasMatch())
        return std::nullopt;
    const QString rest = match.captured(2);
    const QString label = baseLabel(rest);

    std::optional<QString> before;
    std::optional<QString> after;
    const QRegularExpressionMatch marker = currentMarker.match(label);
    if (marker.hasMatch()) {
        before = nonEmpty(label.left(marker.capturedStart()).trimmed());
        after = nonEmpty(label.mid(marker.capturedEnd()).trimmed());
    }
    QString cleaned = label;
    // A single blank keeps the words around the marker apart without creating a column gap, which
    // needs two.
    cleaned.replace(currentMarker, QStringLiteral(" "));
    cleaned = cleaned.trimmed();
    QStringList columns;
    for (const QString& piece : splitAtRegexMatches(cleaned, tuiWhitespaceRunRegex())) {
        if (const QString column = piece.trimmed(); !column.isEmpty())
            columns.append(column);
    }

    TuiOption option;
    option.key = match.captured(1);
    // Removing marks can leave nothing, as in "1. ✔", so `columns` may be empty and `first()` must
    // not be reached then.
    option.label = before.value_or(columns.isEmpty() ? cleaned : columns.first());
    // The two arrow glyphs count anywhere on the line, but ">" only at its start, as it can also
    // occur inside a label.
    option.focused = line.contains(QChar(0x276F)) || line.contains(QChar(0x203A)) || line.trimmed().startsWith(u'>');
    // Ticks are looked for in `rest`, because `baseLabel` has already removed them from `label`.
    option.selected = hasCheckmark(rest) || marker.hasMatch();
    option.detail = after ? after : nonEmpty(columns.mid(1).join(u' '));
    option.submitKey = submitKeyOf(label);
    option.freeText = isFreeTextOptionLabel(option.label);
    return option;
}

QList<TuiOption> parseTuiOptionLines(const QStringList& lines)
{
    QList<TuiOption> options;
    for (const QString& line : lines) {
        if (auto option = parseTuiOptionLine(line))
            options.append(std::move(*option));
    }
    return options;
}

std::optional<TuiState> parseWorkspaceTrustScreen(const QStringList& lines, const QString& agentName,
                                                  const QDateTime& now)
{
    const qsizetype trust = lastLineContaining(lines, u"quick safety check");
    if (trust < 0)
        return std::nullopt;
    const qsizetype windowEnd = std::min(trust + 80, lines.size() - 1);
    qsizetype lastOption = -1;
    qsizetype footer = -1;
    // Going upwards, the first hit of each kind is the lowest one in the window, which reaches at
    // most 80 lines below the question.
    for (qsizetype i = windowEnd; i >= trust; --i) {
        if (lastOption < 0 && isOptionLine(lines[i]))
            lastOption = i;
        if (footer < 0 && isTuiFooterHintLine(lines[i]))
            footer = i;
    }
    if (lastOption < 0)
        return std::nullopt;
    // The footer closes the block when there is one, so options below it are left out. With the
    // question at 10, options at 13 and 14 and a footer at 16, the block is the 7 lines from 10 to
    // 16.
    const qsizetype blockEnd = footer >= 0 ? footer : lastOption;
    const QStringList block = lines.mid(trust, blockEnd - trust + 1);
    QStringList optionLines;
    std::copy_if(block.begin(), block.end(), std::back_inserter(optionLines), isOptionLine);
    // A single numbered line offers no choice, so the screen is not taken as this question.
    if (optionLines.size() < 2)
        return std::nullopt;

    TuiState state;
    state.kind = TuiState::kindTerminalChoice;
    state.title = QStringLiteral("Workspace access");
    state.subtitle = lines[trust];
    state.command = QStringLiteral("claude_trust_workspace");
    state.agentType = agentName;
    state.options = parseTuiOptionLines(optionLines);
    state.rawText = TuiStates::rawTextOf(block);
    state.updatedAt = now;
    if (footer >= 0)
        state.footer = lines[footer];
    return state;
}

}  // namespace TuiScreenText
