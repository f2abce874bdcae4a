#include "terminal/TerminalInputDriver.h"

#include "terminal/QuestionAnswerInput.h"
#include "terminal/TerminalKeyCommands.h"
#include "terminal/TerminalModelSelection.h"
#include "terminal/TerminalTyping.h"
#include "terminal/TuiStateCapture.h"

#include "platform/SoftAssert.h"

/// The parts, built in the order they lean on each other.
class TerminalInputDriver::Private {
public:
    Private(TerminalInputInjector& injector, TerminalInputServices services);

    const TerminalInputServices services;
    TuiStateCapture screen;
    TerminalTyping typing;
    QuestionAnswerInput answers;
    TerminalKeyCommands keys;
    TerminalModelSelection models;
};

TerminalInputDriver::Private::Private(TerminalInputInjector& injector, TerminalInputServices services)
    : services(std::move(services)),
      screen(this->services),
      typing(injector, screen, this->services),
      answers(injector, typing, screen, this->services),
      keys(typing, answers, screen, this->services),
      models(typing, screen, this->services)
{
}

TerminalInputDriver::TerminalInputDriver(TerminalInputInjector& injector, TerminalInputServices services)
    : d(std::make_unique<Private>(injector, std::move(services)))
{
    VB_ASSERT(d->services.isComplete(), return);
}

TerminalInputDriver::~TerminalInputDriver() = default;

bool TerminalInputDriver::injectTerminalPrompt(const TerminalInputTarget& target, const QString& text,
                                               bool hasAttachments)
{
    return d->typing.injectTerminalPrompt(target, text, hasAttachments);
}

bool TerminalInputDriver::isPromptBufferDirty(const QString& sessionId) const
{
    return d->typing.isPromptBufferDirty(sessionId);
}

bool TerminalInputDriver::injectTerminalTextWithFallbacks(const QString& text, const TerminalInputTarget& target)
{
    return d->typing.injectTerminalTextWithFallbacks(text, target);
}

bool TerminalInputDriver::injectTerminalTextVisibly(const QString& text, const TerminalInputTarget& target)
{
    return d->typing.injectTerminalTextVisibly(text, target);
}

bool TerminalInputDriver::agentOwnsTerminal(const TerminalInputTarget& target)
{
    return d->typing.agentOwnsTerminal(target);
}

bool TerminalInputDriver::recoverFromTranscriptPager(const TerminalInputTarget& target)
{
    return d->typing.recoverFromTranscriptPager(target);
}

TerminalCommandResult TerminalInputDriver::runTerminalInputCommand(const TerminalInputTarget& target,
                                                                   const std::optional<QString>& agentName,
                                                                   const QString& input,
                                                                   const PendingQuestion& pendingQuestion,
                                                                   const QElapsedTimer& started)
{
    return d->keys.runTerminalInputCommand(target, agentName, input, pendingQuestion, started);
}

LocalTerminalInputResult TerminalInputDriver::runLocalTerminalInput(const TerminalInputTarget& target,
                                                                    const std::optional<QString>& agentName,
                                                                    const QString& input,
                                                                    const PendingQuestion& pendingQuestion)
{
    return d->keys.runLocalTerminalInput(target, agentName, input, pendingQuestion);
}

TerminalCommandResult TerminalInputDriver::applyModelViaSlashCommand(const TerminalInputTarget& target,
                                                                     const std::optional<QString>& agentName,
                                                                     const AgentModelSelectionPayload& payload)
{
    return d->models.applyModelViaSlashCommand(target, agentName, payload);
}

TerminalCommandResult TerminalInputDriver::applyModelViaPicker(const TerminalInputTarget& target,
                                                               const std::optional<QString>& agentName,
                                                               const AgentModelSelectionPayload& payload)
{
    return d->models.applyModelViaPicker(target, agentName, payload);
}

TerminalCommandResult TerminalInputDriver::applyCommandSelection(const TerminalInputTarget& target,
                                                                 const std::optional<QString>& agentName,
                                                                 const QString& text, const QString& asked)
{
    return d->models.applyCommandSelection(target, agentName, text, asked);
}

std::optional<QString> TerminalInputDriver::freshScreen(const QString& tty)
{
    return d->screen.freshScreen(tty);
}

std::optional<TuiState> TerminalInputDriver::captureTerminalTuiAfterInput(const QString& sessionId, const QString& tty,
                                                                          const std::optional<QString>& agentName,
                                                                          bool clear)
{
    return d->screen.captureTerminalTuiAfterInput(sessionId, tty, agentName, clear);
}

void TerminalInputDriver::publish(const QString& sessionId, const std::optional<TuiState>& state)
{
    d->screen.publish(sessionId, state);
}

void TerminalInputDriver::publishFollowUpQuestion(const QString& sessionId, const TuiState& state)
{
    d->screen.publishFollowUpQuestion(sessionId, state);
}

void TerminalInputDriver::realtimeLog(const QString& line) const
{
    d->services.realtimeLog(line);
}
