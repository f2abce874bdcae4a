/*
 * Finds Codex's shell approval prompt in terminal text, reads the command and reason from it, and
 * tells whether it shows an expected command. The text is cut at the prompt's last occurrence into
 * a block of lines, and a block followed by later activity is rejected as over. Lines are then
 * normalised, which removes frames, marks and hints drawn beside the command, before they are
 * compared. Raw terminal output takes a shorter path: its cursor moves are first turned into line
 * feeds and blanks, and the command is then searched for in the joined block. The only shared
 * state is the set of compiled expressions.
 */
#include "session/CodexPromptGrammar.h"

#include <QRegularExpression>

namespace {

using RE = QRegularExpression;

// The patterns hold marks such as `›`, hence the UTF-8 decoding. With Unicode properties on, `\s`
// also matches a no-break space and `[[:alnum:]]` matches letters beyond ASCII.
RE compiled(const char* pattern, RE::PatternOptions options = RE::NoPatternOption)
{
    return RE(QString::fromUtf8(pattern), RE::UseUnicodePropertiesOption | options);
}

/// The grammar's expressions, compiled once; QRegularExpression is safe to share read-only.
struct Patterns {
    RE controlSequence = compiled("\\x{1B}\\[[0-?]*[ -/]*[@-~]");
    RE osCommand = compiled("\\x{1B}\\][^\\x{07}\\x{1B}]*(?:\\x{07}|\\x{1B}\\\\)");
    // Catches a colour code whose escape character is already gone, such as `[0m`.
    RE bareColourCode = compiled("\\[[0-9;]*m");
    RE cursorToRowStart = compiled("\\x{1B}\\[\\d*(?:;1)?[Hf]");
    RE cursorPlacement = compiled("\\x{1B}\\[\\d*;\\d*[Hf]");
    RE numberedOption = compiled("^\\d+\\.\\s");
    // The trailing patterns need whitespace in front, so they cut an option or hint drawn after a
    // command but leave a line that is itself an option, which `numberedOption` must still
    // recognise.
    RE trailingFirstOption = compiled("\\s+[›❯>]\\s*1\\.\\s.*$");
    RE trailingYesOption = compiled("\\s+\\d+\\.\\s+Yes,.*$");
    RE trailingOptionCounter = compiled("\\s+option\\s+\\d+\\/\\d+.*$", RE::CaseInsensitiveOption);
    RE trailingSubmitHint = compiled("\\s+enter to submit.*$", RE::CaseInsensitiveOption);
    RE trailingPrefixHint =
        compiled("\\s+that start with `[^`]+`\\s*\\([[:alnum:]]+\\)\\s*$", RE::CaseInsensitiveOption);
    RE whitespaceRun = compiled("\\s+");
    RE backtickedPrefix = compiled("commands? that start with `([^`]+)`", RE::CaseInsensitiveOption);
};

// Built on the first call; the language makes that initialisation safe when several threads arrive
// at once.
const Patterns& patterns()
{
    static const Patterns compiledOnce;
    return compiledOnce;
}

// These are trimmed from both ends of a line, even where a command really ends in one, such as
// `*`. A comparison must therefore normalise the expected command too.
const QString kLineDecorations = QStringLiteral("└┌├│─╰╭╮╯›❯>•●○◦* ");
const QString kPromptMarks = QStringLiteral("❯›> ");
const QString kBulletMarks = QStringLiteral("•●○◦▸- ");
const QString kPrefixQuotes = QStringLiteral(" `'\t\n");

// `characters` is a set, not a sequence: `│ ls │` trimmed of the line decorations gives `ls`. Text
// made up only of such characters gives an empty string.
QString trimmedOf(const QString& text, const QString& characters)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && characters.contains(text.at(start)))
        ++start;
    while (end > start && characters.contains(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

// The pair is replaced first; otherwise each `\r\n` would become two line feeds, and the blank
// line between them would end a command in `promptParts`.
QString withLineFeeds(QString text)
{
    return text.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
}

QStringList normalizedLines(const QStringList& lines)
{
    QStringList normalized;
    normalized.reserve(lines.size());
    for (const QString& line : lines)
        normalized.append(normalizeCodexPromptLine(line));
    return normalized;
}

bool startsWithAny(const QString& text, std::initializer_list<const char*> prefixes)
{
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const char* prefix) { return text.startsWith(QString::fromUtf8(prefix)); });
}

/// The command lines and reason of a block, in screen order.
struct PromptParts {
    QStringList commandLines;
    std::optional<QString> reason;
};

bool endsCommand(const QString& normalized)
{
    const QString lower = normalized.toLower();
    return startsWithAny(lower, {"would you like", "option ", "yes,", "no,"}) ||
           lower.contains(QLatin1String("enter to submit")) || normalized == QLatin1String("esc");
}

// Collects from the first `$ ` line until a blank line, an option or a closing phrase. The lines
// `Reason: needs network`, `$ npm test`, `--watch`, a blank and `1. Yes` give the reason `needs
// network` and the command lines `npm test` and `--watch`.
PromptParts promptParts(const QStringList& block)
{
    PromptParts parts;
    bool inCommand = false;
    for (const QString& line : block) {
        const QString n = normalizeCodexPromptLine(line);
        if (n.isEmpty() || patterns().numberedOption.match(n).hasMatch()) {
            // Blank lines and options before the command are passed over; after it has begun, they
            // end it.
            if (inCommand)
                break;
            continue;
        }
        if (n.toLower().startsWith(QLatin1String("reason:"))) {
            const QString reason = n.mid(7).trimmed();
            if (!reason.isEmpty())
                parts.reason = reason;
            continue;
        }
        if (n.startsWith(QLatin1String("$ "))) {
            const QString command = n.mid(2).trimmed();
            if (!command.isEmpty())
                parts.commandLines.append(command);
            inCommand = true;
            continue;
        }
        if (!inCommand)
            continue;
        if (endsCommand(n))
            break;
        parts.commandLines.append(n);  // a long or multi-line command goes on
    }
    return parts;
}

/// A full-screen program's output laid out as the lines it draws: it places its text by cursor
/// position, not by line feeds, so a move to a row's start ends a line and any other move
/// leaves a blank.
QString withCursorPlacementsLaidOut(QString output)
{
    // Row starts go first because the second pattern also matches them: `ESC[5;1H` must become a
    // line feed, while `ESC[5;12H` becomes a blank.
    return output.replace(patterns().cursorToRowStart, QStringLiteral("\n"))
        .replace(patterns().cursorPlacement, QStringLiteral(" "));
}

QString withoutWhitespace(const QString& text)
{
    return flattenCodexScreenText(text).remove(patterns().whitespaceRun);
}

}  // namespace

QString stripTerminalEscapes(const QString& text)
{
    QString stripped = text;
    // Whole sequences go before bare colour codes; the other way round, `ESC[0m` would lose its
    // `[0m` and leave a lone escape character behind.
    stripped.remove(patterns().controlSequence).remove(patterns().osCommand).remove(patterns().bareColourCode);
    return stripped;
}

std::optional<QStringList> codexPromptBlockLines(const QString& screenText)
{
    const QString screen = withLineFeeds(stripTerminalEscapes(screenText));
    qsizetype anchor = -1;
    // The question is preferred even when an option phrase stands lower, since the command is
    // drawn between the two. The option phrases serve when the question is not in the text, and
    // the shorter ones still match when the option wraps.
    for (const char* phrase : {"would you like to run", "Yes, and don't ask again for commands that start with",
                               "Yes, and don't ask again for commands", "Yes, and don't ask again for command"}) {
        anchor = screen.lastIndexOf(QLatin1String(phrase), -1, Qt::CaseInsensitive);
        if (anchor >= 0)
            break;
    }
    if (anchor < 0)
        return std::nullopt;
    return screen.mid(anchor).split(u'\n');
}

bool isCodexPromptSuperseded(const QStringList& block)
{
    for (qsizetype i = 1; i < block.size(); ++i) {
        const QString line = stripTerminalEscapes(block.at(i)).trimmed();
        // The selected option `› 1. Yes` begins with the same mark as the composer's input line,
        // so options must be passed over before that test.
        if (line.isEmpty() || patterns().numberedOption.match(trimmedOf(line, kPromptMarks)).hasMatch())
            continue;
        const QString activity = trimmedOf(line, kBulletMarks).toLower();
        if (startsWithAny(activity, {"running ", "ran ", "working ", "worked for ", "> "}) ||
            activity.contains(QLatin1String("ctrl + t to view transcript")) ||
            activity.contains(QLatin1String("ctrl+t to view transcript")))
            return true;
        if (startsWithAny(line, {">", "›", "❯"}))
            return true;  // the composer's input line
    }
    return false;
}

QString normalizeCodexPromptLine(const QString& line)
{
    QString n = stripTerminalEscapes(line);
    // No-break spaces become plain ones first, because the trimming set holds only the plain
    // space. After that, `│ $ git push › 1. Yes, proceed │` comes out as `$ git push`.
    n.replace(QChar(0x00A0), u' ');
    n = trimmedOf(n, kLineDecorations).trimmed();
    const Patterns& p = patterns();
    for (const RE* tail : {&p.trailingFirstOption, &p.trailingYesOption, &p.trailingOptionCounter,
                           &p.trailingSubmitHint, &p.trailingPrefixHint})
        n.remove(*tail);
    return n.replace(patterns().whitespaceRun, QStringLiteral(" "));
}

bool codexPromptShowsTruncation(const QStringList& block)
{
    return std::any_of(block.begin(), block.end(), [](const QString& line) {
        const QString n = normalizeCodexPromptLine(line).toLower();
        return n.contains(QLatin1String("ctrl + a view all")) || n.contains(QLatin1String("ctrl+t to view")) ||
               n.contains(QChar(0x2026));
    });
}

bool codexPromptLinesContainCommand(const QStringList& block, const QString& expected)
{
    // Whole lines are compared, so `git status` does not match a shown `git status -s`. Further
    // lines of the command must follow the first directly and in order, and a command whose first
    // line is empty matches nothing.
    const QStringList wanted = normalizedLines(withLineFeeds(expected).split(u'\n'));
    if (wanted.isEmpty() || wanted.constFirst().isEmpty())
        return false;
    const QStringList shown = normalizedLines(block);
    const QString& first = wanted.constFirst();
    for (qsizetype i = 0; i < shown.size(); ++i) {
        if (shown.at(i) != QLatin1String("$ ") + first && shown.at(i) != first)
            continue;
        if (wanted.size() == 1)
            return true;
        if (i + wanted.size() <= shown.size() && shown.mid(i + 1, wanted.size() - 1) == wanted.mid(1))
            return true;
    }
    return false;
}

std::optional<QString> codexDontAskAgainPrefix(const QStringList& block)
{
    // The lines are joined because the option can wrap inside the prefix: ``commands that start
    // with `git`` followed by ``push` (p)`` still gives `git push`.
    const QString joined = normalizedLines(block).join(u' ').replace(patterns().whitespaceRun, QStringLiteral(" "));
    if (const auto match = patterns().backtickedPrefix.match(joined); match.hasMatch()) {
        const QString matched = match.captured(0);
        const qsizetype open = matched.indexOf(u'`');
        const QString prefix = matched.mid(open + 1, matched.lastIndexOf(u'`') - open - 1).trimmed();
        if (!prefix.isEmpty())
            return prefix;
    }
    qsizetype phraseEnd = -1;
    for (const char* phrase : {"commands that start with", "command that starts with"}) {
        const qsizetype at = joined.indexOf(QLatin1String(phrase), 0, Qt::CaseInsensitive);
        if (at >= 0) {
            phraseEnd = at + qsizetype(qstrlen(phrase));
            break;
        }
    }
    if (phraseEnd < 0)
        return std::nullopt;
    QString rest = joined.mid(phraseEnd);
    qsizetype cut = rest.size();
    // The nearest stop wins: in ` git push (p) 3. No, ` the key hint at 9 comes before the next
    // option at 13, which leaves `git push`.
    for (const char* stop : {" (p)", " (a)", " 3. ", " No, "}) {
        const qsizetype at = rest.indexOf(QLatin1String(stop), 0, Qt::CaseInsensitive);
        if (at >= 0)
            cut = std::min(cut, at);
    }
    const QString prefix = trimmedOf(rest.left(cut), kPrefixQuotes);
    return prefix.isEmpty() ? std::nullopt : std::optional(prefix);
}

QString flattenCodexScreenText(const QString& text)
{
    QStringList kept = normalizedLines(withLineFeeds(text).split(u'\n'));
    // A null string equals an empty one, so this drops the blank lines.
    kept.removeAll(QString());
    return kept.join(u' ').replace(patterns().whitespaceRun, QStringLiteral(" ")).trimmed();
}

std::optional<CodexPromptScreen> parseCodexPromptScreen(const QString& screenText)
{
    const std::optional<QStringList> block = codexPromptBlockLines(screenText);
    if (!block || isCodexPromptSuperseded(*block))
        return std::nullopt;
    PromptParts parts = promptParts(*block);
    // Without a `$ ` line, the "don't ask again" prefix stands in for the command, so the result
    // may be only the command's beginning.
    if (parts.commandLines.isEmpty())
        if (const auto prefix = codexDontAskAgainPrefix(*block))
            parts.commandLines.append(*prefix);
    const QString command = flattenCodexScreenText(parts.commandLines.join(u'\n'));
    if (command.isEmpty())
        return std::nullopt;
    return CodexPromptScreen{parts.reason, command};
}

// True means the prompt shows the command, false that no live prompt is there or that it shows
// another command, and nullopt that the text cannot decide.
std::optional<bool> codexPromptMatchState(const QString& screenText, const QString& expectedCommand)
{
    const std::optional<QStringList> block = codexPromptBlockLines(screenText);
    if (!block || isCodexPromptSuperseded(*block))
        return false;
    if (codexPromptLinesContainCommand(*block, expectedCommand))
        return true;
    const std::optional<CodexPromptScreen> parsed = parseCodexPromptScreen(screenText);
    if (!parsed)
        return std::nullopt;
    const QString shown = flattenCodexScreenText(parsed->command);
    const QString expected = flattenCodexScreenText(expectedCommand);
    const QString shownBare = withoutWhitespace(shown);
    const QString expectedBare = withoutWhitespace(expected);
    // Comparing without whitespace accepts a command wrapped inside a word: `git sta` and `tus`
    // flatten to `git sta tus`, yet both sides become `gitstatus`.
    if (shown == expected || shownBare == expectedBare)
        return true;
    const QStringList shownLines = normalizedLines(*block);
    const bool hasCommandLine = std::any_of(shownLines.begin(), shownLines.end(),
                                            [](const QString& n) { return n.startsWith(QLatin1String("$ ")); });
    // The prefix `git push` matches the expected `git push origin main`, since `gitpushoriginmain`
    // starts with `gitpush`. A prefix that does not fit leaves the answer open rather than false.
    if (!hasCommandLine)  // only the "don't ask again" prefix names the command
        return expectedBare.startsWith(shownBare) || shownBare.startsWith(expectedBare) ? std::optional(true)
                                                                                      : std::nullopt;
    // A command cut short on screen cannot be told from a different one, so a mismatch counts as
    // false only when nothing in the block hints at truncation.
    return codexPromptShowsTruncation(*block) ? std::nullopt : std::optional(false);
}

bool codexPTYShowsBashPrompt(const QString& output, const QString& command)
{
    // The cursor moves must be laid out before the block is cut, because that step strips escapes
    // and would run together words separated only by a cursor move.
    const std::optional<QStringList> block = codexPromptBlockLines(withCursorPlacementsLaidOut(output));
    if (!block || isCodexPromptSuperseded(*block))
        return false;
    // A long command wraps at the terminal's width: compared on one line.
    return block->join(u' ').simplified().contains(command.simplified());
}
