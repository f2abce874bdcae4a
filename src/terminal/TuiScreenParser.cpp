/*
 * Turns the text of a terminal screen into a TuiState for the menu, permission prompt or question
 * it shows. parseInteractiveTuiScreen normalises the text, keeps the newest lines and tries
 * recognisers from the specific to the general: screens of one agent, then menu headings from the
 * bottom up, then the lowest footer or option line. The first state built wins, so the order of
 * the attempts is part of the result. The recognisers shown here choose a range of lines and leave
 * building the state to TuiStates. The pager test and the search for a confirmation line stand
 * apart from that chain and normalise the text themselves.
 */
#include "terminal/TuiScreenParser.h"

#include "platform/TextUtil.h"
#include "terminal/TuiScreenText.h"

#include <QStringMatcher>

using namespace TuiScreenText;

namespace TuiScreenParser {

namespace {

constexpr qsizetype screenLineLimit = 320;
// The heading is not counted: parseByHeadings takes it plus up to 80 lines, 81 in all.
constexpr qsizetype linesBelowHeading = 80;
constexpr qsizetype fallbackLineLimit = 64;

bool isSlashLine(const QString& line)
{
    // The second test finds a slash command that stands behind marker characters.
    return line.startsWith(u'/') || trimCharacters(line, markerCharacters()).startsWith(u'/');
}

/// Index of the nearest slash line above `index`, or -1.
qsizetype slashLineAbove(const QStringList& lines, qsizetype index)
{
    for (qsizetype i = index - 1; i >= 0; --i) {
        if (isSlashLine(lines[i]))
            return i;
    }
    return -1;
}

// Searches upwards from `to`, both ends included, and gives -1 when nothing fits or the range is
// empty. The bounds are not checked, so a range that is not empty must lie inside the list.
qsizetype lastIndexWhere(const QStringList& lines, qsizetype from, qsizetype to, bool (*test)(const QString&))
{
    for (qsizetype i = to; i >= from; --i) {
        if (test(lines[i]))
            return i;
    }
    return -1;
}

// The question parser comes last because its entry test is broad: a "Submit" anywhere in the text
// is enough to pass it.
std::optional<TuiState> parseClaudeScreens(const QStringList& lines, const QString& normalised,
                                           const QString& agentName, const QDateTime& now)
{
    if (auto state = parseWorkspaceTrustScreen(lines, agentName, now))
        return state;
    if (auto state = parseComputerUseScreen(lines, agentName, now))
        return state;
    return parseQuestionScreen(lines, normalised, agentName, now);
}

// Tries each heading from the lowest up, so the newest menu is preferred, and moves on when no
// state can be built from its lines.
std::optional<TuiState> parseByHeadings(const QStringList& lines, const QString& normalised,
                                        const QString& agentName, const QDateTime& now)
{
    qsizetype nextHeadingBelow = lines.size();
    for (qsizetype heading = lines.size() - 1; heading >= 0; --heading) {
        if (!isMenuHeaderLine(lines[heading]))
            continue;
        // The end is exclusive. With headings at 10 and 50 in 60 lines, the windows are 50 to 59
        // and then 10 to 49, so a menu never takes in the lines of the heading below it.
        const qsizetype end = std::min({nextHeadingBelow, heading + linesBelowHeading + 1, lines.size()});
        const bool slashAbove = slashLineAbove(lines, heading) >= 0;
        if (auto state = TuiStates::buildTuiMenuState(lines.mid(heading, end - heading), slashAbove, normalised,
                                                      agentName, now))
            return state;
        // A refused heading still bounds the window of the next one above it.
        nextHeadingBelow = heading;
    }
    return std::nullopt;
}

std::optional<TuiState> parseFromLowestAnchor(QStringList lines, const QString& normalised,
                                              const QString& agentName, const QDateTime& now)
{
    // After this cut the indexes count from the first line kept, and a slash command further up no
    // longer counts.
    if (lines.size() > fallbackLineLimit)
        lines = lines.last(fallbackLineLimit);
    // A footer hint is preferred as the lower edge because it stands below the options; the last
    // option line serves only when there is no hint.
    qsizetype anchor = lastIndexWhere(lines, 0, lines.size() - 1, isTuiFooterHintLine);
    if (anchor < 0)
        anchor = lastIndexWhere(lines, 0, lines.size() - 1, isOptionLine);
    if (anchor < 0)
        return std::nullopt;
    const qsizetype slash = slashLineAbove(lines, anchor);
    // The search stops below the nearest slash command, so a heading left over from before that
    // command is not paired with this anchor. The anchor line itself may be the heading.
    const qsizetype heading = lastIndexWhere(lines, slash + 1, anchor, isMenuHeaderLine);
    if (heading < 0)
        return std::nullopt;
    return TuiStates::buildTuiMenuState(lines.mid(heading, anchor - heading + 1), slash >= 0, normalised, agentName,
                                        now);
}

}  // namespace

std::optional<TuiState> parseInteractiveTuiScreen(const QString& text, const QString& agentName, const QDateTime& now)
{
    const QString normalised = normalisedScreenText(text);
    QStringList lines = screenLines(normalised);
    if (lines.isEmpty())
        return std::nullopt;
    // Only the list is cut. `normalised` still holds the whole text, so tests made on it also see
    // what stood above these lines.
    if (lines.size() > screenLineLimit)
        lines = lines.last(screenLineLimit);
    if (agentName.toLower().contains(u"claude")) {
        if (auto state = parseClaudeScreens(lines, normalised, agentName, now))
            return state;
    }
    if (auto state = parseByHeadings(lines, normalised, agentName, now))
        return state;
    return parseFromLowestAnchor(std::move(lines), normalised, agentName, now);
}

namespace {

/// Whether the line may be a heading at all: its compact key can only begin with "select" (or
/// "switchmodel") when its first letter is an s. The heading scan asks this of every line.
bool mayBeHeading(const QString& line)
{
    // This filter may let too much through but must not refuse a line that isMenuHeaderLine would
    // accept. A new heading form with another first letter has to be admitted here as well.
    const auto first = std::find_if(line.begin(), line.end(), [](QChar c) {
        return !c.isSpace() && c != QChar(0x00A0) && c != QChar(0x00B7);
    });
    static const QStringMatcher choose(u"choose", Qt::CaseInsensitive);
    return (first != line.end() && (*first == u's' || *first == u'S')) || choose.indexIn(line) >= 0;
}

}  // namespace

bool isMenuHeaderLine(const QString& line)
{
    // Folding the line is left until this cheap test has passed, since most screen lines are not
    // headings.
    if (!mayBeHeading(line))
        return false;
    const QString folded = foldedForm(line);
    const QString compact = compactOfFolded(folded);
    const bool picker = TuiStates::isModelPickerHeaderForms(folded, compact);
    if (!picker && !compact.startsWith(QLatin1String("select")) && !folded.contains(u"choose"))
        return false;
    // Applies to picker titles too: a line of code that reads like one is no heading.
    if (isCodeLikeLine(line))
        return false;
    // A picker title comes before the footer test: "select model" is also a footer hint.
    return picker || !isTuiFooterHintLine(line);
}

std::optional<TuiState> parseComputerUseScreen(const QStringList& lines, const QString& agentName,
                                               const QDateTime& now)
{
    // The last occurrence is used, so an earlier prompt still on the screen does not hide the
    // current one.
    const qsizetype title = lastLineContaining(lines, u"computer use wants to control these apps");
    if (title < 0)
        return std::nullopt;
    const qsizetype windowEnd = std::min(title + linesBelowHeading, lines.size() - 1);
    const qsizetype option = lastIndexWhere(lines, title, windowEnd, isOptionLine);
    // Meaningful text below the last option means the prompt is no longer at the bottom of the
    // screen, so it is not reported as open.
    if (option < 0 || hasMeaningfulLineAfter(lines, option))
        return std::nullopt;
    return TuiStates::buildTuiPromptState(lines.mid(title, option - title + 1), TuiState::kindPermissionChoice,
                                          QStringLiteral("computer_use_permission"), agentName, now);
}

namespace {

bool isLoneQuestionHeaderLine(const QString& line)
{
    // Trimming removes a trailing space, so a bare "Ask ·" does not match; some header text must
    // follow.
    return line.trimmed().startsWith(u"Ask \u00B7 ");
}

}  // namespace

std::optional<TuiState> parseQuestionScreen(const QStringList& lines, const QString& normalisedText,
                                            const QString& agentName, const QDateTime& now)
{
    static const QStringMatcher submit(u"Submit", Qt::CaseInsensitive);
    // A question asked alone has no Submit step: its "Ask · <header>" line marks it instead.
    if (submit.indexIn(normalisedText) < 0 && !normalisedText.contains(u"제출") &&
        std::none_of(lines.begin(), lines.end(), isLoneQuestionHeaderLine))
        return std::nullopt;
    const qsizetype option = lastIndexWhere(lines, 0, lines.size() - 1, isOptionLine);
    // Index 0 is refused along with -1, because an option on the first line leaves no room for a
    // title above it.
    if (option <= 0 || hasMeaningfulLineAfter(lines, option))
        return std::nullopt;
    // Walks up to the nearest line that can be a title, passing over descriptions, hints and other
    // options on the way. The state then spans from that title to the last option.
    for (qsizetype i = option - 1; i >= 0; --i) {
        const QString& line = lines[i];
        if (isTuiFooterHintLine(line) || isSlashLine(line) || isOptionLine(line) || !isQuestionTitleLine(line))
            continue;
        return TuiStates::buildTuiPromptState(lines.mid(i, option - i + 1), TuiState::kindQuestion,
                                              QStringLiteral("ask_user_question"), agentName, now);
    }
    return std::nullopt;
}

bool isQuestionTitleLine(const QString& line)
{
    if (isCodeLikeLine(line))
        return false;
    const QString trimmed = line.trimmed();
    // The count is taken after trimming, so "Ok?" with its three characters is too short to be a
    // title.
    if (TextUtil::characterCount(trimmed) < 4)
        return false;
    const QString folded = foldedForm(line);
    // These are rows of the question menu itself. They are refused before the question mark test,
    // so "Submit answers?" is not taken for the title.
    if (folded.contains(u"submit") || folded.contains(u"chat about this"))
        return false;
    // U+FF1F is the full-width question mark.
    if (trimmed.contains(u'?') || trimmed.contains(QChar(0xFF1F)))
        return true;
    for (const char16_t* phrase : {u"선택하세요", u"선택해", u"골라", u"고르"}) {
        if (folded.contains(QStringView(phrase)))
            return true;
    }
    // The trailing space makes each entry a whole word: "whatever" does not pass as "what".
    for (const char* start : {"select ", "choose ", "where ", "which ", "what "}) {
        if (folded.startsWith(QLatin1String(start)))
            return true;
    }
    return false;
}

bool isTranscriptPagerScreen(const QString& text)
{
    const QString lowered = normalisedScreenText(text).toLower();
    const auto containsAnyOf = [&](std::initializer_list<const char16_t*> needles) {
        return std::any_of(needles.begin(), needles.end(),
                           [&](const char16_t* needle) { return lowered.contains(QStringView(needle)); });
    };
    // Both groups must be present: a scrolling hint alone could also belong to another kind of
    // screen.
    return containsAnyOf({u"q to quit", u"pgup/pgdn to page", u"↑/↓ to scroll", u"up/down to scroll"})
        && containsAnyOf({u"home", u"100%", u"rewind", u"/exec", u"worked for", u"crunched for", u"churned for"});
}

std::optional<QString> findModelEffortConfirmationLine(const QString& text, const std::optional<QString>& sentCommand)
{
    static const QString frame = QStringLiteral("└┌├│─╰╭╮╯⎿›❯>•●○* ");
    const QStringList lines = screenLines(normalisedScreenText(text));
    // The command decides which confirmations count: "/model" only those for the model, "/effort"
    // only those for the effort, a confirming key both. With no command, or any other, the answer
    // is none.
    const QString command = sentCommand.value_or(QString()).trimmed().toLower();
    const bool confirmKey = command == QLatin1String("enter") || command == QLatin1String("return")
        || command == QLatin1String("confirm");
    const bool modelCounts = confirmKey || command.startsWith(QLatin1String("/model"));
    const bool effortCounts = confirmKey || command.startsWith(QLatin1String("/effort"));
    if (!modelCounts && !effortCounts)
        return std::nullopt;
    // Looks at the last 40 lines from the bottom up, so the newest confirmation wins; with 25
    // lines the lower bound is 0.
    for (qsizetype i = lines.size() - 1; i >= std::max<qsizetype>(0, lines.size() - 40); --i) {
        // Frame and bullet characters are stripped first because the phrases are tested at the
        // start of the line. The line is returned in this stripped form with its own capitals.
        const QString line = trimCharacters(lines[i], frame).trimmed();
        const QString lowered = line.toLower();
        if (modelCounts
            && (lowered.startsWith(QLatin1String("set model to ")) || lowered.startsWith(QLatin1String("kept model as "))
                || lowered.startsWith(QLatin1String("model changed to "))))
            return line;
        if (effortCounts
            && (lowered.startsWith(QLatin1String("set effort level to "))
                || lowered.startsWith(QLatin1String("set effort to "))))
            return line;
    }
    return std::nullopt;
}

}  // namespace TuiScreenParser
