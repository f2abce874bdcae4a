#pragma once

#include "agents/CodexRemoteSessionState.h"
#include "terminal/TerminalInjectionResult.h"

#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class ProcessTable;
class TerminalInputInjector;

/// Answers the approval prompt of a Codex session driven through one of this app's app servers
/// where a terminal shows that session's remote terminal interface ("codex resume --remote").
/// Keys go only into a terminal whose screen, read just before, shows this very prompt; a
/// missing terminal is looked for again, a terminal that shows something else ends the try.
/// Every operation blocks its thread (process listings, screen captures, pauses): off the main
/// thread, where no screen is read and nothing is ever typed.
class CodexRemoteTUIPermission {
public:
    /// A terminal that runs the session's remote interface, with what its screen showed: true
    /// or false once judged, absent when the screen could not be read or could not tell.
    struct Candidate {
        QString tty;  ///< always "/dev/..."
        std::optional<bool> screenMatchesPermission;
        bool operator==(const Candidate&) const = default;
    };

    struct Dependencies {
        /// The registered remote session of a full or short id.
        std::function<std::optional<CodexRemoteSessionState>(const QString& id)> findSession;
        std::shared_ptr<ProcessTable> processes;
        /// A fresh read of the tty's visible text; none when it cannot be read (always on the
        /// main thread).
        std::function<std::optional<QString>(const QString& tty)> captureScreen;
        /// The session's own terminal as the app knows it, tried when no remote interface runs.
        std::function<std::optional<QString>(const QString& sessionId, const std::optional<QString>& projectPath)>
            resolveSessionTTY;
        /// Types into the tty by the permission decision's delivery chain.
        std::function<TerminalInjectionResult(const QString& keys, const QString& tty)> inject;
        std::function<void(std::chrono::milliseconds)> pause;
        std::function<void(const QString& line)> realtimeLog;

        /// /proc, the injector, real pauses and the realtime log; the caller gives the
        /// registry and the session's terminal.
        [[nodiscard]] static Dependencies system(
            TerminalInputInjector& injector,
            std::function<std::optional<CodexRemoteSessionState>(const QString&)> findSession,
            std::function<std::optional<QString>(const QString&, const std::optional<QString>&)> resolveSessionTTY);
    };

    static constexpr int attempts = 3;
    static constexpr std::chrono::milliseconds retryPause{400};

    explicit CodexRemoteTUIPermission(Dependencies dependencies) : m_deps(std::move(dependencies)) {}

    /// The terminals running the session's remote interface, in process order, each judged on its
    /// screen; without one, the session's own terminal when the app knows it.
    [[nodiscard]] QList<Candidate> findCodexRemoteTUITerminals(const CodexRemoteSessionState& session,
                                                               const QString& sessionId, const QString& tool,
                                                               const QString& description) const;
    /// Types the decision's keys into the first terminal that shows the prompt; three tries
    /// 0.4 s apart while none is found or the typing fails. True once the keys went in.
    [[nodiscard]] bool injectCodexRemoteTUIPermissionDecision(const QString& sessionId, const QString& decision,
                                                              const QString& tool, const QString& description) const;
    /// True when a terminal of the session's remote interface shows the prompt, false when every
    /// one was read and none does; absent without a remote session, a terminal or a readable screen.
    [[nodiscard]] std::optional<bool> isCodexRemoteTUIPermissionVisible(const QString& sessionId, const QString& tool,
                                                                        const QString& description) const;

private:
    [[nodiscard]] Candidate judge(const QString& tty, const CodexRemoteSessionState& session, const QString& sessionId,
                                  const QString& tool, const QString& description) const;

    Dependencies m_deps;
};
