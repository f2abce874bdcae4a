/*
 * Builds the default callback set and tests that a set has no gaps. Screens come from the given
 * injector, and pauses, clock and log are real, while both publish callbacks are set but do
 * nothing. The result therefore passes isComplete() as it stands, and a caller that wants state or
 * questions to go out has to replace those two.
 */
#include "terminal/TerminalInputServices.h"

#include "terminal/TerminalInputInjector.h"
#include "terminal/TerminalScreenReader.h"

#include "platform/Log.h"
#include "platform/SerialQueue.h"

#include <QTime>

#include <thread>

TerminalInputServices TerminalInputServices::system(TerminalInputInjector& injector)
{
    TerminalInputServices services;
    // Captures the injector by reference, so it must outlive these services and every copy of
    // them. A failed capture comes back as none, which callers can tell from a screen whose text
    // is empty.
    services.captureScreen = [&injector](const QString& tty) -> std::optional<QString> {
        const auto snapshot = injector.screen().captureVisibleScreen(tty, 0);
        return snapshot ? std::optional(snapshot->text) : std::nullopt;
    };
    services.pause = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    services.isMainThread = [] { return MainQueue::isCurrent(); };
    services.realtimeLog = [](const QString& line) {
        Log::appendRuntimeLine(QStringLiteral("vestibrook-realtime.log"),
                               QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + u' ' + line);
    };
    services.publishTuiState = [](const QString&, const std::optional<TuiState>&, const std::optional<QDateTime>&) {};
    services.publishQuestion = [](const QString&, const QJsonArray&) {};
    services.debugMode = [] { return lcTerminal().isDebugEnabled(); };
    services.now = [] { return QDateTime::currentDateTimeUtc(); };
    return services;
}

bool TerminalInputServices::isComplete() const
{
    return captureScreen && pause && isMainThread && realtimeLog && publishTuiState && publishQuestion && debugMode &&
           now;
}
