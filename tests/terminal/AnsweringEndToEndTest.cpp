// Answers typed into a real tmux pane whose program draws a question menu the way the agent
// does and records every key it reads: each answer form must arrive as the planned keys, be
// taken by the program, and be seen as taken by the check that follows.
#include "terminal/QuestionAnswerInput.h"
#include "terminal/QuestionAnswerPlan.h"
#include "terminal/TerminalInputServices.h"
#include "terminal/TerminalTyping.h"
#include "terminal/TuiStateCapture.h"

#include "TuiFixtures.h"
#include "support/TmuxInput.h"
#include "support/TmuxServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// The build passes the script's path in as a macro.
const QString questionProgram = QStringLiteral(VESTIBROOK_QUESTION_TUI);

// What one call of answer() leaves for the test to look at. `check` keeps its default values when
// the injection failed, since the verification is then skipped.
struct Answered {
    QString keystrokes;
    TerminalInjectionResult injected;
    QuestionAnswerInput::SubmissionCheck check;
};

class AnsweringEndToEndTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration. recordingServices() dereferences
    // `injector`, and `capture`, `typing` and `answers` are each given members before them, so
    // moving a declaration can hand out something not yet built.
    AnsweringEndToEndTest()
        : injector(TmuxInput::injector(server)),
          services(recordingServices()),
          capture(services),
          typing(*injector, capture, services),
          answers(*injector, typing, capture, services)
    {
    }

    // Takes the system services and replaces two of them, so that log lines and published states
    // land in lists the tests can read. The lock is needed because answer() runs this code on
    // another thread. The lambdas hold `this`, so the services must not outlive the fixture.
    TerminalInputServices recordingServices()
    {
        auto services = TerminalInputServices::system(*injector);
        services.realtimeLog = [this](const QString& line) {
            const std::lock_guard lock(mutex);
            realtime << line;
        };
        // A published nullopt takes a question away; it is recorded as "<cleared>" so that the
        // order of events stays visible.
        services.publishTuiState = [this](const QString&, const std::optional<TuiState>& state, const auto&) {
            const std::lock_guard lock(mutex);
            published << (state ? state->title : QStringLiteral("<cleared>"));
        };
        return services;
    }

    /// Starts the program in `mode` and waits for its first question.
    TerminalInputTarget start(const char* mode)
    {
        // The program is told which questions to show and where to log, so the tests can read what
        // it received without going through the screen.
        const auto pane = server.newSession({QStringLiteral("/usr/bin/python3"), questionProgram, QString::fromUtf8(mode), keyLogPath()});
        // ASSERT_TRUE cannot be used in a function that returns a value, so a missing pane is
        // recorded as a failure and an empty target goes back.
        EXPECT_TRUE(pane);
        if (!pane)
            return {};
        paneId = pane->id;
        // The pointer in front of a choice shows that the menu is drawn. Keys sent earlier could
        // arrive before the program reads them, and the foreground group is only asked for once
        // the program is up.
        EXPECT_TRUE(server.waitForScreen(paneId, [](const QString& s) { return s.contains(u'❯'); }).contains(u'❯'));
        return {QStringLiteral("sess-1234-abcd"), pane->tty, TmuxInput::foregroundGroup(pane->tty)};
    }

    /// Plans, types and checks one answer on a worker thread, as the app does.
    Answered answer(const TerminalInputTarget& target, const QString& command)
    {
        // get() waits for the worker, so the references it captures stay valid and the caller
        // never touches the fixture at the same time.
        return std::async(std::launch::async, [&] {
                   // Has to be taken before any key is typed: the keys are planned from this
                   // screen, and the verification later compares against it to see whether the
                   // question has gone.
                   const auto baseline = capture.captureAndParse(target.tty, claude);
                   Answered answered;
                   answered.keystrokes = QuestionAnswerPlan::questionAnswerKeystrokes(command, baseline);
                   answered.injected = answers.injectQuestionAnswer(answered.keystrokes, target);
                   if (answered.injected.success)
                       answered.check = answers.verifyQuestionSubmission(target, claude, command, baseline);
                   return answered;
               })
            .get();
    }

    [[nodiscard]] QString keyLogPath() const { return dir.filePath(QStringLiteral("keys.log")); }

    [[nodiscard]] QStringList logged(const QString& kind) const { return TmuxInput::loggedLines(keyLogPath(), kind); }

    /// The keys the program read, in the hex form the planner's bytes have.
    [[nodiscard]] QString keysRead() const { return logged(QStringLiteral("KEY")).join(QString()); }

    QTemporaryDir dir;
    TmuxServer server;
    std::mutex mutex;
    QStringList realtime;
    QStringList published;
    std::unique_ptr<TerminalInputInjector> injector;
    const TerminalInputServices services;
    TuiStateCapture capture;
    TerminalTyping typing;
    QuestionAnswerInput answers;
    QString paneId;
};

// Planned keys as the hex of their UTF-8 bytes, the form of the program's key log, so that escape
// sequences can be compared as text.
QString hex(const QString& keys)
{
    return QString::fromLatin1(keys.toUtf8().toHex());
}

// `mode` picks what the program shows, `command` is the answer as the app receives it, and
// `expectedAnswer` is the line the program logs once it has taken the answer.
struct AnswerCase {
    const char* name;
    const char* mode;
    QString command;
    QString expectedAnswer;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class AnswerFormTest : public AnsweringEndToEndTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerFormTest, KeysArriveAndTheQuestionMovesOn)
{
    const TerminalInputTarget target = start(GetParam().mode);
    ASSERT_TRUE(target.agentProcessGroup);
    const Answered answered = answer(target, GetParam().command);

    ASSERT_FALSE(answered.keystrokes.isEmpty());
    EXPECT_TRUE(answered.injected.success);
    EXPECT_TRUE(answered.check.submitted) << realtime.join(u'\n').toStdString();
    // The program's own record of what was chosen, which does not depend on how the screen was
    // read.
    EXPECT_EQ(logged(QStringLiteral("ANSWER")), QStringList{GetParam().expectedAnswer});
    EXPECT_EQ(keysRead(), hex(answered.keystrokes)) << "every planned byte arrived, nothing else";
}

// Builds the structured answer form: the prefix, then the payload as compact JSON in Base64.
QString structured(const QJsonObject& payload)
{
    return QStringLiteral("answer:") +
           QString::fromLatin1(QJsonDocument(payload).toJson(QJsonDocument::Compact).toBase64());
}

// The extras are Border, Shadow, Glow and Icon in that order, so "1,3" must give Border+Glow and
// the keys 2 and 4 Shadow+Icon. The two text rows differ only in form: one is plain, the other
// goes through JSON. The last argument names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Forms, AnswerFormTest,
    ::testing::Values(AnswerCase{"select", "tabs", QStringLiteral("select:2"), QStringLiteral("colour=Blue")},
                      AnswerCase{"text", "tabs", QStringLiteral("text:Teal"), QStringLiteral("colour=text:Teal")},
                      AnswerCase{"structuredText", "tabs", structured({{"text", "Sand"}}),
                                 QStringLiteral("colour=text:Sand")},
                      AnswerCase{"selectMany", "multi", QStringLiteral("select_many:1,3"),
                                 QStringLiteral("extras=Border+Glow")},
                      AnswerCase{"structuredKeys", "multi", structured({{"keys", QJsonArray{"2", "4"}}}),
                                 QStringLiteral("extras=Shadow+Icon")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AnsweringEndToEndTest, AnAnswerLeadsToTheNextQuestionAndTheLastBackToThePrompt)
{
    const TerminalInputTarget target = start("tabs");
    const Answered first = answer(target, QStringLiteral("select:2"));
    ASSERT_TRUE(first.check.submitted);
    ASSERT_TRUE(first.check.nextQuestion);
    EXPECT_EQ(first.check.nextQuestion->title, QStringLiteral("Where should the banner go?"));
    // Each verification ends with one such line, so value(0) belongs to the first answer and
    // value(1) to the second. value() gives an empty string for a missing line, and the check then
    // fails instead of reading past the list.
    EXPECT_TRUE(realtime.filter(QStringLiteral("verify-EXIT")).value(0).contains(QStringLiteral("outcome=next-question")));

    // The same command now means something else, because answer() captures a new baseline: choice
    // 2 was Blue and is now Bottom.
    const Answered second = answer(target, QStringLiteral("select:2"));
    EXPECT_TRUE(second.check.submitted);
    EXPECT_FALSE(second.check.nextQuestion);
    // After the last question there is no menu left to parse, and that counts as submitted, with
    // no next question.
    EXPECT_TRUE(realtime.filter(QStringLiteral("verify-EXIT")).value(1).contains(QStringLiteral("outcome=submitted-noparse")));
    EXPECT_EQ(logged(QStringLiteral("ANSWER")), (QStringList{QStringLiteral("colour=Blue"), QStringLiteral("place=Bottom")}));
    // The first answer publishes the question that followed, the second publishes that there is
    // none.
    EXPECT_EQ(published, (QStringList{QStringLiteral("Where should the banner go?"), QStringLiteral("<cleared>")}));
}

TEST_F(AnsweringEndToEndTest, AnAnswerTheProgramIgnoresIsReportedAndMarksTheInputLineDirty)
{
    const TerminalInputTarget target = start("stuck");
    const Answered answered = answer(target, QStringLiteral("select:1"));
    EXPECT_TRUE(answered.injected.success);
    EXPECT_EQ(answered.check, (QuestionAnswerInput::SubmissionCheck{false, QuestionAnswerInput::notSubmittedMessage, {}}));
    // The verification looks seven times and finds the same question with the same signature each
    // time before it reports failure.
    EXPECT_EQ(realtime.filter(QStringLiteral("stillQ=true sameSig=true")).size(), 7);
    // The keys were delivered but not taken, so they may still stand in the input line; the mark
    // is kept for this session's id.
    EXPECT_TRUE(typing.isPromptBufferDirty(target.sessionId));
}

TEST_F(AnsweringEndToEndTest, KeysAreRefusedWhenAnotherProcessGroupOwnsTheTerminal)
{
    TerminalInputTarget target = start("tabs");
    ASSERT_TRUE(target.agentProcessGroup);
    // Any group other than the one in the foreground will do; the program itself keeps running and
    // would read the keys if they came.
    target.agentProcessGroup = *target.agentProcessGroup + 100000;
    const Answered answered = answer(target, QStringLiteral("select:2"));
    EXPECT_FALSE(answered.injected.success);
    EXPECT_TRUE(realtime.filter(QStringLiteral("inject-path")).value(0).contains(QStringLiteral("path=refused-foreground-group")));
    // The refusal has to come before the first byte, so the key log must be empty, not merely
    // short.
    EXPECT_EQ(keysRead(), QString());
}

}  // namespace
