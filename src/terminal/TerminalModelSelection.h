#pragma once

#include "terminal/TerminalCommandResult.h"
#include "terminal/TerminalInputTarget.h"
#include "terminal/TuiOptionMatching.h"
#include "terminal/TuiStateCapture.h"

#include <QString>

#include <optional>

class TerminalTyping;
struct TerminalInputServices;

/// Model and effort changes typed into the agent: as its slash commands, or by moving through
/// its model picker, each read back from the confirmation line the agent prints. A change the
/// agent does not confirm is reported as such, never recorded as the model.
class TerminalModelSelection final {
public:
    /// Every argument outlives the selection.
    TerminalModelSelection(TerminalTyping& typing, TuiStateCapture& screen, const TerminalInputServices& services);

    /// Types "/model <alias>", then "/effort <level>" when one is asked for, reading the
    /// agent's confirmation line after each; the message holds one line per change. A model
    /// change stays confirmed when the effort change after it fails.
    [[nodiscard]] TerminalCommandResult applyModelViaSlashCommand(const TerminalInputTarget& target,
                                                                  const std::optional<QString>& agentName,
                                                                  const AgentModelSelectionPayload& payload);
    /// Opens the agent's model picker, moves to the model (and the effort, in the picker or in
    /// the reasoning picker after it) and submits; the agent's confirmation, if it shows one.
    [[nodiscard]] TerminalCommandResult applyModelViaPicker(const TerminalInputTarget& target,
                                                            const std::optional<QString>& agentName,
                                                            const AgentModelSelectionPayload& payload);
    /// Types a slash command or prompt and reads what the screen shows after it; `asked`
    /// describes the change when the agent confirms none.
    [[nodiscard]] TerminalCommandResult applyCommandSelection(const TerminalInputTarget& target,
                                                              const std::optional<QString>& agentName,
                                                              const QString& text, const QString& asked);

private:
    /// Types one slash command; what the screen showed after it, none when typing failed.
    [[nodiscard]] std::optional<TuiStateCapture::Refresh> typeSlashCommand(const TerminalInputTarget& target,
                                                                           const std::optional<QString>& agentName,
                                                                           const QString& text);
    /// Types picker keys (nothing for none) and reads the picker again into `state`.
    [[nodiscard]] bool movePicker(const TerminalInputTarget& target, const std::optional<QString>& agentName,
                                  const QString& keys, TuiState& state);

    TerminalTyping& m_typing;
    TuiStateCapture& m_screen;
    const TerminalInputServices& m_services;
};
