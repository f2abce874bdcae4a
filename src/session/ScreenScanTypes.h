#pragma once

#include "terminal/ScreenMatching.h"
#include "terminal/TerminalScreenReader.h"
#include "terminal/TuiState.h"
#include "transcripts/ConversationInfo.h"
#include "transcripts/codex/CodexApprovals.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class TerminalInputInjector;

// ── Records of one scan pass, copied from the background step to the main thread ──────────────

/// One captured terminal screen, escapes stripped; cached per tty for one pass.
struct CapturedScreen {
    QDateTime capturedAt;
    QString text;
};

/// The terminal found for one session.
struct TerminalBinding {
    QString tty;
    std::optional<QString> cwd;
    QString agentType;
};

/// A Codex session's screen, kept for the Codex shell and MCP permission checks.
struct CodexScreenRecord {
    QString tty;
    QDateTime capturedAt;
    QString text;
    std::optional<QString> projectPath;
    std::optional<QString> sessionFile;
};

/// What one pass saw for a session, to be sent to the backend when it changed.
struct TuiStateUpdate {
    QString sessionId;
    std::optional<TuiState> state;
    QString signature;  ///< "" without a state
};

/// A session the backend mirror offers for scanning.
struct UploaderScanTarget {
    QString sessionId;
    std::optional<QString> projectPath;
    QString agentType;
    QDateTime lastActivity;
};

/// A Codex session whose terminal is known, for the Codex MCP screen check.
struct CodexMcpScreenScanTarget {
    QString sessionId;
    QString sessionFile;
    QString projectPath;
    QString tty;
};

/// What the rollout says of a Codex shell escalation.
enum class EscalationPending { pending, notPending, unknown };

// ── What the scans reach outside the session model ───────────────────────────────────────────

/// The backend mirror and the session lifecycle as the screen scans use them; the controller
/// wires the real ones. Called on the main thread.
class ScreenScanLinks {
public:
    virtual ~ScreenScanLinks() = default;

    // Backend mirror.
    [[nodiscard]] virtual bool hasUploader() const = 0;
    [[nodiscard]] virtual QList<UploaderScanTarget> tuiScanTargets(const QDateTime& now, int limit,
                                                                   double windowSecs) = 0;
    /// Writes the session's terminal-UI state (none clears it); runs by itself and reports on the
    /// main thread whether the write went through.
    virtual void syncTuiState(const QString& sessionId, const std::optional<TuiState>& state,
                              const std::optional<QDateTime>& capturedAt, std::function<void(bool ok)> done) = 0;

    // Session lifecycle.
    /// The recorded terminal of the session (also under a short form of its id), when valid.
    [[nodiscard]] virtual std::optional<QString> validTerminalTty(const QString& sessionId) = 0;
    virtual void recordTerminalSession(const QString& sessionId, const QJsonObject& terminal,
                                       std::optional<ConversationReader::AgentType> agent) = 0;
};

/// The Codex permission detection as the screen scans see it: the approvals a captured screen
/// shows, and the sessions whose screens the MCP check reads.
class CodexScreenApprovals {
public:
    virtual ~CodexScreenApprovals() = default;

    /// Sets the Codex shell permission shown on the screen; true when the session now holds it.
    virtual bool checkCodexBashPermissionOnScreen(const QString& sessionId, const std::optional<QString>& sessionFile,
                                                  const std::optional<QString>& projectPath, const QString& screenText,
                                                  const std::optional<QString>& description,
                                                  const std::optional<QString>& dedupKey) = 0;
    /// Hands approvals seen on a screen to the MCP permission candidates; true when taken.
    virtual bool scheduleCodexMcpPermissionCandidate(const QList<ConversationReader::CodexMcpPermissionPending>& approvals,
                                                     const QString& sessionId, const QString& sessionFile,
                                                     const QDateTime& observedAt, bool screenConfirmed) = 0;
    [[nodiscard]] virtual QList<CodexMcpScreenScanTarget> codexMcpScreenScanTargets(int limit) = 0;
};

/// The slow reads of a pass, all run off the main thread; tests hand in their own.
struct ScreenScanProbes {
    std::function<std::optional<TerminalScreenReader::Snapshot>(const QString& tty, double maxAgeSecs)>
        captureVisibleScreen;
    /// The agent process's terminal from the process table, the working directory allowed.
    std::function<std::optional<QString>(const QString& sessionId, const std::optional<QString>& projectPath,
                                         const QString& agentName, const std::optional<QString>& sessionFile)>
        findTTYDirect;
    /// Every terminal that runs an agent.
    std::function<QList<SweptTerminal>()> runningAgentTerminals;
    ScreenMatching::RecentSessionsReader recentSessions;
    /// Whether the screen shows Codex's shell approval prompt with a command.
    std::function<bool(const QString& text)> showsCodexCommandPrompt;
    std::function<EscalationPending(const QString& sessionId)> codexBashEscalationPending;
    /// The parent of a Codex sub-agent's rollout; none for a main session.
    std::function<std::optional<QString>(const QString& sessionFile)> codexParentSessionId;

    /// The injector's captures, /proc and the agents' files.
    [[nodiscard]] static ScreenScanProbes standard(TerminalInputInjector& injector);
};

/// Where a pass's halves run: the background step on the thread pool, the results on the main thread.
struct ScanDispatch {
    std::function<void(std::function<void()>)> runInBackground;
    std::function<void(std::function<void()>)> postToMain;

    [[nodiscard]] static ScanDispatch standard();
};

/// `ScanDispatch` for one owner, which holds it as a member: work it runs in the background
/// that starts after the owner is gone does nothing, since what it would call (the probes the
/// owner was lent) may have gone with it, and each step it posts runs on the main thread, handed
/// the owner, while the owner lives.
template <class Owner>
class OwnedScanDispatch {
public:
    /// Hands each step of the background work to the main thread.
    using Post = std::function<void(std::function<void(Owner&)>)>;

    OwnedScanDispatch(Owner& owner, ScanDispatch dispatch)
        : m_dispatch(std::move(dispatch)), m_owner(std::make_shared<Owner*>(&owner))
    {
    }
    Q_DISABLE_COPY_MOVE(OwnedScanDispatch)

    void run(std::function<void(const Post&)> work) const
    {
        m_dispatch.runInBackground([post = m_dispatch.postToMain, weak = owner(), work = std::move(work)] {
            if (weak.expired())
                return;
            work([&post, weak](std::function<void(Owner&)> step) {
                post([weak, step = std::move(step)] {
                    if (const auto self = weak.lock())
                        step(**self);
                });
            });
        });
    }
    /// The owner while it lives, for callbacks it lends out.
    [[nodiscard]] std::weak_ptr<Owner*> owner() const { return m_owner; }
    /// For the owner's parts, which run their own work.
    [[nodiscard]] const ScanDispatch& dispatch() const { return m_dispatch; }

private:
    ScanDispatch m_dispatch;
    std::shared_ptr<Owner*> m_owner;
};
