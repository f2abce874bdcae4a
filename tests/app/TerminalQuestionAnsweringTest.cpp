// The island's answers reach only a terminal that shows the question being answered.
#include "app/TerminalQuestionAnswering.h"

#include "terminal/TerminalInputDriver.h"

#include <QFile>

#include <gtest/gtest.h>

#include <future>

namespace {

// Only checks that the fixture opens: a missing file fails the test, which then carries on with an
// empty screen text.
QString screenFixture(const char* name)
{
    QFile file(QStringLiteral(VESTIBROOK_SCREEN_FIXTURES "/%1.txt").arg(QLatin1String(name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return QString::fromUtf8(file.readAll());
}

class TerminalQuestionAnsweringTest : public ::testing::Test {
protected:
    // The driver keeps its system dependencies except for three: the screen text, the pauses and
    // the log.
    TerminalQuestionAnsweringTest()
    {
        auto deps = TerminalInputDriver::Dependencies::system();
        // Reads the member at each call, so a test can set the screen after construction. Left
        // unset, it stands for a terminal whose screen can't be read.
        deps.captureScreen = [this](const QString&) { return screen; };
        deps.pause = [](std::chrono::milliseconds) {};
        deps.realtimeLog = [this](const QString& line) { realtime << line; };
        driver = std::make_unique<TerminalInputDriver>(std::move(deps));
    }

    // Answers on a worker thread, as the island's answers run.
    void answer(const QString& command, std::optional<int> group = std::nullopt)
    {
        const TerminalInputTarget target{QStringLiteral("session-1"), QStringLiteral("/dev/pts/4094"), group};
        // Waiting on the future keeps the captured references alive and lets the test read the log
        // lines afterwards without a lock.
        std::async(std::launch::async, [&] {
            TerminalQuestionAnswering::deliver(*driver, target, QStringLiteral("Claude"),
                                               QStringLiteral("Which colour should the banner use?"), command, false);
        }).get();
    }

    std::optional<QString> screen;
    QStringList realtime;
    std::unique_ptr<TerminalInputDriver> driver;
};

TEST_F(TerminalQuestionAnsweringTest, AScreenWithoutTheQuestionGetsNothing)
{
    screen = screenFixture("claude-idle");
    answer(QStringLiteral("select:2"));
    // The log shortens the session id to its first eight characters, so "session-1" appears as
    // "session-".
    EXPECT_EQ(realtime, QStringList{QStringLiteral("[Qdiag] refusing answer sid=session-: the question is not on screen")});
}

TEST_F(TerminalQuestionAnsweringTest, AnUnreadableScreenNeedsTheAgentsProcessGroup)
{
    answer(QStringLiteral("select:2"));
    EXPECT_EQ(realtime.size(), 1);
    realtime.clear();
    answer(QStringLiteral("select:2"), 424242);
    // value(0) yields an empty string when no line matches, so a missing line fails the check
    // instead of reading past the list.
    EXPECT_TRUE(realtime.filter(QStringLiteral("inject-path")).value(0).contains(QStringLiteral("path=refused-foreground-group")));
}

TEST_F(TerminalQuestionAnsweringTest, AQuestionShownOnlyAsTextIsAnsweredWithItsNumber)
{
    screen = screenFixture("claude-question-single");
    answer(QStringLiteral("select:2"));
    ASSERT_EQ(realtime.filter(QStringLiteral("inject-path")).size(), 1);
    // Hex 32 is the character "2" and 0d is a carriage return, so "select:2" is typed as the
    // number followed by Enter.
    EXPECT_TRUE(realtime.filter(QStringLiteral("inject-path")).first().endsWith(QStringLiteral("outBytes=[32 0d]")));
}

TEST_F(TerminalQuestionAnsweringTest, AnAnswerOutsideTheGrammarIsNotTyped)
{
    screen = screenFixture("claude-question");
    answer(QStringLiteral("select_many:1,2;rm"));
    // Comparing the whole log shows that the refusal is the one thing logged, with no inject-path
    // line after it.
    EXPECT_EQ(realtime, QStringList{QStringLiteral("[Qdiag] unsupported answer sid=session-")});
}

}  // namespace
