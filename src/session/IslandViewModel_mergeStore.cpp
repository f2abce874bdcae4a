#include "session/RefreshMerge.h"

#include "platform/DebugTrace.h"
#include "session/ConversationPublication.h"
#include "session/ConversationRecords.h"
#include "session/MergePhases.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/SessionStore.h"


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
    QSet<QString> listed;
    listed.reserve(after.size());
    for (const ConversationInfo& record : after)
        listed.insert(record.sessionId);
    bool stopForgotten = false;
    for (const ConversationInfo& record : before)
        if (!listed.contains(record.sessionId) && (!isLive(record.state) || agedOut.contains(record.sessionId)))
            stopForgotten |= store.forget(record.sessionId).stoppedAt.has_value();
    return stopForgotten;
}

}  // namespace

void IslandViewModel::updateSubagentStructures(MergePass& pass)
{
    const MergePhases::SubagentLinks links = MergePhases::subagentLinks(pass.merged, pass.parents);
    setSubagentLinks(links.byParent, links.codexSubagentIds);
}

void IslandViewModel::setSubagentLinks(const QHash<QString, QList<ConversationInfo>>& byParent,
                                       const QSet<QString>& codexSubagentIds)
{
    m_codexSubagentSessionIds = codexSubagentIds;
    m_subAgentsByParent = byParent;
}

void IslandViewModel::publishMergedList(MergePass& pass)
{
    pass.merged = pass.gathered;
    updateSubagentStructures(pass);
    pass.gathered = MergePhases::publicationOrder(pass.gathered, m_codexSubagentSessionIds);
    pass.merged = publishConversations(pass.gathered, QStringLiteral("refresh-merged"));
}

void IslandViewModel::reconcilePublished(MergePass& pass)
{
    const MergePhases::ReconcileChange change = MergePhases::reconcilePublished(conversations(), pass.merged, pass.view(*m_store));
    MergePhases::writeLog(change.log);
    for (const QString& sid : change.staleRepliesDropped)
        m_store->reset(sid, &SessionNotes::preActivationAssistantMessage);
    if (change.published)
        setConversations(*change.published);
}

void IslandViewModel::reapAndStore(MergePass& pass)
{
    const MergePhases::ReapChange reaped =
        MergePhases::reapUnlisted(conversations(), pass.merged, pendingPermissions(), pass.parents, pass.view(*m_store));
    MergePhases::writeLog(reaped.log);
    pass.merged = publishConversations(pass.merged + reaped.kept, QStringLiteral("refresh-preserved"));
    const QList<ConversationInfo> before = conversations();
    setConversations(storeRefreshedConversations(before, pass.merged));
    if (forgetDroppedSessions(*m_store, before, conversations(), reaped.agedOut))
        saveStoppedSessions();
    pass.merged = conversations();
    updateSubagentStructures(pass);
    setConversations(MergePhases::withSubagentCounts(conversations(), m_subAgentsByParent));
}

void IslandViewModel::releaseDeferredDone(MergePass& pass)
{
    QList<ConversationInfo> list = conversations();
    for (const MergePhases::DoneRelease& release : MergePhases::deferredDoneReleases(list, *m_store, pass.now)) {
        const ConversationInfo& released = release.record;
        const QString sid = released.sessionId;
        m_store->reset(sid, &SessionNotes::deferredDone);
        list[release.index] = released;
        setConversations(list);
        MergePhases::writeLog(release.log);
        m_store->reset(sid, &SessionNotes::doneVerificationPending);
        if (release.showsCard) {
            setJustDone(released, 5.0);
            m_store->set(sid, &SessionNotes::notifiedDoneMessage, released.lastAssistantMessage.value_or(QString()));
            presentHighlight(released);
        }
        startMirrorTask([released](SessionMirror& mirror) { mirror.syncSessionImmediately(released); });
    }
}

void IslandViewModel::applyActivationBookkeeping(MergePass& pass)
{
    for (const QString& sid : MergePhases::endedCompactions(pass.merged, *m_store, pass.now))
        m_store->reset(sid, &SessionNotes::compactingSince);
    const auto active = std::find_if(pass.merged.begin(), pass.merged.end(),
                                     [](const ConversationInfo& c) { return c.state == SessionState::active; });
    if (active != pass.merged.end())
        m_lifecycle->setLastActiveConv(*active);
    for (const MergePhases::ActivationOutcome& outcome :
         MergePhases::pendingActivationOutcomes(conversations(), *m_store, pass.now)) {
        m_store->reset(outcome.key, &SessionNotes::pendingActivation);
        const QString& sid = outcome.record.sessionId;
        if (outcome.kind == MergePhases::ActivationOutcome::Kind::skipped) {
            m_store->update(sid, [](SessionNotes& notes) {
                notes.activatedAt.reset();
                notes.preActivationAssistantMessage.reset();
            });
        } else if (outcome.kind == MergePhases::ActivationOutcome::Kind::applied) {
            m_store->set(sid, &SessionNotes::activatedAt, outcome.activatedAt);
            QList<ConversationInfo> list = conversations();
            list[outcome.index] = outcome.record;
            setConversations(list);
        }
        MergePhases::writeLog(outcome.log);
    }
    m_store->sweep([&](const QString&, SessionNotes& notes) {
        if (notes.activatedAt && secondsBetween(*notes.activatedAt, pass.now) >= 120.0)
            notes.activatedAt.reset();
    });
    for (const QString& sid : MergePhases::stalePreActivationReplies(conversations(), *m_store, pass.now))
        m_store->reset(sid, &SessionNotes::preActivationAssistantMessage);
    setConversations(MergePhases::withAwaitedReplies(conversations(), *m_store));
}
