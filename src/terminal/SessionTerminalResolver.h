#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class Clock;
class ProcessTable;
class SessionTTYDiscovery;

/// Finds the terminal device of an agent session so that input from the phone can be typed into
/// it: the terminals the app opened itself, the terminal the session model recorded (checked
/// against the process table), the permission hooks' log, the Claude tool's agent list, and the
/// process table. Sessions hosted by a desktop app or an editor get none unless one is recorded,
/// so the caller takes another route. Blocks on /proc and child processes: never on the main
/// thread; no lock is held while a probe runs.
class SessionTerminalResolver {
public:
    /// What the backend mirror last wrote for a session.
    struct KnownSession {
        QString sessionId;
        QString agentType;
        std::optional<QString> projectPath{};
        QString state;  ///< "active", "permission", "compacting", "idle", "completed"
        std::optional<QString> lastUserMessageTime{};
        std::optional<QString> updatedAt{};
        std::optional<QString> lastModified{};
    };
    /// A terminal the app opened for a Claude session; kept for `openedTerminalLifetimeSeconds` after its last use.
    struct OpenedClaudeTerminal {
        QString tty;
        std::optional<QString> projectPath{};
        QDateTime lastSeen;
        QString agentType{};  ///< the agent the launcher started there
        QDateTime startedAt{};  ///< when the terminal was first remembered, under any session id

        bool operator==(const OpenedClaudeTerminal&) const = default;
    };
    using SessionQuery = std::function<std::optional<QString>(const QString& sessionId, const std::optional<QString>& cwd,
                                                             const std::optional<QString>& agent)>;

    struct Dependencies {
        std::shared_ptr<ProcessTable> processes;
        std::shared_ptr<SessionTTYDiscovery> discovery;
        std::shared_ptr<Clock> clock;
        /// A copy of the mirror's rows, taken under its lock.
        std::function<QList<KnownSession>()> knownSessions;
        /// The terminal the app opened for the Claude session, while it remembers one.
        std::function<std::optional<OpenedClaudeTerminal>(const QString& sessionId)> openedClaudeTerminal;
        /// That terminal was chosen for the session, so it is remembered longer.
        std::function<void(const QString& sessionId)> claudeTerminalUsed;
        /// The session model's recorded terminal of the session (answered on the main thread).
        SessionQuery recordedTTY;
        /// The realtime log.
        std::function<void(const QString&)> log;
        /// The permission hooks' log; only its tail is read.
        std::optional<QString> hookLogPath;
        /// This machine's processes, clock, console log and hook log; the session callbacks
        /// are left for the caller, who knows the sessions.
        [[nodiscard]] static Dependencies system();
        /// Every service and callback is set.
        [[nodiscard]] bool isComplete() const;
    };

    static constexpr qint64 hookLogTailBytes = 2 * 1024 * 1024;
    static constexpr qint64 openedTerminalLifetimeSeconds = 21600;
    static constexpr qint64 staleTranscriptSeconds = 1200;
    static constexpr qint64 idleFallbackSeconds = 7200;

    explicit SessionTerminalResolver(Dependencies dependencies);

    /// The session's terminal device, or none.
    [[nodiscard]] std::optional<QString> resolveSessionTTY(const QString& sessionId, const std::optional<QString>& cwd,
                                                           const std::optional<QString>& agent);
    /// The session's working directory.
    [[nodiscard]] std::optional<QString> resolveSessionContext(const QString& sessionId, const std::optional<QString>& cwd,
                                                               const std::optional<QString>& agent);

    // The sources, in the order resolveSessionTTY asks them.
    [[nodiscard]] std::optional<QString> claudeInteractiveTerminalTTY(const QString& sessionId, const std::optional<QString>& cwd,
                                                                      const std::optional<QString>& agent);
    [[nodiscard]] bool validateCodexCachedTTY(const QString& tty, const QString& sessionId, const std::optional<QString>& cwd,
                                              const std::optional<QString>& agent);
    [[nodiscard]] bool validateClaudeCachedTTY(const QString& tty, const QString& sessionId, const std::optional<QString>& cwd,
                                               const std::optional<QString>& agent);
    [[nodiscard]] std::optional<QString> ttyFromPermissionHookLog(const QString& sessionId, const std::optional<QString>& projectPath,
                                                                  const std::optional<QString>& agent);
    /// Whether an agent merely working in the project may stand for the session: not when
    /// another session of the same agent works there too or finished a turn there within the
    /// idle window, nor for a long-idle session.
    [[nodiscard]] bool isCwdFallbackAllowed(const QString& sessionId, const std::optional<QString>& cwd,
                                            const std::optional<QString>& agent);

    /// The value after `key` ("tty=", "pane=") up to the next blank; none for "none".
    [[nodiscard]] static std::optional<QString> hookLogValue(const QString& line, const QString& key);
    /// Trimmed, with "/dev/" put in front of a bare device name.
    [[nodiscard]] static QString normalizedTTYPath(const QString& tty);

private:
    [[nodiscard]] std::optional<QString> resolveFromRecordedTTY(const QString& sessionId, const std::optional<QString>& resolved,
                                                                const std::optional<QString>& agent);
    [[nodiscard]] std::optional<QString> resolveFromClaudeTool(const QString& sessionId);
    [[nodiscard]] std::optional<QString> findTTYDirect(const QString& lookupId, const std::optional<QString>& project,
                                                       const std::optional<QString>& agent, const std::optional<QString>& sessionFile,
                                                       bool allowCwdMatch);
    void log(const QString& line) const;

    Dependencies m_deps;
};
