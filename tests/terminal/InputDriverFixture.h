#pragma once

#include "terminal/QuestionAnswerInput.h"
#include "terminal/TerminalInputServices.h"
#include "terminal/TerminalKeyCommands.h"
#include "terminal/TerminalModelSelection.h"
#include "terminal/TerminalTyping.h"
#include "terminal/TuiStateCapture.h"

#include "InjectorFixture.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

inline const QString pagerScreen = QStringLiteral("● Worked for 2m\n  Showing detailed transcript · q to quit\n");
/// The ^U ^A ^K that clear the input line before a prompt.
inline const QString clearBytes = QStringLiteral("\x15\x01\x0b");

/// The terminal input driver's parts over a faked terminal: bytes land in a recording tty
/// device, and screens come from a script, one per capture (the last one repeats). Each part is
/// built on first use, over the parts it leans on.
class InputDriverTest : public InjectorTest {
protected:
    TuiStateCapture& capture();
    TerminalTyping& typing();
    QuestionAnswerInput& answers();
    TerminalKeyCommands& keyCommands();
    TerminalModelSelection& models();

    [[nodiscard]] QString typed() const { return QString::fromUtf8(ttys->pushed); }

    const TerminalInputTarget target{QStringLiteral("session-1"), QStringLiteral("/dev/pts/4"), std::nullopt};
    QStringList screens;
    /// When set, the screen follows what was typed so far instead of `screens`.
    std::function<QString(const QString& typed)> screenForTyped;
    QStringList realtime;
    QStringList published;
    int captures = 0;
    bool debug = false;

private:
    [[nodiscard]] TerminalInputServices recordingServices();
    [[nodiscard]] const TerminalInputServices& services();

    std::optional<TerminalInputServices> m_services;
    std::unique_ptr<TuiStateCapture> m_capture;
    std::unique_ptr<TerminalTyping> m_typing;
    std::unique_ptr<QuestionAnswerInput> m_answers;
    std::unique_ptr<TerminalKeyCommands> m_keyCommands;
    std::unique_ptr<TerminalModelSelection> m_models;
};
