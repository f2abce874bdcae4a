#pragma once

#include "session/ScreenScanTypes.h"
#include "session/TranscriptReads.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <functional>
#include <memory>

class Clock;
class ClockTimer;
class PermissionBoard;
class SessionLifecycle;
class SessionRefresh;
class SessionStore;

/// Watches a Codex session's rollout for a minute after a decision on one of its approvals: a
/// cancelled or finished turn goes to the lifecycle, a shell escalation the rollout no longer
/// holds leaves the island, and a denial the rollout has not followed 15 s later forces the
/// turn's cancellation. One watch per session; a newer decision replaces the older one's.
/// Main thread only; the rollout is read in the background.
class CodexDecisionWatches final {
public:
    /// Rechecks after a decision, in seconds after it; the last one ends the watch.
    static constexpr std::array<double, 6> recheckDelays{0.35, 1, 2, 5, 15, 60};

    /// Reads a rollout as a file-activity pass does. Blocking: off the main thread only.
    using ReadRollout = std::function<CodexRolloutRead(const QString& path)>;

    CodexDecisionWatches(SessionStore& store, PermissionBoard& board, SessionLifecycle& lifecycle,
                         SessionRefresh& refresh, ReadRollout readRollout, std::shared_ptr<Clock> clock,
                         ScanDispatch dispatch);
    ~CodexDecisionWatches();
    CodexDecisionWatches(const CodexDecisionWatches&) = delete;
    CodexDecisionWatches& operator=(const CodexDecisionWatches&) = delete;

    void watch(const QString& sessionId, const QString& transcriptPath, const QString& decision);
    [[nodiscard]] bool isWatching(const QString& sessionId) const { return m_watches.contains(sessionId); }

private:
    struct Watch;
    void recheck(const QString& sessionId, double delay);
    void applyRecheck(const QString& sessionId, quint64 watchId, double delay, const CodexRolloutRead& read);
    void waitAfterDecision(const Watch& watch, double delay, const CodexRolloutRead& read);
    void settleResolved(const Watch& watch, double delay);

    SessionStore& m_store;
    PermissionBoard& m_board;
    SessionLifecycle& m_lifecycle;
    SessionRefresh& m_refresh;
    ReadRollout m_readRollout;
    std::shared_ptr<Clock> m_clock;
    OwnedScanDispatch<CodexDecisionWatches> m_dispatch;
    QHash<QString, std::shared_ptr<Watch>> m_watches;
    quint64 m_watchCounter = 0;
};
