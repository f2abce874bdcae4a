#include "session/IslandViewModelPrivate.h"

#include "platform/SoftAssert.h"
#include "services/AccessibilityManager.h"
#include "platform/AccessibilityTrust.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/ProcessTable.h"
#include "session/AgentStatusTable.h"
#include "session/ConversationRecords.h"
#include "session/ClearedSessionLinks.h"
#include "session/CompactionDisplay.h"
#include "session/DisplayState.h"
#include "session/DoneCardQueue.h"
#include "session/DoneTurnGate.h"
#include "session/PendingPermissions.h"
#include "session/PermissionExecutionMonitor.h"
#include "session/ProjectHistory.h"
#include "session/PermissionBoard.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionHolds.h"
#include "session/SessionLifecycle.h"
#include "session/SessionListModels.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/TerminalBindings.h"
#include "session/TerminalLivenessWatch.h"
#include "transcripts/ProjectIdentity.h"

struct IslandViewModelPrivate::LifecycleHostAdapter final : LifecycleHost {
    explicit LifecycleHostAdapter(IslandViewModelPrivate& model) : m_model(model) {}
    SessionMirror* mirror() const override { return m_model.m_mirror; }
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { m_model.startMirrorTask(std::move(call)); }
    void fillProjectDetails(const QString& sessionId, const QString& shownPath,
                            std::function<ConversationReader::ProjectPathAndName()> read) override
    {
        m_model.fillProjectDetails(sessionId, shownPath, std::move(read));
    }
    void requestRefresh(bool force) override { m_model.m_refresh->request(force); }
    void throttledRefresh() override { m_model.m_refresh->requestThrottled(); }
    QString hookSessionId(const QJsonObject& payload) const override { return m_model.resolvedHookSessionId(payload); }
    bool isRecentlyActive(const QString& transcript, ConversationReader::AgentType agent) const override
    {
        return m_model.m_liveness.openTranscripts.contains(transcript) ||
               m_model.m_liveness.recentlyRunningAgents.contains(agent);
    }
    void refreshPastThrottle() override
    {
        m_model.m_refresh->allowNextRequestNow();
        m_model.m_refresh->request(false);
    }
    SessionTerminals* sessionTerminals() const override { return m_model.m_terminals; }
    CodexPermissionChecks* codexChecks() const override { return m_model.m_codexChecks; }

    IslandViewModelPrivate& m_model;
};


struct IslandViewModelPrivate::DoneTurnHostAdapter final : DoneTurnHost {
    explicit DoneTurnHostAdapter(IslandViewModelPrivate& model) : model(model) {}
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { model.startMirrorTask(std::move(call)); }
    std::optional<QString> codexParentSessionId(const ConversationReader::ConversationInfo& conversation) const override
    {
        return model.m_lifecycle->codexParentSessionId(conversation);
    }
    QList<ConversationReader::ConversationInfo> subAgentsOf(const QString& sessionId) const override
    {
        return model.m_subAgentsByParent.value(sessionId);
    }

    IslandViewModelPrivate& model;
};


struct IslandViewModelPrivate::BoardHost final : PermissionBoardHost {
    explicit BoardHost(IslandViewModelPrivate& model) : model(model) {}

    std::optional<ConversationReader::ConversationInfo> hookConversation(const QString& sessionId) const override
    {
        return model.hookConversation(sessionId);
    }
    void fillProjectDetails(const QString& sessionId, const QString& shownPath,
                            std::function<ConversationReader::ProjectPathAndName()> read) override
    {
        model.fillProjectDetails(sessionId, shownPath, std::move(read));
    }
    QString resolvedHookSessionId(const QJsonObject& payload) const override
    {
        return model.resolvedHookSessionId(payload);
    }
    bool isCodexHookSession(const QString& sessionId, const QJsonObject& payload) const override
    {
        return model.isCodexHookSession(sessionId, payload);
    }
    void runHoldingSession(const QString& sessionId, std::function<std::function<void()>()> read) override
    {
        // The board is the model's child: a step that runs while the model lives finds it.
        model.runHoldingSession(sessionId, [read = std::move(read)]() -> MainStep {
            return [step = read()](IslandViewModelPrivate&) { step(); };
        });
    }
    SessionMirror* mirror() const override { return model.m_mirror; }
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { model.startMirrorTask(std::move(call)); }
    CodexPermissionChecks* codexChecks() const override { return model.m_codexChecks; }
    void playPermissionSound(const QString& sessionId) override
    {
        model.playLifecycleSound(SoundPlayer::Event::permissionNeeded, sessionId);
    }

    IslandViewModelPrivate& model;
};

IslandViewModelPrivate::IslandViewModelPrivate(IslandViewModel& face, std::shared_ptr<AccessibilityTrust> trust,
                                               std::shared_ptr<Clock> clock)
    : q(face),
      m_clock(clock ? std::move(clock) : Clock::system()),
      m_display(new DisplayState(&q)),
      m_accessibility(new AccessibilityManager(std::move(trust), m_clock, &q)),
      m_sources(SessionSources::standard(m_clock)),
      m_store(new SessionStore(m_clock, &q)),
      m_executionMonitor(new PermissionExecutionMonitor(m_clock, *m_store, &q)),
      m_doneCards(new DoneCardQueue(m_clock, &q)),
      m_projectHistory(new ProjectHistory(m_sources, &q)),
      m_terminalBindings(new TerminalBindings(
          m_clock, *m_store,
          [this]() -> const QList<ConversationReader::ConversationInfo>& { return m_store->published(); }, &q)),
      m_stops(std::make_unique<StoppedSessions>(m_clock, *m_store)),
      m_lifecycleHost(std::make_unique<LifecycleHostAdapter>(*this)),
      m_livenessWatch(new TerminalLivenessWatch(
          m_clock, ProcessTable::system(),
          {.runningSessions = [this] { return runningTerminalSessions(); },
           .agentGone = [this](const TerminalSessionInfo& gone) { endSessionWhoseAgentLeft(gone); }},
          &q)),
      m_agentStatus(new AgentStatusTable(m_clock, &q))
{
    m_refresh = std::make_unique<RefreshCoordinator>(
        m_clock, IslandViewModel::refreshThrottle,
        RefreshCoordinator::Host{
            .onRequest = [this] { q.refreshAccessibilityGate(false); },
            .onPassDue = [this](const QDateTime& now) { refreshProjectHistoryIfNeeded(now); },
            .canListNewestFirst = [this] { return bool(m_sources.newestConversations); },
            .gather = [this](bool newestFirst) { gatherRefreshPass(newestFirst); },
            .merge = [this](const RefreshSnapshot& snapshot) { mergeRefreshResults(snapshot); },
            .publishedCount = [this] { return m_store->published().size(); },
            .afterWaitingEvents =
                [this](std::function<void()> step) {
                    QMetaObject::invokeMethod(&q, std::move(step), Qt::QueuedConnection);
                },
        });
}

IslandViewModelPrivate::~IslandViewModelPrivate() = default;

// The lifecycle's siblings hear of its turns directly, in the order it steps through them; the
// board's shown requests reach the stops and the done cards the same way, and what it finds of a
// session's turn reaches the lifecycle.
void IslandViewModelPrivate::connectTurnSignals()
{
    SessionLifecycle* const lifecycle = m_lifecycle;
    QObject::connect(lifecycle, &SessionLifecycle::turnFinished, m_doneTurnGate, &DoneTurnGate::takeFinishedTurn);
    QObject::connect(lifecycle, &SessionLifecycle::turnStopped, m_doneTurnGate, &DoneTurnGate::gateFinishedTurn);
    QObject::connect(lifecycle, &SessionLifecycle::turnCancelled, m_doneTurnGate, &DoneTurnGate::cancelTurn);
    QObject::connect(lifecycle, &SessionLifecycle::reactivated, m_doneTurnGate, &DoneTurnGate::reopenSession);
    QObject::connect(lifecycle, &SessionLifecycle::waitEnded, m_permissions,
                     &PermissionBoard::clearSessionPermissionState);
    QObject::connect(lifecycle, &SessionLifecycle::requestsOutlivedTurn, m_permissions, [this](const QString& sid) {
        m_permissions->releaseFinishedTurnCards(sid, QStringLiteral("codex-done"));
    });
    QObject::connect(lifecycle, &SessionLifecycle::requestsAbandoned, m_permissions,
                     &PermissionBoard::withdrawSessionPermissions);
    QObject::connect(lifecycle, &SessionLifecycle::sessionLeft, m_doneCards, &DoneCardQueue::removeTranscript);
    QObject::connect(lifecycle, &SessionLifecycle::sessionLeft, m_permissions, &PermissionBoard::dropSessionQuestions);
    QObject::connect(m_permissions, &PermissionBoard::requestShown, lifecycle,
                     [this](const QString& sid) { m_stops->forget(sid); });
    QObject::connect(m_permissions, &PermissionBoard::requestShown, m_doneTurnGate, &DoneTurnGate::reopenForPermission);
    QObject::connect(m_permissions, &PermissionBoard::sessionWorkingAgain, lifecycle,
                     [lifecycle](const ConversationReader::ConversationInfo& record) {
                         lifecycle->setLastActiveConv(record);
                     });
    QObject::connect(m_permissions, &PermissionBoard::codexTurnAborted, lifecycle,
                     [lifecycle](const QString& sid, const QString& path,
                                 const ConversationReader::CodexTranscriptState& parsed,
                                 const std::optional<QDateTime>& modified) {
                         lifecycle->codexCancelledFromJSONL(sid, path, parsed, false, modified);
                     });
}

void IslandViewModelPrivate::start()
{
    using M = IslandViewModel;
    QObject::connect(m_display, &DisplayState::windowVisibleChanged, &q, &M::isWindowVisibleChanged);
    QObject::connect(m_display, &DisplayState::modeChanged, &q, &M::displayModeChanged);
    QObject::connect(m_display, &DisplayState::characterStyleChanged, &q, &M::characterStyleChanged);
    QObject::connect(m_display, &DisplayState::pinnedProjectsChanged, &q, &M::pinnedProjectsChanged);
    QObject::connect(m_display, &DisplayState::mutedProjectsChanged, &q, &M::mutedProjectsChanged);
    QObject::connect(m_projectHistory, &ProjectHistory::historyChanged, &q, &M::projectHistoryChanged);
    QObject::connect(m_projectHistory, &ProjectHistory::deviceProjectsChanged, &q, &M::deviceProjectsChanged);
    m_projectHistory->onBackfilled = [this](const QList<ConversationReader::ConversationInfo>& backfilled) {
        startMirrorTask([backfilled](SessionMirror& mirror) { mirror.backfillSessionHistory(backfilled); });
    };
    QObject::connect(m_store, &SessionStore::publishedChanged, &q, &M::conversationsChanged);
    QObject::connect(m_terminalBindings, &TerminalBindings::changed, &q, &M::terminalSessionsChanged);
    QObject::connect(m_doneCards, &DoneCardQueue::cardsChanged, &q, &M::highlightQueueChanged);
    QObject::connect(m_doneCards, &DoneCardQueue::statesChanged, &q, &M::highlightStatesChanged);
    QObject::connect(m_agentStatus, &AgentStatusTable::statusesChanged, &q, &M::agentStatusesChanged);
    QObject::connect(m_agentStatus, &AgentStatusTable::environmentChanged, &q, &M::agentEnvironmentChanged);
    for (auto signal : {&M::isWindowVisibleChanged, &M::displayModeChanged, &M::characterStyleChanged,
                        &M::pinnedProjectsChanged, &M::mutedProjectsChanged, &M::conversationsChanged,
                        &M::agentStatusesChanged, &M::agentEnvironmentChanged, &M::hasCompletedInitialScanChanged,
                        &M::highlightQueueChanged, &M::pendingPermissionsChanged, &M::projectHistoryChanged,
                        &M::deviceProjectsChanged})
        QObject::connect(&q, signal, &q, &M::changed);
    m_accessibility->onGranted = [this] {
        m_askedForAccessibility = false;
        setHasCompletedInitialScan(false);
        m_refresh->request(true);
    };
    // The banner reads the manager's state through the model.
    QObject::connect(m_accessibility, &AccessibilityManager::needsAccessibilityChanged, &q, &M::changed);
    QObject::connect(m_accessibility, &AccessibilityManager::hasRequestedAccessibilityChanged, &q, &M::changed);
    m_doneTurnHost = std::make_unique<DoneTurnHostAdapter>(*this);
    m_doneTurnGate = new DoneTurnGate(m_clock, *m_store, *m_doneCards, *m_display, *m_doneTurnHost, &q);
    QObject::connect(m_doneTurnGate, &DoneTurnGate::justDoneChanged, &q, &M::changed);
    m_boardHost = std::make_unique<BoardHost>(*this);
    m_permissions = new PermissionBoard(m_clock, *m_store, *m_executionMonitor, *m_terminalBindings, *m_boardHost, &q);
    QObject::connect(m_permissions, &PermissionBoard::pendingPermissionsChanged, &q, &M::pendingPermissionsChanged);
    QObject::connect(m_permissions, &PermissionBoard::pendingQuestionsChanged, &q, &M::pendingQuestionsChanged);
    m_holds = new SessionHolds(&q);
    m_compaction = new CompactionDisplay(m_clock, *m_store, *m_lifecycleHost, &q);
    // An ended compaction changes what the views show without changing the list.
    QObject::connect(m_compaction, &CompactionDisplay::ended, &q, &M::changed);
    m_clearedSessions = std::make_unique<ClearedSessionLinks>(m_clock, *m_store, *m_lifecycleHost);
    m_lifecycle = new SessionLifecycle(m_clock, *m_store, *m_stops, *m_holds, *m_compaction, *m_clearedSessions,
                                       *m_permissions, *m_lifecycleHost, &q);
    connectTurnSignals();
    m_stops->restore();
    m_terminalBindings->restore();
}

IslandViewModel::IslandViewModel(QObject* parent) : IslandViewModel(AccessibilityTrust::system(), Clock::system(), parent)
{
}

IslandViewModel::IslandViewModel(std::shared_ptr<AccessibilityTrust> trust, std::shared_ptr<Clock> clock,
                                 QObject* parent)
    : QObject(parent), d(std::make_unique<IslandViewModelPrivate>(*this, std::move(trust), std::move(clock)))
{
    d->start();
}

IslandViewModel::~IslandViewModel() = default;

QStringList IslandViewModel::unfilledPorts() const
{
    const std::pair<const char*, bool> ports[] = {{"sessionMirror", d->m_mirror != nullptr},
                                                  {"usageProvider", d->m_usageProvider != nullptr},
                                                  {"soundPlayer", d->m_soundPlayer != nullptr},
                                                  {"sessionTerminals", d->m_terminals != nullptr},
                                                  {"codexPermissionChecks", d->m_codexChecks != nullptr}};
    QStringList unfilled;
    for (const auto& [name, filled] : ports)
        if (!filled)
            unfilled << QStringLiteral("IslandViewModel.") + QLatin1String(name);
    return unfilled;
}

bool IslandViewModel::refreshAccessibilityGate(bool prompt)
{
    Defaults::standard()->remove(QStringLiteral("accessibilityBannerDismissed"));
    d->m_accessibility->refreshAccessibilityState(true);
    d->m_accessibility->startAccessibilityPolling(true);
    if (!d->m_accessibility->needsAccessibility()) {
        d->m_askedForAccessibility = false;
    } else if (prompt && !d->m_askedForAccessibility) {
        d->m_askedForAccessibility = true;
        d->m_accessibility->requestAccessibility();
    }
    return true;
}


const std::shared_ptr<Clock>& IslandViewModel::clock() const
{
    return d->m_clock;
}

AccessibilityManager& IslandViewModel::accessibility() const
{
    return *d->m_accessibility;
}

UsageDataProvider* IslandViewModel::usageProvider() const
{
    return d->m_usageProvider;
}

void IslandViewModel::setUsageProvider(UsageDataProvider* provider)
{
    d->m_usageProvider = provider;
}

void IslandViewModel::setSources(SessionSources sources)
{
    d->m_sources = std::move(sources);
}

void IslandViewModel::setNewestConversations(std::function<QList<ConversationReader::ConversationInfo>()> read)
{
    d->m_sources.newestConversations = std::move(read);
}

SessionStore& IslandViewModel::sessionStore() const
{
    return *d->m_store;
}

const QSet<QString>& IslandViewModel::codexSubagentSessionIds() const
{
    return d->m_codexSubagentSessionIds;
}

const QHash<QString, QList<ConversationReader::ConversationInfo>>& IslandViewModel::subAgentsByParent() const
{
    return d->m_subAgentsByParent;
}

void IslandViewModel::setSubagentLinks(const QHash<QString, QList<ConversationReader::ConversationInfo>>& byParent,
                                       const QSet<QString>& codexSubagentIds)
{
    d->setSubagentLinks(byParent, codexSubagentIds);
}

PermissionBoard& IslandViewModel::permissionBoard() const
{
    return *d->m_permissions;
}

DisplayState& IslandViewModel::display() const
{
    return *d->m_display;
}

DoneCardQueue& IslandViewModel::doneCards() const
{
    return *d->m_doneCards;
}

DoneTurnGate& IslandViewModel::doneTurnGate() const
{
    return *d->m_doneTurnGate;
}

ProjectHistory& IslandViewModel::projectHistory() const
{
    return *d->m_projectHistory;
}

TerminalBindings& IslandViewModel::terminalBindings() const
{
    return *d->m_terminalBindings;
}

SessionLifecycle& IslandViewModel::lifecycle() const
{
    return *d->m_lifecycle;
}

void IslandViewModel::setCodexPermissionChecks(CodexPermissionChecks* checks)
{
    d->m_codexChecks = checks;
}

CodexPermissionChecks* IslandViewModel::codexPermissionChecks() const
{
    return d->m_codexChecks;
}

void IslandViewModel::setSessionMirror(SessionMirror* mirror)
{
    d->m_mirror = mirror;
}

void IslandViewModel::startMirrorTask(std::function<void(SessionMirror&)> call)
{
    d->startMirrorTask(std::move(call));
}

void IslandViewModel::setConversationEventSink(ConversationEventSink sink)
{
    d->m_conversationEventSink = std::move(sink);
}

PermissionExecutionMonitor& IslandViewModel::executionMonitor() const
{
    return *d->m_executionMonitor;
}

void IslandViewModel::setSoundPlayer(SoundPlayer* player)
{
    d->m_soundPlayer = player;
}

const AgentStatusTable& IslandViewModel::agentStatus() const
{
    return *d->m_agentStatus;
}

QString IslandViewModel::resolvedHookSessionId(const QJsonObject& payload) const
{
    return d->resolvedHookSessionId(payload);
}

void IslandViewModel::refreshProjectHistoryIfNeeded(const QDateTime& now)
{
    d->refreshProjectHistoryIfNeeded(now);
}

void IslandViewModel::heartbeatSweep()
{
    d->heartbeatSweep();
}

void IslandViewModel::pruneStaleNonblockingPermissions(const QDateTime& now, double maxAgeSecs)
{
    d->m_permissions->pruneStaleNonblockingPermissions(now, maxAgeSecs);
}
