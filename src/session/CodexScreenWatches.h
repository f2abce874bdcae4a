#pragma once

#include "session/CodexPermissionProbes.h"
#include "session/CodexScreenCapture.h"
#include "session/ScreenScanTypes.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>

class Clock;
class ClockTimer;
class CodexScreenCards;
class PermissionBoard;
class SessionStore;
class TerminalBindings;

/// The looks at Codex sessions' terminals for an approval prompt: a request the screen did not
/// confirm yet is looked for again as the throttle allows while its watch lasts, a rollout that
/// asked for an escalation has its session's screen watched briefly, and a sweep reads the
/// working sessions' screens, one at a time. What a look finds becomes a card through
/// `CodexScreenCards`. Main thread only; screens are captured in the background.
class CodexScreenWatches final {
public:
    CodexScreenWatches(SessionStore& store, PermissionBoard& board, TerminalBindings& bindings,
                       CodexScreenCards& cards, CodexPermissionProbes probes, std::shared_ptr<Clock> clock,
                       ScanDispatch dispatch);
    ~CodexScreenWatches();
    CodexScreenWatches(const CodexScreenWatches&) = delete;
    CodexScreenWatches& operator=(const CodexScreenWatches&) = delete;

    /// One request's look at its screen, as asked for.
    struct ImmediateScan {
        QString sessionId;
        QString dedupKey;
        QString transcriptPath;
        QString projectPath;
        QString description;
        QString expected;  ///< the command, trimmed
        QString reason;
    };
    /// Looks for the request's prompt now, and again while its watch lasts.
    void lookForRequest(const ImmediateScan& scan);
    /// Sweeps the working Codex sessions' screens, unless a sweep is under way or just began.
    void sweep(const QString& reason);
    /// The session's rollout was written with an escalation request in its tail: its terminal
    /// is looked at for the prompt at once and for a short while after.
    void watchAfterRolloutChange(const QString& sessionId, const QString& rolloutPath);
    [[nodiscard]] bool isSweepInFlight() const { return m_sweepInFlight; }

private:
    struct ScreenWatch {
        QDateTime startedAt;
        std::shared_ptr<ClockTimer> nextLook;
    };
    struct RolloutWatch {
        QString rolloutPath;
        QDateTime until;
        std::optional<QDateTime> lastLook;
        bool lookInFlight = false;
        std::shared_ptr<ClockTimer> nextLook;
    };
    using ScanTarget = CodexScanTarget;
    using Capture = CodexScreenCapture;

    void applyImmediateScan(const ImmediateScan& scan, const ScanTarget& target, const std::optional<Capture>& capture,
                            std::optional<bool> state);
    /// After a look: the next one once the throttle allows, while the request is in its watch
    /// and neither shown nor settled.
    void keepWatchingScreen(const ImmediateScan& scan);
    void applySweptScreen(const ScanTarget& target, const Capture& capture, const QString& reason);
    /// The session's captured screen when it shows an approval prompt.
    [[nodiscard]] static std::optional<Capture> capturePromptScreen(const CodexPermissionProbes& probes,
                                                                    const ScanTarget& target);
    void lookAtRolloutScreen(const QString& sessionId);
    void applyRolloutScreenLook(const ScanTarget& target, const std::optional<Capture>& shown);

    SessionStore& m_store;
    PermissionBoard& m_board;
    TerminalBindings& m_bindings;
    CodexScreenCards& m_cards;
    CodexPermissionProbes m_probes;
    std::shared_ptr<Clock> m_clock;
    OwnedScanDispatch<CodexScreenWatches> m_dispatch;
    /// Requests looked for on their screens, by "<session id>:<dedup key>"; a request keeps its
    /// entry after its watch ended, so that its watch runs once.
    QHash<QString, ScreenWatch> m_screenWatches;
    /// Sessions whose screens are looked at after an escalation in their rollouts.
    QHash<QString, RolloutWatch> m_rolloutWatches;
    bool m_sweepInFlight = false;
    /// Start of the last sweep over every working Codex screen.
    std::optional<QDateTime> m_lastSweep;
};
