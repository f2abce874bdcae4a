#pragma once

#include "session/SessionServices.h"

#include <QString>

#include <memory>
#include <optional>

class Clock;
class PermissionBoard;
class SessionStore;
class TerminalBindings;
class TerminalInputInjector;

/// Answers which terminal shows a session (for a remote prompt, a session, a pending question),
/// and what a terminal shows, on any thread. The session model is copied on the main thread
/// whenever it changes; a question takes the latest copy and runs the process and screen searches
/// on the asking thread, without waiting for the main thread. The session model's own terminal
/// questions are these.
class SessionTerminalQueries final : public SessionTerminals {
public:
    /// Screens are read through `injector`, which outlives every copy of the model.
    SessionTerminalQueries(const SessionStore& store, const PermissionBoard& board, const TerminalBindings& bindings,
                           std::shared_ptr<Clock> clock, TerminalInputInjector& injector);
    ~SessionTerminalQueries() override;

    [[nodiscard]] std::optional<QString> ttyForSession(const QString& sessionId, const QString& projectPath,
                                                       const QString& agentName) override;
    [[nodiscard]] std::optional<QString> captureVisibleScreen(const QString& tty) override;
    [[nodiscard]] std::optional<QString> supersetTTYForPane(const QString& paneId) override;

    [[nodiscard]] std::optional<QString> findTTYForRemotePrompt(const QString& sessionId,
                                                                const std::optional<QString>& folder,
                                                                const std::optional<QString>& agent) const;
    [[nodiscard]] std::optional<QString> findTTYForSession(const QString& sessionId) const;
    [[nodiscard]] std::optional<QString> findTTYForPendingQuestion(const QString& sessionId,
                                                                   const std::optional<QString>& folder,
                                                                   const std::optional<QString>& agent) const;

private:
    class ModelCopy;
    TerminalInputInjector& m_injector;
    /// Shared with the model's connections, which may outlive these queries.
    std::shared_ptr<ModelCopy> m_copy;
};
