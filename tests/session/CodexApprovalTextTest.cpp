/*
 * Checks the text functions that tell whether two Codex approval prompts are about the same
 * command, and the board's check for candidates that were already handled. The tests go from
 * stripping escapes through finding the command and its normal form to the two comparisons, mostly
 * as tables of input and expected result. The last one works on the session model's board and
 * needs its clock, since a resolution counts only for a time.
 */
#include "session/CodexApprovalText.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/PermissionResolutions.h"

#include "ScreenTextFixtures.h"
#include "SessionModelFixture.h"

#include <gtest/gtest.h>

namespace {

TEST(CodexApprovalText, EscapesGoAndAnUnfinishedOneTakesTheRest)
{
    // A sequence opened by `]` ends at \x07 or at an escape with a backslash, and without either
    // it swallows the rest of the text. A backspace is dropped without deleting what precedes it:
    // "ab\bc" gives "abc".
    const struct {
        QString text;
        QString clean;
    } cases[] = {
        {kEsc + "[1;32mgreen" + kEsc + "[0m and [31mred[0m", "green and red"},
        {"title" + kEsc + "]0;name\x07 shown" + kEsc + "]8;;http://x" + kEsc + "\\link", "title shownlink"},
        {"kept" + kEsc + "(B", "kept(B"},  // a lone escape goes by itself
        {"ab\bc", "abc"},
        {"cut" + kEsc + "]0;never ended", "cut"},
        {"cut" + kEsc + "[12", "cut"},
        {"end" + kEsc, "end"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stripApprovalTextEscapes(c.text), c.clean) << c.text.toStdString();
}

TEST(CodexApprovalText, CommandIsTheLastShellLineElseTheLastBackquotedOne)
{
    // A `$` line wins even over a backquoted line that comes later, and the last of several is
    // taken, trimmed. A single backquoted word is no command: it is passed over for "git push
    // origin", and alone it gives an empty string.
    const struct {
        QString text;
        QString command;
    } cases[] = {
        {"Allow?\n$ ls -la\n  $ npm test  \r\n`later thing`", "npm test"},
        {"Run\r`  git push origin `\n`word`", "git push origin"},
        {"Run `word`\n`single`", ""},
        {"no command here", ""},
        {"$ " + kEsc + "[1mmake" + kEsc + "[0m all", "make all"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extractBashCommand(c.text), c.command) << c.text.toStdString();
}

TEST(CodexApprovalText, CosmeticDifferencesVanishFromTheNormalForm)
{
    EXPECT_EQ(normalizedBashPermissionText(kEsc + "[33mGit  Commit -m 'Fix it'[0m\n  [… 12 lines]"),
              QStringLiteral("gitcommit-mfixit"));
    // Only brackets that count lines are dropped; "[x]" stays.
    EXPECT_EQ(normalizedBashPermissionText("echo \"a\" `b` [1 line] [x]"), QStringLiteral("echoab[x]"));
}

TEST(CodexApprovalText, CommandsMatchOnlyByEqualNormalForms)
{
    // Makes two 300-character commands that differ only in their last 80. They must not match: a
    // command is compared to its end, and a shared beginning, as with "rm -rf build", is not
    // enough.
    const QString longHead = QString(220, u'x');
    const struct {
        QString a;
        QString b;
        bool match;
    } cases[] = {
        {"npm  test\n", " npm test", true},
        {kEsc + "[1mnpm test" + kEsc + "[0m", "npm test", true},
        {"", "", false},
        {"rm -rf build/../..", "rm -rf build", false},
        {"NPM test", "npm test", true},
        {longHead + QString(80, u'1'), longHead + QString(80, u'2'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bashCommandsMatch(c.a, c.b), c.match) << c.a.left(30).toStdString();
}

TEST(CodexApprovalText, ApprovalTextsMatchByCommandOrWholeText)
{
    // Looser than the command match. Equal commands suffice whatever the words around them.
    // Without a command, one text may contain the other if long enough: 12 and 11 characters
    // match, 11 and 10 do not. Long texts may also differ at the end: a shared head of 240
    // characters matches, one of 99 does not.
    const struct {
        QString a;
        QString b;
        bool match;
    } cases[] = {
        {"Run this?\n$ npm test", "Allow command\n$ NPM   test", true},
        {"│npm run build --watch", "npm run build --watch", true},  // a frame glyph caught on one side
        {"xabcdefghij", "abcdefghij", false},  // 11 and 10 characters: too short to drop one
        {"xabcdefghijk", "abcdefghijk", true},
        {"plain words", "other words", false},
        {QString(240, u'z') + "1", QString(240, u'z') + "2", true},
        {QString(99, u'z') + "1", QString(99, u'z') + "2", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bashPermissionTextsMatch(c.a, c.b), c.match) << c.a.left(40).toStdString();
}

class CodexCandidatesTest : public SessionModelTest {};

TEST_F(CodexCandidatesTest, CandidatesAreHandledWhenPendingOrResolvedUnderEitherKey)
{
    using Candidate = PermissionBoard::CodexPermissionCandidate;
    PermissionBoard& board = model->permissionBoard();
    // The card holds the first key of `pending` and the resolution the second key of `resolved`,
    // so each candidate is known by one key only.
    model->permissionBoard().cards().append({.sessionId = QStringLiteral("s"), .dedupKey = QStringLiteral("pending")});
    model->permissionBoard().resolutions().record(QStringLiteral("s"), QStringLiteral("tool-input"), clock->now());
    const Candidate pending{QStringLiteral("pending"), QStringLiteral("x")};
    const Candidate resolved{QStringLiteral("screen"), QStringLiteral("tool-input")};
    const Candidate fresh{QStringLiteral("new"), QStringLiteral("y")};
    // An empty list counts as handled, while a single fresh candidate below makes the whole list
    // unhandled.
    EXPECT_TRUE(board.areCodexPermissionCandidatesHandled({}, QStringLiteral("s")));
    EXPECT_TRUE(board.areCodexPermissionCandidatesHandled({pending, resolved}, QStringLiteral("s")));
    EXPECT_FALSE(board.areCodexPermissionCandidatesHandled({pending, fresh}, QStringLiteral("s")));
    EXPECT_FALSE(board.areCodexPermissionCandidatesHandled({pending}, QStringLiteral("other")));
    clock->advance(std::chrono::seconds(60));
    EXPECT_FALSE(board.areCodexPermissionCandidatesHandled({resolved}, QStringLiteral("s"))) << "a minute later";
}

}  // namespace
