#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class LiveStatusSync;
class MirrorHost;
class RemoteCommandRoutes;
struct RemoteSessionTerminal;
struct TuiState;

/// How typed input finds its session's terminal (for an answer, the one that shows the session's
/// question), and the question the session model holds, standing in for a screen that shows
/// none. Shared by the phone's terminal commands and the island's answers. Made and asked on the
/// main thread; what it hands out runs on workers.
class InputTerminalFinder {
public:
    using TTYQuery = std::function<std::optional<QString>(
        const QString& sessionId, const std::optional<QString>& folder, const std::optional<QString>& agentName)>;

    /// `host` is the mirror's slot for its host; the references must outlive this object.
    InputTerminalFinder(const std::shared_ptr<MirrorHost>& host, LiveStatusSync& liveStatus);

    /// The host's search for the terminal that shows the session's pending question.
    [[nodiscard]] TTYQuery pendingQuestionTTYQuery() const;
    /// The question the session model holds for the session, read now, as a call for a worker
    /// whose screen shows none: it publishes the question and returns it.
    [[nodiscard]] std::function<std::optional<TuiState>()> pendingQuestionSource(const QString& sessionId);
    /// The terminal input goes to: the one `findQuestionTTY` finds showing the session's
    /// question (when given), else the session's own. Blocking.
    [[nodiscard]] static std::optional<RemoteSessionTerminal> find(RemoteCommandRoutes& routes,
                                                                   const TTYQuery& findQuestionTTY,
                                                                   const QString& sessionId,
                                                                   const std::optional<QString>& projectPath,
                                                                   const std::optional<QString>& agentType);

private:
    const std::shared_ptr<MirrorHost>& m_host;
    LiveStatusSync& m_liveStatus;
    /// Lent out weakly: a question published after this object is gone is dropped.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
