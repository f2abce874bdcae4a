#pragma once

#include "session/CodexDecisionWatches.h"
#include "session/CodexDetectionParts.h"
#include "session/CodexScreenCapture.h"
#include "session/CodexScreenCards.h"
#include "session/CodexScreenWatches.h"
#include "session/ScreenScanTypes.h"
#include "session/SessionServices.h"
#include "session/TranscriptReads.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class ClockTimer;
class CodexRemoteTUIPermission;

/// Decides when a Codex approval request learned from a rollout, an MCP elicitation or a screen
/// is really waiting on the terminal: it reads the approval prompt off captured screens, holds
/// requests back for short grace periods, confirms them against the visible screen, raises
/// their cards and watches the rollout after a decision until the request is gone.
///
/// Main thread only. Screens are captured and rollouts read on the thread pool; every result
/// comes back to the main thread, where alone the session model is read and written. Queued
/// work holds the detector weakly.
class CodexPermissionDetector final : public CodexPermissionChecks, public CodexScreenApprovals {
public:
    /// How long a captured screen answers the screen checks.
    static constexpr double screenCacheMaxAge = 1.0;
    /// How long a look at the remote terminal interfaces answers for a request.
    static constexpr double remoteTUIVerdictMaxAge = 3.0;
    /// A request the screen does not confirm waits this long before it is looked at again.
    static constexpr double graceSecs = 1.0;
    static constexpr double shortestRecheckSecs = 0.05;
    /// At most one immediate scan per request, and one visible scan, in this time.
    static constexpr double scanThrottleSecs = 0.5;
    /// A request whose prompt an immediate scan does not find is looked for again, as often as
    /// the throttle allows, for this long after its first scan: Codex may draw the prompt a
    /// moment after it writes the request.
    static constexpr double screenWatchSecs = 10.0;
    /// After its rollout asked for an escalation, a session's screen is looked at for the
    /// prompt, as often as the throttle allows, for this long after the rollout's last write.
    static constexpr double rolloutScreenWatchSecs = 1.0;
    static constexpr int visibleScanTargets = 16;
    static constexpr double resolvedWindowSecs = 60.0;
    static constexpr double escalatedStartWindowSecs = 120.0;
    static constexpr double mcpCandidateDelaySecs = 1.0;
    /// A pending MCP card whose screen cannot be read stays while younger than this.
    static constexpr double unreadableMcpKeepSecs = 75.0;
    /// A young request whose screen cannot be told stays this long.
    static constexpr double partialGraceSecs = 10.0;

    explicit CodexPermissionDetector(CodexDetectionParts parts, ScanDispatch dispatch = ScanDispatch::standard());
    ~CodexPermissionDetector() override;
    Q_DISABLE_COPY_MOVE(CodexPermissionDetector)

    // Screen states, from screens captured at most `screenCacheMaxAge` ago.
    [[nodiscard]] std::optional<QString> cachedVisibleScreenText(const QString& sessionId, double maxAgeSecs);
    [[nodiscard]] std::optional<bool> codexScreenStateForSession(const QString& sessionId,
                                                                 const QString& command) override;
    [[nodiscard]] std::optional<bool> codexVisibleScreenState(const QString& sessionId, const QString& tool,
                                                              const QString& description) override;
    /// From the last look at the session's remote terminal interfaces, if recent; a look that
    /// is due runs in the background and answers the calls after it.
    [[nodiscard]] std::optional<bool> isCodexRemoteTUIPermissionVisible(const QString& sessionId, const QString& tool,
                                                                        const QString& description) override;
    /// Where the remote terminal interfaces of the app's Codex sessions are found; none before
    /// the backend link exists.
    void setRemoteTUIPermission(std::shared_ptr<const CodexRemoteTUIPermission> remote) { m_remoteTUI = std::move(remote); }

    // Whether a request is still shown, for the sync and the merge.
    [[nodiscard]] bool isCodexPromptOnCachedScreen(const QString& sessionId) override;
    [[nodiscard]] bool isCodexBashPromptOnScreen(const QString& sessionId, const QString& dedupKey) override;
    [[nodiscard]] bool isCodexApprovalStillOnScreen(const ConversationReader::ConversationInfo& conversation,
                                                    const QString& tool, const QString& description) override;
    [[nodiscard]] bool isCodexPermissionVisibleOnScreen(const ConversationReader::ConversationInfo& conversation,
                                                        const QString& tool, const QString& description) override;
    [[nodiscard]] bool shouldKeepCodexPermissionInGrace(const PermissionInfo& permission) override;
    [[nodiscard]] bool shouldPreserveVisibleCodexPermission(const QString& sessionId, const QString& dedupKey) override;
    [[nodiscard]] bool hasRecentCodexEscalatedToolStart(const QString& sessionId, const QString& key,
                                                        double windowSecs) override;

    // Looks at screens for a prompt.
    void requestImmediateCodexScreenScan(const QString& sessionId, const QString& dedupKey,
                                         const QString& transcriptPath, const QString& projectPath,
                                         const QString& description, const QString& command,
                                         const QString& reason) override;
    void scanVisibleCodexPermissions(const QString& reason) override;
    /// The session's rollout was written with an escalation request in its tail: its terminal
    /// is looked at for the prompt at once and for a short while after, so the card does not
    /// wait for a parse that lists the request.
    void watchScreenAfterRolloutChange(const QString& sessionId, const QString& rolloutPath);
    /// Working Codex sessions without a card whose terminal is known, latest activity first.
    [[nodiscard]] QList<CodexMcpScreenScanTarget> codexMcpScreenScanTargets(int limit) override;
    /// Raises the shell card of the prompt on `screenText` (with the given description and key,
    /// else the screen's); true when the session now holds it.
    bool checkCodexBashPermissionOnScreen(const QString& sessionId, const std::optional<QString>& sessionFile,
                                          const std::optional<QString>& projectPath, const QString& screenText,
                                          const std::optional<QString>& description,
                                          const std::optional<QString>& dedupKey) override;

    // Shell escalations from the rollout.
    bool handleCodexPermissionFromFileWatch(const QString& sessionId, const QString& path,
                                            const CodexRolloutRead& read) override;
    void scheduleCodexPermissionRecheck(const QString& sessionId, const QString& dedupKey,
                                        const QString& workItemKey, const QString& transcriptPath, double delaySecs,
                                        const QString& reason) override;

    // MCP and edit approvals.
    bool scheduleCodexMcpPermissionCandidate(const QList<ConversationReader::CodexMcpPermissionPending>& requests,
                                             const QString& sessionId, const QString& path,
                                             const QDateTime& observedAt, bool screenConfirmed) override;
    void resolveCodexMcpPermissionFromJSONL(const QString& sessionId, const QString& path,
                                            const QDateTime& modifiedAt) override;
    void cancelCodexMcpPermissionCandidates(const QString& sessionId, const std::optional<QString>& requestId,
                                            const QString& reason) override;

    void scheduleCodexPostDecisionRechecks(const QString& sessionId, const QString& transcriptPath,
                                           const QString& decision) override;

    // What the detector's parts share.
    using ScanTarget = CodexScanTarget;
    using Capture = CodexScreenCapture;
    /// A capture of the tty, or, without one, of the terminal found for the session.
    [[nodiscard]] static std::optional<Capture> captureSessionScreen(const CodexPermissionProbes& probes,
                                                                     const ScanTarget& target, bool allowCwdFallback);

private:
    struct FileWatchContext;

    void handleRequest(const FileWatchContext& context, const ConversationReader::CodexPermissionPending& request);
    void setCodexPermissionFromJSONL(const FileWatchContext& context,
                                     const ConversationReader::CodexPermissionPending& request,
                                     const QString& description, const QString& dedupKey);
    void recheckCodexPermission(const QString& sessionId, const QString& dedupKey, const QString& firstSeenKey,
                                const QString& transcriptPath, const QString& reason, const CodexRolloutRead& read);

    const CodexDetectionParts m_parts;
    OwnedScanDispatch<CodexPermissionDetector> m_dispatch;

    /// Grace rechecks by first-seen key; a newer one replaces the older.
    QHash<QString, std::shared_ptr<ClockTimer>> m_graceRechecks;
    CodexScreenCards m_screenCards;
    CodexScreenWatches m_screenWatches;
    CodexDecisionWatches m_decisionWatches;

    std::shared_ptr<const CodexRemoteTUIPermission> m_remoteTUI;
    struct RemoteTUIVerdict {
        std::optional<bool> visible;
        QDateTime at;
    };
    /// The last look at the remote interfaces, by request ("<session id>|<tool>|<description>").
    QHash<QString, RemoteTUIVerdict> m_remoteTUIVerdicts;
    QSet<QString> m_remoteTUILooksInFlight;
};
