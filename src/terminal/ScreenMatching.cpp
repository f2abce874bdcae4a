/*
 * Judges which terminal a question or conversation belongs to, by scoring the text on a screen or
 * by comparing tty, agent name and directory. Text is reduced to lower case without whitespace
 * before it is searched, so line wraps do not hide a match. Scores add up over independent hints,
 * and the sorts put the best or newest candidate first. Directories are normalised on both sides
 * before they are compared.
 */
#include "terminal/ScreenMatching.h"

#include "platform/Paths.h"
#include "platform/TextUtil.h"
#include "transcripts/RecentConversations.h"

#include <QDir>

#include <algorithm>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;

namespace ScreenMatching {

namespace {

// Applies to whole snippets and to single words: anything shorter turns up on too many screens by
// chance to count as evidence.
constexpr int minimumKeyLength = 4;

bool isTokenSeparator(QChar c)
{
    return c.isSpace() || c.isPunct() || c.isSymbol();
}

}  // namespace

// "Run the tests" becomes "runthetests", which is found even when the terminal broke the line
// between the words.
QString compactMatchKey(const QString& text)
{
    QString key = text.toLower();
    key.removeIf([](QChar c) { return c.isSpace(); });
    return key;
}

int scoreScreenForPendingQuestion(const QString& question, const QStringList& optionLabels, bool allowsFreeText,
                                  const QString& screenText)
{
    const QString screen = compactMatchKey(screenText);
    const auto shows = [&](const QString& text) {
        const QString key = compactMatchKey(text);
        // Every string contains the empty one, so a blank label would score on any screen without
        // this test.
        return !key.isEmpty() && screen.contains(key);
    };
    // The question weighs as much as three labels: question visible plus two of three labels gives
    // 5.
    int score = shows(question) ? 3 : 0;
    score += static_cast<int>(std::count_if(optionLabels.begin(), optionLabels.end(), shows));
    if (allowsFreeText && shows(QStringLiteral("Type something")))
        ++score;
    if (shows(QStringLiteral("AskUserQuestion")))
        ++score;
    return score;
}

QStringList snippetMatchTokens(const QString& text)
{
    QStringList tokens;
    qsizetype start = 0;
    // Runs one step past the end so the last word is closed like the others, and stops once eight
    // tokens are collected.
    for (qsizetype i = 0; i <= text.size() && tokens.size() < 8; ++i) {
        if (i < text.size() && !isTokenSeparator(text[i]))
            continue;
        const QString key = compactMatchKey(text.mid(start, i - start));
        // Short words are dropped: "fix the parser" leaves only "parser".
        if (TextUtil::characterCount(key) >= minimumKeyLength)
            tokens.append(key);
        start = i + 1;
    }
    return tokens;
}

// screenKey must already be compacted by the caller. The tests go from strong to weak evidence:
// whole snippet, a long piece of its start or end, then single words.
int snippetMatchScore(const std::optional<QString>& snippet, const QString& screenKey, int weight)
{
    const QString key = compactMatchKey(snippet.value_or(QString()));
    const qsizetype length = TextUtil::characterCount(key);
    if (length < minimumKeyLength)
        return 0;
    if (screenKey.contains(key))
        return weight;
    // One below a full match but at least 3: weight 5 gives 4, weight 4 gives 3.
    const int partial = std::max(weight - 1, 3);
    if (length >= 8
        && (screenKey.contains(TextUtil::firstCharacters(key, 24)) || screenKey.contains(TextUtil::lastCharacters(key, 24))))
        return partial;
    // Split from the original text because the compact key has lost its word boundaries. An absent
    // snippet has already returned on its zero length, so the dereference holds.
    const QStringList tokens = snippetMatchTokens(*snippet);
    const int found = static_cast<int>(
        std::count_if(tokens.begin(), tokens.end(), [&](const QString& token) { return screenKey.contains(token); }));
    // A single word may be chance and scores nothing. Many words stay below a full match: with
    // weight 5, two found give 2 and six give 4.
    return found < 2 ? 0 : std::min(found, weight - 1);
}

int scoreScreenForConversation(const ConversationInfo& session, const QString& screenText)
{
    const QString screen = compactMatchKey(screenText);
    if (screen.isEmpty())
        return 0;
    int score = screen.contains(compactMatchKey(TextUtil::firstCharacters(session.sessionId, 8))) ? 6 : 0;
    // The user's message weighs more than the agent's reply. With the 6 for the session id, the
    // highest total is 15.
    score += snippetMatchScore(session.lastUserMessage, screen, 5);
    score += snippetMatchScore(session.lastAssistantMessage, screen, 4);
    return score;
}

void sortTTYCandidatesByScore(QList<TtyCandidate>& candidates)
{
    std::stable_sort(candidates.begin(), candidates.end(), [](const TtyCandidate& a, const TtyCandidate& b) {
        // Equal scores are ordered by tty name, so the result does not depend on the order in
        // which terminals were found.
        return a.score != b.score ? a.score > b.score : a.tty < b.tty;
    });
}

// Names are searched for a known word, so "Claude Code" is recognised, and the first hit in this
// order wins. Only a name without any of these words is looked up as an exact raw value, in its
// original case.
std::optional<AgentType> parseAgentType(const std::optional<QString>& name)
{
    const QString lowered = name.value_or(QString()).toLower();
    if (lowered.contains(u"claude"))
        return AgentType::claude;
    if (lowered.contains(u"codex"))
        return AgentType::codex;
    if (lowered.contains(u"opencode"))
        return AgentType::opencode;
    if (lowered.contains(u"cursor"))
        return std::nullopt;
    if (lowered.contains(u"gemini"))
        return AgentType::gemini;
    return ConversationReader::AgentTypes::fromRawValue(name.value_or(QString()));
}

QDateTime latestActivityDate(const ConversationInfo& session)
{
    QDateTime latest = session.lastModified;
    for (const auto& date : {session.lastUserMessageTime, session.completedAt}) {
        // An invalid starting date is replaced by the first date present; after that only a later
        // one wins.
        if (date && (!latest.isValid() || *date > latest))
            latest = *date;
    }
    return latest;
}

bool latestActivityIsNewer(const ConversationInfo& a, const ConversationInfo& b)
{
    return latestActivityDate(a) > latestActivityDate(b);
}

void sortConversationsByLatestActivity(QList<ConversationInfo>& sessions)
{
    // Stable, so sessions with the same latest activity keep their incoming order.
    std::stable_sort(sessions.begin(), sessions.end(), latestActivityIsNewer);
}

void sortInteractiveTuiScanTargets(QList<TuiScanTarget>& targets)
{
    std::stable_sort(targets.begin(), targets.end(),
                     [](const TuiScanTarget& a, const TuiScanTarget& b) { return a.lastActivity > b.lastActivity; });
}

bool agentNamesMatch(const QString& a, const QString& b)
{
    const QString x = a.toLower();
    const QString y = b.toLower();
    // Containment works both ways, so a short name matches its longer form whichever side holds
    // it.
    return x == y || x.contains(y) || y.contains(x);
}

QString standardisedPath(const QString& path)
{
    QString trimmed = path.trimmed();
    // Only the user's own "~" is expanded; "~name" stays as written. Dropping just the tilde keeps
    // the slash that joins the rest to the home directory.
    if (trimmed == u'~' || trimmed.startsWith(QLatin1String("~/")))
        trimmed = Paths::home() + trimmed.mid(1);
    // Works on the text alone: "/a/b/../c/" becomes "/a/c", while symbolic links are not resolved.
    return trimmed.isEmpty() ? trimmed : QDir::cleanPath(trimmed);
}

bool scanTargetMatchesSweptTerminal(const TuiScanTarget& target, const SweptTerminal& terminal)
{
    // A matching tty settles it at once, even if agent name or directory differ.
    if (target.cachedTTY && *target.cachedTTY == terminal.tty)
        return true;
    if (!agentNamesMatch(target.agentType, terminal.agentName))
        return false;
    const QString projectPath = target.projectPath.value_or(QString()).trimmed();
    const QString cwd = terminal.cwd.value_or(QString()).trimmed();
    // Two unknown directories would compare as equal, so a missing one counts as no match.
    if (projectPath.isEmpty() || cwd.isEmpty())
        return false;
    return standardisedPath(projectPath) == standardisedPath(cwd);
}

RecentSessionsReader standardRecentSessions()
{
    return [] { return ConversationReader::readRecentConversations(180, 200, 200); };
}

std::optional<QString> recentSessionIdForAgentAndProject(const QString& agentName, const std::optional<QString>& cwd,
                                                         const RecentSessionsReader& readRecent)
{
    // Returns before the reader is called, so a terminal without a directory costs no reading of
    // conversations.
    if (cwd.value_or(QString()).trimmed().isEmpty())
        return std::nullopt;
    const QString directory = standardisedPath(*cwd);
    QList<ConversationInfo> matches;
    for (const ConversationInfo& session : readRecent()) {
        if (!agentNamesMatch(ConversationReader::AgentTypes::rawValue(session.agentType), agentName))
            continue;
        if (session.projectPath.trimmed().isEmpty() || standardisedPath(session.projectPath) != directory)
            continue;
        matches.append(session);
    }
    // Several sessions can share agent and directory; the one with the latest activity is taken.
    sortConversationsByLatestActivity(matches);
    return matches.isEmpty() ? std::nullopt : std::optional<QString>(matches.first().sessionId);
}

}  // namespace ScreenMatching
