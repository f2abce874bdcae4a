/*
 * Turns the gathered records of a refresh pass into the published list. The records move from
 * pass.gathered to pass.merged and on into the session store, and the phases in MergePhases
 * compute each change while the methods here apply it. The subagent links are derived from
 * pass.merged, so that field has to be current before they are rebuilt. Some steps publish several
 * times, because what follows reads the store again.
 */
#include "session/RefreshMerge.h"

#include "platform/DebugTrace.h"
#include "session/CompactionDisplay.h"
#include "session/ConversationPublication.h"
#include "session/ConversationRecords.h"
#include "session/DoneTurnGate.h"
#include "session/MergePhases.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "session/TurnActivity.h"
#include "session/StoppedSessions.h"


using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using ConversationReader::SessionStates::isLive;
using namespace MergePredicates;

namespace {

/// Forgets the sessions the pass took off the list that had ended or aged out; a live one whose
/// transcript is not written yet keeps its notes for the pass that finds it. True when a
/// forgotten session had a stop, whose saved copy must go too.
bool forgetDroppedSessions(SessionStore& store, const QList<ConversationInfo>& before,
                           const QList<ConversationInfo>& after, const QSet<QString>& agedOut)
{
    // Example: of a live A, an ended B and a live but aged-out C, none of them in the new list, B
    // and C are forgotten and A keeps its notes.
    QSet<QString> listed;
    listed.reserve(after.size());
    for (const ConversationInfo& record : after)
        listed.insert(record.sessionId);
    // Collected with |= and not with ||, which would stop calling forget() after the first session
    // that had a stop.
    bool stopForgotten = false;
    for (const ConversationInfo& record : before)
        if (!listed.contains(record.sessionId) && (!isLive(record.state) || agedOut.contains(record.sessionId)))
            stopForgotten |= store.forget(record.sessionId).stop.at.has_value();
    return stopForgotten;
}

}  // namespace

void IslandViewModelPrivate::updateSubagentStructures(MergePass& pass)
{
    const MergePhases::SubagentLinks links = MergePhases::subagentLinks(pass.merged, pass.parents);
    setSubagentLinks(links.byParent, links.codexSubagentIds);
}

void IslandViewModelPrivate::setSubagentLinks(const QHash<QString, QList<ConversationInfo>>& byParent,
                                       const QSet<QString>& codexSubagentIds)
{
    m_subagents.set(byParent, codexSubagentIds);
}

// The links are needed before the order can be worked out, so the unordered records stand in as
// pass.merged for a moment. The last line replaces them with the list that publishConversations
// returns.
void IslandViewModelPrivate::publishMergedList(MergePass& pass)
{
    pass.merged = pass.gathered;
    updateSubagentStructures(pass);
    pass.gathered = MergePhases::publicationOrder(pass.gathered, m_subagents.codexSubagentIds());
    pass.merged = publishConversations(pass.gathered, QStringLiteral("refresh-merged"));
}

void IslandViewModelPrivate::reconcilePublished(MergePass& pass)
{
    // An unset change.published means the stored list stays as it is; it does not mean an empty
    // list.
    const MergePhases::ReconcileChange change = MergePhases::reconcilePublished(m_store->published(), pass.merged, pass.view(*m_store));
    MergePhases::writeLog(change.log);
    for (const QString& sid : change.staleRepliesDropped)
        m_activity->dropAnswerBefore(sid);
    if (change.published)
        m_store->setPublished(*change.published);
}

void IslandViewModelPrivate::reapAndStore(MergePass& pass)
{
    const MergePhases::ReapChange reaped =
        MergePhases::reapUnlisted(m_store->published(), pass.merged, m_permissions->pendingPermissions(), pass.parents, pass.view(*m_store));
    MergePhases::writeLog(reaped.log);
    pass.merged = publishConversations(pass.merged + reaped.kept, QStringLiteral("refresh-preserved"));
    // A copy, because published() hands out the store's own list and the next line replaces it.
    // The comparison below needs both the old and the new one.
    const QList<ConversationInfo> before = m_store->published();
    m_store->setPublished(storeRefreshedConversations(before, pass.merged));
    if (forgetDroppedSessions(*m_store, before, m_store->published(), reaped.agedOut))
        m_stops->save();
    // The pass takes over what the store really holds, then the links are rebuilt from it, and
    // only then can the counts be added from those links. The counts go to the store alone, not
    // into pass.merged.
    pass.merged = m_store->published();
    updateSubagentStructures(pass);
    m_store->setPublished(MergePhases::withSubagentCounts(m_store->published(), m_subagents.byParent()));
}

void IslandViewModelPrivate::releaseDeferredDone(MergePass& pass)
{
    // The releases carry indexes into this copy. Records are replaced in place and never inserted
    // or removed, so an index stays right while earlier releases are applied.
    QList<ConversationInfo> list = m_store->published();
    for (const MergePhases::DoneRelease& release : MergePhases::deferredDoneReleases(list, *m_store, pass.now)) {
        const ConversationInfo& released = release.record;
        list[release.index] = released;
        // Published inside the loop, so the store already holds the released record when the gate
        // is told about it.
        m_store->setPublished(list);
        MergePhases::writeLog(release.log);
        m_doneTurnGate->releaseDeferredTurn(released, release.showsCard);
        // The capture copies the record, as the mirror task may outlive this loop.
        startMirrorTask([released](SessionMirror& mirror) { mirror.syncSessionImmediately(released); });
    }
}

void IslandViewModelPrivate::applyActivationBookkeeping(MergePass& pass)
{
    for (const QString& sid : MergePhases::endedCompactions(pass.merged, *m_store, pass.now))
        m_compaction->endFromRefresh(sid);
    // The first active record in list order wins. With none active, the earlier last-active
    // conversation is left alone.
    const auto active = std::find_if(pass.merged.begin(), pass.merged.end(),
                                     [](const ConversationInfo& c) { return c.state == SessionState::active; });
    if (active != pass.merged.end())
        m_lifecycle->setLastActiveConv(*active);
    for (const MergePhases::ActivationOutcome& outcome :
         MergePhases::pendingActivationOutcomes(m_store->published(), *m_store, pass.now)) {
        m_activity->dropAwaitedListing(outcome.key);
        const QString& sid = outcome.record.sessionId;
        if (outcome.kind == MergePhases::ActivationOutcome::Kind::skipped) {
            m_activity->skipActivation(sid);
        } else if (outcome.kind == MergePhases::ActivationOutcome::Kind::applied) {
            m_activity->activate(sid, outcome.activatedAt);
            // Read afresh for each outcome, so a record replaced by an earlier one is not
            // overwritten with its old version.
            QList<ConversationInfo> list = m_store->published();
            list[outcome.index] = outcome.record;
            m_store->setPublished(list);
        }
        MergePhases::writeLog(outcome.log);
    }
    // Comes after the outcomes, so that an activation which can be applied in this pass is applied
    // before stale ones lapse.
    m_activity->lapseActivations(pass.now);
    for (const QString& sid : MergePhases::stalePreActivationReplies(m_store->published(), *m_store, pass.now))
        m_activity->dropAnswerBefore(sid);
    m_store->setPublished(MergePhases::withAwaitedReplies(m_store->published(), *m_store));
}
