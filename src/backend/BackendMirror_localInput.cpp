// The island's answers typed into a session's terminal, and the watch for the question an agent
// asks next. Neither needs the backend: the terminal work goes through the remote-command routes.
#include "backend/BackendMirrorPrivate.h"

#include "backend/RemoteCommandRoutes.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "terminal/QuestionAnswerPlan.h"
#include "terminal/TuiScreenParser.h"
#include "usage/UsageHttp.h"

#include <QFuture>
#include <QPromise>

#include <QCoroFuture>

namespace {

using MirrorSupport::boolText;
using MirrorSupport::shortId;

constexpr qsizetype unparsedTailCharacters = 400;

void followUpLog(const QString& message)
{
    Log::console(lcBackend, "FollowUpQ", message);
}

/// One look of the watch at the terminal, off the main thread; true when it published a question.
bool lookForFollowUpQuestion(RemoteCommandRoutes& routes, const QString& sessionId, const QString& agentName,
                             int attempt, const QString& tty)
{
    const QString head = QStringLiteral("attempt=%1 sid=%2 ").arg(attempt).arg(shortId(sessionId));
    const std::optional<QString> screen = routes.captureVisibleScreen(tty);
    // A failed capture and a blank screen count the same: this look ends with false and the watch
    // goes on to its next attempt.
    if (!screen || screen->trimmed().isEmpty()) {
        followUpLog(head + QStringLiteral("no-screen tty=") + tty);
        return false;
    }
    // Tested before the parser runs, so that text scrolled up in the pager is not taken for a
    // prompt that is open now.
    if (TuiScreenParser::isTranscriptPagerScreen(*screen)) {
        followUpLog(head + QStringLiteral("pager"));
        return false;
    }
    const std::optional<TuiState> state = TuiScreenParser::parseInteractiveTuiScreen(*screen, agentName);
    if (!state) {
        // Line breaks are escaped so that the tail of up to 400 characters stays on one log line.
        QString tail = TextUtil::lastCharacters(*screen, unparsedTailCharacters);
        followUpLog(head + QStringLiteral("parse-nil tail=") + tail.replace(u'\n', QStringLiteral("\\n")));
        return false;
    }
    const bool question = TuiStates::isAskUserQuestionCommand(state);
    followUpLog(head + QStringLiteral("parsed isQuestion=") + boolText(question));
    if (!question)
        return false;
    followUpLog(QStringLiteral("PUBLISH sid=") + shortId(sessionId));
    routes.publishFollowUpQuestion(sessionId, *state);
    return true;
}

}  // namespace

// Resolves to true only if a terminal was found, the input was delivered and nothing was reported
// as not submitted. What the work needs from `d` is collected here first; the lambda then runs in
// the background on its own copies and does not capture `this`.
QCoro::Task<bool> BackendMirror::sendLocalTerminalInput(QString sessionId, QString input,
                                                           std::optional<QString> projectPath,
                                                           std::optional<QString> agentName)
{
    const auto routes = d->remoteCommandRoutes();
    const bool answer = QuestionAnswerPlan::isQuestionAnswerCommand(input);
    // Only input that answers a question gets the lookup for the terminal with the pending
    // question. For other input the query is null, and `findInputTerminal` is left with the
    // session, path and agent.
    BackendMirrorPrivate::TTYQuery findQuestionTTY = answer ? d->pendingQuestionTTYQuery() : nullptr;
    auto pendingQuestion = d->pendingQuestionSource(sessionId);
    auto run = [routes, findQuestionTTY, pendingQuestion, sessionId, input, projectPath, agentName]() -> bool {
        using Stage = LocalTerminalInputResult::Stage;
        const auto terminal = BackendMirrorPrivate::findInputTerminal(*routes, findQuestionTTY, sessionId, projectPath, agentName);
        if (!terminal) {
            realtimeLog(QStringLiteral("local terminal input failed: no tty sid=") + sessionId);
            return false;
        }
        const LocalTerminalInputResult result =
            routes->runLocalTerminalInput(sessionId, *terminal, agentName, input, pendingQuestion);
        // The first two stages mean the input was turned down, so they end here. Only `delivery`
        // goes on to the checks on `delivered` and `notSubmitted` below.
        switch (result.stage) {
        case Stage::questionUiMissing:
            realtimeLog(QStringLiteral("local terminal input failed: question ui missing sid=") + sessionId +
                        QStringLiteral(" input=") + input);
            return false;
        case Stage::unsupportedInput:
            realtimeLog(QStringLiteral("local terminal input failed: unsupported input sid=") + sessionId +
                        QStringLiteral(" input=") + input);
            return false;
        case Stage::delivery: break;
        }
        realtimeLog(QStringLiteral("local terminal input sid=") + sessionId + QStringLiteral(" input=") + input +
                    QStringLiteral(" success=") + boolText(result.delivered) + QStringLiteral(" bytes=") +
                    QString::number(result.bytesInjected));
        if (!result.delivered)
            return false;
        // Delivered is not yet success: a result with `delivered` true and a non-empty
        // `notSubmitted` text still returns false, because the input reached the terminal without
        // being submitted.
        if (!result.notSubmitted.isEmpty()) {
            realtimeLog(QStringLiteral("local terminal input verification failed sid=") + sessionId +
                        QStringLiteral(" input=") + input + QStringLiteral(" error=") + result.notSubmitted);
            return false;
        }
        return true;
    };
    co_return co_await inBackground(std::move(run));
}

// Waits, looks, and stops at the first look that publishes a question. The waits and the terminal
// lookup run in this coroutine; only the screen capture and parsing go to the background.
QCoro::Task<> BackendMirror::watchForFollowUpQuestion(QString sessionId, std::optional<QString> projectPath,
                                                         std::optional<QString> agentName)
{
    // An agent name that is missing or empty falls back to `claude`, so the lookup and the parser
    // below get a non-empty name.
    const QString agent = agentName && !agentName->isEmpty() ? *agentName : QStringLiteral("claude");
    followUpLog(QStringLiteral("start sid=%1 agent=%2").arg(shortId(sessionId), agent));
    const QPointer<BackendMirror> alive(this);
    // The table of waits sets both the pauses and the number of attempts: with three entries there
    // would be at most three looks, each after its own wait.
    for (int attempt = 0; attempt < int(followUpQuestionWaits.size()); ++attempt) {
        co_await d->waitOnClock(followUpQuestionWaits[size_t(attempt)]);
        if (!alive)
            co_return;
        // Looked up again on each attempt, so a terminal that appears late is still found. An
        // attempt without one is used up, not repeated.
        const std::optional<QString> tty = d->followUpQuestionTTY(sessionId, projectPath, agent);
        if (!tty) {
            followUpLog(QStringLiteral("attempt=%1 sid=%2 no-tty").arg(attempt).arg(shortId(sessionId)));
            continue;
        }
        // The routes and the terminal name are captured by value before the hop to the background,
        // so the look itself does not reach into the mirror.
        auto look = [routes = d->remoteCommandRoutes(), sessionId, agent, attempt, tty = *tty] {
            return lookForFollowUpQuestion(*routes, sessionId, agent, attempt, tty);
        };
        const bool published = co_await inBackground(std::move(look));
        // A mirror that went away during the look ends the watch silently. The "exhausted" line
        // below is logged only when the attempts run out.
        if (published || !alive)
            co_return;
    }
    followUpLog(QStringLiteral("exhausted sid=%1 (no follow-up detected)").arg(shortId(sessionId)));
}

// The lookup by session, path and agent has precedence; the one by session id alone is the
// fallback. An empty name counts as not found: if the first lookup gives "" and the second
// "/dev/ttys003", the second is returned, and two empty results give nothing.
std::optional<QString> BackendMirrorPrivate::followUpQuestionTTY(const QString& sessionId,
                                                             const std::optional<QString>& projectPath,
                                                             const QString& agentName) const
{
    const auto nonEmpty = [](const std::optional<QString>& tty) { return tty && !tty->isEmpty(); };
    if (auto tty = m_host->findTTYForRemotePrompt(sessionId, projectPath, agentName); nonEmpty(tty))
        return tty;
    if (auto tty = m_host->findTTYForSession(sessionId); nonEmpty(tty))
        return tty;
    return std::nullopt;
}

QCoro::Task<> BackendMirrorPrivate::waitOnClock(std::chrono::milliseconds delay)
{
    // The promise goes with the timer: an uploader that is gone ends the wait with it.
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();
    afterDelay(delay, [promise] { promise->finish(); });
    co_await done;
}
