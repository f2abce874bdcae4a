/*
 * Types input into a session's terminal and afterwards looks for a follow-up question on its
 * screen. Both paths collect what they need from the members first, then hand a closure with its
 * own copies to a background thread and await its result. The watch repeats this after each wait,
 * finding the terminal afresh, until a question is published, the object is gone or the waits are
 * used up.
 */
#include "backend/LocalTerminalInput.h"

#include "backend/ClockDelays.h"
#include "backend/InputTerminalFinder.h"
#include "backend/MirrorHost.h"
#include "backend/RemoteCommandRoutes.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "shared/SessionIds.h"
#include "terminal/QuestionAnswerPlan.h"
#include "terminal/TuiScreenParser.h"
#include "usage/UsageHttp.h"

#include <QFuture>
#include <QPromise>

#include <QCoroFuture>

namespace {

using Log::boolText;
using SessionIds::logId;

// Bounds the screen text that an unparsed look puts into the log.
constexpr qsizetype unparsedTailCharacters = 400;

void followUpLog(const QString& message)
{
    Log::console(lcBackend, "FollowUpQ", message);
}

/// One look of the watch at the terminal, off the main thread; true when it published a question.
bool lookForFollowUpQuestion(RemoteCommandRoutes& routes, const QString& sessionId, const QString& agentName,
                             int attempt, const QString& tty)
{
    const QString head = QStringLiteral("attempt=%1 sid=%2 ").arg(attempt).arg(logId(sessionId));
    const std::optional<QString> screen = routes.captureVisibleScreen(tty);
    if (!screen || screen->trimmed().isEmpty()) {
        followUpLog(head + QStringLiteral("no-screen tty=") + tty);
        return false;
    }
    // Checked before parsing, so a transcript shown in the pager is never handed to the question
    // parser.
    if (TuiScreenParser::isTranscriptPagerScreen(*screen)) {
        followUpLog(head + QStringLiteral("pager"));
        return false;
    }
    const std::optional<TuiState> state = TuiScreenParser::parseInteractiveTuiScreen(*screen, agentName);
    if (!state) {
        // Line breaks are written as a literal \n so that the logged screen stays on one line.
        QString tail = TextUtil::lastCharacters(*screen, unparsedTailCharacters);
        followUpLog(head + QStringLiteral("parse-nil tail=") + tail.replace(u'\n', QStringLiteral("\\n")));
        return false;
    }
    const bool question = TuiStates::isAskUserQuestionCommand(state);
    followUpLog(head + QStringLiteral("parsed isQuestion=") + boolText(question));
    // Another interactive screen is not published and counts as a miss, so the watch goes on to
    // its next look.
    if (!question)
        return false;
    followUpLog(QStringLiteral("PUBLISH sid=") + logId(sessionId));
    // Runs on the background thread of the look, not on the main thread.
    routes.publishFollowUpQuestion(sessionId, *state);
    return true;
}

}  // namespace

LocalTerminalInput::LocalTerminalInput(const RemoteCommandRoutesSlot& routes, const std::shared_ptr<MirrorHost>& host,
                                       InputTerminalFinder& terminals, ClockDelays& delays)
    : m_routes(routes), m_host(host), m_terminals(terminals), m_delays(delays)
{
}

LocalTerminalInput::~LocalTerminalInput() = default;

// The arguments are taken by value because the coroutine may suspend and still need them after the
// caller's own are gone.
QCoro::Task<bool> LocalTerminalInput::send(QString sessionId, QString input, std::optional<QString> projectPath,
                                           std::optional<QString> agentName)
{
    const auto routes = m_routes.routes();
    const bool answer = QuestionAnswerPlan::isQuestionAnswerCommand(input);
    // Only an answer brings a query for the terminal with the pending question; for other input
    // the finder gets a null query.
    InputTerminalFinder::TTYQuery findQuestionTTY = answer ? m_terminals.pendingQuestionTTYQuery() : nullptr;
    auto pendingQuestion = m_terminals.pendingQuestionSource(sessionId);
    // Captures copies and no `this`, so the work can finish on its thread even if this object is
    // destroyed meanwhile.
    auto run = [routes, findQuestionTTY, pendingQuestion, sessionId, input, projectPath, agentName]() -> bool {
        using Stage = LocalTerminalInputResult::Stage;
        const auto terminal = InputTerminalFinder::find(*routes, findQuestionTTY, sessionId, projectPath, agentName);
        if (!terminal) {
            Log::realtime(QStringLiteral("local terminal input failed: no tty sid=") + sessionId);
            return false;
        }
        const LocalTerminalInputResult result =
            routes->runLocalTerminalInput(sessionId, *terminal, agentName, input, pendingQuestion);
        // Only the delivery stage goes on to the checks below; the other two end here, each with
        // its own log line.
        switch (result.stage) {
        case Stage::questionUiMissing:
            Log::realtime(QStringLiteral("local terminal input failed: question ui missing sid=") + sessionId +
                          QStringLiteral(" input=") + input);
            return false;
        case Stage::unsupportedInput:
            Log::realtime(QStringLiteral("local terminal input failed: unsupported input sid=") + sessionId +
                          QStringLiteral(" input=") + input);
            return false;
        case Stage::delivery: break;
        }
        Log::realtime(QStringLiteral("local terminal input sid=") + sessionId + QStringLiteral(" input=") + input +
                      QStringLiteral(" success=") + boolText(result.delivered) + QStringLiteral(" bytes=") +
                      QString::number(result.bytesInjected));
        if (!result.delivered)
            return false;
        // The keys went in, but the check afterwards gave a reason why the answer did not count.
        // The result is false although input reached the terminal, so a caller must not read false
        // as "nothing was typed".
        if (!result.notSubmitted.isEmpty()) {
            Log::realtime(QStringLiteral("local terminal input verification failed sid=") + sessionId +
                          QStringLiteral(" input=") + input + QStringLiteral(" error=") + result.notSubmitted);
            return false;
        }
        return true;
    };
    co_return co_await inBackground(std::move(run));
}

QCoro::Task<> LocalTerminalInput::watchForFollowUpQuestion(QString sessionId, std::optional<QString> projectPath,
                                                           std::optional<QString> agentName)
{
    // A missing or empty name becomes "claude", and this one value serves both the terminal lookup
    // and the screen parser.
    const QString agent = agentName && !agentName->isEmpty() ? *agentName : QStringLiteral("claude");
    followUpLog(QStringLiteral("start sid=%1 agent=%2").arg(logId(sessionId), agent));
    // Kept in the coroutine itself, so it can be tested after a suspension without touching a
    // member of an object that may be gone.
    const std::weak_ptr<const bool> alive(m_alive);
    // The waits add up to 6.2 s (300 + 500 + 900 + 3 × 1500 ms). Each one starts after the
    // previous look has ended, so the time spent looking comes on top.
    for (int attempt = 0; attempt < int(followUpQuestionWaits.size()); ++attempt) {
        co_await waitOnClock(followUpQuestionWaits[size_t(attempt)]);
        // Has to come before the lookup below, which reads members.
        if (alive.expired())
            co_return;
        // Asked anew on each attempt, so a terminal that turns up late, or changes, is still
        // found.
        const std::optional<QString> tty = followUpQuestionTTY(sessionId, projectPath, agent);
        // A missing terminal uses up this attempt but does not end the watch.
        if (!tty) {
            followUpLog(QStringLiteral("attempt=%1 sid=%2 no-tty").arg(attempt).arg(logId(sessionId)));
            continue;
        }
        auto look = [routes = m_routes.routes(), sessionId, agent, attempt, tty = *tty] {
            return lookForFollowUpQuestion(*routes, sessionId, agent, attempt, tty);
        };
        const bool published = co_await inBackground(std::move(look));
        // Tested again because the object may have gone during the look, and the next round would
        // use its delays.
        if (published || alive.expired())
            co_return;
    }
    followUpLog(QStringLiteral("exhausted sid=%1 (no follow-up detected)").arg(logId(sessionId)));
}

std::optional<QString> LocalTerminalInput::followUpQuestionTTY(const QString& sessionId,
                                                               const std::optional<QString>& projectPath,
                                                               const QString& agentName) const
{
    const auto nonEmpty = [](const std::optional<QString>& tty) { return tty && !tty->isEmpty(); };
    // An empty name counts as no terminal here, so it falls through to the session lookup instead
    // of being returned. The host is read through its slot at each call and must be set, as it is
    // dereferenced unchecked.
    if (auto tty = m_host->findTTYForRemotePrompt(sessionId, projectPath, agentName); nonEmpty(tty))
        return tty;
    if (auto tty = m_host->findTTYForSession(sessionId); nonEmpty(tty))
        return tty;
    return std::nullopt;
}

QCoro::Task<> LocalTerminalInput::waitOnClock(std::chrono::milliseconds delay)
{
    // The promise goes with the timer: delays that are gone end the wait with them.
    auto promise = std::make_shared<QPromise<void>>();
    // Taken before the timer is set, so the coroutine has the future to await whenever the timer
    // fires.
    QFuture<void> done = promise->future();
    promise->start();
    m_delays.after(delay, [promise] { promise->finish(); });
    co_await done;
}
