#pragma once

#include "platform/Workspace.h"
#include "shared/Agent.h"
#include "transcripts/ConversationInfo.h"

#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class AgentStatusTable;

/// Brings a session's terminal application to the front, as a click on a session row asks:
/// the application the model saw the session's agent run in, else the first running one of the
/// known terminals. The desktop is asked off the main thread.
class TerminalFocus {
public:
    /// Tried in this order when the agent's own application is unknown or gone.
    static inline const QStringList knownTerminals{
        QStringLiteral("Superset"), QStringLiteral("Terminal"), QStringLiteral("iTerm2"),
        QStringLiteral("iTerm"),    QStringLiteral("Warp"),     QStringLiteral("Alacritty"),
        QStringLiteral("kitty"),    QStringLiteral("Cursor"),   QStringLiteral("Code")};

    /// A Codex session the phone started has no terminal of its own: `openRemoteTerminal` opens
    /// one attached to it, answering false for any other session. Called off the main thread.
    using OpenRemoteTerminal = std::function<bool(const QString& sessionId)>;

    TerminalFocus(const AgentStatusTable& agents, std::shared_ptr<Workspace> workspace,
                  OpenRemoteTerminal openRemoteTerminal);

    /// The application to bring forward among `running` (in the desktop's order); absent when
    /// no terminal runs.
    [[nodiscard]] static std::optional<RunningApplication> pick(ConversationReader::AgentType agentType,
                                                                const std::map<Agent, QString>& terminalApps,
                                                                const QList<RunningApplication>& running);

    /// Main thread; returns at once.
    void focusSessionTerminal(const ConversationReader::ConversationInfo& conversation) const;

private:
    const AgentStatusTable& m_agents;
    std::shared_ptr<Workspace> m_workspace;
    OpenRemoteTerminal m_openRemoteTerminal;
};
