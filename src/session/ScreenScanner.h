#pragma once

#include "session/CodexMcpScreenPoll.h"
#include "session/ScreenScanTypes.h"
#include "session/TuiScanPass.h"
#include "session/TuiStateSync.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class Clock;
class ClockTimer;
class PermissionBoard;
class SessionStore;
class TerminalBindings;

/// The 2 s screen poll: the Codex MCP screen check, then the interactive terminal-UI scan that
/// reads agents' terminals, turns what waits for the user into a `TuiState` for the phone and
/// learns which terminal shows which session. Each pass chooses its targets on the main
/// thread, captures and parses off it, and applies the results back on it. Main thread only.
class ScreenScanner {
public:
    static constexpr std::chrono::seconds pollInterval{2};
    static constexpr double liveCodexPassInterval = 2.0;
    static constexpr double worthScanningPassInterval = 12.0;
    static constexpr double idlePassInterval = 45.0;
    static constexpr double recentActivityWindow = 600.0;
    static constexpr int uploaderTargetsAsked = 24;
    static constexpr double sweepInterval = 60.0;

    ScreenScanner(SessionStore& store, TerminalBindings& bindings, PermissionBoard& board, ScreenScanLinks& links,
                  CodexScreenApprovals& codexApprovals, ScreenScanProbes probes, std::shared_ptr<Clock> clock,
                  ScanDispatch dispatch = ScanDispatch::standard());
    ~ScreenScanner();
    Q_DISABLE_COPY_MOVE(ScreenScanner)

    /// Keeps the session's terminal and its latest Codex screen, through the bindings.
    void storeCodexScreen(const QString& sessionId, const QString& tty, const QString& text,
                          const QDateTime& capturedAt);

    /// Starts the repeating poll; once.
    void startScreenPolling();
    /// One tick of the poll: the Codex MCP check, then the interactive scan.
    void tick();

    // The interactive scan: schedule and targets.
    void scanInteractiveTuiScreens();
    [[nodiscard]] bool shouldSweepTerminals(bool worthScanning, bool codexActive, const QDateTime& now);
    [[nodiscard]] QList<TuiScanTarget> chooseTargets(const QDateTime& now, bool worthScanning,
                                                     QSet<QString>& uploaderIds);
    [[nodiscard]] bool isTuiScanInFlight() const { return m_tuiScanInFlight; }
    [[nodiscard]] const std::optional<QDateTime>& lastInteractiveTuiScreenPollAt() const { return m_lastTuiPollAt; }
    /// Per session, the signature of the state the backend last took; "" for a cleared state.
    [[nodiscard]] const QHash<QString, QString>& lastTuiStateSignatures() const { return m_tuiStates.signatures(); }

    /// Drops bookkeeping of Codex screen checks that can no longer matter.
    void pruneCodexScreenBookkeeping(const QDateTime& now);

    /// The main-thread step.
    void applyTuiScanResults(const TuiScanPass::Outcome& outcome);

    void forgetStaleTuiStates(const QSet<QString>& uploaderIds);

    SessionStore& m_store;
    TerminalBindings& m_bindings;
    PermissionBoard& m_board;
    ScreenScanLinks& m_links;
    CodexScreenApprovals& m_codexApprovals;
    ScreenScanProbes m_probes;
    std::shared_ptr<Clock> m_clock;
    OwnedScanDispatch<ScreenScanner> m_dispatch;
    std::unique_ptr<ClockTimer> m_pollTimer;

    CodexMcpScreenPoll m_codexMcpPoll;

    bool m_tuiScanInFlight = false;
    std::optional<QDateTime> m_lastTuiPollAt;
    std::optional<QDateTime> m_lastSweepAt;
    TuiStateSync m_tuiStates;
};
