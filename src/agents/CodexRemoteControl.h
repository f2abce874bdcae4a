#pragma once

#include "agents/CodexAppServerProcess.h"
#include "agents/CodexAppServerProtocol.h"
#include "agents/CodexRemoteSessionState.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

class CodexAppServerConnection;

/// Codex sessions driven from the phone through app servers this app runs: their threads, the
/// turns sent to them, the approvals those turns ask for and the servers' clean-up. Lives on the
/// main thread; the decision entry points may be called from any thread.
class CodexRemoteControl : public QObject {
    Q_OBJECT

public:
    /// What this object needs of the rest of the app; all required. Every member may be called
    /// from any thread.
    struct Services {
        /// The registered remote session of a full or short id.
        std::function<std::optional<CodexRemoteSessionState>(const QString& id)> findSession{};
        /// Drops a session from the registry (and persists it).
        std::function<void(const CodexRemoteSessionState&)> forgetSession{};
        /// The call id of the session's pending approval that matches a permission card.
        std::function<std::optional<QString>(const CodexRemoteSessionState&, const QString& tool,
                                             const QString& description)>
            pendingCallId{};

        [[nodiscard]] bool isComplete() const { return findSession && forgetSession && pendingCallId; }
    };
    /// Limits and intervals; tests shorten them.
    struct Timing {
        std::chrono::milliseconds turnDeadline{std::chrono::minutes(30)};
        std::chrono::milliseconds replyLimit{std::chrono::seconds(5)};
        std::chrono::milliseconds cleanupPoll{std::chrono::seconds(1)};
        std::chrono::milliseconds cleanupRecheck{std::chrono::seconds(2)};
        /// Idle polls (no turn running, no approval waiting) before an unfinished server is ended.
        int cleanupIdlePolls = 300;
        CodexAppServerProcess::ReadinessPolls readiness{};
    };

    explicit CodexRemoteControl(Services services, QObject* parent = nullptr);
    CodexRemoteControl(Services services, Timing timing, QObject* parent);
    ~CodexRemoteControl() override;

    // Servers and threads.
    /// Waits until a server this object launched answers; null (and the server ended) when not.
    QCoro::Task<CodexAppServerConnection*> waitForCodexAppServerReady(CodexAppServerProcess::Launch launch);
    /// Creates a thread on `connection` and keeps the connection for that thread's turns.
    QCoro::Task<std::optional<QString>> startCodexAppServerThread(CodexAppServerConnection* connection, QString cwd,
                                                                  std::optional<QString> model,
                                                                  std::optional<QString> effort);
    /// The live server connection of a thread, when this app runs it.
    [[nodiscard]] CodexAppServerConnection* connectionForThread(const QString& fullThreadId) const;

    // Turns.
    /// Where the events of a turn go: the phone command it answers, as rows.
    std::function<void(const QString& commandId, const QList<CodexAppServerProtocol::ParsedChunk>& chunks)>
        onOutputChunks;
    /// Sends `prompt` as a new turn of the session's thread. True once the server took the turn
    /// (answered it, asked for an approval, or finished it); false when it refused, went away,
    /// or cannot be reached. A session this app holds no connection to (one known again after a
    /// restart) is reached at its address, where its thread is resumed first. The turn is followed until it ends; its output goes to
    /// onOutputChunks under `commandId` when one is given.
    QCoro::Task<bool> startCodexAppServerTurn(CodexRemoteSessionState session, QString prompt,
                                              std::optional<QString> cwd, std::optional<QString> model,
                                              std::optional<QString> effort,
                                              std::optional<QString> commandId = std::nullopt);
    /// Whether a turn of the thread is still followed.
    [[nodiscard]] bool isTurnRunning(const QString& fullThreadId) const;

    // Approvals.
    /// Files `message` as a pending approval when it is one of the session's thread.
    bool handleCodexAppServerApprovalRequest(const QJsonObject& message, const CodexRemoteSessionState& session,
                                             CodexAppServerConnection* connection);
    [[nodiscard]] std::optional<CodexAppServerPendingApproval> findCodexAppServerPendingApproval(
        const QString& sessionId, const QString& itemId) const;
    /// Sends the reply on the main thread; from another thread waits at most the reply limit for
    /// the main thread to take it, and a reply not taken by then is never sent.
    bool sendCodexAppServerApprovalResponse(const CodexAppServerPendingApproval& approval, const QJsonObject& result);
    /// Answers the pending approval that matches the permission card; false when there is none
    /// or the reply was not sent, so the caller tries its next road. Blocking; off the main thread.
    bool sendCodexAppServerPermissionDecision(const QString& sessionId, const QString& decision, const QString& tool,
                                              const QString& description);
    [[nodiscard]] bool hasPendingApprovals(const QString& sessionId) const;

    // Clean-up.
    /// Follows the thread's rollout and ends the server once its turns are over and nothing
    /// waits for an approval; a running turn or a waiting approval keeps it alive.
    void startCodexRemoteAppServerCleanupWatcher(const CodexRemoteSessionState& session, bool enabled);

private:
    class TurnListener;
    struct CleanupWatch;

    /// A connection to the session's server at its address, following its thread; null when the
    /// address is not one of the user's own or the server does not answer.
    QCoro::Task<CodexAppServerConnection*> attachToThread(CodexRemoteSessionState session);
    void dropApprovalsOf(const QString& sessionId, const CodexAppServerConnection* connection);
    void endServer(const CodexRemoteSessionState& session);
    void pollCleanup(const std::shared_ptr<CleanupWatch>& watch);

    Services m_services;
    Timing m_timing;
    QHash<QString, QPointer<CodexAppServerConnection>> m_connections;  ///< by full thread id; main thread
    QHash<QString, int> m_runningTurns;                                 ///< by full thread id; main thread
    mutable std::mutex m_lock;                                          ///< guards m_approvals
    QHash<QString, CodexAppServerPendingApproval> m_approvals;          ///< by approval key
};
