/*
 * Polls agents' terminals for screens that wait on the user, and feeds what it sees to the
 * permission checks, the terminal records and the backend. A tick decides on the main thread
 * whether a pass is due and which sessions it looks at, the pass reads and parses screens in the
 * background, and its outcome comes back to the main thread to be applied. One flag keeps passes
 * from overlapping, and the time of the last applied outcome paces the next. The signatures of
 * states already sent close the loop: they pick sessions for later passes and raise the pace while
 * one is not empty.
 */
#include "session/ScreenScanner.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "platform/ProcessTable.h"
#include "platform/SerialQueue.h"
#include "platform/SoftAssert.h"
#include "session/CodexEscalationProbe.h"
#include "session/CodexPromptGrammar.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/PermissionRequests.h"
#include "session/TranscriptNames.h"
#include "session/TranscriptRequests.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "shared/SessionIds.h"
#include "terminal/AgentTerminals.h"
#include "terminal/TerminalInputInjector.h"
#include "transcripts/codex/CodexRollouts.h"

#include <QThreadPool>

#include <algorithm>

namespace {

// Negative when `then` lies after `now`, and 0 when either date is invalid, as Qt defines it; both
// pass as recent below.
double secondsSince(const QDateTime& then, const QDateTime& now)
{
    return then.msecsTo(now) / 1000.0;
}

// The limit is inclusive: activity exactly 600 s old is still recent, 600.001 s is not.
bool isRecent(const QDateTime& activity, const QDateTime& now)
{
    return secondsSince(activity, now) <= ScreenScanner::recentActivityWindow;
}

bool isRecent(const ConversationInfo& conversation, const QDateTime& now)
{
    return isRecent(ScreenMatching::latestActivityDate(conversation), now);
}

// Leading blanks are ignored, so "  /model" counts; a session without a user message does not.
bool isSlashCommandSession(const ConversationInfo& conversation)
{
    return conversation.lastUserMessage.value_or(QString()).trimmed().startsWith(u'/');
}

bool hasLiveState(const ConversationInfo& conversation)
{
    using ConversationReader::SessionState;
    return conversation.state == SessionState::active || conversation.state == SessionState::compacting
        || conversation.state == SessionState::permission;
}

// A session with a recorded signature qualifies whatever its age or state, so that a state sent
// earlier is looked at again and can be cleared. Others need all three: a live state, a slash
// command as last message, and recent activity.
bool isPrimaryCandidate(const ConversationInfo& conversation, const QDateTime& now, const QSet<QString>& signedIds)
{
    return signedIds.contains(conversation.sessionId)
        || (hasLiveState(conversation) && isSlashCommandSession(conversation) && isRecent(conversation, now));
}

// Like the primary test but without the live state, for slash commands that leave the session
// looking idle.
bool isSecondaryCandidate(const ConversationInfo& conversation, const QDateTime& now, const QSet<QString>& signedIds)
{
    return signedIds.contains(conversation.sessionId) || (isSlashCommandSession(conversation) && isRecent(conversation, now));
}

// Filters and sorts a copy, so the order of the store's published list stays as it is.
QList<ConversationInfo> newestFirstWhere(const QList<ConversationInfo>& conversations,
                                         const std::function<bool(const ConversationInfo&)>& keep)
{
    QList<ConversationInfo> result;
    std::copy_if(conversations.begin(), conversations.end(), std::back_inserter(result), keep);
    ScreenMatching::sortConversationsByLatestActivity(result);
    return result;
}

// An empty string counts as missing here, while the fallback is returned as it is, even when empty
// or absent.
std::optional<QString> presentOr(const std::optional<QString>& value, const std::optional<QString>& fallback)
{
    return value && !value->isEmpty() ? value : fallback;
}

}  // namespace

// The capture probe keeps a reference to the injector, and a pass copies the probes into its
// background work, so the injector must outlive the work that still uses them.
ScreenScanProbes ScreenScanProbes::standard(TerminalInputInjector& injector)
{
    ScreenScanProbes probes;
    probes.captureVisibleScreen = [&injector](const QString& tty, double maxAge) {
        return injector.screen().captureVisibleScreen(tty, maxAge);
    };
    probes.findTTYDirect = [](const QString& sessionId, const std::optional<QString>& projectPath,
                              const QString& agentName, const std::optional<QString>& sessionFile) {
        return AgentTerminals::findTTYDirect(*ProcessTable::system(),
                                             {sessionId, projectPath, agentName, sessionFile, true});
    };
    probes.runningAgentTerminals = [] { return AgentTerminals::runningAgentTerminals(*ProcessTable::system(), true); };
    probes.recentSessions = ScreenMatching::standardRecentSessions();
    probes.showsCodexCommandPrompt = [](const QString& text) { return parseCodexPromptScreen(text).has_value(); };
    probes.codexBashEscalationPending = [](const QString& sessionId) {
        const auto pending =
            codexBashEscalationPendingInJSONL(sessionId, [](const QString& line) { Log::realtime(line); });
        // An absent answer stays apart from a "no": nothing becomes unknown, true pending, false
        // notPending.
        return !pending ? EscalationPending::unknown : *pending ? EscalationPending::pending : EscalationPending::notPending;
    };
    probes.codexParentSessionId = [](const QString& sessionFile) {
        return ConversationReader::parseCodexSessionMeta(sessionFile).parentSessionId;
    };
    return probes;
}

ScanDispatch ScanDispatch::standard()
{
    return ScanDispatch{[](std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); },
                        [](std::function<void()> work) { MainQueue::post(std::move(work)); }};
}

// The parameters `probes`, `clock` and `dispatch` are moved from by the time the MCP poll is
// built, so it takes the members instead. That relies on their being declared before
// `m_codexMcpPoll` in the class; initialisation follows that order, not this list's.
ScreenScanner::ScreenScanner(SessionStore& store, TerminalBindings& bindings, PermissionBoard& board,
                             ScreenScanLinks& links, CodexScreenApprovals& codexApprovals, ScreenScanProbes probes,
                             std::shared_ptr<Clock> clock, ScanDispatch dispatch)
    : m_store(store)
    , m_bindings(bindings)
    , m_board(board)
    , m_links(links)
    , m_codexApprovals(codexApprovals)
    , m_probes(std::move(probes))
    , m_clock(std::move(clock))
    , m_dispatch(*this, std::move(dispatch))
    , m_codexMcpPoll(bindings, codexApprovals, m_probes, m_clock, m_dispatch.dispatch())
    , m_tuiStates(links)
{
}

// Defined here because the header only forward-declares ClockTimer, and destroying the unique_ptr
// needs the complete type.
ScreenScanner::~ScreenScanner() = default;

void ScreenScanner::startScreenPolling()
{
    VB_ASSERT_MAIN_THREAD();
    // A second call keeps the running timer and its rhythm.
    if (m_pollTimer)
        return;
    m_pollTimer = m_clock->startTimer(pollInterval, true, [this] { tick(); });
}

void ScreenScanner::tick()
{
    pruneCodexScreenBookkeeping(m_clock->now());
    m_codexMcpPoll.poll();
    scanInteractiveTuiScreens();
}

void ScreenScanner::storeCodexScreen(const QString& sessionId, const QString& tty, const QString& text,
                                     const QDateTime& capturedAt)
{
    m_bindings.noteScreen(sessionId, {tty, text, capturedAt});
}

void ScreenScanner::pruneCodexScreenBookkeeping(const QDateTime& now)
{
    QSet<QString> published;
    for (const auto& conversation : m_store.published())
        published.insert(conversation.sessionId);
    m_board.requests().pruneScreenScans(now);
    m_board.transcriptRequests().pruneSightings(now, published, recentActivityWindow);
}

// ── The interactive terminal-UI scan: whether a pass is due, which sessions it captures, and
// forgetting the states of sessions that are gone ──────────────────────────────────────────────

void ScreenScanner::scanInteractiveTuiScreens()
{
    VB_ASSERT_MAIN_THREAD();
    // The flag is cleared when the outcome is applied, so ticks during a slow pass do nothing
    // here. Without an uploader no pass runs at all, which also stops the Codex screen checks fed
    // by its outcome.
    if (m_tuiScanInFlight || !m_links.hasUploader())
        return;
    const QDateTime now = m_clock->now();
    const QList<ConversationInfo>& conversations = m_store.published();
    const QHash<QString, QString>& signatures = m_tuiStates.signatures();
    // Cleared sessions stay in the map with an empty signature; they must not hold the scan at its
    // faster pace.
    const bool hasState = std::any_of(signatures.begin(), signatures.end(),
                                      [](const QString& signature) { return !signature.isEmpty(); });
    const bool hasSlash = std::any_of(conversations.begin(), conversations.end(), [&](const ConversationInfo& c) {
        return isSlashCommandSession(c) && isRecent(c, now);
    });
    const bool codexActive = std::any_of(conversations.begin(), conversations.end(), [&](const ConversationInfo& c) {
        return c.agentType == AgentType::codex && hasLiveState(c) && isRecent(c, now);
    });
    const bool worthScanning = codexActive || hasState || hasSlash;
    // A recent live Codex session asks for 2 s between passes, a shown state or recent slash
    // command for 12 s, and anything else for 45 s.
    const double interval = codexActive ? liveCodexPassInterval
                                        : (worthScanning ? worthScanningPassInterval : idlePassInterval);
    if (m_lastTuiPollAt && secondsSince(*m_lastTuiPollAt, now) < interval)
        return;

    // Asked only once the pass is due, because a yes may use up the sweep's turn for the next 60
    // s.
    const bool sweep = shouldSweepTerminals(worthScanning, codexActive, now);
    QSet<QString> uploaderIds;
    const QList<TuiScanTarget> targets = chooseTargets(now, worthScanning, uploaderIds);
    // A sweep can find terminals without any chosen target, so it alone justifies a pass.
    // Returning here leaves the last poll time untouched, and the next tick tries again.
    if (targets.isEmpty() && !sweep)
        return;
    // Needs the ids that chooseTargets has just filled in. They are empty on an idle pass, but
    // then no signature holds a state either.
    forgetStaleTuiStates(uploaderIds);

    const QDateTime scanTime = m_clock->now();
    // Set before the work is handed over: a dispatcher that runs it at once would clear the flag
    // inside `run`, and setting it afterwards would block later passes for good.
    m_tuiScanInFlight = true;
    m_dispatch.run([scanTime, targets, sweep, hasUploader = m_links.hasUploader(),
                               probes = m_probes](const auto& post) {
        // The capture is evaluated while this lambda is being built, so the scan itself runs on
        // the background thread and just the finished outcome travels to the main thread. The step
        // is dropped if the scanner is gone by then.
        post([outcome = TuiScanPass::run(scanTime, targets, sweep, hasUploader, probes)](ScreenScanner& self) {
            self.applyTuiScanResults(outcome);
        });
    });
}

// Decides whether the pass also looks through the running agents' terminals. With a live Codex
// session each due pass does, without touching the stamp; otherwise a yes stamps the time. With a
// stamp at 0 s, a pass at 48 s is refused and one at 60 s sweeps.
bool ScreenScanner::shouldSweepTerminals(bool worthScanning, bool codexActive, const QDateTime& now)
{
    if (!worthScanning)
        return false;
    if (codexActive)
        return true;
    if (m_lastSweepAt && secondsSince(*m_lastSweepAt, now) < sweepInterval)
        return false;
    m_lastSweepAt = now;
    return true;
}

// Builds the target list in order of priority: primary sessions, then secondary ones, then those
// the backend offers, with `selected` keeping an id from entering twice. `uploaderIds` receives
// the accepted backend sessions for the cleanup that follows.
QList<TuiScanTarget> ScreenScanner::chooseTargets(const QDateTime& now, bool worthScanning, QSet<QString>& uploaderIds)
{
    const QList<ConversationInfo>& conversations = m_store.published();
    // Takes the keys with empty signatures too, so a session whose state was cleared is still
    // watched.
    const QSet<QString> signedIds(m_tuiStates.signatures().keyBegin(), m_tuiStates.signatures().keyEnd());
    const QList<ConversationInfo> primary =
        newestFirstWhere(conversations, [&](const ConversationInfo& c) { return isPrimaryCandidate(c, now, signedIds); });
    QSet<QString> primaryIds;
    for (const auto& conversation : primary)
        primaryIds.insert(conversation.sessionId);
    const QList<ConversationInfo> secondary = newestFirstWhere(conversations, [&](const ConversationInfo& c) {
        return !primaryIds.contains(c.sessionId) && isSecondaryCandidate(c, now, signedIds);
    });

    QList<TuiScanTarget> targets;
    QSet<QString> selected;
    const auto select = [&](const ConversationInfo& c) {
        if (selected.contains(c.sessionId))
            return;
        selected.insert(c.sessionId);
        const auto tty = m_links.validTerminalTty(c.sessionId);
        targets.append(TuiScanTarget{c.sessionId, c.projectPath, ConversationReader::AgentTypes::rawValue(c.agentType),
                                     c.sessionFile, tty && !tty->isEmpty() ? tty : std::nullopt,
                                     ScreenMatching::latestActivityDate(c)});
    };
    std::for_each(primary.begin(), primary.end(), select);
    for (const auto& c : secondary) {
        if (signedIds.contains(c.sessionId))
            select(c);
    }
    for (const auto& c : secondary) {
        if (isSlashCommandSession(c))
            select(c);
    }

    // An idle pass does not ask the backend. With no recent slash command and no shown state, its
    // targets are just published sessions whose signature is empty.
    if (!worthScanning)
        return targets;
    for (const UploaderScanTarget& target : m_links.tuiScanTargets(now, uploaderTargetsAsked, recentActivityWindow)) {
        if (!signedIds.contains(target.sessionId) && !isRecent(target.lastActivity, now))
            continue;
        // Noted before the duplicate check, so a session already chosen from the published list
        // still counts as offered by the backend.
        uploaderIds.insert(target.sessionId);
        if (selected.contains(target.sessionId))
            continue;
        selected.insert(target.sessionId);
        QStringList keys;
        // The terminal may be recorded under a shorter form of the id. The full id is tried first
        // and the first valid terminal wins; forms that are empty or coincide are looked up once
        // at most.
        for (const QString& key : {target.sessionId, SessionIds::compactSessionId(target.sessionId),
                                   SessionIds::shortSessionId(target.sessionId)}) {
            if (!key.isEmpty() && !keys.contains(key))
                keys.append(key);
        }
        std::optional<QString> cachedTTY;
        for (const QString& key : keys) {
            const auto tty = m_links.validTerminalTty(key);
            if (tty && !tty->isEmpty()) {
                cachedTTY = tty;
                break;
            }
        }
        targets.append(TuiScanTarget{target.sessionId, target.projectPath, target.agentType, std::nullopt, cachedTTY,
                                     target.lastActivity});
    }
    return targets;
}

// A session stays alive here if it is published or was offered by the backend in this pass; either
// is enough.
void ScreenScanner::forgetStaleTuiStates(const QSet<QString>& uploaderIds)
{
    QSet<QString> liveIds = uploaderIds;
    for (const auto& conversation : m_store.published())
        liveIds.insert(conversation.sessionId);
    m_tuiStates.clearAllBut(liveIds);
}

// ── The pass's main-thread step: Codex screens to the permission checks, terminals recorded
// for sessions, and changed terminal-UI states sent to the backend ────────────────────────────

void ScreenScanner::applyTuiScanResults(const TuiScanPass::Outcome& outcome)
{
    VB_ASSERT_MAIN_THREAD();
    m_tuiScanInFlight = false;
    // Stamped when the outcome arrives, so the interval runs from the end of a pass. With a 2 s
    // interval, a pass begun at 0 s and applied at 0.3 s is not repeated at the 2 s tick (1.7 s
    // elapsed) but at 4 s.
    m_lastTuiPollAt = m_clock->now();

    for (auto it = outcome.codexBashCandidates.cbegin(); it != outcome.codexBashCandidates.cend(); ++it) {
        const QString& sessionId = it.key();
        const CodexScreenRecord& record = it.value();
        storeCodexScreen(sessionId, record.tty, record.text, record.capturedAt);

        // Read anew for each session, since the check below can change the pending permissions. No
        // matching card means neither a description nor a key is passed.
        const QList<PermissionInfo>& pending = m_board.cards().rows();
        const auto existing = std::find_if(pending.begin(), pending.end(), [&](const PermissionInfo& p) {
            return p.sessionId == sessionId && p.agentType == AgentType::codex && p.tool == QLatin1String("Bash");
        });
        const bool hasExisting = existing != pending.end();
        if (m_codexApprovals.checkCodexBashPermissionOnScreen(
                sessionId, record.sessionFile, record.projectPath, record.text,
                hasExisting ? std::optional(existing->description) : std::nullopt,
                hasExisting ? std::optional(existing->dedupKey) : std::nullopt))
            debugLog(QStringLiteral("PERM-SET-CODEX-BASH-SCREEN sid=%1 tty=%2").arg(sessionId, record.tty));

        const QList<ConversationReader::ConversationInfo>& conversations = m_store.published();
        const auto conversation = std::find_if(conversations.begin(), conversations.end(),
                                               [&](const auto& c) { return c.sessionId == sessionId; });
        const bool known = conversation != conversations.end();
        // The pass's own value wins unless it is missing or empty. A record with "" and a
        // published "/home/me/app" gives the latter; a session that is not published and has no
        // recorded path gives "".
        const QString projectPath =
            presentOr(record.projectPath, known ? std::optional(conversation->projectPath) : std::nullopt)
                .value_or(QString());
        const QString sessionFile =
            presentOr(record.sessionFile, known ? std::optional(conversation->sessionFile) : std::nullopt)
                .value_or(QString());
        const auto approvals = ConversationReader::detectCodexScreenApproval(record.text, sessionId, projectPath);
        // A screen without an approval schedules nothing; the final `true` marks the candidate as
        // confirmed by a screen.
        if (!approvals.isEmpty()
            && m_codexApprovals.scheduleCodexMcpPermissionCandidate(approvals, sessionId, sessionFile, m_clock->now(),
                                                                    true))
            debugLog(QStringLiteral("PERM-SET-CODEX-MCP-SCREEN sid=%1 tty=%2").arg(sessionId, record.tty));
    }

    for (auto it = outcome.bindings.cbegin(); it != outcome.bindings.cend(); ++it) {
        // A missing working directory is recorded as an empty string, so the key is present either
        // way.
        const QJsonObject terminal{{QStringLiteral("terminal_tty"), it->tty},
                                   {QStringLiteral("cwd"), it->cwd.value_or(QString())}};
        m_links.recordTerminalSession(it.key(), terminal, ScreenMatching::parseAgentType(it->agentType));
    }

    // States carry the pass's scan time rather than the present, so time spent capturing does not
    // make them look newer.
    for (const TuiStateUpdate& update : outcome.updates)
        m_tuiStates.send(update.sessionId, update.state, update.signature, outcome.scanTime);
}
