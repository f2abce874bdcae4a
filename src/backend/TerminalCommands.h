#pragma once

#include "backend/RemoteCommand.h"

#include <QElapsedTimer>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class CodexRemoteSessions;
class InputTerminalFinder;
class RemoteCommandRoutes;
class RemoteCommandRoutesSlot;
class RemoteCommandRows;
struct RemoteSessionTerminal;
struct TerminalCommandResult;

/// The phone's commands typed into a session's terminal: key commands and question answers, and
/// the model and slash-command selections (recorded without typing where the session takes them
/// with its next turn). The terminal work runs off the main thread; each command ends in its row.
/// Started and resumed on the main thread.
class TerminalCommands {
public:
    /// What the commands need of the rest of the mirror.
    class Host {
    public:
        virtual ~Host() = default;
        /// Stores the folder the session was found working in on its row, unless the row has it.
        virtual void persistProjectPath(const QString& sessionId, const std::optional<QString>& path,
                                        const std::optional<QString>& agentType) = 0;
    };

    /// The references must outlive this object.
    TerminalCommands(const RemoteCommandRoutesSlot& routes, InputTerminalFinder& terminals, RemoteCommandRows& rows,
                     const CodexRemoteSessions& codexSessions, Host& host);
    ~TerminalCommands();
    Q_DISABLE_COPY_MOVE(TerminalCommands)

    /// Types the command's keys or answer into the session's terminal.
    QCoro::Task<> runTerminalInput(RemotePromptCommand command);
    QCoro::Task<> applyModel(RemotePromptCommand command);
    QCoro::Task<> applyCommand(RemotePromptCommand command);

private:
    struct SelectionSession;
    using TerminalSelection = std::function<TerminalCommandResult(
        RemoteCommandRoutes& routes, const QString& sessionId, const RemoteSessionTerminal& terminal,
        const std::optional<QString>& agentType)>;

    /// Records the confirmed changes, then completes or fails the row.
    QCoro::Task<> finish(RemotePromptCommand command, TerminalCommandResult result);
    /// The session a selection is for once its payload `decoded` (else its row fails with
    /// `invalid`); none then, or when these commands are gone meanwhile.
    QCoro::Task<std::optional<SelectionSession>> selectionSession(RemotePromptCommand command, bool decoded,
                                                                  QString invalid);
    /// Runs the selection in the session's terminal, which it has.
    QCoro::Task<> runSelection(RemotePromptCommand command, SelectionSession session, TerminalSelection selection);
    /// Completes a selection that needs no typing, recording it as the session's.
    QCoro::Task<> recordSelection(RemotePromptCommand command, QString text, QElapsedTimer started);

    const RemoteCommandRoutesSlot& m_routes;
    InputTerminalFinder& m_terminals;
    RemoteCommandRows& m_rows;
    const CodexRemoteSessions& m_codexSessions;
    Host& m_host;
    /// Lent out weakly: a command that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
