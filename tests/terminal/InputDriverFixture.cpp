/*
 * Wires the input driver's parts over the faked injector. Each accessor builds its part once and
 * first asks for the parts it needs, so keyCommands() also brings up typing, answers and capture.
 * All share one set of services whose callbacks use the fixture's fields, so a test can change
 * screens or flags between calls.
 */
#include "InputDriverFixture.h"

#include <QDate>
#include <QTime>

TerminalInputServices InputDriverTest::recordingServices()
{
    TerminalInputServices services;
    services.captureScreen = [this](const QString&) -> std::optional<QString> {
        // Counts every attempt, including those that find no screen.
        ++captures;
        if (screenForTyped)
            return screenForTyped(typed());
        if (screens.isEmpty())
            return std::nullopt;
        // Keeps the last screen: with A and B listed, the captures give A, B, B and so on.
        return screens.size() > 1 ? screens.takeFirst() : screens.first();
    };
    services.pause = [this](std::chrono::milliseconds duration) { pauses.append(duration); };
    services.isMainThread = [this] { return onMainThread; };
    services.realtimeLog = [this](const QString& line) { realtime << line; };
    services.publishTuiState = [this](const QString&, const std::optional<TuiState>& state,
                                      const std::optional<QDateTime>&) {
        // Records a cleared state as a marker, so its place among the other publications can be
        // checked.
        published << (state ? state->title : QStringLiteral("<cleared>"));
    };
    services.publishQuestion = [this](const QString&, const QJsonArray&) { published << QStringLiteral("<question>"); };
    services.debugMode = [this] { return debug; };
    // A fixed time keeps results that depend on the clock the same in each run.
    services.now = [] { return QDateTime(QDate(2026, 12, 14), QTime(11, 0), Qt::UTC); };
    return services;
}

const TerminalInputServices& InputDriverTest::services()
{
    if (!m_services)
        m_services = recordingServices();
    return *m_services;
}

TuiStateCapture& InputDriverTest::capture()
{
    if (!m_capture)
        m_capture = std::make_unique<TuiStateCapture>(services());
    return *m_capture;
}

TerminalTyping& InputDriverTest::typing()
{
    if (!m_typing)
        m_typing = std::make_unique<TerminalTyping>(injector(), capture(), services());
    return *m_typing;
}

QuestionAnswerInput& InputDriverTest::answers()
{
    if (!m_answers)
        m_answers = std::make_unique<QuestionAnswerInput>(injector(), typing(), capture(), services());
    return *m_answers;
}

TerminalKeyCommands& InputDriverTest::keyCommands()
{
    if (!m_keyCommands)
        m_keyCommands = std::make_unique<TerminalKeyCommands>(typing(), answers(), capture(), services());
    return *m_keyCommands;
}

TerminalModelSelection& InputDriverTest::models()
{
    if (!m_models)
        m_models = std::make_unique<TerminalModelSelection>(typing(), capture(), services());
    return *m_models;
}
