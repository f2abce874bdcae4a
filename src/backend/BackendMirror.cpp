/*
 * Builds the cooperating parts that mirror this device's sessions, turns, live status, prompts and
 * settings to the backend, and forwards each public call to the part that does the work. The
 * constructor creates a client only from a usable address and key, then wires the parts around one
 * account, one clock and one store of session rows. Realtime channels and command polling wait for
 * start(), which setHost() runs once when there is a client. setUserId() and clearUserId() switch
 * the shared account and reset what the parts remember about the previous one.
 */
#include "backend/BackendMirrorPrivate.h"

#include "agents/CodexRemoteControl.h"
#include "backend/BackendClient.h"
#include "backend/BackendConfig.h"
#include "backend/BackendCredential.h"
#include "backend/DeviceIdentity.h"
#include "backend/DeviceInventorySync.h"
#include "backend/MirrorParts.h"
#include "backend/ProjectRoot.h"
#include "backend/RealtimeClient.h"
#include "backend/RemoteCommandRoutes.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "platform/SoftAssert.h"
#include "platform/TerminalLauncher.h"
#include "services/AppSignals.h"
#include "services/SettingsManager.h"
#include "shared/PairingManager.h"

#include <QUrl>

#include <algorithm>

namespace {

/// Pending rows and "permission" sessions older than this no longer stand for a prompt here.
constexpr qint64 kStalePermissionAgeSecs = 600;

// Gives every start-up step the same prefix, so the sequence can be followed in the log. Without a
// usable configuration it stops at "skipped: config missing", because start() never runs;
// otherwise it goes on to "end" once a host is set.
void logInit(const QString& step)
{
    Log::console(lcBackend, "Vestibrook", QStringLiteral("SupabaseUploader.init ") + step);
}

}  // namespace

BackendMirror::Environment BackendMirror::Environment::standard()
{
    // Without a configured backend the address and key keep their defaults, and the constructor
    // decides from them whether to make a client. The pairing key is passed as a function, so it
    // is fetched, or created, only when setUserId() asks for it.
    Environment environment;
    // Settings that failed their check are never tried, so a refused key is never sent.
    if (BackendConfig::isBackendConfigured())
        environment = {.baseAddress = BackendConfig::baseAddress(),
                       .publicKey = BackendConfig::publicKey(),
                       .credential = KeychainCredential::shared(),
                       .deviceId = DeviceIdentity::deviceId(),
                       .deviceName = DeviceIdentity::deviceName(),
                       .pairingKey = [] { return PairingManager::shared().getOrCreatePairingKey(); }};
    // Set after the branch because the assignment there replaces the whole object and would
    // discard a launcher set earlier. It is also set without a backend, since opening a terminal
    // for a Codex session goes through openCodexRemoteTUI() and not through the client.
    environment.terminalLauncher = TerminalLauncher::system();
    return environment;
}

BackendMirror::BackendMirror(QObject* parent)
    : BackendMirror(Environment::standard(), SettingsManager::shared(), parent)
{
}

// The order of the steps below follows the dependencies: many parts take references to parts made
// before them, and a part that is moved above one it uses would dereference an empty pointer. All
// of them are built even when there is no client, so the forwarding methods have an object to
// call.
BackendMirror::BackendMirror(Environment environment, SettingsManager& settings, QObject* parent)
    : QObject(parent), d(std::make_unique<BackendMirrorPrivate>(*this, std::move(environment), settings))
{
    // Must come before the parts are built, because the clock is dereferenced below and handed to
    // them by reference.
    if (!d->m_environment.clock)
        d->m_environment.clock = Clock::system();
    // Signals are connected to signals, so listeners need only the mirror and never the
    // preferences part behind it.
    connect(&d->m_preferences, &PreferencesSync::characterStyleChanged, this, &BackendMirror::characterStyleChanged);
    connect(&d->m_preferences, &PreferencesSync::pinnedProjectsChanged, this, &BackendMirror::pinnedProjectsChanged);
    connect(&d->m_preferences, &PreferencesSync::mutedProjectsChanged, this, &BackendMirror::mutedProjectsChanged);

    logInit(QStringLiteral("begin"));
    // A valid URL is not enough for a client: a bare "localhost" parses as a relative path, which
    // is valid but has neither scheme nor host. An empty address is not valid at all, so an
    // environment without a backend ends in the skipped branch too.
    const QUrl base(d->m_environment.baseAddress, QUrl::StrictMode);
    const QLatin1String placeholder("YOUR");
    // The placeholder is looked for again here because this constructor also accepts an
    // environment that did not come from standard() and so did not pass the check there.
    if (d->m_environment.baseAddress.contains(placeholder) || d->m_environment.publicKey.contains(placeholder)
        || !base.isValid() || base.scheme().isEmpty() || base.host().isEmpty()) {
        logInit(QStringLiteral("skipped: config missing"));
    } else {
        // The mirror is the client's parent, so Qt deletes the client in the QObject base
        // destructor. That runs after the mirror's own members are destroyed, so the parts that
        // hold this pointer go first.
        d->m_client = new BackendClient(base, d->m_environment.publicKey, d->m_environment.credential, this);
        logInit(QStringLiteral("client created"));
        // Both at once: the rows are written only while the account has a client to write with.
        d->m_account.attach(d->m_client);
        // The callback reads the host when it is called, not when it is made, so it asks whichever
        // host setHost() installed last.
        d->m_permissionRows.attach(d->m_client, d->m_environment.clock,
                                   [this](const QString& sessionId, const QString& tool,
                                          const std::optional<QString>& description) {
                                       return d->m_host->hasPendingPermissionPrompt(sessionId, tool, description);
                                   });
    }
    Clock& clock = *d->m_environment.clock;
    // The common bundle for the parts. Its client is null when the configuration was skipped, so a
    // part built from it must allow for having no client.
    const MirrorParts parts{
        .client = d->m_client, .deviceId = d->m_environment.deviceId, .account = d->m_account, .clock = clock};
    d->m_deviceInventory = std::make_unique<DeviceInventorySync>(parts, d->m_sessionRows);
    d->m_functions = std::make_unique<FunctionsClient>(parts);
    d->m_donePushes = std::make_unique<DonePushNotifier>(*d->m_functions, d->m_preferences, d->m_sessionRows, clock);
    d->m_permissionHost = std::make_unique<MirrorPermissionHost>(*d);
    // The publisher comes before the decision intake, which takes a reference to it. Both are
    // given the same permission rows and the same permission host, so they work on one view of the
    // waiting prompts.
    d->m_permissionPublisher =
        std::make_unique<PermissionPublisher>(parts, d->m_permissionRows, *d->m_functions, d->m_host, *d->m_permissionHost);
    d->m_permissionDecisions = std::make_unique<PermissionDecisionIntake>(
        parts, d->m_permissionRows, *d->m_permissionPublisher, d->m_host, *d->m_permissionHost,
        d->m_environment.decisionPollInterval);
    // Tells the publisher which prompt has been answered, identified by session, tool and
    // description together. The lambda holds a raw pointer taken once, so replacing
    // m_permissionPublisher later would leave this connection calling the old object.
    connect(d->m_permissionDecisions.get(), &PermissionDecisionIntake::decisionDelivered, this,
            [publisher = d->m_permissionPublisher.get()](const QString& sessionId, const QString& tool,
                                                         const QString& description) {
                publisher->noteDecisionDelivered(sessionId, tool, description);
            });
    d->m_delays = std::make_unique<ClockDelays>(clock);
    d->m_syncHost = std::make_unique<MirrorSyncHost>(*d);
    // The sync host has to exist by now, since the turns, live status and session row parts all
    // take a reference to it.
    d->m_turnsSync =
        std::make_unique<TurnsSync>(parts, d->m_environment.turnParseWaitTimeout, d->m_sessionRows, *d->m_syncHost);
    d->m_turnsSyncScheduler = std::make_unique<TurnsSyncScheduler>(*d->m_turnsSync, clock);
    d->m_liveStatusSync = std::make_unique<LiveStatusSync>(parts, d->m_sessionRows, *d->m_syncHost);
    // Built after the live status part because it takes that part's ledger, and after the
    // permission publisher, which it also refers to.
    d->m_liveActivity = std::make_unique<LiveActivityPublisher>(parts, *d->m_functions, d->m_preferences,
                                                                *d->m_permissionPublisher, d->m_sessionRows,
                                                                d->m_liveStatusSync->ledger());
    // Comes after the writers it is given: turns, live status, live activity, done pushes and
    // permissions. A new writer has to be created above this statement before it can be added to
    // the list.
    d->m_sessionRowsSync = std::make_unique<SessionRowsSync>(
        parts, d->m_sessionRows,
        SessionRowsSync::Writers{.turns = *d->m_turnsSync,
                                 .liveStatus = *d->m_liveStatusSync,
                                 .liveActivity = *d->m_liveActivity,
                                 .donePushes = *d->m_donePushes,
                                 .permissions = *d->m_permissionPublisher,
                                 .permissionRows = d->m_permissionRows},
        d->m_host, *d->m_syncHost);
    d->m_staleCleanup = std::make_unique<StaleSessionCleanup>(parts, d->m_host, d->m_environment.staleCleanupInterval);
    d->m_backfills = std::make_unique<SessionBackfills>(parts, *d->m_turnsSync);
    d->m_projectSessions =
        std::make_unique<ProjectSessionsLoader>(parts, *d->m_turnsSync, ProjectRoot::normaliserWhile(d->m_alive));
    d->m_codex = std::make_unique<CodexRemoteSessions>(d->m_host, clock);
    // The deadline is read from a default Timing instead of being repeated as a number, so a
    // changed default carries over to the chunk uploads. A control built with another timing does
    // not affect it.
    d->m_codexChunks = std::make_unique<CodexResponseChunkUploads>(d->m_client, clock,
                                                                   CodexRemoteControl::Timing{}.turnDeadline);
    d->m_codexResumes =
        std::make_unique<CodexResumes>(d->m_host, d->m_client, clock, *d->m_codex, d->m_sessionRows, nullptr);
    d->m_commandRows = std::make_unique<RemoteCommandRows>(parts);
    d->m_commandHost = std::make_unique<MirrorCommandHost>(*d);
    d->m_remoteMode = std::make_unique<RemoteModeSync>(parts, d->m_host);
    d->m_heartbeat = std::make_unique<DeviceHeartbeat>(parts, d->m_environment.heartbeatInterval, d->m_host,
                                                       *d->m_liveActivity, *d->m_deviceInventory);
    d->m_agents = std::make_unique<AgentMirrorSync>(parts);
    d->m_inputTerminals = std::make_unique<InputTerminalFinder>(d->m_host, *d->m_liveStatusSync);
    // Shares the routes and the terminal finder with the local input part below, so input from the
    // phone and input from this desktop look for a terminal in the same way.
    d->m_terminalCommands = std::make_unique<TerminalCommands>(d->m_routes, *d->m_inputTerminals, *d->m_commandRows,
                                                               *d->m_codex, *d->m_commandHost);
    d->m_localInput = std::make_unique<LocalTerminalInput>(d->m_routes, d->m_host, *d->m_inputTerminals, *d->m_delays);
    // The router is built last, as it ties together the parts that carry out the phone's commands.
    // Naming each field in Services keeps the many references from being swapped by position.
    d->m_commands = std::make_unique<RemoteCommandRouter>(
        RemoteCommandRouter::Services{.parts = parts,
                                      .baseAddress = d->m_environment.baseAddress,
                                      .pollInterval = d->m_environment.remoteCommandPollInterval,
                                      .host = d->m_host,
                                      .routes = d->m_routes,
                                      .codexControl = d->m_codexRemoteControl,
                                      .permissions = *d->m_permissionPublisher,
                                      .rows = *d->m_commandRows,
                                      .terminalCommands = *d->m_terminalCommands,
                                      .projectSessions = *d->m_projectSessions,
                                      .codexSessions = *d->m_codex,
                                      .codexResumes = *d->m_codexResumes,
                                      .remoteMode = *d->m_remoteMode,
                                      .liveStatus = *d->m_liveStatusSync,
                                      .deliveryHost = *d->m_commandHost,
                                      .sessionRows = d->m_sessionRows});
}

// Defined here, where BackendMirrorPrivate is a complete type, because std::unique_ptr needs one
// to delete it.
BackendMirror::~BackendMirror() = default;

// The environment is moved into its member first, and the later members read the device's ID and
// name from that member, as the parameter is empty by then. C++ initialises members in the order
// of their declaration, not of this list, so m_environment must stay declared ahead of m_account
// and m_permissionRows, and m_account ahead of the two that take it.
BackendMirrorPrivate::BackendMirrorPrivate(BackendMirror& face, BackendMirror::Environment environment,
                                           SettingsManager& settings)
    : q(face),
      m_environment(std::move(environment)),
      m_account(m_environment.deviceId, m_environment.deviceName),
      m_preferences(m_account, settings),
      m_permissionRows(m_account, m_environment.deviceId)
{
}

BackendMirrorPrivate::~BackendMirrorPrivate() = default;

// Null when the constructor found no usable address and key, so callers must check it.
BackendClient* BackendMirror::client() const
{
    return d->m_client;
}

const QString& BackendMirror::deviceId() const
{
    return d->m_environment.deviceId;
}

const QString& BackendMirror::baseAddress() const
{
    return d->m_environment.baseAddress;
}

void BackendMirror::setHost(std::shared_ptr<MirrorHost> host)
{
    // The work starts with the host, so that no channel, poll or recovery ever asks a host that
    // knows nothing, nor races its replacement.
    d->m_host = std::move(host);
    // Recorded apart from the pointer, because unfilledPorts() reports on whether a host was given
    // and not on what m_host holds.
    d->m_hostGiven = true;
    // std::exchange sets the flag and returns its former value, so the first call starts the work
    // and a second one only replaces the host. Without a client the test stops before the
    // exchange, and nothing is started.
    if (d->m_client && !std::exchange(d->m_started, true))
        d->start();
}

MirrorHost& BackendMirror::host() const
{
    return *d->m_host;
}

// Names the ports the app has yet to fill, and is empty once both are. With a host set but no
// routes, for example, it returns only "BackendMirror.remoteCommandRoutes".
QStringList BackendMirror::unfilledPorts() const
{
    QStringList unfilled;
    if (!d->m_hostGiven)
        unfilled << QStringLiteral("BackendMirror.host");
    if (!d->m_routes.isFilled())
        unfilled << QStringLiteral("BackendMirror.remoteCommandRoutes");
    return unfilled;
}

// Needs a client, which it dereferences at once, and must run only once, or the signal below would
// be connected twice. setHost() ensures both.
void BackendMirrorPrivate::start()
{
    // Created first, since the subscriptions that follow are made on it. Until then m_realtime is
    // null, which setUserId() and clearUserId() check before refreshing the token.
    m_realtime = std::make_unique<RealtimeSubscriptions>(*m_client, m_environment.resubscribeDelay);
    // The preferences keep no channel of their own making: they must receive the client and the
    // realtime object here before their two subscribe calls below, which take no arguments.
    m_preferences.attach(m_client, m_realtime.get());
    m_permissionDecisions->subscribe(*m_realtime);
    logInit(QStringLiteral("subscribePermissionRealtime done"));
    m_commands->subscribe(*m_realtime);
    logInit(QStringLiteral("subscribeRemoteCommands done"));
    m_remoteMode->subscribe(*m_realtime);
    logInit(QStringLiteral("subscribeRemoteMode done"));
    m_preferences.subscribeToUserSettings();
    logInit(QStringLiteral("subscribeToUserSettings done"));
    m_preferences.subscribeToProjectPreferences();
    logInit(QStringLiteral("subscribeToProjectPreferences done"));
    // The mirror is the context object, so Qt drops the connection when the mirror is destroyed.
    // The returned task is discarded because nobody waits here for the upload to finish.
    QObject::connect(&AppSignals::shared(), &AppSignals::syncTurnsChanged, &q,
                     [this](int turns) { (void)q.syncSyncTurns(turns); });
    logInit(QStringLiteral("observeLocalSyncTurns done"));
    m_staleCleanup->start();
    m_commands->startPolling();
    logInit(QStringLiteral("startRemoteCommandPolling done"));
    m_codex->restorePersisted();
    logInit(QStringLiteral("restorePersistedCodexRemoteSessions done"));
    // Restored first, so that a recovered session never replaces a known one.
    m_codexRecovery = std::async(std::launch::async, [codex = m_codex.get()] {
        codex->recoverFromProcessTable();
        logInit(QStringLiteral("recoverLiveCodexRemoteSessionsFromProcessTable done"));
    });
    logInit(QStringLiteral("end"));
}

// ── The phone's side of the prompts waiting here ─────────────────────────────────────────────

PermissionPublisher& BackendMirror::permissionPublisher()
{
    return *d->m_permissionPublisher;
}

PermissionDecisionIntake& BackendMirror::permissionDecisions()
{
    return *d->m_permissionDecisions;
}

PermissionRows& BackendMirror::permissionRows()
{
    return d->m_permissionRows;
}

void BackendMirror::realtimeLog(const QString& message)
{
    Log::realtime(message);
}

// ── Published settings ───────────────────────────────────────────────────────────────────────

const QString& BackendMirror::characterStyle() const
{
    return d->m_preferences.characterStyle();
}

void BackendMirror::setCharacterStyle(const QString& style)
{
    d->m_preferences.setCharacterStyle(style);
}

const QSet<QString>& BackendMirror::pinnedProjects() const
{
    return d->m_preferences.pinnedProjects();
}

void BackendMirror::setPinnedProjects(const QSet<QString>& projects)
{
    d->m_preferences.setPinnedProjects(projects);
}

const QSet<QString>& BackendMirror::mutedProjects() const
{
    return d->m_preferences.mutedProjects();
}

void BackendMirror::setMutedProjects(const QSet<QString>& projects)
{
    d->m_preferences.setMutedProjects(projects);
}

QCoro::Task<> BackendMirror::toggleProjectPin(QString projectName)
{
    // The last argument selects the list: true toggles the pin, and false, in toggleProjectMute(),
    // the mute. This method is not a coroutine itself but returns the inner task, so its own
    // parameter is gone on return and the name has to be moved along.
    return d->m_preferences.toggleProjectFlag(std::move(projectName), true);
}

QCoro::Task<> BackendMirror::toggleProjectMute(QString projectName)
{
    return d->m_preferences.toggleProjectFlag(std::move(projectName), false);
}

QCoro::Task<> BackendMirror::syncCharacterStyle(QString style)
{
    return d->m_preferences.syncCharacterStyle(std::move(style));
}

QCoro::Task<> BackendMirror::syncSyncTurns(int turns)
{
    return d->m_preferences.syncSyncTurns(turns);
}

// ── Turns ────────────────────────────────────────────────────────────────────────────────────

QCoro::Task<> BackendMirror::syncConversationTurns(QList<ConversationReader::ConversationInfo> conversations,
                                                   bool retry, int maxTurns, bool useStoredTurnLimit)
{
    return d->m_turnsSync->sync(std::move(conversations), retry, maxTurns, useStoredTurnLimit);
}

void BackendMirror::scheduleTurnsSync(const ConversationReader::ConversationInfo& conversation,
                                      std::chrono::milliseconds delay)
{
    d->m_turnsSyncScheduler->schedule(conversation, delay);
}

void BackendMirror::forceNextTurnsUpload()
{
    // Acts on the same TurnsSync that the scheduler and the backfills use, so the next pass may
    // come from any of them. setUserId() makes this call too.
    d->m_turnsSync->forceNextPass();
}

// ── Live status ──────────────────────────────────────────────────────────────────────────────

QCoro::Task<> BackendMirror::enqueueLiveStatus(LiveStatusUpdate update)
{
    return d->m_liveStatusSync->enqueue(std::move(update));
}

QList<TerminalTuiScanTarget> BackendMirror::tuiScanTargets(const QDateTime& now, int limit, double maxAgeSeconds) const
{
    return d->m_liveStatusSync->tuiScanTargets(now, limit, maxAgeSeconds);
}

QCoro::Task<bool> BackendMirror::syncTuiState(QString sessionId, std::optional<QVariantMap> tuiState,
                                              std::optional<QDateTime> capturedAt)
{
    // Both optionals are passed on as they are, so an absent state reaches the live status part as
    // absent and is not turned into an empty map.
    return d->m_liveStatusSync->syncTuiState(std::move(sessionId), std::move(tuiState), std::move(capturedAt));
}

// ── Live activity ────────────────────────────────────────────────────────────────────────────

QCoro::Task<> BackendMirror::pushLiveActivityActive(bool force)
{
    return d->m_liveActivity->pushActive(force);
}

QCoro::Task<> BackendMirror::pushLiveActivityForSession(QString sessionId)
{
    return d->m_liveActivity->pushForSession(std::move(sessionId));
}

// ── Session rows ─────────────────────────────────────────────────────────────────────────────

QCoro::Task<> BackendMirror::syncSessionImmediately(ConversationReader::ConversationInfo conversation)
{
    return d->m_sessionRowsSync->syncNow(std::move(conversation));
}

QCoro::Task<> BackendMirror::syncSessions(QList<ConversationReader::ConversationInfo> conversations)
{
    return d->m_sessionRowsSync->syncAll(std::move(conversations));
}

QCoro::Task<> BackendMirror::markNoMatchDone(QString sessionId, bool liveStatus)
{
    return d->m_sessionRowsSync->markNoMatchDone(std::move(sessionId), liveStatus);
}

QCoro::Task<> BackendMirror::markSessionReplaced(QString oldSessionId, QString newSessionId)
{
    return d->m_sessionRowsSync->markReplaced(std::move(oldSessionId), std::move(newSessionId));
}

SessionUploadCommit BackendMirrorPrivate::prepareSessionUploadCommit(const SessionRow& row)
{
    // Commits through the list version by wrapping the row in a list of one, and takes the first
    // result. This relies on commit() returning an entry for the row it was given, as constFirst()
    // may not be called on an empty list.
    return m_sessionRowsSync->commit({row}).constFirst();
}

SessionRow BackendMirrorPrivate::buildMirrorRow(const ConversationReader::ConversationInfo& conversation,
                                         const QString& userId, const std::optional<CodexSubagentCounts>& codexChildren)
{
    return m_sessionRowsSync->buildRow(conversation, userId, codexChildren);
}

QList<SessionRow> BackendMirror::committedSessionRows() const
{
    // Reads the store shared by the parts, the same one sendCodexDesktopIPCPermission() searches
    // for a session's project path.
    return d->m_sessionRows.committedRows();
}

QCoro::Task<> BackendMirror::syncSubAgents(QList<ConversationReader::ConversationInfo> conversations)
{
    return d->m_sessionRowsSync->syncSubAgents(std::move(conversations));
}


QCoro::Task<> BackendMirror::backfillSessionHistory(QList<ConversationReader::ConversationInfo> conversations)
{
    // The backfills were built on the same TurnsSync as syncConversationTurns(), so history
    // uploads and ordinary passes share that object's state.
    return d->m_backfills->uploadHistory(std::move(conversations));
}

// ── Account ──────────────────────────────────────────────────────────────────────────────────

void BackendMirror::setUserId(const QString& userId, bool verifyDeviceRow)
{
    // An environment without a pairing key function gives an empty key, which skips the migration
    // further down.
    const QString pairingKey = d->m_environment.pairingKey ? d->m_environment.pairingKey() : QString();
    // Rows committed for another account say nothing about this one's, nor do the pushes and
    // answers of its requests: the new pairing's phone hears of every waiting prompt.
    if (d->m_account.adopt(userId)) {
        d->m_permissionPublisher->forgetAccount();
        d->m_permissionDecisions->forgetAccount();
    }
    // This and the forced pass run whatever adopt() returned, so setting the same ID again still
    // resets the session rows and has the turns looked at afresh.
    d->m_sessionRows.resetForAccount();
    d->m_turnsSync->forceNextPass();
    // Pairing stored the account's token before this; the channels joined so far still speak
    // with the public key.
    if (d->m_realtime)
        d->m_realtime->refreshAccessToken();
    // The calls marked (void) from here on start tasks without waiting for them. Their order is
    // therefore the order of starting, not of finishing, and setUserId() can return while they are
    // still running. The row check is optional, while the others start for every call.
    if (verifyDeviceRow)
        (void)d->m_heartbeat->ensureRow();
    (void)d->m_account.learnOwnRowKey();
    (void)syncDeviceProjects({}, true, false);
    (void)d->m_backfills->renameProjectsFromPathsOnce();
    // Requests left pending by an earlier run or pairing of this account would wait on the phone forever.
    (void)d->m_permissionRows.cleanupStalePermissions(kStalePermissionAgeSecs);
    // Both subscriptions are made in start() as well, but clearUserId() leaves the account's
    // channels, so they have to be requested again for the account set here.
    d->m_preferences.subscribeToProjectPreferences();
    d->m_preferences.subscribeToUserSettings();
    // Moves what was stored under the pairing key to the account's ID. With key "A" and ID "B" the
    // move is from A to B; with an empty key, or when both are "A", there is nothing to move.
    if (!pairingKey.isEmpty() && pairingKey != userId)
        (void)d->m_account.migrateUserId(pairingKey, userId);
    (void)d->m_staleCleanup->run();
    (void)d->m_remoteMode->checkOnStartup();
}

void BackendMirror::clearUserId()
{
    // The account is cleared before the parts are told to forget, so nothing they do afterwards
    // can still find the old ID in it. The permission publisher and the decision intake are reset
    // in setUserId() instead, when adopt() reports a change.
    d->m_account.clear();
    d->m_sessionRows.forgetAccountRows();
    d->m_donePushes->forgetDecided();
    d->m_liveActivity->forgetShown();
    d->m_liveStatusSync->forgetAccount();
    d->m_preferences.leaveAccountChannels();
    // There is no realtime object before start() has run, and so no channel with an old token. The
    // refresh follows leaveAccountChannels(), so it concerns only the channels that remain joined.
    if (d->m_realtime)
        d->m_realtime->refreshAccessToken();
}

std::optional<QString> BackendMirror::cachedUserId() const
{
    return d->m_account.userId();
}

// ── Heartbeat ────────────────────────────────────────────────────────────────────────────────

QCoro::Task<> BackendMirror::checkHeartbeatRowOnStartup(QString userId)
{
    return d->m_heartbeat->checkRowOnStartup(std::move(userId));
}

QCoro::Task<bool> BackendMirror::sendHeartbeat(int activeSessionCount)
{
    return d->m_heartbeat->send(activeSessionCount);
}

QCoro::Task<> BackendMirror::sendHeartbeatIfDue(int activeSessionCount)
{
    return d->m_heartbeat->sendIfDue(activeSessionCount);
}

// ── The local agents ─────────────────────────────────────────────────────────────────────────

QCoro::Task<> BackendMirror::uploadAgentStatus(StatusUpdate update)
{
    return d->m_agents->uploadStatus(std::move(update));
}

QCoro::Task<> BackendMirror::syncUsage(QMap<QString, AgentUsage> usageByAgent)
{
    return d->m_agents->syncUsage(std::move(usageByAgent));
}

// ── This device's projects and skills ────────────────────────────────────────────────────────

QCoro::Task<> BackendMirror::syncDeviceProjects(QList<ConversationReader::ConversationInfo> conversations,
                                                bool includeInventory, bool force)
{
    // An empty list is allowed: setUserId() passes one, asking for the inventory without forcing
    // the upload.
    return d->m_deviceInventory->syncDeviceProjects(std::move(conversations), includeInventory, force);
}

QCoro::Task<> BackendMirror::syncSkills()
{
    return d->m_deviceInventory->syncSkills();
}

// ── The phone's Codex sessions ───────────────────────────────────────────────────────────────

void BackendMirror::setCodexRemoteControl(CodexRemoteControl* control)
{
    // Stores the pointer without taking ownership, so the caller must keep the control alive for
    // as long as the mirror may use it.
    d->m_codexRemoteControl = control;
}

std::optional<CodexRemoteSessionState> BackendMirror::codexRemoteSession(const QString& id) const
{
    return d->m_codex->find(id);
}

void BackendMirror::forgetCodexRemoteSession(const QString& fullThreadId)
{
    d->m_codex->forget(fullThreadId);
}

void BackendMirror::publishCodexResponseChunks(const QString& commandId,
                                               const QList<CodexAppServerProtocol::ParsedChunk>& chunks)
{
    d->m_codexChunks->publish(commandId, chunks);
}

bool BackendMirror::openCodexRemoteTUI(const QString& sessionId)
{
    // The launcher stays owned by the environment and is only lent for the call. An environment
    // supplied without one passes null here.
    return d->m_codex->openTerminal(sessionId, d->m_environment.terminalLauncher.get());
}

CodexResumes& BackendMirror::codexResumes()
{
    return *d->m_codexResumes;
}

bool BackendMirror::deliverCodexResumePTYDecision(const QString& sessionId, const QString& decision,
                                                  const QString& tool, const QString& description)
{
    return d->m_codexResumes->deliverDecision(sessionId, decision, tool, description);
}

bool BackendMirror::sendCodexDesktopIPCPermission(const QString& sessionId, const QString& decision,
                                                  const QString& tool, const QString& description) const
{
    // The project path comes from the session's last committed row. A session that has no such row
    // is still passed on, just without a path.
    const std::optional<SessionRow> row = d->m_sessionRows.committed(sessionId);
    return d->m_codex->sendDesktopPermission(sessionId, row ? row->projectPath : std::nullopt, decision, tool,
                                             description);
}

// ── The phone's commands ─────────────────────────────────────────────────────────────────────

void BackendMirror::setRemoteCommandRoutes(std::shared_ptr<RemoteCommandRoutes> routes)
{
    // Fills the port object that the constructor already handed to the command router, the
    // terminal commands and the local input, which is why routes can be supplied after
    // construction.
    d->m_routes.fill(std::move(routes));
}

// ── The island's answers ─────────────────────────────────────────────────────────────────────

QCoro::Task<bool> BackendMirror::sendLocalTerminalInput(QString sessionId, QString input,
                                                        std::optional<QString> projectPath,
                                                        std::optional<QString> agentName)
{
    // Goes to the local input part directly, without passing through the command router or its
    // stored command rows, which serve the phone.
    return d->m_localInput->send(std::move(sessionId), std::move(input), std::move(projectPath), std::move(agentName));
}

QCoro::Task<> BackendMirror::watchForFollowUpQuestion(QString sessionId, std::optional<QString> projectPath,
                                                      std::optional<QString> agentName)
{
    // Takes the same session, project and agent as sendLocalTerminalInput() but no input.
    return d->m_localInput->watchForFollowUpQuestion(std::move(sessionId), std::move(projectPath),
                                                     std::move(agentName));
}

