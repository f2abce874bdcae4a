/*
 * Classifies captured terminal text by the phrases it contains. The public checks normalise and
 * lowercase the screen, then use shared helpers that expect text in that form, so the phrases must
 * be written in lower case. The input-ready check rules out blocking screens before it looks for
 * signs of readiness, and that order matters because both can be on screen together.
 */
#include "terminal/ClaudeScreens.h"

#include "terminal/TuiScreenText.h"

#include <QStringList>

#include <algorithm>

namespace ClaudeScreens {

namespace {

constexpr qsizetype readyTailLines = 16;

QString lowerText(const QString& screen)
{
    return TuiScreenText::normalisedScreenText(screen).toLower();
}

// The phrases may stand in any order and any distance apart.
bool containsAll(const QString& text, std::initializer_list<const char*> phrases)
{
    return std::all_of(phrases.begin(), phrases.end(), [&](const char* phrase) { return text.contains(QLatin1String(phrase)); });
}

bool isLoggedOut(const QString& lower)
{
    // Removing blanks and line breaks finds a message that was wrapped or drawn without spaces:
    // "not logged\nin" becomes "notloggedin".
    QString compact = lower;
    compact.remove(u' ').remove(u'\n').remove(u'\t');
    return (lower.contains(QLatin1String("not logged in")) || compact.contains(QLatin1String("notloggedin"))) &&
           (lower.contains(QLatin1String("/login")) || compact.contains(QLatin1String("run/login")));
}

bool asks(const QString& lower)
{
    // "submit" alone is too common a word, so it counts only together with "type something".
    return lower.contains(QLatin1String("press enter to confirm")) || lower.contains(QLatin1String("would you like to")) ||
           lower.contains(QLatin1String("submit answers")) || containsAll(lower, {"type something", "submit"});
}

// Claude's own footer under an empty input box ("? for shortcuts") stands in for a status line
// that shows the model and the context use.
bool showsStatusLine(const QString& lower)
{
    return containsAll(lower, {"model:", "ctx:"}) || lower.contains(QLatin1String("? for shortcuts"));
}

bool tailShowsPromptMarker(const QString& plain)
{
    const QStringList lines = plain.split(u'\n');
    // With 40 lines the tail starts at index 24; max keeps the start at 0 for screens shorter than
    // the tail.
    const QStringList tail = lines.mid(std::max<qsizetype>(0, lines.size() - readyTailLines));
    const QString joined = tail.join(u'\n');
    if (joined.contains(QChar(0x276F)) || joined.contains(QChar(0x203A)))
        return true;
    // A plain ">" is common in ordinary output, so it counts only alone or at the start of a line
    // before a space; "a -> b" does not match.
    return std::any_of(tail.begin(), tail.end(), [](const QString& line) {
        const QString trimmed = line.trimmed();
        return trimmed == QLatin1String(">") || trimmed.startsWith(QLatin1String("> "));
    });
}

}  // namespace

bool isClaudeTrustPrompt(const QString& screen)
{
    return containsAll(lowerText(screen), {"quick safety check", "yes, i trust this folder", "enter to confirm"});
}

bool isClaudeWorkspaceAccessPrompt(const QString& screen)
{
    return containsAll(lowerText(screen), {"accessing workspace", "security guide", "yes, i trust"});
}

bool isAnyClaudeTrustPrompt(const QString& screen)
{
    return isClaudeTrustPrompt(screen) || isClaudeWorkspaceAccessPrompt(screen);
}

bool isClaudeLoggedOutScreen(const QString& screen)
{
    return isLoggedOut(lowerText(screen));
}

bool asksForConfirmation(const QString& screen)
{
    return asks(lowerText(screen));
}
bool isClaudeInputReadyScreen(const QString& screen)
{
    const QString plain = TuiScreenText::normalisedScreenText(screen);
    const QString lower = plain.toLower();
    // Looser than isClaudeTrustPrompt, which needs all three of its phrases: a partly drawn trust
    // prompt already counts as not ready.
    if (isLoggedOut(lower) || lower.contains(QLatin1String("quick safety check")) ||
        containsAll(lower, {"enter to confirm", "yes, i trust this folder"}) || asks(lower))
        return false;
    // Enough without a status line or marker, but only once the blocking screens above are ruled
    // out.
    if (lower.contains(QLatin1String("/remote-control is active")))
        return true;
    return showsStatusLine(lower) && tailShowsPromptMarker(plain);
}

}  // namespace ClaudeScreens
