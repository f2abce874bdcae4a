#include "app/TerminalQuestionAnswering.h"

#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/TextUtil.h"
#include "session/IslandViewModel.h"
#include "session/SessionTypes.h"
#include "terminal/QuestionAnswerPlan.h"
#include "terminal/TerminalInputDriver.h"
#include "terminal/TuiScreenParser.h"
#include "terminal/TuiScreenText.h"

namespace {

// A screen the parser reads no question from may still show it (a single question has no
// tabs to recognise it by); its text on screen is the proof that the keys answer it.
bool screenShowsQuestionText(const QString& screen, const QString& questionText)
{
    const QString wanted = TuiScreenText::compactTuiKey(TextUtil::firstCharacters(questionText, 60));
    return !wanted.isEmpty() &&
           TuiScreenText::compactTuiKey(TuiScreenText::normalisedScreenText(screen)).contains(wanted);
}

}  // namespace

TerminalQuestionAnswering::TerminalQuestionAnswering(IslandViewModel& model, std::shared_ptr<TerminalInputDriver> driver,
                                                     std::function<void(std::function<void()>)> runInBackground)
    : m_model(model), m_driver(std::move(driver)), m_runInBackground(std::move(runInBackground))
{
}

void TerminalQuestionAnswering::answer(const PermissionInfo& question, const QString& answer, bool finishesQuestion,
                                       std::function<void()> finished)
{
    const auto terminal = m_model.validTerminalSession(question.sessionId);
    if (!terminal || terminal->tty.isEmpty()) {
        Log::console(lcApp, "Island", QStringLiteral("no terminal for an answer to session %1").arg(question.sessionId));
        finished();
        return;
    }
    const auto group = question.terminalProcessGroup ? question.terminalProcessGroup : terminal->processGroup;
    const TerminalInputTarget target{question.sessionId, terminal->tty,
                                     group ? std::optional(int(*group)) : std::nullopt};
    const QString agentName = ConversationReader::AgentTypes::rawValue(question.agentType);
    m_runInBackground([driver = m_driver, target, agentName, questionText = question.question, answer,
                       finishesQuestion, finished = std::move(finished)] {
        deliver(*driver, target, agentName, questionText, answer, finishesQuestion);
        MainQueue::post(finished);
    });
}

void TerminalQuestionAnswering::deliver(TerminalInputDriver& driver, const TerminalInputTarget& target,
                                        const QString& agentName, const QString& questionText, const QString& command,
                                        bool verify)
{
    const QString sid = TextUtil::firstCharacters(target.sessionId, 8);
    (void)driver.recoverFromTranscriptPager(target);
    const auto screen = driver.freshScreen(target.tty);
    const auto baseline = screen ? TuiScreenParser::parseInteractiveTuiScreen(*screen, agentName) : std::nullopt;
    // An unreadable screen leaves the agent's own foreground group as the only proof.
    const bool questionShown = screen ? baseline || screenShowsQuestionText(*screen, questionText)
                                      : target.agentProcessGroup.has_value();
    if (!questionShown) {
        driver.realtimeLog(QStringLiteral("[Qdiag] refusing answer sid=%1: the question is not on screen").arg(sid));
        return;
    }
    const QString keystrokes = QuestionAnswerPlan::questionAnswerKeystrokes(
        command, baseline, [&](const QString& line) { driver.realtimeLog(line); });
    if (keystrokes.isEmpty()) {
        driver.realtimeLog(QStringLiteral("[Qdiag] unsupported answer sid=%1").arg(sid));
        return;
    }
    driver.questionInjectDiagnostics(QStringLiteral("pre-inject/submit"), target, command, keystrokes, baseline);
    if (!driver.injectQuestionAnswer(keystrokes, target).success || !verify)
        return;
    const auto check = driver.verifyQuestionSubmission(target, agentName, command, baseline);
    if (check.nextQuestion)
        driver.publishFollowUpQuestion(target.sessionId, *check.nextQuestion);
}
