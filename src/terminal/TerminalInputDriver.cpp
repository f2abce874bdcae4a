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

TuiStateCapture& TerminalInputDriver::screen()
{
    return d->screen;
}

TerminalTyping& TerminalInputDriver::typing()
{
    return d->typing;
}

TerminalKeyCommands& TerminalInputDriver::keyCommands()
{
    return d->keys;
}

TerminalModelSelection& TerminalInputDriver::models()
{
    return d->models;
}

void TerminalInputDriver::realtimeLog(const QString& line) const
{
    d->services.realtimeLog(line);
}
