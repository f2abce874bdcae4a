#include "session/IslandViewModel.h"

#include "platform/SoftAssert.h"
#include "services/AccessibilityManager.h"
#include "platform/AccessibilityTrust.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/ProcessTable.h"
#include "session/AgentStatusTable.h"
#include "session/ConversationRecords.h"
#include "session/DisplayState.h"
#include "session/DoneCardQueue.h"
#include "session/PendingPermissions.h"
#include "session/PermissionExecutionMonitor.h"
#include "session/ProjectHistory.h"
#include "session/PermissionBoard.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionLifecycle.h"
#include "session/SessionListModels.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "session/TerminalLivenessWatch.h"
#include "transcripts/ProjectIdentity.h"

struct IslandViewModel::LifecycleHostAdapter final : LifecycleHost {
    explicit LifecycleHostAdapter(IslandViewModel& model) : m_model(model) {}
    SessionMirror* mirror() const override { return m_model.m_mirror; }
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { m_model.startMirrorTask(std::move(call)); }
    void notesChanged() override { emit m_model.changed(); }
    void fillProjectDetails(const QString& sessionId, const QString& shownPath,
                            std::function<ConversationReader::ProjectPathAndName()> read) override
    {
        m_model.fillProjectDetails(sessionId, shownPath, std::move(read));
    }
    void requestRefresh(bool force) override { m_model.refresh(force); }
    void throttledRefresh() override { m_model.throttledRefresh(); }
    void presentDoneCard(const ConversationReader::ConversationInfo& conversation) override
    {
        m_model.presentHighlight(conversation);
    }
    void verifyDoneCard(const ConversationReader::ConversationInfo& conversation, bool immediate) override
    {
        m_model.showHighlight(conversation, immediate);
    }
    void removeDoneCard(const QString& sessionId) override { m_model.removeHighlight(sessionId); }
    void runDoneCardGate(qsizetype index, const ConversationReader::ConversationInfo& done,
                         const ConversationReader::ConversationInfo& listed,
                         const std::optional<QString>& assistantText) override
    {
        m_model.runDoneCardGate(index, done, listed, assistantText);
    }
    void dropSessionCards(const QString& sessionId, const QString& path) override
    {
        QList<ConversationReader::ConversationInfo> queue = m_model.highlightQueue();
        if (removeConversationsForSessionPartition(queue, sessionId, path) > 0)
            m_model.setHighlightQueue(queue);
        QList<PermissionInfo> questions = m_model.pendingQuestions();
        if (questions.removeIf([&](const PermissionInfo& card) { return card.sessionId == sessionId; }) > 0)
            m_model.setPendingQuestions(questions);
    }
    QList<PermissionInfo> sessionPermissionCards(const QString& sessionId) const override
    {
        return filterPermissionsBySession(m_model.pendingPermissions(), sessionId);
    }
    bool hasPendingPermission(const QString& sessionId) const override
    {
        return m_model.m_permissions->hasPendingPermission(sessionId);
    }
    bool hasQuestionCard(const QString& sessionId) const override
    {
        const QList<PermissionInfo>& questions = m_model.pendingQuestions();
        return std::any_of(questions.begin(), questions.end(),
                           [&](const PermissionInfo& card) { return card.sessionId == sessionId; });
    }
    bool questionAnsweredRecently(const QString& sessionId) override
    {
        return m_model.hasRecentAskUserQuestionEnd(sessionId);
    }
    void endPermissionState(const QString& sessionId) override { m_model.clearSessionPermissionState(sessionId); }
    void withdrawSessionPermissions(const QString& sessionId, const QString& reason) override
    {
        m_model.withdrawSessionPermissions(sessionId, reason);
    }
    void releaseFinishedTurnCards(const QString& sessionId, const QString& reason) override
    {
        if (m_model.m_codexChecks)
            m_model.m_codexChecks->cancelCodexMcpPermissionCandidates(sessionId, std::nullopt, reason);
        const QList<PermissionInfo> cards = sessionPermissionCards(sessionId);
        if (cards.isEmpty())
            return;
        m_model.cancelDeferredPermissionSyncs(cards, reason);
        m_model.removeSessionPermissions(sessionId);
        m_model.consumePendingPermission(cards, QStringLiteral("pending"));
    }
    bool desktopAccessAnsweredRecently(const QString& sessionId, const QString& description,
                                       const std::optional<QString>& requestId) override
    {
        return m_model.wasDesktopAccessRecentlyResolved(sessionId, description, requestId);
    }
    QString hookSessionId(const QJsonObject& payload) const override { return m_model.resolvedHookSessionId(payload); }
    bool isRecentlyActive(const QString& transcript, ConversationReader::AgentType agent) const override
    {
        return m_model.m_liveness.openTranscripts.contains(transcript) ||
               m_model.m_liveness.recentlyRunningAgents.contains(agent);
    }
    void refreshPastThrottle() override
    {
        m_model.m_refresh->allowNextRequestNow();
        m_model.refresh(false);
    }
    SessionTerminals* sessionTerminals() const override { return m_model.m_terminals; }
    CodexPermissionChecks* codexChecks() const override { return m_model.m_codexChecks; }

    IslandViewModel& m_model;
};

IslandViewModel::IslandViewModel(QObject* parent) : IslandViewModel(AccessibilityTrust::system(), Clock::system(), parent)
{
}

IslandViewModel::IslandViewModel(std::shared_ptr<AccessibilityTrust> trust, std::shared_ptr<Clock> clock,
                                 QObject* parent)
    : QObject(parent),
      m_display(new DisplayState(this)),
      m_accessibility(new AccessibilityManager(std::move(trust), clock, this)),
      m_clock(clock ? std::move(clock) : Clock::system()),
      m_sources(SessionSources::standard(m_clock)),
      m_store(new SessionStore(m_clock, this)),
      m_executionMonitor(new PermissionExecutionMonitor(m_clock, *m_store, this)),
      m_doneCards(new DoneCardQueue(m_clock, this)),
      m_projectHistory(new ProjectHistory(m_sources, this)),
      m_terminalBindings(new TerminalBindings(
          m_clock, *m_store, [this]() -> const QList<ConversationReader::ConversationInfo>& { return conversations(); },
          this)),
      m_lifecycleHost(std::make_unique<LifecycleHostAdapter>(*this)),
      m_lifecycle(new SessionLifecycle(m_clock, *m_store, *m_lifecycleHost, this)),
      m_livenessWatch(new TerminalLivenessWatch(
          m_clock, ProcessTable::system(),
          {.runningSessions = [this] { return runningTerminalSessions(); },
           .agentGone = [this](const TerminalSessionInfo& gone) { endSessionWhoseAgentLeft(gone); }},
          this)),
      m_agentStatus(new AgentStatusTable(m_clock, this))
{
    m_refresh = std::make_unique<RefreshCoordinator>(
        m_clock, refreshThrottle,
        RefreshCoordinator::Host{
            .onRequest = [this] { refreshAccessibilityGate(false); },
            .onPassDue = [this](const QDateTime& now) { refreshProjectHistoryIfNeeded(now); },
            .canListNewestFirst = [this] { return bool(m_sources.newestConversations); },
            .gather = [this](bool newestFirst) { gatherRefreshPass(newestFirst); },
            .merge = [this](const RefreshSnapshot& snapshot) { mergeRefreshResults(snapshot); },
            .publishedCount = [this] { return conversations().size(); },
            .afterWaitingEvents =
                [this](std::function<void()> step) {
                    QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
                },
        });
    connect(m_display, &DisplayState::windowVisibleChanged, this, &IslandViewModel::isWindowVisibleChanged);
    connect(m_display, &DisplayState::modeChanged, this, &IslandViewModel::displayModeChanged);
    connect(m_display, &DisplayState::characterStyleChanged, this, &IslandViewModel::characterStyleChanged);
    connect(m_display, &DisplayState::pinnedProjectsChanged, this, &IslandViewModel::pinnedProjectsChanged);
    connect(m_display, &DisplayState::mutedProjectsChanged, this, &IslandViewModel::mutedProjectsChanged);
    connect(m_projectHistory, &ProjectHistory::historyChanged, this, &IslandViewModel::projectHistoryChanged);
    connect(m_projectHistory, &ProjectHistory::deviceProjectsChanged, this, &IslandViewModel::deviceProjectsChanged);
    m_projectHistory->onBackfilled = [this](const QList<ConversationReader::ConversationInfo>& backfilled) {
        startMirrorTask([backfilled](SessionMirror& mirror) { mirror.backfillSessionHistory(backfilled); });
    };
    connect(m_store, &SessionStore::publishedChanged, this, &IslandViewModel::conversationsChanged);
    connect(m_terminalBindings, &TerminalBindings::changed, this, &IslandViewModel::terminalSessionsChanged);
    connect(m_doneCards, &DoneCardQueue::cardsChanged, this, &IslandViewModel::highlightQueueChanged);
    connect(m_doneCards, &DoneCardQueue::statesChanged, this, &IslandViewModel::highlightStatesChanged);
    connect(m_agentStatus, &AgentStatusTable::statusesChanged, this, &IslandViewModel::agentStatusesChanged);
    connect(m_agentStatus, &AgentStatusTable::environmentChanged, this, &IslandViewModel::agentEnvironmentChanged);
    for (auto signal : {&IslandViewModel::isWindowVisibleChanged, &IslandViewModel::displayModeChanged,
                        &IslandViewModel::characterStyleChanged, &IslandViewModel::pinnedProjectsChanged,
                        &IslandViewModel::mutedProjectsChanged, &IslandViewModel::conversationsChanged,
                        &IslandViewModel::agentStatusesChanged, &IslandViewModel::agentEnvironmentChanged})
        connect(this, signal, this, &IslandViewModel::changed);
    for (auto signal : {&IslandViewModel::hasCompletedInitialScanChanged, &IslandViewModel::highlightQueueChanged,
                        &IslandViewModel::pendingPermissionsChanged, &IslandViewModel::projectHistoryChanged,
                        &IslandViewModel::deviceProjectsChanged})
        connect(this, signal, this, &IslandViewModel::changed);
    m_accessibility->onGranted = [this] {
        m_askedForAccessibility = false;
        setHasCompletedInitialScan(false);
        refresh(true);
    };
    // The banner reads the manager's state through the model.
    connect(m_accessibility, &AccessibilityManager::needsAccessibilityChanged, this, &IslandViewModel::changed);
    connect(m_accessibility, &AccessibilityManager::hasRequestedAccessibilityChanged, this, &IslandViewModel::changed);
    createDoneTurnGate();
    createPermissionBoard();
    m_lifecycle->restoreStoppedSessions();
    m_terminalBindings->restore();
}

IslandViewModel::~IslandViewModel() = default;

QStringList IslandViewModel::unfilledPorts() const
{
    const std::pair<const char*, bool> ports[] = {{"uploader", m_uploader != nullptr},
                                                  {"sessionMirror", m_mirror != nullptr},
                                                  {"usageProvider", m_usageProvider != nullptr},
                                                  {"soundPlayer", m_soundPlayer != nullptr},
                                                  {"sessionTerminals", m_terminals != nullptr},
                                                  {"codexPermissionChecks", m_codexChecks != nullptr}};
    QStringList unfilled;
    for (const auto& [name, filled] : ports)
        if (!filled)
            unfilled << QStringLiteral("IslandViewModel.") + QLatin1String(name);
    return unfilled;
}

bool IslandViewModel::refreshAccessibilityGate(bool prompt)
{
    Defaults::standard()->remove(QStringLiteral("accessibilityBannerDismissed"));
    m_accessibility->refreshAccessibilityState(true);
    m_accessibility->startAccessibilityPolling(true);
    if (!m_accessibility->needsAccessibility()) {
        m_askedForAccessibility = false;
    } else if (prompt && !m_askedForAccessibility) {
        m_askedForAccessibility = true;
        m_accessibility->requestAccessibility();
    }
    return true;
}

