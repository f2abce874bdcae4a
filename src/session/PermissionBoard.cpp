/*
 * Keeps the cards of waiting permission requests in step with their request keys, recorded
 * answers, deferred syncs, backend rows and the published session records. Private builds the
 * parts that share this state, and the board's constructor joins them by signals. A new card
 * enters through raisePermissionCard, which writes its notes first, then adds the row, then defers
 * the sync. Cards taken away here have their sync cancelled before the row goes, and the backend
 * is told last. Ending a session's wait is a separate step, clearSessionPermissionState, which
 * also stops the polling for a decision.
 */
#include "session/PermissionBoard.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "session/ClaudeDesktopAccess.h"
#include "session/CodexApprovalText.h"
#include "session/CodexPermissionRequests.h"
#include "session/ConversationRecords.h"
#include "session/HookDismissals.h"
#include "session/HookPayloads.h"
#include "session/HookPlaceholders.h"
#include "session/HookRequestKeys.h"
#include "session/HookSessionIds.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissionPublisher.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoardParts.h"
#include "session/PermissionDismissalTimers.h"
#include "session/PermissionDismissals.h"
#include "session/PermissionExecutionLink.h"
#include "session/PermissionIntake.h"
#include "session/PermissionRequests.h"
#include "session/PermissionResolutions.h"
#include "session/PermissionRowsRestore.h"
#include "session/QuestionCards.h"
#include "session/ScreenText.h"
#include "session/SessionHelpers.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "session/TranscriptNames.h"
#include "session/TranscriptRequests.h"
#include "session/TurnActivity.h"

#include <QJsonArray>

namespace {

/// How long an answered desktop access request is not asked again.
constexpr double kDesktopAccessAnswerSecs = 60.0;

/// How long a Codex request counts as handled after its answer.
constexpr double kResolvedWindowSecs = 60.0;

const QLatin1String kAccessTool(ClaudeDesktopAccess::kAccessTool);

// Both settleDesktopAccessRequest and raiseDesktopAccessCard build the key here, so a card raised
// for a record is found again when the same record is next settled. The tool is fixed, unlike in
// jsonlPermissionKey, which reads it from the record.
QString desktopAccessKey(const ConversationInfo& record)
{
    return toolInputKey(kAccessTool, descriptionRequestIdInput(record.permissionDescription.value_or(QString()),
                                                               record.permissionRequestId));
}

}  // namespace

/// The board's owners, and the steps of its rules that no one outside it asks for.
struct PermissionBoard::Private {
    Private(PermissionBoard& q, std::shared_ptr<Clock> clock, SessionStore& store, TurnActivity& activity,
            PermissionExecutionMonitor& executionMonitor, TerminalBindings& terminalBindings,
            PermissionBoardHost& host, const CodexChecksPort& codexChecks);

    [[nodiscard]] std::function<bool(const PermissionInfo&)> unlistedCodexCards(const QString& sessionId,
                                                                               const QSet<QString>& listedKeys) const;
    [[nodiscard]] bool isStaleNonblockingPermission(const PermissionInfo& permission, const QDateTime& now,
                                                    double maxAgeSecs) const;
    void retireStalePermissionSession(const QString& sessionId, const QDateTime& now);
    /// The session's card notes end: shown, since when, under which keys.
    void clearPermissionNotes(const QString& sessionId);
    /// The cards leave with their deferred syncs (`reason`); their backend rows go back to pending.
    void withdrawCards(const QList<PermissionInfo>& cards, const QString& reason);
    // Dereferences the requests, cards, resolutions, publisher and hook ids, so during
    // construction it may be called only once all five exist. m_publisher is the last of them.
    [[nodiscard]] PermissionBoardParts parts() const
    {
        return {m_clock, m_store, *m_requests, *m_cards, *m_resolutions, *m_publisher, m_host, *m_hookIds, m_codexChecks};
    }

    PermissionBoard& q;
    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    TurnActivity& m_activity;
    TerminalBindings& m_terminalBindings;
    PermissionBoardHost& m_host;
    const CodexChecksPort& m_codexChecks;
    // Members are initialized in the order declared here, whatever order the initializer list has,
    // so a part must stand below everything its constructor takes. The unique_ptr members die with
    // Private, while the raw pointers are children of the board and are deleted later by QObject's
    // destructor. A child's destructor must therefore not use the requests, hook ids or
    // resolutions.
    std::unique_ptr<PermissionRequests> m_requests;
    PendingPermissionCards* m_cards;
    std::unique_ptr<HookSessionIds> m_hookIds;
    std::unique_ptr<PermissionResolutions> m_resolutions;
    PendingPermissionPublisher* m_publisher;
    PermissionExecutionLink* m_executionLink;
    PermissionDismissalTimers* m_dismissalTimers;
    HookDismissals* m_hookDismissals;
    PermissionDismissals* m_dismissals;
    HookPlaceholders* m_placeholders;
    QuestionCards* m_questions;
    PermissionIntake* m_intake;
    PermissionRowsRestore* m_restore;
    CodexPermissionRequests* m_codex;
    TranscriptRequests* m_transcripts;
};

// Runs while the board's own d is still being set, so a part's constructor may take the board as
// its parent but must not call back into its methods. The parts built from parts() all come after
// m_publisher, the last member that parts() dereferences.
PermissionBoard::Private::Private(PermissionBoard& q, std::shared_ptr<Clock> clock, SessionStore& store,
                                  TurnActivity& activity, PermissionExecutionMonitor& executionMonitor,
                                  TerminalBindings& terminalBindings, PermissionBoardHost& host,
                                  const CodexChecksPort& codexChecks)
    : q(q),
      m_clock(std::move(clock)),
      m_store(store),
      m_activity(activity),
      m_terminalBindings(terminalBindings),
      m_host(host),
      m_codexChecks(codexChecks),
      m_requests(std::make_unique<PermissionRequests>(store)),
      m_cards(new PendingPermissionCards(store, &q)),
      m_hookIds(std::make_unique<HookSessionIds>(store, *m_cards)),
      m_resolutions(std::make_unique<PermissionResolutions>(m_clock, store)),
      m_publisher(new PendingPermissionPublisher(m_clock, store, *m_requests, *m_cards, host, codexChecks, &q)),
      m_executionLink(new PermissionExecutionLink(parts(), activity, executionMonitor, terminalBindings, &q)),
      m_dismissalTimers(new PermissionDismissalTimers(m_clock, *m_requests, &q)),
      m_hookDismissals(new HookDismissals(parts(), *m_dismissalTimers, &q)),
      m_dismissals(new PermissionDismissals(parts(), *m_dismissalTimers, activity, terminalBindings, &q)),
      m_placeholders(new HookPlaceholders(m_clock, store, host, &q)),
      m_questions(new QuestionCards(m_clock, store, *m_placeholders, host, &q)),
      m_intake(new PermissionIntake(parts(), *m_executionLink, *m_placeholders, &q)),
      m_restore(new PermissionRowsRestore(parts(), *m_executionLink, &q)),
      m_codex(new CodexPermissionRequests(parts(), activity, terminalBindings, &q)),
      m_transcripts(new TranscriptRequests(parts(), *m_codex, &q))
{
}

PermissionBoard::PermissionBoard(std::shared_ptr<Clock> clock, SessionStore& store, TurnActivity& activity,
                                 PermissionExecutionMonitor& executionMonitor, TerminalBindings& terminalBindings,
                                 PermissionBoardHost& host, const CodexChecksPort& codexChecks, QObject* parent)
    : QObject(parent),
      d(std::make_unique<Private>(*this, std::move(clock), store, activity, executionMonitor, terminalBindings, host,
                                  codexChecks))
{
    // Hook answers and commands seen to start both end in PermissionDismissals, so a request is
    // settled in one place whichever of them notices first.
    PermissionDismissals* const dismissals = d->m_dismissals;
    connect(d->m_hookDismissals, &HookDismissals::settled, dismissals, &PermissionDismissals::settle);
    connect(d->m_hookDismissals, &HookDismissals::permissionEnded, dismissals,
            &PermissionDismissals::endSessionPermission);
    connect(d->m_executionLink, &PermissionExecutionLink::commandStarted, dismissals,
            &PermissionDismissals::dismissStarted);
    connect(d->m_intake, &PermissionIntake::requestShown, this, &PermissionBoard::requestShown);
    connect(d->m_cards, &PendingPermissionCards::changed, this, &PermissionBoard::pendingPermissionsChanged);
    connect(d->m_questions, &QuestionCards::changed, this, &PermissionBoard::pendingQuestionsChanged);
    // Three parts can find that a session's wait is over. All lead to the same clean-up, so the
    // notes and the decision polling end together.
    connect(dismissals, &PermissionDismissals::waitEnded, this, &PermissionBoard::clearSessionPermissionState);
    connect(d->m_codex, &CodexPermissionRequests::waitEnded, this, &PermissionBoard::clearSessionPermissionState);
    connect(d->m_transcripts, &TranscriptRequests::waitEnded, this, &PermissionBoard::clearSessionPermissionState);
    connect(d->m_publisher, &PendingPermissionPublisher::codexTurnAborted, this, &PermissionBoard::codexTurnAborted);
    CodexPermissionRequests* const codex = d->m_codex;
    // Passing codex as the context object drops the connection when codex is destroyed, so the
    // captured pointer is not used after that.
    connect(d->m_restore, &PermissionRowsRestore::artifactRowFound, codex, [codex](const QString& sid, const QString& key) {
        codex->dismissUnlessVisible(sid, key, QStringLiteral("restore-transcript-artifact"));
    });
    // Each tick of the execution link also sweeps out cards that are only terminal residue.
    connect(d->m_executionLink, &PermissionExecutionLink::ticked, codex,
            [codex] { codex->pruneTranscriptArtifacts(QStringLiteral("execution-monitor")); });
}

// Defined here because destroying d needs the complete Private type.
PermissionBoard::~PermissionBoard() = default;

// This and the accessors below hand out references to parts the board owns, so none may be kept
// beyond the board's life.
PermissionRequests& PermissionBoard::requests()
{
    return *d->m_requests;
}

PermissionResolutions& PermissionBoard::resolutions()
{
    return *d->m_resolutions;
}

TranscriptRequests& PermissionBoard::transcriptRequests()
{
    return *d->m_transcripts;
}

CodexPermissionRequests& PermissionBoard::codexRequests()
{
    return *d->m_codex;
}

PermissionDismissals& PermissionBoard::dismissals()
{
    return *d->m_dismissals;
}

PendingPermissionCards& PermissionBoard::cards()
{
    return *d->m_cards;
}

const PendingPermissionCards& PermissionBoard::cards() const
{
    return *d->m_cards;
}

QuestionCards& PermissionBoard::questions()
{
    return *d->m_questions;
}

const QuestionCards& PermissionBoard::questions() const
{
    return *d->m_questions;
}

PendingPermissionPublisher& PermissionBoard::publisher()
{
    return *d->m_publisher;
}

PermissionIntake& PermissionBoard::intake()
{
    return *d->m_intake;
}

HookDismissals& PermissionBoard::hookDismissals()
{
    return *d->m_hookDismissals;
}

PermissionRowsRestore& PermissionBoard::rowsRestore()
{
    return *d->m_restore;
}

const HookSessionIds& PermissionBoard::hookSessionIds() const
{
    return *d->m_hookIds;
}

QList<PermissionInfo> PermissionBoard::sessionPermissions(const QString& sessionId) const
{
    return d->m_cards->ofSession(sessionId);
}

bool PermissionBoard::hasPendingPermission(const QString& sessionId) const
{
    return d->m_cards->isWaiting(sessionId);
}

// Leaves the session's notes and request keys alone, because other cards of the session may still
// wait. Callers that end the whole wait call clearSessionPermissionState themselves. `cards` must
// be a list of the caller's own and not a reference to rows(), which changes while the predicate
// below still reads `cards`.
void PermissionBoard::Private::withdrawCards(const QList<PermissionInfo>& cards, const QString& reason)
{
    // Cancelled first, so that no deferred sync can still publish a card that is on its way out.
    m_publisher->cancel(cards, reason);
    m_cards->removeWhere([&](const PermissionInfo& card) { return cards.contains(card); });
    m_publisher->consume(cards, QStringLiteral("pending"));
}

PermissionMatch PermissionBoard::Private::unlistedCodexCards(const QString& sessionId,
                                                             const QSet<QString>& listedKeys) const
{
    // The checks pointer is read once, when the predicate is made, so the predicate is meant to be
    // used at once and not stored. Without checks there is no grace, and every unlisted card
    // matches.
    return unlistedCodexPermissions(sessionId, listedKeys, [checks = m_codexChecks.get()](const PermissionInfo& card) {
        return checks && checks->shouldKeepCodexPermissionInGrace(card);
    });
}

QList<PermissionInfo> PermissionBoard::withdrawUnlistedCodexPermissions(const QString& sessionId,
                                                                        const QSet<QString>& listedKeys,
                                                                        const QString& reason)
{
    const PermissionMatch unlisted = d->unlistedCodexCards(sessionId, listedKeys);
    QList<PermissionInfo> withdrawn;
    // Copied out before anything is removed, since the same list then drives the cancel, the
    // removal and the backend update, and tells the caller what went.
    std::copy_if(d->m_cards->rows().begin(), d->m_cards->rows().end(), std::back_inserter(withdrawn), unlisted);
    if (!withdrawn.isEmpty())
        d->withdrawCards(withdrawn, reason);
    return withdrawn;
}

bool PermissionBoard::keepListedRequestKeys(const QString& sessionId, const QSet<QString>& listedKeys)
{
    // Looks at the rows as they stand, so cards due to leave must be withdrawn before this call or
    // they count as still waiting. On false the keys are left untouched.
    if (!containsPermissionForSession(d->m_cards->rows(), sessionId))
        return false;
    d->m_requests->replaceKeys(sessionId, listedKeys);
    return true;
}

void PermissionBoard::withdrawSessionPermissions(const QString& sessionId, const QString& reason)
{
    const QList<PermissionInfo> cards = sessionPermissions(sessionId);
    // Recording each card as resolved makes areCodexPermissionCandidatesHandled treat its key as
    // handled for the next 60 seconds, even though the card is gone.
    for (const PermissionInfo& card : cards)
        d->m_resolutions->record(card.sessionId, card.dedupKey, d->m_clock->now());
    if (!cards.isEmpty())
        d->withdrawCards(cards, reason);
    // Runs even when the session had no cards, because notes or decision polling may remain
    // without one.
    clearSessionPermissionState(sessionId);
}

// Unlike withdrawSessionPermissions, this records no resolution and does not clear the session's
// notes. Withdrawing a card here is therefore not counted as an answer to its request.
void PermissionBoard::releaseFinishedTurnCards(const QString& sessionId, const QString& reason)
{
    if (CodexPermissionChecks* checks = d->m_codexChecks.get())
        checks->cancelCodexMcpPermissionCandidates(sessionId, std::nullopt, reason);
    if (const QList<PermissionInfo> cards = sessionPermissions(sessionId); !cards.isEmpty())
        d->withdrawCards(cards, reason);
}

// Returns true only when a card is due: the record waits on desktop access, no card carries its
// key, and the request was not answered within the window. On the way it also removes access cards
// whose record has moved on, and takes an answered request out of the published record.
bool PermissionBoard::settleDesktopAccessRequest(const ConversationInfo& record)
{
    const QString& sid = record.sessionId;
    if (record.state != ConversationReader::SessionState::permission || record.permissionTool != kAccessTool) {
        QList<PermissionInfo> cards = sessionPermissions(sid);
        // The predicate names what to drop, so the cards of the access tool are what remains.
        cards = withoutPermissions(cards, [](const PermissionInfo& c) { return c.tool != kAccessTool; });
        if (cards.isEmpty())
            return false;
        d->withdrawCards(cards, QStringLiteral("claude-desktop-access-resolved"));
        // Another request of the session may still be waiting, and it needs the notes and the
        // polling to go on.
        if (!containsPermissionForSession(d->m_cards->rows(), sid))
            clearSessionPermissionState(sid);
        return false;
    }
    // The card is already up, and returning false keeps it from being raised a second time.
    if (containsSessionPermissionKey(d->m_cards->rows(), sid, desktopAccessKey(record)))
        return false;
    // With the 60 second window, an answer given 20 seconds ago falls through to the edit below,
    // while one given 90 seconds ago no longer counts and a card is due again.
    if (!wasRequestPermissionRecentlyResolved(sid, kAccessTool, record.permissionDescription.value_or(QString()),
                                              record.permissionRequestId, kDesktopAccessAnswerSecs))
        return true;
    // The record still shows the request although it was just answered, so the published copy is
    // taken out of the permission state.
    d->m_store.editPublished(sid, [](ConversationInfo& c) {
        // The published copy can differ from `record` and may have left the permission state
        // already; then it stays as it is.
        if (c.state != ConversationReader::SessionState::permission)
            return;
        c = conversationWithoutPermission(c);
        c.isProgrammaticallySpawned = false;
    });
    debugLog(QStringLiteral("PERM-SKIP-CLAUDE-DESKTOP-ACCESS-RESOLVED sid=") + sid);
    return false;
}

void PermissionBoard::raiseDesktopAccessCard(const ConversationInfo& record)
{
    const QString& sid = record.sessionId;
    const QString key = desktopAccessKey(record);
    // The card goes up before the published record is edited. The sync gets `record` itself, so it
    // does not depend on that edit, and a delay of 0.0 publishes without waiting.
    raisePermissionCard(
        record,
        transcriptPermissionCard(record, kAccessTool, record.permissionDescription.value_or(QString()),
                                 QStringLiteral("Allow Claude Desktop access?"), key, d->m_clock->now()),
        0.0);
    debugLog(QStringLiteral("PERM-SET-CLAUDE-DESKTOP-ACCESS sid=") + sid + QStringLiteral(" key=") + key);
    d->m_store.editPublished(sid, [&](ConversationInfo& c) {
        // The resets come first, so they cannot wipe the state and the three permission fields set
        // after them.
        c = withMergeResets(c);
        c.state = ConversationReader::SessionState::permission;
        c.permissionTool = record.permissionTool;
        c.permissionDescription = record.permissionDescription;
        c.permissionRequestId = record.permissionRequestId;
        c.lastToolUse.reset();
        c.subagentCount = 0;
        c.lastEntryIsUser = false;
        c.isPeersMessage = false;
        c.isAgentInvokedSkill = false;
        c.claudeSubAgents.clear();
    });
}

// Either age is enough. With a limit of 600 seconds, a card 650 seconds old is stale even if its
// session changed 5 seconds ago, and a card 100 seconds old is stale if its session last changed
// 700 seconds ago. An age equal to the limit counts as stale. A session that is not published is
// judged by the card alone.
bool PermissionBoard::Private::isStaleNonblockingPermission(const PermissionInfo& permission, const QDateTime& now,
                                                   double maxAgeSecs) const
{
    if (permission.agentType == ConversationReader::AgentType::claude)
        return false;
    if (SessionInternal::secondsBetween(permission.receivedAt, now) >= maxAgeSecs)
        return true;
    const auto index = firstIndexOfSession(m_store.published(), permission.sessionId);
    return index && SessionInternal::secondsBetween(m_store.published().at(*index).lastModified, now) >= maxAgeSecs;
}

// Blocking prompts wait on their hook and are never pruned; the others' cards may outlive the
// request they stand for.
void PermissionBoard::pruneStaleNonblockingPermissions(const QDateTime& now, double maxAgeSecs)
{
    // Collected first, because the steps below change the rows this loop walks over. Ages are
    // measured against the `now` passed in, while resolutions are stamped from the clock.
    QList<PermissionInfo> stale;
    for (const PermissionInfo& card : d->m_cards->rows())
        if (d->isStaleNonblockingPermission(card, now, maxAgeSecs))
            stale << card;
    if (stale.isEmpty())
        return;
    QStringList sessions;
    for (const PermissionInfo& card : stale) {
        // The notes are settled card by card while the rows still stand: the answer is recorded,
        // the deferred sync cancelled and only this card's key dropped, so other requests of the
        // session keep theirs.
        d->m_resolutions->record(card.sessionId, card.dedupKey, d->m_clock->now());
        d->m_publisher->cancel(card.sessionId, card.dedupKey, QStringLiteral("stale-nonblocking"));
        d->m_requests->dropKey(card.sessionId, card.dedupKey);
        if (!sessions.contains(card.sessionId))
            sessions << card.sessionId;
    }
    // Compares session and key rather than whole cards, so a second row for the same request
    // leaves too, even if it was not stale itself.
    d->m_cards->setRows(withoutPermissions(d->m_cards->rows(), [&](const PermissionInfo& card) {
        return std::any_of(stale.begin(), stale.end(),
                           [&](const PermissionInfo& old) { return isSamePermissionRequest(card, old); });
    }));
    d->m_publisher->consume(stale, QStringLiteral("pending"));
    // Checked after the rows are replaced. A session with one stale and one fresh card keeps its
    // waiting state; only a session left with no card is retired.
    for (const QString& sid : sessions)
        if (!containsPermissionForSession(d->m_cards->rows(), sid))
            d->retireStalePermissionSession(sid, now);
}

// Ends the wait of a session whose last card was pruned. If its published record still shows
// permission, that record is replaced by a completed copy and sent to the mirror; otherwise only
// the notes and the polling end.
void PermissionBoard::Private::retireStalePermissionSession(const QString& sessionId, const QDateTime& now)
{
    q.clearSessionPermissionState(sessionId);
    const QList<ConversationInfo>& published = m_store.published();
    const auto waiting = std::find_if(published.begin(), published.end(), [&](const ConversationInfo& c) {
        return c.sessionId == sessionId && c.state == ConversationReader::SessionState::permission;
    });
    if (waiting != published.end()) {
        ConversationInfo done =
            completedConversationCopy(*waiting, ConversationReader::SessionState::completed, now, true);
        // Cleared on the copy before it is stored or sent, so neither the published list nor the
        // mirror gets a completed session that still names a request.
        done.permissionTool.reset();
        done.permissionDescription.reset();
        done.permissionRequestId.reset();
        // `waiting` points into the published list, so it must not be used after this call changes
        // that list. From here on only the separate copy `done` is read.
        m_store.replacePublished(waiting - published.begin(), done);
        // Captured by value, so the task has its own record however late it runs.
        m_host.startMirrorTask([done](SessionMirror& mirror) { mirror.syncSessionImmediately(done); });
    }
    debugLog(QStringLiteral("PERM-PRUNE-STALE-NONBLOCKING sid=") + sessionId);
}

void PermissionBoard::Private::clearPermissionNotes(const QString& sessionId)
{
    m_cards->clearNotes(sessionId);
    m_requests->clearKeys(sessionId);
}

void PermissionBoard::noteAccessRequestWaiting(const QString& sessionId)
{
    d->m_cards->noteWaitingSince(sessionId, d->m_clock->now());
}

void PermissionBoard::clearSessionPermissionState(const QString& sessionId)
{
    d->clearPermissionNotes(sessionId);
    // The host may have no mirror. The notes are cleared all the same, and there is then no
    // polling to stop.
    if (d->m_host.mirror())
        d->m_host.mirror()->stopDecisionPolling(sessionId);
}

bool PermissionBoard::hasQuestionCard(const QString& sessionId) const
{
    return d->m_questions->hasCard(sessionId);
}

bool PermissionBoard::hasRecentAskUserQuestionEnd(const QString& sessionId)
{
    return d->m_questions->hasRecentEnd(sessionId);
}

// The order matters. The key and the shown time are noted before the row is added, so whoever
// reacts to the new row finds them in place. The sync is deferred after that, because it publishes
// only a card that is still pending: with no delay it runs at once and would not find a card not
// yet added.
void PermissionBoard::raisePermissionCard(const ConversationInfo& record, const PermissionInfo& card,
                                          double syncDelaySecs)
{
    const QString& sid = card.sessionId;
    d->m_transcripts->forgetSightingsOf(sid, card.dedupKey);
    d->m_requests->noteKey(sid, card.dedupKey);
    d->m_resolutions->startOver(sid);
    d->m_cards->noteShown(sid, d->m_clock->now());
    d->m_cards->append(card);
    d->m_publisher->defer(record, card, syncDelaySecs);
    d->m_executionLink->watch();
}

bool PermissionBoard::hasMatchingPendingBashPermission(const QString& sessionId, const QString& command,
                                                       const QString& description) const
{
    const QList<PermissionInfo>& cards = d->m_cards->rows();
    // A card matches in either of two ways: its description, reduced to the bare command, fits
    // `command`, or its description as written fits `description`. Only "Bash" cards are
    // considered, so a card of another tool never matches, whatever its text.
    return std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
        return card.sessionId == sessionId && card.tool == QLatin1String("Bash") &&
               (bashCommandsMatch(normalizedPermissionCommand(card.description), command) ||
                bashCommandsMatch(card.description, description));
    });
}

// Every candidate has to be accounted for: with two candidates, one on a card and one neither
// shown nor recently resolved, the result is false. An empty list gives true. The alternate key is
// looked up only among the resolutions, so a card known by that key alone does not count.
bool PermissionBoard::areCodexPermissionCandidatesHandled(const QList<CodexPermissionCandidate>& candidates,
                                                          const QString& sessionId)
{
    return std::all_of(candidates.begin(), candidates.end(), [&](const CodexPermissionCandidate& candidate) {
        return containsSessionPermissionKey(d->m_cards->rows(), sessionId, candidate.key) ||
               d->m_resolutions->wasRecentlyResolved(sessionId, candidate.key, kResolvedWindowSecs) ||
               d->m_resolutions->wasRecentlyResolved(sessionId, candidate.alternateKey, kResolvedWindowSecs);
    });
}

bool PermissionBoard::wasRequestPermissionRecentlyResolved(const QString& sessionId, const QString& tool,
                                                           const QString& description,
                                                           const std::optional<QString>& requestId, double windowSecs)
{
    return d->m_resolutions->wasRequestRecentlyResolved(sessionId, tool, description, requestId, windowSecs);
}
