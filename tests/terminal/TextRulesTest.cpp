/*
 * Checks the pure rules behind typing and screen reading, with no terminal and no tmux server
 * involved. Text is first taken apart: one trailing control key is split off, or the whole is cut
 * into single key presses. For tmux, the same kind of text is turned into the arguments of
 * send-keys commands, and the pane list that tmux prints is read back into panes. The last test
 * covers the cache with time limits, where the caller passes in the clock reading, so no test has
 * to wait.
 */
#include "terminal/TerminalInputInjector.h"
#include "terminal/TimedCache.h"
#include "terminal/TmuxPanes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ControlKey = TerminalKeys::ControlKey;
using Split = TerminalKeys::SplitText;

namespace {

struct SplitCase {
    const char* name;
    QString text;
    // The text that is left and the key that was split off; the key is unset when the text stays
    // whole.
    Split expected;
};

class SplitTrailingControlKeyTest : public ::testing::TestWithParam<SplitCase> {};

// Return and line feed are split off behind other text, as "1\r" becomes "1" and Return. Escape
// and the Control letters count only when they are the whole text, so "a\x1b" comes back
// unchanged.
TEST_P(SplitTrailingControlKeyTest, SplitsOffOneTrailingKey)
{
    EXPECT_EQ(TerminalKeys::splitTrailingControlKey(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTrailingControlKeyTest,
    ::testing::Values(
        SplitCase{"LoneEscape", QStringLiteral("\x1b"), {QString(), ControlKey::escape}},
        SplitCase{"LoneControlU", QStringLiteral("\x15"), {QString(), ControlKey::controlU}},
        SplitCase{"LoneControlA", QStringLiteral("\x01"), {QString(), ControlKey::controlA}},
        SplitCase{"LoneControlK", QStringLiteral("\x0b"), {QString(), ControlKey::controlK}},
        SplitCase{"LoneReturn", QStringLiteral("\r"), {QString(), ControlKey::returnKey}},
        SplitCase{"TrailingLineFeed", QStringLiteral("yes\n"), {QStringLiteral("yes"), ControlKey::newline}},
        SplitCase{"TrailingReturn", QStringLiteral("1\r"), {QStringLiteral("1"), ControlKey::returnKey}},
        // "\r\n" is one character, neither of the two.
        SplitCase{"CarriageReturnLineFeedStays", QStringLiteral("yes\r\n"), {QStringLiteral("yes\r\n"), std::nullopt}},
        SplitCase{"EscapeInsideText", QStringLiteral("a\x1b"), {QStringLiteral("a\x1b"), std::nullopt}},
        SplitCase{"PlainText", QStringLiteral("hello"), {QStringLiteral("hello"), std::nullopt}},
        SplitCase{"Empty", QString(), {QString(), std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys sent one at a time must not tear a cursor sequence apart, or the agent would see Escape
// followed by two typed letters. "ab\x1b[B" therefore gives three chunks, not five.
TEST(SupersetKeyChunksTest, CursorSequencesStayWholeAndEverythingElseIsOneCharacter)
{
    EXPECT_THAT(TerminalKeys::keyChunks(QStringLiteral("ab\x1b[B")),
                ElementsAre(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("\x1b[B")));
    // An ESC without a cursor pair is a key of its own; a flag emoji is one character.
    EXPECT_THAT(TerminalKeys::keyChunks(QStringLiteral("\x1b[Z\U0001F1EB\U0001F1F7")),
                ElementsAre(QStringLiteral("\x1b"), QStringLiteral("["), QStringLiteral("Z"),
                            QStringLiteral("\U0001F1EB\U0001F1F7")));
    // Empty text gives no chunk at all, not one empty chunk.
    EXPECT_TRUE(TerminalKeys::keyChunks(QString()).isEmpty());
}

struct SendKeysCase {
    const char* name;
    QString text;
    // The complete argument list, with a lone ";" between two commands.
    QStringList arguments;
};

class TmuxSendKeysTest : public ::testing::TestWithParam<SendKeysCase> {};

TEST_P(TmuxSendKeysTest, TextBecomesLiteralRunsAndNamedKeys)
{
    // "%3" is a pane id in tmux's own form; the helpers below build their lists for the same pane.
    EXPECT_EQ(TmuxPanes::sendKeysArguments(QStringLiteral("%3"), GetParam().text), GetParam().arguments);
}

// The part that each send-keys command starts with. The target is repeated for every command,
// because tmux does not carry it over to the next one.
QStringList sendKeys(const QStringList& tail)
{
    return QStringList{QStringLiteral("send-keys"), QStringLiteral("-t"), QStringLiteral("%3")} + tail;
}

QStringList literal(const QString& run)
{
    // With -l tmux types the run as it is and does not look for key names in it, so the word
    // "Enter" would stay a word. The "--" ends the options, which keeps a text such as "-t x" from
    // being read as one.
    return sendKeys({QStringLiteral("-l"), QStringLiteral("--"), run});
}

// Strings several commands together for one tmux call, where a ";" argument of its own separates
// them.
QStringList joined(const QList<QStringList>& commands)
{
    QStringList all;
    // The separator goes before each command except the first, so the list neither starts nor ends
    // with ";".
    for (const QStringList& command : commands)
        all += all.isEmpty() ? command : QStringList{QStringLiteral(";")} + command;
    return all;
}

// A text is cut wherever a control key stands: "yes\r" becomes a literal run "yes" and the named
// key Enter. Line feed is sent as Enter too. A control character without a key name goes as a
// hexadecimal byte with -H, so \x1f becomes "1f".
INSTANTIATE_TEST_SUITE_P(
    Cases, TmuxSendKeysTest,
    ::testing::Values(
        SendKeysCase{"TextAndEnter", QStringLiteral("yes\r"), joined({literal(QStringLiteral("yes")), sendKeys({QStringLiteral("Enter")})})},
        // tmux ends a command at an argument's trailing ";" unless it is written "\;".
        SendKeysCase{"TrailingSemicolon", QStringLiteral("a;"), joined({literal(QStringLiteral("a\\;"))})},
        SendKeysCase{"LoneSemicolon", QStringLiteral(";"), joined({literal(QStringLiteral("\\;"))})},
        SendKeysCase{"DashLedText", QStringLiteral("-t x"), joined({literal(QStringLiteral("-t x"))})},
        SendKeysCase{"CursorKeysAndEscape", QStringLiteral("\x1b[A\x1b[D\x1b"),
                     joined({sendKeys({QStringLiteral("Up")}), sendKeys({QStringLiteral("Left")}), sendKeys({QStringLiteral("Escape")})})},
        SendKeysCase{"ControlKeys", QStringLiteral("\x15\x01\x0b\t\x7f"),
                     joined({sendKeys({QStringLiteral("C-u")}), sendKeys({QStringLiteral("C-a")}), sendKeys({QStringLiteral("C-k")}),
                             sendKeys({QStringLiteral("Tab")}), sendKeys({QStringLiteral("BSpace")})})},
        SendKeysCase{"UnnamedControlAsByte", QStringLiteral("\x1f"), joined({sendKeys({QStringLiteral("-H"), QStringLiteral("1f")})})},
        SendKeysCase{"Unicode", QStringLiteral("é→日本\n"),
                     joined({literal(QStringLiteral("é→日本")), sendKeys({QStringLiteral("Enter")})})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TmuxPaneListTest, MalformedLinesAreSkipped)
{
    // Three of the five lines must drop out: one has no fields, one has a process id that is no
    // number, and one has a pane id without the leading "%".
    const QByteArray output = "%0\t/dev/pts/4\t812\n"
                              "garbage\n"
                              "%1\t/dev/pts/5\tnot-a-pid\n"
                              "1\t/dev/pts/6\t9\n"
                              "%2\t/dev/pts/7\t900\n";
    // The socket path is not in tmux's output; it is handed in and copied into each pane. The
    // lines that are kept stay in their order.
    EXPECT_EQ(TmuxPanes::parsePaneList(QStringLiteral("/s"), output),
              (QList<TmuxPanes::Pane>{{QStringLiteral("/s"), QStringLiteral("%0"), QStringLiteral("/dev/pts/4"), 812},
                                      {QStringLiteral("/s"), QStringLiteral("%2"), QStringLiteral("/dev/pts/7"), 900}}));
}

TEST(TimedCacheTest, AnswersWhileYoungAndPrunesOnlyPastItsLimit)
{
    // A fixed time in UTC makes the ages exact to the millisecond.
    const QDateTime start(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
    TimedCache<int> cache;
    cache.store(QStringLiteral("a"), start, 1);
    // The age limit is inclusive: an entry exactly 30,000 ms old is still answered, and one
    // millisecond more makes it too old.
    EXPECT_EQ(cache.lookup(QStringLiteral("a"), start.addMSecs(30'000), 30'000), 1);
    EXPECT_EQ(cache.lookup(QStringLiteral("a"), start.addMSecs(30'001), 30'000), std::nullopt);

    // 129 entries, 10 of them older than 30 s: 119 stay; one exactly 30 s old stays too.
    TimedCache<int> screens;
    const QDateTime now = start.addSecs(100);
    for (int i = 0; i < 10; ++i)
        screens.store(QStringLiteral("old%1").arg(i), now.addMSecs(-30'001), i);
    screens.store(QStringLiteral("edge"), now.addMSecs(-30'000), 0);
    for (int i = 0; i < 118; ++i)
        screens.store(QStringLiteral("new%1").arg(i), now, i);
    // 10 old, 1 on the edge and 118 new entries make 129, one more than the 128 allowed, which is
    // what sets the pruning off. It goes by age and does not trim to the limit: it removes the 10
    // that are too old.
    screens.prune(128, now, 30'000);
    EXPECT_EQ(screens.size(), 119);
    EXPECT_TRUE(screens.entry(QStringLiteral("edge")).has_value());
}

}  // namespace
