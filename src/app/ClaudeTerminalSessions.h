#pragma once

#include "backend/RemoteCommandRoutes.h"
#include "terminal/ClaudeTerminalLaunch.h"
#include "terminal/SessionTerminalResolver.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

class ClaudeTerminalReadiness;

/// A prompt from the phone for a Claude session no terminal shows (or for a new session): refuses
/// a session that may still be open in a terminal it cannot identify, finds claude, refuses
/// background agents, opens Claude in a terminal, finds that terminal, waits until it takes
/// input, types the prompt and, for a new session, finds the session Claude made.
/// Remembers the terminals it opened so later prompts reach them, each for six hours after its
/// last use. `run` blocks for many seconds (every wait bounded): never on the main thread.
class ClaudeTerminalSessions {
public:
    struct Request {
        QString sessionId;
        QString prompt;
        std::optional<QString> model{};
        std::optional<QString> projectPath{};
        std::optional<QString> ttyHint{};  ///< only for finding claude
        bool resumeExisting = true;
    };

    struct Dependencies {
        std::function<std::optional<QString>(const std::optional<QString>& ttyHint)> findClaudeBinary;
        std::function<void(const QString& text)> copyToPasteboard;
        std::function<std::optional<QString>(const QString& sessionId, const std::optional<QString>& projectPath)>
            resolveSessionContext;
        std::function<QString(const QString& sessionId)> resolveClaudeSessionId;
        std::function<std::optional<QJsonObject>(const QString& sessionId)> claudeAgentRecord;
        std::function<ClaudeTerminalLaunch::Result(const ClaudeTerminalLaunch::Options&)> openClaudeInTerminal;
        std::function<std::optional<QString>(const QString& sessionId, const std::optional<QString>& workingDirectory)>
            resolveSessionTTY;
        std::shared_ptr<ClaudeTerminalReadiness> readiness;
        std::function<std::optional<QString>(const QString& tty)> captureScreen;
        std::function<bool(const QString& sessionId, const QString& tty, const QString& prompt)> injectPrompt;
        /// Whether a claude process (not an MCP server of one) runs on the terminal.
        std::function<bool(const QString& tty)> ttyRunsClaude;
        /// Whether this user's claude works in the folder on some terminal.
        std::function<bool(const QString& folder)> claudeWorksInFolder;
        /// Conversations of every agent changed in the last ten minutes.
        std::function<QList<ConversationReader::ConversationInfo>()> recentConversations;
        std::function<void(std::chrono::milliseconds)> pause;
        std::function<QDateTime()> now;
        std::function<void(const QString&)> log;
    };

    static constexpr int ttySearchPasses = 50;
    static constexpr int sessionSearchPasses = 30;
    static inline const QString installCommand = QStringLiteral("npm install -g @anthropic-ai/claude-code");

    explicit ClaudeTerminalSessions(Dependencies dependencies);

    [[nodiscard]] RemoteRouteOutcome run(const Request& request);
    /// The terminal opened for the session, while it is remembered; first forgets every terminal
    /// unused for longer than the lifetime.
    [[nodiscard]] std::optional<SessionTerminalResolver::OpenedClaudeTerminal> openedTerminal(const QString& sessionId);
    /// The session's terminal took input: its lifetime starts again.
    void markTerminalUsed(const QString& sessionId);

    /// A Claude conversation changed since shortly before the launch whose last prompt and the
    /// typed one start alike.
    [[nodiscard]] static bool matchesLaunchedClaudeSession(const ConversationReader::ConversationInfo& conversation, const QDateTime& launchStart,
                                                           const QString& promptPrefix);

private:
    struct Call;

    [[nodiscard]] std::optional<RemoteRouteOutcome> refuseUnidentifiedTerminal(const Call& call);
    [[nodiscard]] RemoteRouteOutcome claudeMissing();
    [[nodiscard]] std::optional<RemoteRouteOutcome> refuseBackgroundAgent(const Call& call);
    [[nodiscard]] std::optional<QString> findLaunchedTTY(const Call& call, const std::optional<QString>& launchTTY);
    [[nodiscard]] RemoteRouteOutcome notReady(const Call& call, const QString& tty);
    [[nodiscard]] RemoteRouteOutcome findNewSession(const Call& call);
    [[nodiscard]] RemoteRouteOutcome finished(const Call& call, bool completed, const QString& text) const;
    void remember(const QString& sessionId, const QString& tty, const std::optional<QString>& projectPath,
                  const QString& agentType);
    /// The terminal remembered under `sourceId` is also `targetId`'s (in `cwd` when given), from
    /// the same start, while it is fresh and still runs claude.
    void alias(const QString& sourceId, const QString& targetId, const std::optional<QString>& cwd,
               const QString& agentType);
    /// The caller holds the mutex.
    void forgetUnusedTerminals(const QDateTime& now);

    Dependencies m_deps;
    mutable std::mutex m_mutex;
    QHash<QString, SessionTerminalResolver::OpenedClaudeTerminal> m_opened;
};
