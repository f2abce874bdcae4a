/*
 * Applies one gathered refresh pass to the published session list and to the notes kept beside it.
 * MergePhases functions make most of the decisions and return them as values; the code here writes
 * those to the owners: store, stops, activity, done gate, permission board and mirror. A Pass
 * carries the work from step to step, first as gathered records edited by position, then as a
 * merged list matched against the published one. From reapAndStore on, the store's published list
 * is the one being edited, while the transcript permission steps go back to the untouched
 * snapshot. Later steps read what earlier ones wrote, so their order in merge() is part of the
 * logic.
 */
#include "session/RefreshMerge.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/TextUtil.h"
#include "session/AgentStatusTable.h"
#include "session/ClearedSessionLinks.h"
#include "session/CodexParents.h"
#include "session/CodexRolloutMetas.h"
#include "session/CompactionDisplay.h"
#include "session/ConversationPublication.h"
#include "session/ConversationRecords.h"
#include "session/DoneTurnGate.h"
#include "session/MergePhases.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/CodexPermissionRequests.h"
#include "session/PermissionResolutions.h"
#include "session/PermissionRowsRestore.h"
#include "session/TranscriptNames.h"
#include "session/TranscriptRequests.h"
#include "session/ProjectHistory.h"
#include "session/RefreshCoordinator.h"
#include "session/ScreenText.h"
#include "session/SessionHelpers.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/SubagentIndex.h"
#include "session/TurnActivity.h"

#include <QHash>
#include <QList>
#include <QSet>

using ConversationReader::SessionStates::isLive;
using namespace MergePredicates;

// Working state of a single merge, built on the stack in merge(). It holds the snapshot by
// reference, so it must not outlive the call.
struct RefreshMerge::Pass {
    const RefreshSnapshot& snapshot;
    QDateTime now;
    /// The fresh list, rewritten in place by position until the first publication.
    QList<ConversationInfo> gathered;
    /// The published record of each session at the start of the merge.
    QHash<QString, ConversationInfo> previous;
    /// Session id → keys of the permissions its transcript shows pending (non-Claude).
    QHash<QString, QSet<QString>> jsonlKeys;
    /// The list the later phases reconcile with the published one.
    QList<ConversationInfo> merged;
    // merge() leaves this out of its initialisers, so the default runs there. It needs `snapshot`
    // declared above it, since members are initialised in declaration order.
    CodexParents parents{snapshot.codexMetas};

    /// What the phases read: this pass's facts and the notes of `store` as they stand.
    [[nodiscard]] MergePhases::MergeView view(const SessionStore& store) const
    {
        return {.snapshot = snapshot, .store = store, .previous = previous, .now = now};
    }

    // Returns a copy, or nothing for a session that was not published when the merge began.
    // Changes made to the store during the pass do not show here.
    [[nodiscard]] std::optional<ConversationInfo> previousOf(const QString& sessionId) const
    {
        const auto found = previous.constFind(sessionId);
        return found == previous.cend() ? std::nullopt : std::optional(*found);
    }
};

namespace {

using SessionInternal::kStalePermissionSecs;
using SessionInternal::secondsBetween;

/// Forgets the sessions the pass took off the list that had ended or aged out; a live one whose
/// transcript is not written yet keeps its notes for the pass that finds it. True when a
/// forgotten session had a stop, whose saved copy must go too.
bool forgetDroppedSessions(SessionStore& store, const QList<ConversationInfo>& before,
                           const QList<ConversationInfo>& after, const QSet<QString>& agedOut)
{
    QSet<QString> listed;
    listed.reserve(after.size());
    for (const ConversationInfo& record : after)
        listed.insert(record.sessionId);
    // The `|=` below does not short-circuit, so forget() runs for each dropped session even after
    // one stop has been found. Writing it with `||` would leave the later sessions' notes behind.
    bool stopForgotten = false;
    for (const ConversationInfo& record : before)
        if (!listed.contains(record.sessionId) && (!isLive(record.state) || agedOut.contains(record.sessionId)))
            stopForgotten |= store.forget(record.sessionId).stop.at.has_value();
    return stopForgotten;
}

}  // namespace

// Everything except the clock is kept by reference, so the owners passed in must outlive this
// object.
RefreshMerge::RefreshMerge(std::shared_ptr<Clock> clock, SessionStore& store, PermissionBoard& board,
                           CodexRolloutMetas& codexMetas, DoneTurnGate& doneTurnGate, StoppedSessions& stops,
                           CompactionDisplay& compaction, TurnActivity& activity, ClearedSessionLinks& clearedSessions,
                           AgentStatusTable& agentStatus, ProjectHistory& history, SubagentIndex& subagents,
                           LivenessFacts& liveness, const RefreshCoordinator& refresh, MirrorTasks& mirror,
                           const CodexChecksPort& codexChecks)
    : m_clock(std::move(clock)),
      m_store(store),
      m_permissions(board),
      m_codexMetas(codexMetas),
      m_doneTurnGate(doneTurnGate),
      m_stops(stops),
      m_compaction(compaction),
      m_activity(activity),
      m_clearedSessions(clearedSessions),
      m_agentStatus(agentStatus),
      m_projectHistory(history),
      m_subagents(subagents),
      m_refresh(refresh),
      m_liveness(liveness),
      m_mirror(mirror),
      m_codexChecks(codexChecks)
{
}

RefreshMerge::~RefreshMerge() = default;

void RefreshMerge::takeFacts(const RefreshSnapshot& snapshot)
{
    // The member is a reference, so this overwrites the shared facts in place: whoever else holds
    // them sees the new pass, and nothing of the last one is carried over.
    m_liveness = LivenessFacts::from(snapshot);
    m_codexMetas.take(snapshot.codexMetas);
}

void RefreshMerge::merge(const RefreshSnapshot& snapshot)
{
    // Comes before `previous` is built, because that hash has room for one record per session id
    // and would silently drop one of two duplicates.
    m_store.dedupePublished(QStringLiteral("refresh-start"));
    // `gathered` starts as a copy, so the phases can rewrite records while the snapshot keeps what
    // the transcripts said. `previous` is taken now, before any step changes the published list.
    Pass pass{.snapshot = snapshot, .now = m_clock->now(), .gathered = snapshot.conversations,
                   .previous = conversationsBySessionId(m_store.published()), .jsonlKeys = {}, .merged = {}};
    // Runs ahead of the loop so that the state phases work on the replaced records and not on a
    // permission that was not verified.
    suppressUnverifiedCodexPermissions(pass);
    // Built from the snapshot and not from `gathered`, so a permission suppressed just above still
    // counts as listed by its transcript.
    pass.jsonlKeys = jsonlPermissionKeysBySession(snapshot.conversations);
    const MergePhases::MergeView view = pass.view(m_store);
    // The `||` chain stops at the first phase that settles the record, and the stop fallbacks run
    // only when none did. Each call reads gathered.at(i) afresh, so a phase that changes the
    // record without settling it hands the changed one to the next.
    for (qsizetype i = 0; i < pass.gathered.size(); ++i) {
        // Each phase sees the notes as the phases before it left them.
        if (applyStateChange(pass, i, MergePhases::completeStoppedUserOnly(pass.gathered.at(i), view)) ||
            settleShownPermission(pass, i) ||
            applyStateChange(pass, i, MergePhases::holdQuestionOrAbortedTurn(pass.gathered.at(i), view)) ||
            applyStateChange(pass, i, MergePhases::assignSessionState(pass.gathered.at(i), view)))
            continue;
        applyStateChange(pass, i, MergePhases::applyStopFallbacks(pass.gathered.at(i), view));
    }
    // From here on the steps work on whole lists. Publishing has to come first, because
    // reconciling and reaping compare `merged` with the store's list.
    publishMergedList(pass);
    reconcilePublished(pass);
    reapAndStore(pass);
    releaseDeferredDone(pass);
    applyActivationBookkeeping(pass);
    applyTranscriptPermissions(pass);
    runClosingSteps(pass);
    m_permissions.rowsRestore().restoreOnce();
}

void RefreshMerge::suppressUnverifiedCodexPermissions(Pass& pass)
{
    // The indices point into `gathered`. They stay valid because the loop replaces records in
    // place and never adds or removes any.
    for (const qsizetype i : MergePhases::unverifiedCodexPermissions(pass.gathered, m_permissions.cards().rows())) {
        if (CodexPermissionChecks* const checks = m_codexChecks.get())
            checks->scanVisibleCodexPermissions(QStringLiteral("merge-visible-required"));
        ConversationInfo& record = pass.gathered[i];
        // Copied because the record is overwritten next, and the log line still needs the id.
        const QString sid = record.sessionId;
        // Goes back to the record published before the pass, or to the fresh one for a session not
        // seen before. Either way the permission is taken off.
        record = conversationWithoutPermission(pass.previousOf(sid).value_or(record));
        debugLog(QStringLiteral("PERM-MERGE-SUPPRESS-UNVERIFIED-CODEX sid=") + sid);
    }
}

// Settles a session whose permission card is on show against what its transcript now lists. True
// ends the state phases for this record; false lets the later ones in merge() go on with it.
bool RefreshMerge::settleShownPermission(Pass& pass, qsizetype i)
{
    ConversationInfo& record = pass.gathered[i];
    const QString sid = record.sessionId;
    if (!m_store.notes(sid).card.shown)
        return false;
    // `done` picks the log text and is passed on to resolve(), while `codexCancelled` affects the
    // log text alone. The decision itself is made by MergePhases::settleShownPermission.
    const bool done = record.lastMsgType == QLatin1String("done");
    const bool codexCancelled = record.agentType == AgentType::codex && record.lastMsgType == QLatin1String("cancelled");
    const QSet<QString> keys = pass.jsonlKeys.value(sid);
    const QList<PermissionInfo> sessionCards = filterPermissionsBySession(m_permissions.cards().rows(), sid);
    // Stays false for agents other than Codex, whose cards are not checked against a prompt on
    // screen. For Codex, one card with its prompt still shown is enough to make it true.
    bool visible = false;
    if (record.agentType == AgentType::codex)
        visible = std::any_of(sessionCards.begin(), sessionCards.end(), [&](const PermissionInfo& card) {
            return m_permissions.codexRequests().isPromptShownBeforeMerge(card, pass.now);
        });
    if (visible)
        debugLog(QStringLiteral("PERM-JSONL-RESOLVE-SUPPRESSED-VISIBLE-CODEX-PROMPT sid=") + sid);

    const MergePhases::MergeView view = pass.view(m_store);
    using MergePhases::ShownPermission;
    // The outcome rests on the record, the keys its transcript lists, the number of its cards and
    // whether a prompt is visible. Resolved and partly resolved sessions return false and still
    // get a state from the later phases; a held one returns true and keeps the waiting record.
    switch (MergePhases::settleShownPermission(record, view, keys, sessionCards.size(), visible)) {
    case ShownPermission::resolve: {
        debugLog(codexCancelled ? QString(QStringLiteral("PERM-JSONL-CANCELLED sid=") + sid)
                 : done         ? QString(QStringLiteral("PERM-JSONL-DONE sid=") + sid)
                                : QString(QStringLiteral("PERM-JSONL-RESOLVED sid=") + sid + QStringLiteral(" state=") +
                                          ConversationReader::SessionStates::name(record.state)));
        m_permissions.transcriptRequests().resolve(record, done, pass.now);
        m_mirror.syncSessionNow(record);
        return false;
    }
    case ShownPermission::partial: {
        // Withdraws the cards whose keys the transcript no longer lists. If it lists A while cards
        // A and B are up, B goes and A stays.
        const QList<PermissionInfo> stale =
            m_permissions.withdrawUnlistedCodexPermissions(sid, keys, QStringLiteral("jsonl-partial-resolved"));
        if (!stale.isEmpty())
            m_mirror.syncSessionNow(record);
        m_permissions.keepListedRequestKeys(sid, keys);
        // A session that was not published before this pass keeps its gathered record as it is.
        if (pass.previous.contains(sid))
            record = MergePhases::waitingPermissionRecord(record, view, sessionCards);
        debugLog(QStringLiteral("PERM-JSONL-PARTIAL-RESOLVED-PREMERGE sid=") + sid + QStringLiteral(" removed=") +
                 QString::number(stale.size()));
        return false;
    }
    case ShownPermission::hold:
        record = MergePhases::waitingPermissionRecord(record, view, sessionCards);
        return true;
    }
    // Reached only by a value that no case above handles; the record then counts as settled.
    return true;
}

// Writes out one phase's decision. The fields are independent and an unset one changes nothing,
// but the order of the steps matters when a change carries several of them.
bool RefreshMerge::applyStateChange(Pass& pass, qsizetype i, const MergePhases::StateChange& change)
{
    // Copied up front, since the record at this position may be replaced further down.
    const QString sid = pass.gathered.at(i).sessionId;
    if (change.userOnlyStopTraced)
        m_stops.noteUserOnlySuppressionTraced(sid, *change.userOnlyStopTraced);
    if (change.turnCancelled)
        m_activity.endActivation(sid);
    if (change.stopRemembered)
        m_stops.remember(sid, *change.stopRemembered);
    if (change.turnCancelled)
        m_doneTurnGate.cancelTurn(sid);
    if (change.compactionSpent)
        m_compaction.forgetLast(sid);
    // Follows endActivation above, so a change that both cancels a turn and starts a new one
    // leaves the new activation standing.
    if (change.activatedAt)
        m_activity.activate(sid, *change.activatedAt);
    if (change.stoppedAt)
        m_stops.noteInferredStop(sid, *change.stoppedAt);
    MergePhases::writeLog(change.log);
    // Follows both steps that can note a stop, so forgetting wins if one change asks for both.
    if (change.stopForgotten)
        m_stops.forget(sid);
    // Must precede the two done-gate calls below: they read the record back from `gathered` and
    // would otherwise get the one from before this change.
    if (change.record)
        pass.gathered[i] = *change.record;
    if (change.turnFinished)
        m_doneTurnGate.takeFinishedTurn(pass.gathered.at(i));
    if (change.immediateDoneCard)
        m_doneTurnGate.showNotifiedTurn(pass.gathered.at(i), *change.immediateDoneCard);
    return change.settled;
}

// Works from `pass.merged`, so the caller has to fill that first. It runs twice in a pass: once to
// order the list for publication, and again when the stored list is final.
void RefreshMerge::updateSubagentStructures(Pass& pass)
{
    const MergePhases::SubagentLinks links = MergePhases::subagentLinks(pass.merged, pass.parents);
    m_subagents.set(links.byParent, links.codexSubagentIds);
}

void RefreshMerge::publishMergedList(Pass& pass)
{
    // A provisional copy, there only so that the subagent links can be worked out. The ordering
    // below needs the Codex subagent ids that come from them, and `merged` is then replaced by the
    // list that publishConversations returns.
    pass.merged = pass.gathered;
    updateSubagentStructures(pass);
    pass.gathered = MergePhases::publicationOrder(pass.gathered, m_subagents.codexSubagentIds());
    pass.merged = publishConversations(pass.gathered, QStringLiteral("refresh-merged"));
}

void RefreshMerge::reconcilePublished(Pass& pass)
{
    const MergePhases::ReconcileChange change = MergePhases::reconcilePublished(m_store.published(), pass.merged, pass.view(m_store));
    MergePhases::writeLog(change.log);
    for (const QString& sid : change.staleRepliesDropped)
        m_activity.dropAnswerBefore(sid);
    // Unset means the published list needs no change, and the store is left alone.
    if (change.published)
        m_store.setPublished(*change.published);
}

// Decides which published sessions missing from the fresh list stay, stores the result, and clears
// the notes of those that went.
void RefreshMerge::reapAndStore(Pass& pass)
{
    const MergePhases::ReapChange reaped =
        MergePhases::reapUnlisted(m_store.published(), pass.merged, m_permissions.cards().rows(), pass.parents, pass.view(m_store));
    MergePhases::writeLog(reaped.log);
    // The kept sessions are appended to the fresh ones, and the joined list goes through
    // publishConversations again before it is stored.
    pass.merged = publishConversations(pass.merged + reaped.kept, QStringLiteral("refresh-preserved"));
    // Held on to because setPublished replaces the list, and finding the dropped sessions takes
    // both the old and the new one.
    const QList<ConversationInfo> before = m_store.published();
    m_store.setPublished(storeRefreshedConversations(before, pass.merged));
    // Saves only when a forgotten session had a stop; dropping sessions without one leaves the
    // saved stops as they are.
    if (forgetDroppedSessions(m_store, before, m_store.published(), reaped.agedOut))
        m_stops.save();
    // Takes back what the store now holds, so the links below cover the kept sessions too, which
    // the first call in publishMergedList did not see.
    pass.merged = m_store.published();
    updateSubagentStructures(pass);
    // Has to follow the link update, as the counts are taken from its parent map.
    m_store.setPublished(MergePhases::withSubagentCounts(m_store.published(), m_subagents.byParent()));
}

void RefreshMerge::releaseDeferredDone(Pass& pass)
{
    QList<ConversationInfo> list = m_store.published();
    // Each release carries an index into `list`, which is never resized here, so the indices hold
    // through the loop.
    for (const MergePhases::DoneRelease& release : MergePhases::deferredDoneReleases(list, m_store, pass.now)) {
        const ConversationInfo& released = release.record;
        list[release.index] = released;
        // Stored before the gate and the mirror are called, so that the published list already
        // shows the released record while they run.
        m_store.setPublished(list);
        MergePhases::writeLog(release.log);
        m_doneTurnGate.releaseDeferredTurn(released, release.showsCard);
        m_mirror.syncSessionNow(released);
    }
}

void RefreshMerge::applyActivationBookkeeping(Pass& pass)
{
    // Reads `merged`, which reapAndStore set to the stored list. The records changed since by
    // releaseDeferredDone are only in the store.
    for (const QString& sid : MergePhases::endedCompactions(pass.merged, m_store, pass.now))
        m_compaction.endFromRefresh(sid);
    for (const MergePhases::ActivationOutcome& outcome :
         MergePhases::pendingActivationOutcomes(m_store.published(), m_store, pass.now)) {
        // Done for each outcome whatever its kind, so an activation that is neither skipped nor
        // applied stops waiting as well.
        m_activity.dropAwaitedListing(outcome.key);
        const QString& sid = outcome.record.sessionId;
        if (outcome.kind == MergePhases::ActivationOutcome::Kind::skipped) {
            m_activity.skipActivation(sid);
        } else if (outcome.kind == MergePhases::ActivationOutcome::Kind::applied) {
            m_activity.activate(sid, outcome.activatedAt);
            // Read again on each round so that records written by earlier outcomes are kept.
            // `outcome.index` was worked out before the loop, so nothing in here may add, remove
            // or reorder published sessions.
            QList<ConversationInfo> list = m_store.published();
            list[outcome.index] = outcome.record;
            m_store.setPublished(list);
        }
        MergePhases::writeLog(outcome.log);
    }
    // Runs after the waiting activations are applied, so those started just now are weighed along
    // with the older ones.
    m_activity.lapseActivations(pass.now);
    for (const QString& sid : MergePhases::stalePreActivationReplies(m_store.published(), m_store, pass.now))
        m_activity.dropAnswerBefore(sid);
    // Comes last because it derives from the notes, which the activations and dropped answers
    // above have just changed.
    m_store.setPublished(MergePhases::withAwaitedReplies(m_store.published(), m_store));
}

// Turns the permissions that non-Claude transcripts show pending into cards and published state.
// It reads the snapshot and not the merged list, so a state set by an earlier phase does not hide
// what the transcript says.
void RefreshMerge::applyTranscriptPermissions(Pass& pass)
{
    if (!pass.snapshot.conversations.isEmpty()) {
        for (const ConversationInfo& record : pass.snapshot.conversations) {
            // Claude records are left to applyDesktopAccessRequests, after this loop.
            if (record.agentType == AgentType::claude)
                continue;
            // A transcript that no longer shows a permission ends its pending request; there is
            // nothing to raise for it.
            if (record.state != SessionState::permission) {
                m_permissions.transcriptRequests().end(record, pass.now);
                continue;
            }
            const QDateTime now = m_clock->now();
            const QString tool = record.permissionTool.value_or(QStringLiteral("Bash"));
            const QString description = record.permissionDescription.value_or(QString());
            const QString command = record.agentType == AgentType::codex ? normalizedPermissionCommand(description)
                                                                         : QString();
            const QString trimmed = description.trimmed();
            // Two keys are made for one request. The one with the request id tells apart two
            // prompts for the same command, while the one without it still matches an answer that
            // was recorded with no id. `transcriptMayCreate` is false only when all three hold:
            // the agent is Codex, the originator is not a desktop source, and the tool counts as a
            // Codex approval.
            TranscriptPermission permission{
                .record = record, .tool = tool, .description = description,
                .dedupKey = toolInputKey(tool, descriptionRequestIdInput(description, record.permissionRequestId)),
                .keyWithoutRequestId = toolInputKey(tool, descriptionRequestIdInput(description, std::nullopt)),
                .transcriptMayCreate = !(record.agentType == AgentType::codex &&
                                         !isDesktopPermissionSource(record.originator) &&
                                         isCodexApprovalTool(tool, description)),
                .age = secondsBetween(record.lastModified, now), .command = command,
                .screenState = m_permissions.codexRequests().transcriptScreenState(record, command),
                .prefix = TextUtil::firstCharacters(trimmed, 40), .trimmedDescription = trimmed,
                .alreadyPresent = false, .matchingCards = {}, .now = now};
            // The same key is enough, and so is a similar card of the same session and tool,
            // compared by the trimmed text and its first 40 characters.
            permission.alreadyPresent =
                containsSessionPermissionKey(m_permissions.cards().rows(), record.sessionId, permission.dedupKey) ||
                hasSimilarSessionPermission(m_permissions.cards().rows(), record.sessionId, tool, permission.prefix, trimmed);
            // withoutPermissions removes what its predicate accepts, so the negated match leaves
            // exactly the matching cards.
            permission.matchingCards = withoutPermissions(
                m_permissions.cards().rows(),
                [m = matchingSessionPermissions(record.sessionId, permission.dedupKey, tool, description)](
                    const PermissionInfo& card) { return !m(card); });
            if (!passesCodexGates(pass, permission))
                continue;
            const QString sid = record.sessionId;
            // How long, in seconds, an answer keeps the same request from coming back. With an
            // answer given 30 seconds ago, a Codex request is still skipped (30 < 60), while one
            // from another agent is raised again (30 > 15).
            const double window = permission.isCodex() ? 60.0 : 15.0;
            if (m_permissions.resolutions().wasRecentlyResolved(sid, permission.dedupKey, window) ||
                m_permissions.resolutions().wasRecentlyResolved(sid, permission.keyWithoutRequestId, window)) {
                // The answered request may have left the record in the permission state. It goes
                // back to active only if the session has no other card, since another card means
                // it is still waiting.
                if (!containsPermissionForSession(m_permissions.cards().rows(), sid))
                    m_store.editPublished(sid, [](ConversationInfo& c) {
                        if (c.state == SessionState::permission) {
                            c = withMergeResets(c);
                            c.state = SessionState::active;
                        }
                    });
                continue;
            }
            // A card that is already up is not raised twice, but the published record is still
            // marked below, as the merge may have given it another state.
            if (!permission.alreadyPresent)
                createTranscriptPermissionCard(permission);
            markConversationPermission(sid, record.permissionTool, record.permissionDescription,
                                       record.permissionRequestId);
        }
        applyDesktopAccessRequests(pass);
    }
    // Stands outside the check for an empty snapshot; with no conversations there are no keys, and
    // the call does nothing.
    resolveUnlistedCodexPermissions(pass);
}

// Asks MergePhases whether a transcript's permission may go on to a card, and lets the permission
// board record the outcome. Despite the name, it is called for every non-Claude permission.
bool RefreshMerge::passesCodexGates(Pass& pass, const TranscriptPermission& p)
{
    const QString sid = p.sessionId();
    const QString firstSeenKey = codexFirstSeenKey(sid, p.dedupKey, p.record.lastModified);
    // Filled in by the `seenForSecs` callback. It stays 0 if the gate decides without asking for
    // it.
    double seenFor = 0;
    // The facts are callbacks so that the gate can ask only for those it needs. `seenForSecs` also
    // notes the first sighting, so asking has an effect. They capture locals by reference and must
    // not be kept beyond this call.
    const MergePhases::TranscriptGateFacts facts{
        .resolvedAfterUpdate =
            [&] {
                return m_permissions.resolutions().wasResolvedSince(sid, p.dedupKey, p.record.lastModified, 1.0) ||
                       m_permissions.resolutions().wasResolvedSince(sid, p.keyWithoutRequestId, p.record.lastModified,
                                                                    1.0);
            },
        .escalatedToolStart =
            [&] {
                CodexPermissionChecks* const checks = m_codexChecks.get();
                // Without a checker this is false, the same as finding no escalated start in the
                // last 120 seconds.
                return checks && (checks->hasRecentCodexEscalatedToolStart(sid, p.dedupKey, 120.0) ||
                                  checks->hasRecentCodexEscalatedToolStart(sid, p.keyWithoutRequestId, 120.0));
            },
        .seenForSecs =
            [&] {
                seenFor = secondsBetween(m_permissions.transcriptRequests().noteFirstSighting(sid, firstSeenKey, p.now), p.now);
                return seenFor;
            }};
    const MergePhases::TranscriptGate gate = MergePhases::transcriptPermissionGate(p, kStalePermissionSecs, facts);
    // Must follow the gate call, which is what sets `seenFor`. The process listing may be null, as
    // it is gathered only when a Codex permission with a description is pending.
    m_permissions.transcriptRequests().settleGate(p, gate, firstSeenKey, seenFor, pass.snapshot.processes.get());
    return gate == MergePhases::TranscriptGate::pass;
}

void RefreshMerge::createTranscriptPermissionCard(const TranscriptPermission& p)
{
    // The title is built from the tool name, so "Bash" gives "Allow Bash?".
    const PermissionInfo card = transcriptPermissionCard(p.record, p.tool, p.description,
                                                         QStringLiteral("Allow ") + p.tool + u'?', p.dedupKey,
                                                         m_clock->now());
    m_permissions.raisePermissionCard(p.record, card, p.isCodex() ? 1.0 : 0.0);
}

void RefreshMerge::applyDesktopAccessRequests(Pass& pass)
{
    for (const ConversationInfo& record : pass.snapshot.conversations) {
        if (record.agentType != AgentType::claude)
            continue;
        // False means there is no card to raise for this record, and its stop and turn are left
        // untouched.
        if (!m_permissions.settleDesktopAccessRequest(record))
            continue;
        // A turn that asks for access has not ended, whatever a stop said of it.
        m_stops.forget(record.sessionId);
        m_doneTurnGate.cancelTurn(record.sessionId);
        m_permissions.raiseDesktopAccessCard(record);
    }
}

void RefreshMerge::resolveUnlistedCodexPermissions(Pass& pass)
{
    // settleShownPermission handled only sessions noted as having a card shown. This goes over
    // each session with listed keys, and so reaches the others and the cards raised since.
    for (auto it = pass.jsonlKeys.cbegin(); it != pass.jsonlKeys.cend(); ++it) {
        const QString& sid = it.key();
        const QList<PermissionInfo> removed =
            m_permissions.withdrawUnlistedCodexPermissions(sid, *it, QStringLiteral("jsonl-partial-resolved"));
        // With nothing withdrawn, the session's permission state is left as it is.
        if (removed.isEmpty())
            continue;
        if (!m_permissions.keepListedRequestKeys(sid, *it))
            m_permissions.clearSessionPermissionState(sid);
        debugLog(QStringLiteral("PERM-JSONL-PARTIAL-RESOLVED sid=") + sid + QStringLiteral(" removed=") +
                 QString::number(removed.size()));
    }
}

void RefreshMerge::markConversationPermission(const QString& sessionId, const std::optional<QString>& tool,
                                              const std::optional<QString>& description,
                                              const std::optional<QString>& requestId)
{
    m_store.editPublished(sessionId, [&](ConversationReader::ConversationInfo& c) {
        c.state = ConversationReader::SessionState::permission;
        // Only the fields that are given are written, so a transcript without a tool name does not
        // erase one already published.
        if (tool)
            c.permissionTool = tool;
        if (description)
            c.permissionDescription = description;
        if (requestId)
            c.permissionRequestId = requestId;
        c.isProgrammaticallySpawned = false;
    });
}

void RefreshMerge::runClosingSteps(Pass& pass)
{
    if (CodexPermissionChecks* const checks = m_codexChecks.get())
        checks->scanVisibleCodexPermissions(QStringLiteral("refresh"));
    // Uses the first gathered record only; if it has no reply, the agents' current text stays.
    if (!pass.snapshot.conversations.isEmpty())
        if (const auto& reply = pass.snapshot.conversations.constFirst().lastAssistantMessage)
            m_agentStatus.setRunningAgentsResponse(*reply);
    m_clearedSessions.linkSuccessors();
    // Read alongside the rest of the start-up list, the history would parse every transcript
    // twice at once; after it, the history reads what the refresh already parsed.
    if (!m_refresh.isMergingNewestList())
        m_projectHistory.backfillRecent(m_clock->now(), [this] { return m_store.published(); });
    // Sessions whose finished turn still awaits verification are left out, so the mirror is not
    // told of an end that may not hold.
    QList<ConversationInfo> toSync;
    for (const ConversationInfo& c : m_store.published())
        if (!m_store.notes(c.sessionId).done.verificationPending)
            toSync.append(c);
    // The task captures its own copy of the list, so later changes to the store do not reach it.
    m_mirror.startMirrorTask([toSync](SessionMirror& mirror) { mirror.syncSessions(toSync); });
    // Comes after the sync list is built, so a verification that lapses now still keeps its
    // session out of this pass's sync.
    m_doneTurnGate.lapseStaleVerifications(pass.now);
    // Collected from the store and not from `merged`, so that a compaction is forgotten only when
    // its session is really off the published list.
    QSet<QString> published;
    for (const ConversationInfo& c : m_store.published())
        published.insert(c.sessionId);
    m_compaction.forgetLastOfUnlisted(published);
}
