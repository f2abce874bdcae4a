#pragma once

#include "session/ScreenScanTypes.h"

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
    static constexpr double codexMcpPassInterval = 8.0;
    static constexpr int codexMcpTargetsAsked = 12;
    static constexpr int codexMcpTargetsPerPass = 6;
    static constexpr double codexMcpTieWindow = 0.5;
    static constexpr double liveCodexPassInterval = 2.0;
    static constexpr double worthScanningPassInterval = 12.0;
    static constexpr double idlePassInterval = 45.0;
    static constexpr double recentActivityWindow = 600.0;
    static constexpr int uploaderTargetsAsked = 24;
    static constexpr double sweepInterval = 60.0;
    /// Characters of screen text kept, from its end.
    static constexpr qsizetype keptScreenCharacters = 12000;

    ScreenScanner(SessionStore& store, TerminalBindings& bindings, const PermissionBoard& board, ScreenScanLinks& links,
                  ScreenScanProbes probes, std::shared_ptr<Clock> clock, ScanDispatch dispatch = ScanDispatch::standard());
    ~ScreenScanner();
    ScreenScanner(const ScreenScanner&) = delete;
    ScreenScanner& operator=(const ScreenScanner&) = delete;

    /// Keeps the session's terminal and its latest Codex screen, through the bindings.
    void storeCodexScreen(const QString& sessionId, const QString& tty, const QString& text,
                          const QDateTime& capturedAt);

    /// Starts the repeating poll; once.
    void startScreenPolling();
    /// One tick of the poll: the Codex MCP check, then the interactive scan.
    void tick();

    // The Codex MCP screen check (ScreenScanner.cpp).
    void pollCodexMcpScreens();
    /// Longest waiting first (never captured before all); last-capture times within the tie
    /// window order by session id.
    static void sortCodexMcpTargets(QList<CodexMcpScreenScanTarget>& targets,
                                    const QHash<QString, QDateTime>& lastScanBySessionId);
    [[nodiscard]] bool isCodexMcpScanInFlight() const { return m_codexMcpScanInFlight; }
    [[nodiscard]] const QHash<QString, QDateTime>& codexMcpLastScanBySessionId() const { return m_codexMcpLastScan; }

    // The interactive scan: schedule and targets (ScreenScanner_schedule.cpp).
    void scanInteractiveTuiScreens();
    [[nodiscard]] bool shouldSweepTerminals(bool worthScanning, bool codexActive, const QDateTime& now);
    [[nodiscard]] QList<TuiScanTarget> chooseTargets(const QDateTime& now, bool worthScanning,
                                                     QSet<QString>& uploaderIds);
    [[nodiscard]] bool isTuiScanInFlight() const { return m_tuiScanInFlight; }
    [[nodiscard]] const std::optional<QDateTime>& lastInteractiveTuiScreenPollAt() const { return m_lastTuiPollAt; }
    /// Per session, the signature of the state the backend last took; "" for a cleared state.
    [[nodiscard]] const QHash<QString, QString>& lastTuiStateSignatures() const { return m_lastSignatures; }

    /// Drops bookkeeping of Codex screen checks that can no longer matter.
    void pruneCodexScreenBookkeeping(const QDateTime& now);

    /// What the background step of a pass hands to the main thread.
    struct TuiScanOutcome {
        QHash<QString, CodexScreenRecord> codexBashCandidates;
        QHash<QString, TerminalBinding> bindings;
        QList<TuiStateUpdate> updates;
        QDateTime scanTime;
    };
    /// The background step: capture, parse and sweep (ScreenScanner_capture.cpp).
    [[nodiscard]] static TuiScanOutcome captureInteractiveTuiScreens(const QDateTime& scanTime,
                                                                      const QList<TuiScanTarget>& targets, bool sweep,
                                                                      bool hasUploader, const ScreenScanProbes& probes);
    /// The main-thread step (ScreenScanner_apply.cpp).
    void applyTuiScanResults(const TuiScanOutcome& outcome);

    struct CodexMcpCapture {
        CodexMcpScreenScanTarget target;
        QDateTime capturedAt;
        QString text;
    };
    [[nodiscard]] static QList<CodexMcpCapture> captureCodexMcpScreens(const QList<CodexMcpScreenScanTarget>& targets,
                                                                       const ScreenScanProbes& probes);
    void applyCodexMcpScreenResults(const QList<CodexMcpCapture>& captures);
    void forgetStaleTuiStates(const QSet<QString>& uploaderIds);
    /// Sends the state unless that signature is already stored or on its way; the signature is
    /// stored once the backend took it, so a failed write is sent again by a later pass.
    void sendTuiState(const QString& sessionId, const std::optional<TuiState>& state, const QString& signature,
                      const std::optional<QDateTime>& capturedAt);

    SessionStore& m_store;
    TerminalBindings& m_bindings;
    const PermissionBoard& m_board;
    ScreenScanLinks& m_links;
    ScreenScanProbes m_probes;
    std::shared_ptr<Clock> m_clock;
    ScanDispatch m_dispatch;
    std::shared_ptr<ScreenScanner*> m_self = std::make_shared<ScreenScanner*>(this);  // lent out weakly
    std::unique_ptr<ClockTimer> m_pollTimer;

    bool m_codexMcpScanInFlight = false;
    std::optional<QDateTime> m_lastCodexMcpPollAt;
    QHash<QString, QDateTime> m_codexMcpLastScan;

    bool m_tuiScanInFlight = false;
    std::optional<QDateTime> m_lastTuiPollAt;
    std::optional<QDateTime> m_lastSweepAt;
    QHash<QString, QString> m_lastSignatures;
    /// The write last started per session, and its number; an older write's answer is ignored.
    struct SyncInFlight {
        QString signature;
        quint64 number = 0;
    };
    QHash<QString, SyncInFlight> m_syncsInFlight;
    quint64 m_syncCounter = 0;
};
