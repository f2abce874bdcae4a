/*
 * Checks the rules that tie what a terminal shows to a conversation: scores for screen text,
 * orders for candidates and conversations, the reading of agent names, and the match between a
 * scan target and a terminal. Higher scores mean better evidence, and 0 means none. The
 * conversations come from session(), which gives times as seconds after one fixed base, so a test
 * can compare ages by plain numbers. The tests with paths use a temporary home, so that a leading
 * ~ has a known meaning.
 */
#include "terminal/ScreenMatching.h"

#include "support/TempHome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace ScreenMatching;
using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ::testing::ElementsAre;

namespace {

// Fixed and in UTC, so no result depends on the current time or the machine's time zone.
const QDateTime base = QDateTime(QDate(2026, 1, 31), QTime(9, 0), Qt::UTC);

ConversationInfo session(const QString& id, AgentType agent, const QString& path, int modifiedSecs,
                         std::optional<int> userSecs = std::nullopt)
{
    ConversationInfo info;
    info.sessionId = id;
    info.agentType = agent;
    info.projectPath = path;
    info.lastModified = base.addSecs(modifiedSecs);
    // Left unset unless given, since a conversation may lack a user message; its latest activity
    // then comes from the other times.
    if (userSecs)
        info.lastUserMessageTime = base.addSecs(*userSecs);
    return info;
}

TEST(ScreenScoresTest, PendingQuestion)
{
    // The last label is empty. An empty string is contained in any text, so a plain search for it
    // would match every screen.
    const QStringList options{QStringLiteral("Red"), QStringLiteral("Blue"), QString()};
    EXPECT_EQ(scoreScreenForPendingQuestion(QStringLiteral("Which colour?"), options, true, QString()), 0);
    // Wrapped over two lines with other indentation: still the question.
    const QString wrapped = QStringLiteral("  Which\n      colour?\n 1. Red\n 2. Blue\n 3. Type something");
    EXPECT_EQ(scoreScreenForPendingQuestion(QStringLiteral("Which colour?"), options, true, wrapped), 6);
    // Side bars of a box cut the wrapped text.
    EXPECT_EQ(scoreScreenForPendingQuestion(QStringLiteral("Which colour?"), {}, false,
                                            QStringLiteral("│ Which │\n│ colour? │")),
              0);
    // With no question text to look for, the tool's name and a label on the screen still give some
    // evidence.
    EXPECT_EQ(scoreScreenForPendingQuestion(QString(), options, false, QStringLiteral("AskUserQuestion Red")), 2);
}

TEST(ScreenScoresTest, SnippetScores)
{
    // The screen must already be in its compact form here, while the snippets are passed as
    // written.
    const QString screen = compactMatchKey(QStringLiteral("please refactor the parser module now"));
    // The word is on the screen, but it is too short to prove anything, so it scores 0. A longer
    // snippet found whole gets the full weight of 5, and one found just by its beginning gets 4.
    EXPECT_EQ(snippetMatchScore(QStringLiteral("now"), screen, 5), 0);
    EXPECT_EQ(snippetMatchScore(QStringLiteral("the parser"), screen, 5), 5);
    // The first 24 key characters are on screen; the rest scrolled away.
    EXPECT_EQ(snippetMatchScore(QStringLiteral("please refactor the parser module and then the tests"), screen, 5), 4);
    // Only two separate words of 4 or more letters appear.
    EXPECT_EQ(snippetMatchScore(QStringLiteral("xyz parser, zzz: module!"), screen, 5), 2);
    EXPECT_EQ(snippetMatchScore(std::nullopt, screen, 5), 0);
    // Words end at the hyphen, the slash and the colon as well as at spaces. Pieces under 4
    // letters, here a and fgh, are dropped.
    EXPECT_THAT(snippetMatchTokens(QStringLiteral("a-bcde fgh/ijkl:mnop")), ElementsAre("bcde", "ijkl", "mnop"));
}

TEST(ScreenScoresTest, Conversation)
{
    // Just the part of the id before the hyphen is on the screen below, and that is enough for it
    // to add to the 15, together with both messages.
    ConversationInfo info = session(QStringLiteral("abcdef12-3456"), AgentType::claude, QString(), 0);
    info.lastUserMessage = QStringLiteral("fix the login form");
    info.lastAssistantMessage = QStringLiteral("Done with the form");
    EXPECT_EQ(scoreScreenForConversation(info, QString()), 0);
    EXPECT_EQ(scoreScreenForConversation(info, QStringLiteral("abcdef12 > fix the login form\nDone with the form")),
              15);
    // A message this short counts for nothing even when it is all the screen shows. Otherwise a
    // common reply would tie a terminal to the wrong conversation.
    info.lastUserMessage = QStringLiteral("ok!");
    EXPECT_EQ(scoreScreenForConversation(info, QStringLiteral("ok!")), 0);
}

TEST(ScreenOrdersTest, CandidatesByScoreThenTty)
{
    // Two candidates share the score 5, so the tty name decides between them and pts/2 comes
    // before pts/4. The result therefore does not depend on the input order.
    QList<TtyCandidate> candidates{{QStringLiteral("/dev/pts/4"), 5}, {QStringLiteral("/dev/pts/2"), 5},
                                   {QStringLiteral("/dev/pts/9"), 6}};
    sortTTYCandidatesByScore(candidates);
    EXPECT_THAT(candidates, ElementsAre(TtyCandidate{QStringLiteral("/dev/pts/9"), 6},
                                        TtyCandidate{QStringLiteral("/dev/pts/2"), 5},
                                        TtyCandidate{QStringLiteral("/dev/pts/4"), 5}));
}

TEST(ScreenOrdersTest, LatestActivity)
{
    const ConversationInfo onlyModified = session(QStringLiteral("a"), AgentType::claude, QString(), 30);
    EXPECT_EQ(latestActivityDate(onlyModified), base.addSecs(30));
    // Modified at 10, last user message at 20 and completed at 40: the latest of the three is the
    // activity date.
    ConversationInfo completed = session(QStringLiteral("b"), AgentType::claude, QString(), 10, 20);
    completed.completedAt = base.addSecs(40);
    EXPECT_EQ(latestActivityDate(completed), base.addSecs(40));
    const ConversationInfo same = session(QStringLiteral("c"), AgentType::claude, QString(), 30);
    // Equal dates are not newer in either direction. A sort needs such a strict comparison, or its
    // order would be undefined.
    EXPECT_FALSE(latestActivityIsNewer(onlyModified, same));
    EXPECT_FALSE(latestActivityIsNewer(same, onlyModified));
    QList<ConversationInfo> list{onlyModified, completed, same};
    sortConversationsByLatestActivity(list);
    EXPECT_EQ(list[0].sessionId, QStringLiteral("b"));
    EXPECT_EQ(list[1].sessionId, QStringLiteral("a"));  // ties keep their order
}

TEST(AgentNamesTest, ParseAgentType)
{
    // Longer names such as Claude Code and codex-cli are recognised, and an unknown agent gives no
    // value. Kiro is matched with its capital letter, so the lower-case form is refused.
    EXPECT_EQ(parseAgentType(QStringLiteral("Claude Code")), AgentType::claude);
    EXPECT_EQ(parseAgentType(QStringLiteral("codex-cli")), AgentType::codex);
    EXPECT_EQ(parseAgentType(QStringLiteral("Cursor")), std::nullopt);
    EXPECT_EQ(parseAgentType(QStringLiteral("Kiro")), AgentType::kiro);
    EXPECT_EQ(parseAgentType(QStringLiteral("kiro")), std::nullopt);
    EXPECT_EQ(parseAgentType(std::nullopt), std::nullopt);
    // Two names match when they mean the same agent, regardless of case and of the longer product
    // name.
    EXPECT_TRUE(agentNamesMatch(QStringLiteral("codex"), QStringLiteral("Codex")));
    EXPECT_TRUE(agentNamesMatch(QStringLiteral("claude"), QStringLiteral("Claude Code")));
    EXPECT_FALSE(agentNamesMatch(QStringLiteral("gemini"), QStringLiteral("Claude")));
}

class SweptTerminalTest : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(SweptTerminalTest, TargetMatching)
{
    // The target knows its project, its agent and the terminal it was last seen on, pts/3. The
    // checks below take these away one by one.
    const TuiScanTarget target{QStringLiteral("s1"), home.home() + "/work/app", QStringLiteral("Codex"), std::nullopt,
                               QStringLiteral("/dev/pts/3"), base};
    // The same cached terminal wins over everything else.
    EXPECT_TRUE(scanTargetMatchesSweptTerminal(target, {QStringLiteral("/dev/pts/3"), QStringLiteral("gemini"), {}}));
    // On another terminal the agent and the directory must both agree. The path is trimmed, ~
    // becomes the home directory, and the dot and the final slash are removed before comparing.
    EXPECT_TRUE(scanTargetMatchesSweptTerminal(
        target, {QStringLiteral("/dev/pts/7"), QStringLiteral("codex"), QStringLiteral(" ~/work/./app/ ")}));
    // The directory is right, but a different agent runs there.
    EXPECT_FALSE(scanTargetMatchesSweptTerminal(
        target, {QStringLiteral("/dev/pts/7"), QStringLiteral("claude"), home.home() + "/work/app"}));
    // Without a project path nothing is left but the agent's name, and that alone is no match.
    TuiScanTarget withoutPath = target;
    withoutPath.projectPath.reset();
    EXPECT_FALSE(scanTargetMatchesSweptTerminal(
        withoutPath, {QStringLiteral("/dev/pts/7"), QStringLiteral("codex"), home.home() + "/work/app"}));
}

TEST_F(SweptTerminalTest, RecentSessionForAgentAndDirectory)
{
    // Counts how often the list of sessions is fetched, to show which calls return before they
    // need it.
    int reads = 0;
    const QString dir = home.home() + "/proj";
    // The session called new was modified earlier than old, 5 against 10, but its user message at
    // 300 makes it the latest. The one at 500 belongs to another agent. The one at 900 is in
    // proj2, which shares the beginning of the name but is another directory. A final slash makes
    // no difference.
    const RecentSessionsReader reader = [&] {
        ++reads;
        return QList<ConversationInfo>{session(QStringLiteral("old"), AgentType::claude, dir, 10),
                                       session(QStringLiteral("codex"), AgentType::codex, dir, 500),
                                       session(QStringLiteral("new"), AgentType::claude, dir + "/", 5, 300),
                                       session(QStringLiteral("elsewhere"), AgentType::claude, dir + "2", 900)};
    };
    EXPECT_EQ(recentSessionIdForAgentAndProject(QStringLiteral("claude"), dir, reader), QStringLiteral("new"));
    EXPECT_EQ(recentSessionIdForAgentAndProject(QStringLiteral("gemini"), dir, reader), std::nullopt);
    EXPECT_EQ(reads, 2);
    // A blank directory is turned down before the reader is called, so the count stays at 2.
    EXPECT_EQ(recentSessionIdForAgentAndProject(QStringLiteral("claude"), QStringLiteral("   "), reader), std::nullopt);
    EXPECT_EQ(reads, 2);
}

}  // namespace
