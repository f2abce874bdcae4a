#pragma once

#include "session/DisplayMode.h"
#include "session/IslandFeed.h"
#include "session/RefreshSnapshot.h"
#include "session/SessionServices.h"
#include "session/SessionTypes.h"
#include "shared/Agent.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AccessibilityManager;
class AccessibilityTrust;
class AgentStatusTable;
class ClearedSessionLinks;
class Clock;
class CompactionDisplay;
class DisplayState;
class DoneCardQueue;
class DoneTurnGate;
class EnvironmentMonitor;
class IdleSweep;
class IslandViewModelPrivate;
class PermissionBoard;
class PermissionExecutionMonitor;
class ProjectHistory;
class PromptActivation;
class RefreshCoordinator;
class SessionLifecycle;
class SessionStore;
class SessionTerminals;
class SoundPlayer;
class StoppedSessions;
class SubagentIndex;
class TerminalBindings;
class TtyDevice;
class TurnEnds;
class UsageDataProvider;
class Workspace;

/// The island's observable session model. Main thread only.
class IslandViewModel : public IslandFeed, public SessionRefresh {
    Q_OBJECT

public:
    /// Least time between two unforced refresh passes.
    static constexpr std::chrono::seconds refreshThrottle{2};

    /// With the trust layer of its accessibility tracking, the terminal devices its bindings
    /// check ttys with, the desktop's applications its status table tells hosts by, the clock of
    /// its times and timers, where sessions and projects are read from, the usage provider its
    /// timer refreshes and the player of the lifecycle's sounds (both outliving the model).
    IslandViewModel(std::shared_ptr<AccessibilityTrust> trust, std::shared_ptr<TtyDevice> ttys,
                    std::shared_ptr<Workspace> workspace, std::shared_ptr<Clock> clock, SessionSources sources,
                    UsageDataProvider& usage, SoundPlayer& sounds, QObject* parent = nullptr);
    ~IslandViewModel() override;

    // The size of the island; its state and the settings that follow the backend are
    // DisplayState's.
    void setDisplayMode(DisplayMode mode) override;
    void toggleExpanded() override;

    // Services the model holds.
    /// The model's time; its notes are stamped by it.
    [[nodiscard]] const std::shared_ptr<Clock>& clock() const override;
    [[nodiscard]] AccessibilityManager& accessibility() const;
    /// The controller's provider, the one that is refreshed.
    [[nodiscard]] UsageDataProvider& usageProvider() const;

    /// Brings the banner back, re-checks the permission and keeps polling while it is missing;
    /// asks for it (when `prompt`) at most once until it has been seen granted. Always true.
    bool refreshAccessibilityGate(bool prompt);

    // Sessions and their refresh; the published list is the store's, the schedule RefreshCoordinator's.
    /// When passes run, whether one runs, when the last began; its results are merged in fixed
    /// phases, without touching the disk.
    [[nodiscard]] RefreshCoordinator& refreshCoordinator() const;
    [[nodiscard]] bool hasCompletedInitialScan() const override;
    /// Rereads every session off the main thread, one pass at a time; unforced requests closer
    /// than `refreshThrottle` to the last pass collapse into one deferred pass, and requests
    /// that come while a pass runs get one more pass right after it.
    void refresh(bool force) override;

    // Notes between hook events and refreshes, and what the merge derives from them.
    /// The one home of per-session notes; the views read them through its queries.
    [[nodiscard]] SessionStore& sessionStore() const;
    /// The sub-agent links of the last merge.
    [[nodiscard]] SubagentIndex& subagents() const;
    /// The owners the session lists read.
    [[nodiscard]] SessionListSources listSources() const override;

    // The permission board owns the pending cards and questions, their resolutions, deferred
    // syncs and timers.
    [[nodiscard]] PermissionBoard& permissionBoard() const;

    // The owners of the model's state; the views and the app bind them directly.
    [[nodiscard]] DisplayState& display() const override;
    [[nodiscard]] DoneCardQueue& doneCards() const;
    [[nodiscard]] DoneTurnGate& doneTurnGate() const;
    [[nodiscard]] ProjectHistory& projectHistory() const;
    [[nodiscard]] TerminalBindings& terminalBindings() const;
    [[nodiscard]] SessionLifecycle& lifecycle() const;
    [[nodiscard]] PromptActivation& promptActivation() const;
    [[nodiscard]] TurnEnds& turnEnds() const;
    [[nodiscard]] StoppedSessions& stops() const;
    [[nodiscard]] CompactionDisplay& compaction() const;
    [[nodiscard]] ClearedSessionLinks& clearedSessions() const;

    /// Where the app sets the Codex permission checks the model's parts ask.
    [[nodiscard]] CodexChecksPort& codexChecks() const;

    /// The index of the session's conversation: its exact id first, then its short or compact form.
    [[nodiscard]] std::optional<qsizetype> conversationIndexForSession(const QString& sessionId) const;

    void setSessionMirror(SessionMirror* mirror);
    /// Runs `call` on the mirror after the current main-thread work, when a mirror is set.
    void startMirrorTask(std::function<void(SessionMirror&)> call);
    /// Sees every refresh pass's freshly read conversations, off the main thread, before the
    /// pass gathers its facts; none while no account is paired.
    using ConversationEventSink = std::function<void(const QList<ConversationReader::ConversationInfo>&)>;
    void setConversationEventSink(ConversationEventSink sink);

    // Work that runs while nothing arrives: the poll, the idle sweep (IdleSweep's), and the
    // "/clear" links of each merge (ClearedSessionLinks').
    static constexpr std::chrono::seconds pollInterval{10};
    static constexpr std::chrono::seconds idleSweepInterval{30};
    static constexpr std::chrono::seconds usageRefreshInterval{60};
    /// How often the terminals of the sessions shown running are checked for their agent.
    static constexpr std::chrono::seconds agentExitCheckInterval{3};
    /// Starts the poll, the usage refresh (its first at once), the idle sweep and the check for
    /// agents gone from their terminals, each unless it runs; the island window calls it on show.
    void startTimers();
    [[nodiscard]] bool areTimersRunning() const;
    [[nodiscard]] IdleSweep& idleSweep() const;

    // Hook events; HookRouter hands each to the owners it changes.
    /// One event from the hook socket, with its whole payload, in arrival order.
    virtual void handleEvent(const QString& event, const QJsonObject& payload);

    // The execution monitor: a card whose command runs in its terminal was answered there; its
    // ticks and batches are the monitor's, the checks and the settling the permission board's.
    [[nodiscard]] PermissionExecutionMonitor& executionMonitor() const;

    /// An account was adopted (at start or by a pairing during the run): the next merge restores
    /// its pending permissions and hands it the recent history.
    void accountAdopted();

    /// An unforced refresh, at most once per `refreshThrottle`; calls in between are dropped.
    void throttledRefresh() override;
    // Terminals; the bindings are TerminalBindings'.
    /// The terminals' side of the lifecycle: screens and ttys, asked off the main thread.
    void setSessionTerminals(SessionTerminals* terminals);
    /// The names of the collaborators the app gives the model after making it (the session
    /// mirror, the terminals and the Codex checks) that are still missing; empty once the app is
    /// composed.
    [[nodiscard]] QStringList unfilledPorts() const;

    // Agent programs: coarse status from their processes and logs, and where they run.
    [[nodiscard]] const AgentStatusTable& agentStatus() const;
    /// Records the status and refreshes the sessions where the change asks for it.
    void applyStatusUpdate(const StatusUpdate& update);
    [[nodiscard]] EnvironmentMonitor& environment();

private:
    friend class IslandViewModelPrivate;
    std::unique_ptr<IslandViewModelPrivate> d;
};
