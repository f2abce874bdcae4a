/*
 * Builds the owners of the session state, connects them and exposes them behind one face. The
 * private constructor makes those that need little beyond the clock and the store; start() makes
 * the ones that refer to each other, then connects their signals and restores stored state. After
 * that, hook events go to the router, while refresh passes are gathered in the background and
 * merged on the main thread. Changes in the owners come out as one changed() signal, and backend
 * work is queued through startMirrorTask().
 */
#include "session/IslandViewModelPrivate.h"

#include "agents/EnvironmentMonitor.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/ProcessTable.h"
#include "platform/SoftAssert.h"
#include "services/AccessibilityManager.h"
#include "services/SoundPlayer.h"
#include "session/AgentStatusTable.h"
#include "session/BackgroundSteps.h"
#include "session/ClaudeTranscriptTurns.h"
#include "session/CodexTranscriptTurns.h"
#include "session/ConversationRecords.h"
#include "session/ClearedSessionLinks.h"
#include "session/CompactionDisplay.h"
#include "session/DisplayState.h"
#include "session/DoneCardQueue.h"
#include "session/DoneTurnGate.h"
#include "session/HookRouter.h"
#include "session/IdleSweep.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/PermissionExecutionMonitor.h"
#include "session/PermissionRowsRestore.h"
#include "session/ProjectDetailsFill.h"
#include "session/ProjectHistory.h"
#include "session/QuestionCards.h"
#include "session/RefreshCoordinator.h"
#include "session/RefreshMerge.h"
#include "session/SessionHolds.h"
#include "session/SessionLifecycle.h"
#include "session/SessionListSources.h"
#include "session/PromptActivation.h"
#include "session/SessionStore.h"
#include "session/TurnActivity.h"
#include "session/TurnEnds.h"
#include "session/TurnParts.h"
#include "session/StoppedSessions.h"
#include "session/TerminalBindings.h"
#include "session/TerminalLiveness.h"
#include "session/TerminalLivenessWatch.h"
#include "transcripts/ProjectIdentity.h"
#include "usage/UsageDataProvider.h"

#include <QMetaObject>

// Looks the mirror and the terminals up in the model at each call instead of keeping them, because
// both are set after construction and can be replaced while the lifecycle owners live on.
struct IslandViewModelPrivate::LifecycleHostAdapter final : LifecycleHost {
    explicit LifecycleHostAdapter(IslandViewModelPrivate& model) : m_model(model) {}
    SessionMirror* mirror() const override { return m_model.m_mirror; }
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { m_model.startMirrorTask(std::move(call)); }
    SessionTerminals* sessionTerminals() const override { return m_model.m_terminals; }

    IslandViewModelPrivate& m_model;
};


struct IslandViewModelPrivate::DoneTurnHostAdapter final : DoneTurnHost {
    explicit DoneTurnHostAdapter(IslandViewModelPrivate& model) : model(model) {}
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { model.startMirrorTask(std::move(call)); }
    std::optional<QString> codexParentSessionId(const ConversationReader::ConversationInfo& conversation) const override
    {
        return model.m_codexMetas.parentOf(conversation);
    }
    QList<ConversationReader::ConversationInfo> subAgentsOf(const QString& sessionId) const override
    {
        // A session without sub-agents yields an empty list, so callers need no separate test for
        // it.
        return model.m_subagents.byParent().value(sessionId);
    }

    IslandViewModelPrivate& model;
};


// Made before the project details, the holds and the hook router exist. It therefore reaches them
// through the model when called, and the board must not call those three methods from its own
// constructor.
struct IslandViewModelPrivate::BoardHost final : PermissionBoardHost {
    explicit BoardHost(IslandViewModelPrivate& model) : model(model) {}

    std::optional<ConversationReader::ConversationInfo> hookConversation(const QString& sessionId) const override
    {
        return firstRecordOfSession(model.m_store->published(), sessionId);
    }
    void fillProjectDetails(const QString& sessionId, const QString& shownPath,
                            std::function<ConversationReader::ProjectPathAndName()> read) override
    {
        model.m_projectDetails->fill(sessionId, shownPath, std::move(read));
    }
    void runHoldingSession(const QString& sessionId, std::function<std::function<void()>()> read) override
    {
        model.m_holds->runHolding(sessionId, std::move(read));
    }
    SessionMirror* mirror() const override { return model.m_mirror; }
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { model.startMirrorTask(std::move(call)); }
    void playPermissionSound(const QString& sessionId) override
    {
        model.m_hooks->playLifecycleSound(SoundPlayer::Event::permissionNeeded, sessionId);
    }

    IslandViewModelPrivate& model;
};

struct IslandViewModelPrivate::MirrorHost final : MirrorTasks {
    explicit MirrorHost(IslandViewModelPrivate& model) : model(model) {}
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { model.startMirrorTask(std::move(call)); }

    IslandViewModelPrivate& model;
};

// Members are initialised in the order the class declares them, not the order written here, so
// m_clock and m_store must be declared before the owners built from them. Later initialisers use
// m_clock because the parameter has already been moved from. The lambdas only capture this:
// endSessionWhoseAgentLeft() needs m_turnEnds, which start() makes later.
IslandViewModelPrivate::IslandViewModelPrivate(IslandViewModel& face, std::shared_ptr<AccessibilityTrust> trust,
                                               std::shared_ptr<TtyDevice> ttys, std::shared_ptr<Workspace> workspace,
                                               std::shared_ptr<Clock> clock, SessionSources sources,
                                               UsageDataProvider& usage, SoundPlayer& sounds)
    : q(face),
      m_clock(std::move(clock)),
      m_display(new DisplayState(&q)),
      m_accessibility(new AccessibilityManager(std::move(trust), m_clock, &q)),
      m_usageProvider(usage),
      m_sources(std::move(sources)),
      m_store(new SessionStore(m_clock, &q)),
      m_activity(std::make_unique<TurnActivity>(*m_store)),
      m_executionMonitor(new PermissionExecutionMonitor(m_clock, *m_store, &q)),
      m_doneCards(new DoneCardQueue(m_clock, &q)),
      m_projectHistory(new ProjectHistory(m_sources, &q)),
      m_terminalBindings(new TerminalBindings(
          m_clock, std::move(ttys), *m_store,
          [this]() -> const QList<ConversationReader::ConversationInfo>& { return m_store->published(); }, &q)),
      m_stops(std::make_unique<StoppedSessions>(m_clock, *m_store)),
      m_lifecycleHost(std::make_unique<LifecycleHostAdapter>(*this)),
      m_livenessWatch(new TerminalLivenessWatch(
          m_clock, ProcessTable::system(),
          {.runningSessions = [this] { return runningTerminalSessions(); },
           .agentGone = [this](const TerminalSessionInfo& gone) { endSessionWhoseAgentLeft(gone); }},
          &q)),
      m_agentStatus(new AgentStatusTable(m_clock, std::move(workspace), &q)),
      m_sounds(sounds)
{
    // The callbacks run later and read the members of that moment. m_merge is made only in
    // start(), so no pass may be merged before start() has got that far.
    m_refresh = std::make_unique<RefreshCoordinator>(
        m_clock, IslandViewModel::refreshThrottle,
        RefreshCoordinator::Host{
            .onRequest = [this] { q.refreshAccessibilityGate(false); },
            .onPassDue = [this](const QDateTime& now) { refreshProjectHistoryIfNeeded(now); },
            .canListNewestFirst = [this] { return bool(m_sources.newestConversations); },
            .gather = [this](bool newestFirst) { gatherRefreshPass(newestFirst); },
            .merge =
                [this](const RefreshSnapshot& snapshot) {
                    m_merge->takeFacts(snapshot);
                    // The lists that hear of the first scan already read this pass's rollout metadata.
                    setHasCompletedInitialScan(true);
                    m_merge->merge(snapshot);
                },
            .publishedCount = [this] { return m_store->published().size(); },
            .afterWaitingEvents =
                [this](std::function<void()> step) {
                    // A queued call goes behind the events already waiting for the main thread,
                    // even when it is made from that thread. With the face as context, a step
                    // still queued when the face is destroyed is dropped.
                    QMetaObject::invokeMethod(&q, std::move(step), Qt::QueuedConnection);
                },
        });
}

IslandViewModelPrivate::~IslandViewModelPrivate() = default;

// The turn owners' siblings hear of their turns directly, in the order each steps through them;
// the board's shown requests reach the stops and the done cards the same way, and what it finds
// of a session's turn reaches the lifecycle.
void IslandViewModelPrivate::connectTurnSignals()
{
    SessionLifecycle* const lifecycle = m_lifecycle;
    // These five share the TurnOutcomes signals, so one set of connections serves them all. An
    // owner added later must join this list, or its outcomes reach neither the gate nor the board
    // nor the done cards.
    for (TurnOutcomes* const owner : std::initializer_list<TurnOutcomes*>{
             lifecycle, &lifecycle->claudeTurns(), &lifecycle->codexTurns(), m_activation, m_turnEnds})
        connectTurnOutcomes(*owner);
    CodexTranscriptTurns* const codexTurns = &lifecycle->codexTurns();
    // The activation and the board can each come across an aborted Codex turn. Sharing this lambda
    // makes both findings end in the same applyCancelled() call, with the same fixed fourth
    // argument.
    const auto cancelCodexTurn = [codexTurns](const QString& sid, const QString& path,
                                              const ConversationReader::CodexTranscriptState& parsed,
                                              const std::optional<QDateTime>& modified) {
        codexTurns->applyCancelled(sid, path, parsed, false, modified);
    };
    QObject::connect(m_activation, &PromptActivation::abortedTurnFound, codexTurns, cancelCodexTurn);
    // Direct connections of one signal run in the order they were made, so the session's stop is
    // forgotten before the gate reopens it on the next connection.
    QObject::connect(m_permissions, &PermissionBoard::requestShown, lifecycle,
                     [this](const QString& sid) { m_stops->forget(sid); });
    QObject::connect(m_permissions, &PermissionBoard::requestShown, m_doneTurnGate, &DoneTurnGate::reopenForPermission);
    QObject::connect(m_permissions, &PermissionBoard::codexTurnAborted, codexTurns, cancelCodexTurn);
    connectTurnEnds();
}

// Keeps three ends of a request apart: waitEnded clears the session's permission state,
// requestsOutlivedTurn releases the cards of a finished turn, and requestsAbandoned withdraws the
// requests. An emitter has to choose the one that fits, since each leads to a different board
// call.
void IslandViewModelPrivate::connectTurnOutcomes(TurnOutcomes& owner)
{
    using T = TurnOutcomes;
    QObject::connect(&owner, &T::turnFinished, m_doneTurnGate, &DoneTurnGate::takeFinishedTurn);
    QObject::connect(&owner, &T::turnCancelled, m_doneTurnGate, &DoneTurnGate::cancelTurn);
    QObject::connect(&owner, &T::reactivated, m_doneTurnGate, &DoneTurnGate::reopenSession);
    QObject::connect(&owner, &T::waitEnded, m_permissions, &PermissionBoard::clearSessionPermissionState);
    QObject::connect(&owner, &T::requestsOutlivedTurn, m_permissions, [this](const QString& sid) {
        m_permissions->releaseFinishedTurnCards(sid, QStringLiteral("codex-done"));
    });
    QObject::connect(&owner, &T::requestsAbandoned, m_permissions, &PermissionBoard::withdrawSessionPermissions);
    // Leaving takes two steps in two owners: the done card goes first, then the session's
    // questions. Both hang on this one signal, so an owner that emits it need know neither.
    QObject::connect(&owner, &T::sessionLeft, m_doneCards, &DoneCardQueue::removeTranscript);
    QObject::connect(&owner, &T::sessionLeft, &m_permissions->questions(), &QuestionCards::dropSession);
}

// A stop's own outcomes: a turn whose agent quit, or whose answer showed at last, goes on in the
// lifecycle.
void IslandViewModelPrivate::connectTurnEnds()
{
    TurnEnds* const ends = m_turnEnds;
    SessionLifecycle* const lifecycle = m_lifecycle;
    QObject::connect(ends, &TurnEnds::turnStopped, m_doneTurnGate, &DoneTurnGate::gateFinishedTurn);
    QObject::connect(ends, &TurnEnds::accessRequestWaiting, m_permissions, &PermissionBoard::noteAccessRequestWaiting);
    QObject::connect(ends, &TurnEnds::quitMidTurn, lifecycle,
                     [lifecycle](const QString& sid) { lifecycle->markSessionInterrupted(sid, std::nullopt); });
    QObject::connect(ends, &TurnEnds::stopAnswerShown, &lifecycle->claudeTurns(), &ClaudeTranscriptTurns::applyRead);
    // The parent lands in the same m_codexMetas that codexParentSessionId() answers the gate from
    // and that listSources() hands out, so a parent learned at a stop is there for both. The face
    // is the context that ends the connection.
    QObject::connect(ends, &TurnEnds::codexParentRead, &q, [this](const QString& sessionFile, const QString& parentId) {
        m_codexMetas.noteParent(sessionFile, parentId);
    });
}

// The order of the statements below is the order of dependency, because each new owner is given
// references to earlier ones. TurnParts, for example, needs the board, the compaction display and
// the project details, and the router needs all three turn owners built from TurnParts. Moving a
// line up past something it dereferences would use a pointer that is not set yet.
void IslandViewModelPrivate::start()
{
    using M = IslandViewModel;
    // What the island shows changed; whoever needs to know which part listens to its owner.
    for (auto signal : {&DisplayState::windowVisibleChanged, &DisplayState::modeChanged,
                        &DisplayState::characterStyleChanged, &DisplayState::pinnedProjectsChanged,
                        &DisplayState::mutedProjectsChanged})
        QObject::connect(m_display, signal, &q, &M::changed);
    for (auto signal : {&ProjectHistory::historyChanged, &ProjectHistory::deviceProjectsChanged})
        QObject::connect(m_projectHistory, signal, &q, &M::changed);
    QObject::connect(m_store, &SessionStore::publishedChanged, &q, &M::changed);
    QObject::connect(m_doneCards, &DoneCardQueue::cardsChanged, &q, &M::changed);
    for (auto signal : {&AgentStatusTable::statusesChanged, &AgentStatusTable::environmentChanged})
        QObject::connect(m_agentStatus, signal, &q, &M::changed);
    m_projectHistory->onBackfilled = [this](const QList<ConversationReader::ConversationInfo>& backfilled) {
        // The list is captured by value because the call runs after this callback has returned,
        // when the referenced list may be gone.
        startMirrorTask([backfilled](SessionMirror& mirror) { mirror.backfillSessionHistory(backfilled); });
    };
    QObject::connect(&q, &M::hasCompletedInitialScanChanged, &q, &M::changed);
    // A grant starts the scan state over. Clearing the asked mark lets a later loss of access
    // prompt again, and dropping the scan flag lets the next merged pass announce a first scan
    // once more. The refresh is forced, so that pass is asked for at once.
    m_accessibility->onGranted = [this] {
        m_askedForAccessibility = false;
        setHasCompletedInitialScan(false);
        m_refresh->request(true);
    };
    // The banner reads the manager's state through the model.
    QObject::connect(m_accessibility, &AccessibilityManager::needsAccessibilityChanged, &q, &M::changed);
    QObject::connect(m_accessibility, &AccessibilityManager::hasRequestedAccessibilityChanged, &q, &M::changed);
    m_doneTurnHost = std::make_unique<DoneTurnHostAdapter>(*this);
    m_doneTurnGate = new DoneTurnGate(m_clock, *m_store, *m_doneCards, *m_display, *m_doneTurnHost,
                                      DoneTurnReads::standard(), &q);
    QObject::connect(m_doneTurnGate, &DoneTurnGate::justDoneChanged, &q, &M::changed);
    // The gate is given no TurnActivity, so the submitted prompt's time is cleared from here once
    // the gate reports the prompt spent.
    QObject::connect(m_doneTurnGate, &DoneTurnGate::promptSpent, &q,
                     [activity = m_activity.get()](const QString& sid) { activity->setPromptSubmitted(sid, std::nullopt); });
    m_boardHost = std::make_unique<BoardHost>(*this);
    m_permissions = new PermissionBoard(m_clock, *m_store, *m_activity, *m_executionMonitor, *m_terminalBindings,
                                        *m_boardHost, m_codexChecks, &q);
    QObject::connect(m_permissions, &PermissionBoard::pendingPermissionsChanged, &q, &M::changed);
    m_holds = new SessionHolds(&q);
    m_compaction = new CompactionDisplay(m_clock, *m_store, *m_lifecycleHost, &q);
    // An ended compaction changes what the views show without changing the list.
    QObject::connect(m_compaction, &CompactionDisplay::ended, &q, &M::changed);
    m_clearedSessions = std::make_unique<ClearedSessionLinks>(m_clock, *m_store, *m_lifecycleHost);
    m_projectDetails = new ProjectDetailsFill(*m_store, *m_permissions, *m_lifecycleHost, &q);
    // A local bundle of references that ends with start(). An owner built from it must take over
    // the parts it needs and not hold on to the bundle itself.
    const TurnParts turnParts{.clock = m_clock,
                              .store = *m_store,
                              .activity = *m_activity,
                              .stops = *m_stops,
                              .compaction = *m_compaction,
                              .cards = *m_permissions,
                              .hookIds = m_permissions->hookSessionIds(),
                              .projectDetails = *m_projectDetails,
                              .refresh = *m_refresh,
                              .host = *m_lifecycleHost,
                              .codexChecks = m_codexChecks};
    m_activation = new PromptActivation(turnParts, *m_holds, *m_clearedSessions, m_liveness, &q);
    m_lifecycle = new SessionLifecycle(turnParts, m_codexMetas, &q);
    m_turnEnds = new TurnEnds(turnParts, &q);
    m_mirrorHost = std::make_unique<MirrorHost>(*this);
    m_hooks = std::make_unique<HookRouter>(m_clock, *m_store, *m_activity, *m_permissions, *m_activation,
                                           *m_lifecycle, *m_turnEnds, *m_holds, *m_compaction,
                                           *m_terminalBindings, *m_doneTurnGate, *m_display, *m_refresh,
                                           *m_mirrorHost, m_sounds);
    m_idleSweep = std::make_unique<IdleSweep>(m_clock, *m_store, *m_permissions, *m_stops, *m_mirrorHost);
    // Comes after everything it merges into. The coordinator's merge callback dereferences
    // m_merge, so only from here on can a gathered pass be taken in.
    m_merge = std::make_unique<RefreshMerge>(m_clock, *m_store, *m_permissions, m_codexMetas, *m_doneTurnGate, *m_stops,
                                             *m_compaction, *m_activity, *m_clearedSessions, *m_agentStatus,
                                             *m_projectHistory, m_subagents, m_liveness, *m_refresh, *m_mirrorHost,
                                             m_codexChecks);
    // Connecting dereferences the owners, so it waits until the last of them exists. The two
    // restores follow it, so that a signal raised while restoring would find its listeners in
    // place.
    connectTurnSignals();
    m_stops->restore();
    m_terminalBindings->restore();
}

// The private half receives the face while the face is still being built. That works because the
// QObject base is ready by then and can serve as parent. start() waits for the constructor body,
// when d is set, because callbacks such as refreshAccessibilityGate() go through d.
IslandViewModel::IslandViewModel(std::shared_ptr<AccessibilityTrust> trust, std::shared_ptr<TtyDevice> ttys,
                                 std::shared_ptr<Workspace> workspace, std::shared_ptr<Clock> clock,
                                 SessionSources sources, UsageDataProvider& usage, SoundPlayer& sounds,
                                 QObject* parent)
    : IslandFeed(parent),
      d(std::make_unique<IslandViewModelPrivate>(*this, std::move(trust), std::move(ttys), std::move(workspace),
                                                 std::move(clock), std::move(sources), usage, sounds))
{
    d->start();
}

// The private half is destroyed first, with the face's members, and the owners parented to the
// face only afterwards, in the QObject destructor. The destructor of such a child must therefore
// not touch the hosts and owners that the private half holds itself.
IslandViewModel::~IslandViewModel() = default;

// Names the ports still without an implementation. With only the terminals set, the result is
// "IslandViewModel.sessionMirror" and "IslandViewModel.codexPermissionChecks"; with all three
// filled it is empty.
QStringList IslandViewModel::unfilledPorts() const
{
    const std::pair<const char*, bool> ports[] = {{"sessionMirror", d->m_mirror != nullptr},
                                                  {"sessionTerminals", d->m_terminals != nullptr},
                                                  {"codexPermissionChecks", d->m_codexChecks.get() != nullptr}};
    QStringList unfilled;
    for (const auto& [name, filled] : ports)
        if (!filled)
            unfilled << QStringLiteral("IslandViewModel.") + QLatin1String(name);
    return unfilled;
}

// Each refresh request comes through here with prompt false, so refreshing updates the access
// state without asking the user. With prompt true the request is made once per loss of access: the
// first call asks and sets the mark, a second does nothing, and the mark clears when access is no
// longer needed or has just been granted.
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
    // True whatever the access state is, so a caller that wants to know about access has to ask
    // needsAccessibility().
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

UsageDataProvider& IslandViewModel::usageProvider() const
{
    return d->m_usageProvider;
}

SessionStore& IslandViewModel::sessionStore() const
{
    return *d->m_store;
}

SubagentIndex& IslandViewModel::subagents() const
{
    return d->m_subagents;
}

// The bundle refers to the live owners, which as QObjects cannot be copied. Its readers see later
// changes through it, and it must not outlive the model.
SessionListSources IslandViewModel::listSources() const
{
    return {.store = *d->m_store, .board = *d->m_permissions, .display = *d->m_display,
            .history = *d->m_projectHistory, .subagents = d->m_subagents, .codexMetas = d->m_codexMetas};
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

PromptActivation& IslandViewModel::promptActivation() const
{
    return *d->m_activation;
}

TurnEnds& IslandViewModel::turnEnds() const
{
    return *d->m_turnEnds;
}

StoppedSessions& IslandViewModel::stops() const
{
    return *d->m_stops;
}

CompactionDisplay& IslandViewModel::compaction() const
{
    return *d->m_compaction;
}

ClearedSessionLinks& IslandViewModel::clearedSessions() const
{
    return *d->m_clearedSessions;
}

CodexChecksPort& IslandViewModel::codexChecks() const
{
    return d->m_codexChecks;
}

// Calls already queued are affected too, because startMirrorTask() looks the mirror up again when
// they run: they go to the new mirror, or are dropped if this sets null.
void IslandViewModel::setSessionMirror(SessionMirror* mirror)
{
    d->m_mirror = mirror;
}

void IslandViewModel::startMirrorTask(std::function<void(SessionMirror&)> call)
{
    d->startMirrorTask(std::move(call));
}

// gatherRefreshPass() copies the sink when a pass starts and calls it in the background with the
// freshly read list. The sink must therefore not touch main-thread state, and a sink set here
// takes effect from the next pass on.
void IslandViewModel::setConversationEventSink(ConversationEventSink sink)
{
    d->m_conversationEventSink = std::move(sink);
}

PermissionExecutionMonitor& IslandViewModel::executionMonitor() const
{
    return *d->m_executionMonitor;
}

const AgentStatusTable& IslandViewModel::agentStatus() const
{
    return *d->m_agentStatus;
}

void IslandViewModel::handleEvent(const QString& event, const QJsonObject& payload)
{
    d->m_hooks->handleEvent(event, payload);
}

// Reached both from a due refresh pass and from setDisplayMode(). The mode test keeps passes that
// run while the list is not expanded from reading history nobody sees.
void IslandViewModelPrivate::refreshProjectHistoryIfNeeded(const QDateTime& now)
{
    if (m_display->mode() == DisplayMode::expanded)
        m_projectHistory->refreshIfNeeded(now);
}

void IslandViewModel::accountAdopted()
{
    d->m_permissions->rowsRestore().restoreAgain();
    d->m_projectHistory->backfillAgainForAccount();
}

IdleSweep& IslandViewModel::idleSweep() const
{
    return *d->m_idleSweep;
}

void IslandViewModel::setDisplayMode(DisplayMode mode)
{
    d->m_display->setMode(mode);
    // After the change, so that the list opens on its history even while refreshes are throttled.
    if (mode == DisplayMode::expanded) {
        // This reads the mode back from m_display, so before setMode() it would still see the mode
        // being left and skip the history. Setting expanded while already expanded asks for both
        // again.
        d->refreshProjectHistoryIfNeeded(d->m_clock->now());
        d->m_refresh->request(false);
    }
}

void IslandViewModel::toggleExpanded()
{
    // Goes through setDisplayMode() and not straight to m_display, so that expanding by toggle
    // also brings the history pass and the refresh.
    setDisplayMode(d->m_display->toggledMode());
}

void IslandViewModel::setSessionTerminals(SessionTerminals* terminals)
{
    // The lifecycle host reads m_terminals at each call, whereas the bindings and the execution
    // monitor have to be told. All three are set together so that they do not work with different
    // terminals.
    d->m_terminals = terminals;
    d->m_terminalBindings->setSessionTerminals(terminals);
    d->m_executionMonitor->setSessionTerminals(terminals);
}

void IslandViewModel::applyStatusUpdate(const StatusUpdate& update)
{
    VB_ASSERT_MAIN_THREAD(return);
    // The table decides how much follows. For nothing the update ends here, any other answer asks
    // for an unforced refresh, and refreshAndDetect also has the environment look for the one
    // agent the update names.
    const AgentStatusTable::FollowUp followUp = d->m_agentStatus->apply(update);
    if (followUp == AgentStatusTable::FollowUp::nothing)
        return;
    d->m_refresh->request(false);
    if (followUp == AgentStatusTable::FollowUp::refreshAndDetect)
        d->m_agentStatus->environment().detect(update.agentName);
}

EnvironmentMonitor& IslandViewModel::environment()
{
    return d->m_agentStatus->environment();
}

// The timers are the model's own, so none fires after it is gone.
void IslandViewModel::startTimers()
{
    d->m_refresh->startPolling(pollInterval);
    // The test makes a repeated call harmless: without it each call would fetch the usage again
    // and replace the timer, starting its interval over. The first figures are fetched directly,
    // without waiting for the timer.
    if (!d->m_usageRefreshTimer) {
        d->refreshUsage();
        d->m_usageRefreshTimer = d->m_clock->startTimer(usageRefreshInterval, true, [this] { d->refreshUsage(); });
    }
    d->m_idleSweep->start(idleSweepInterval);
    d->m_livenessWatch->start(agentExitCheckInterval);
}

// True only when all four jobs of startTimers() run. The accessibility polling started by
// refreshAccessibilityGate() is not part of the answer.
bool IslandViewModel::areTimersRunning() const
{
    return d->m_refresh->isPolling() && d->m_usageRefreshTimer && d->m_idleSweep->isStarted() &&
           d->m_livenessWatch->isStarted();
}

// The island's usage figures stay current on their own, also while no account is paired and the
// controller's usage sync does not run.
void IslandViewModelPrivate::refreshUsage()
{
    (void)m_usageProvider.refreshUsage();
}

// A session's own terminal is the one witness of its agent: the transcript of a killed agent
// stops mid-turn, and the reader's liveness answer counts any agent of its kind on the machine.
QList<TerminalSessionInfo> IslandViewModelPrivate::runningTerminalSessions() const
{
    // One snapshot serves the whole loop. Suppose session A is live and bound to a terminal, B is
    // live but unbound, and C is no longer live: only A is returned, provided its agent is of a
    // recognisable kind. B is left out because without a terminal nothing can show that its agent
    // has gone.
    const QHash<QString, TerminalSessionInfo> bindings = m_terminalBindings->snapshot();
    QList<TerminalSessionInfo> running;
    for (const ConversationReader::ConversationInfo& c : m_store->published()) {
        if (!ConversationReader::SessionStates::isLive(c.state) || !TerminalLiveness::isRecognisableAgent(c.agentType))
            continue;
        const auto binding = bindings.constFind(c.sessionId);
        if (binding == bindings.cend())
            continue;
        TerminalSessionInfo info = *binding;
        // The kind comes from the published record, the same one the test above accepted, so what
        // the binding had noted does not decide which agent the watch looks for.
        info.agentType = c.agentType;
        running << info;
    }
    return running;
}

// The watch hands back a terminal's details, not a record, so the session is looked up in the list
// as it is now. If it has left the list meanwhile, nothing is ended.
void IslandViewModelPrivate::endSessionWhoseAgentLeft(const TerminalSessionInfo& gone)
{
    // A copy: ending the session rewrites the list.
    if (const auto index = firstIndexOfSession(m_store->published(), gone.sessionId))
        m_turnEnds->endQuitSession(ConversationReader::ConversationInfo(m_store->published().at(*index)));
}

void IslandViewModelPrivate::startMirrorTask(std::function<void(SessionMirror&)> call)
{
    // Without a mirror the call is dropped, not kept for one set later. Callers that need the
    // backend to catch up must send their work again.
    if (!m_mirror)
        return;
    // Backend work runs after the current main-thread work has returned, against the mirror of
    // that moment.
    QMetaObject::invokeMethod(
        &q,
        [this, call = std::move(call)] {
            // Tested a second time because setSessionMirror() may have cleared the pointer between
            // queuing and running.
            if (m_mirror)
                call(*m_mirror);
        },
        Qt::QueuedConnection);
}

void IslandViewModel::refresh(bool force)
{
    d->m_refresh->request(force);
}

void IslandViewModel::throttledRefresh()
{
    d->m_refresh->requestThrottled();
}

RefreshCoordinator& IslandViewModel::refreshCoordinator() const
{
    return *d->m_refresh;
}

bool IslandViewModel::hasCompletedInitialScan() const
{
    return d->m_refresh->hasCompletedInitialScan();
}

void IslandViewModelPrivate::setHasCompletedInitialScan(bool done)
{
    // Each merged pass sets the flag to true again. The signal depends on the coordinator's
    // answer, so that listeners are not told of a first scan at every pass.
    if (m_refresh->setHasCompletedInitialScan(done))
        emit q.hasCompletedInitialScanChanged();
}

// Carries a pass from the main thread to the background and back, where passGathered() takes it
// over. newestFirst picks the reader and travels along, so the coordinator learns which kind of
// pass has come in. It may be true only when canListNewestFirst said so, since otherwise the
// chosen reader would be empty and could not be called.
void IslandViewModelPrivate::gatherRefreshPass(bool newestFirst)
{
    // The published list is copied here, on the main thread, so that the gathering half can
    // look at its files without touching the model.
    runInBackground([read = newestFirst ? m_sources.newestConversations : m_sources.recentConversations,
                     newestFirst, probes = RefreshProbes::standard(), published = m_store->published(), clock = m_clock,
                     events = m_conversationEventSink](const auto& post) {
        QList<ConversationReader::ConversationInfo> fresh = read();
        // The sink has to see the list before the next statement, which moves it into the
        // snapshot.
        if (events)
            events(fresh);
        // Shared ownership keeps the snapshot alive until the posted step has run, and copying the
        // step does not copy the snapshot. The time is taken after the conversations have been
        // read, not when the pass was asked for.
        auto snapshot = std::make_shared<RefreshSnapshot>(
            gatherRefreshSnapshot(std::move(fresh), published, probes, clock->now()));
        post([snapshot, newestFirst](IslandViewModelPrivate& model) {
            model.m_refresh->passGathered(*snapshot, newestFirst);
        });
    });
}

void IslandViewModelPrivate::runInBackground(std::function<void(const std::function<void(MainStep)>& post)> work)
{
    // Steps are guarded by the face, a QObject; the private half lives exactly as long.
    runInBackgroundFor<IslandViewModel>(&q, [work = std::move(work)](const auto& post) {
        // Turns a step on the private half into one on the face, which is what the posting helper
        // guards. post is captured by reference, so work may post only until it returns and must
        // not store the function for later.
        work([&post](MainStep step) { post([step = std::move(step)](IslandViewModel& model) { step(*model.d); }); });
    });
}

// Gives nothing when no published record matches. The index is good only until the list next
// changes, so use it at once and do not store it.
std::optional<qsizetype> IslandViewModel::conversationIndexForSession(const QString& sessionId) const
{
    return indexOfSessionByAnyId(d->m_store->published(), sessionId);
}
