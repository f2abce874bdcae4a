/*
 * Merges one refresh snapshot into the published session list. Each gathered record goes through a
 * chain of phases that may change its state, then the list is published, reconciled and stored,
 * and only after that come the steps that raise or withdraw cards. A MergePass carries the working
 * records, the previous list and the permission keys read from transcripts from step to step.
 * Backend calls made on the way are queued and run once the merge has returned.
 */
#include "session/RefreshMerge.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/SoftAssert.h"
#include "session/ConversationPublication.h"
#include "session/ConversationRecords.h"
#include "session/MergePhases.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/SessionHelpers.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"

#include <QMetaObject>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

void IslandViewModelPrivate::mergeRefreshResults(const RefreshSnapshot& snapshot)
{
    m_liveness = LivenessFacts::from(snapshot);
    m_lifecycle->setCodexMetas(snapshot.codexMetas);
    setHasCompletedInitialScan(true);
    // Done before the previous records are indexed by session id, since an index has room for only
    // one record per id.
    m_store->dedupePublished(QStringLiteral("refresh-start"));
    // gathered is a working copy that the phases rewrite; the snapshot keeps what the transcripts
    // said and is read again by the permission steps. All steps that use pass.now share one
    // moment.
    MergePass pass{.snapshot = snapshot, .now = m_clock->now(), .gathered = snapshot.conversations,
                   .previous = conversationsBySessionId(m_store->published()), .jsonlKeys = {}, .merged = {}};
    suppressUnverifiedCodexPermissions(pass);
    pass.jsonlKeys = jsonlPermissionKeysBySession(snapshot.conversations);
    const MergePhases::MergeView view = pass.view(*m_store);
    // The first phase that returns true finishes the record, and the stop fallbacks run only when
    // all four decline. The order of the conditions is therefore their priority.
    for (qsizetype i = 0; i < pass.gathered.size(); ++i) {
        // Each phase sees the notes as the phases before it left them.
        if (applyStateChange(pass, i, MergePhases::completeStoppedUserOnly(pass.gathered.at(i), view)) ||
            settleShownPermission(pass, i) ||
            applyStateChange(pass, i, MergePhases::holdQuestionOrAbortedTurn(pass.gathered.at(i), view)) ||
            applyStateChange(pass, i, MergePhases::assignSessionState(pass.gathered.at(i), view)))
            continue;
        applyStateChange(pass, i, MergePhases::applyStopFallbacks(pass.gathered.at(i), view));
    }
    publishMergedList(pass);
    reconcilePublished(pass);
    reapAndStore(pass);
    releaseDeferredDone(pass);
    applyActivationBookkeeping(pass);
    // Edits published records and marks them as waiting, so it has to follow the publication of
    // the merged list.
    applyTranscriptPermissions(pass);
    runClosingSteps(pass);
    m_permissions->restoreBackendPermissionsOnce();
}

void IslandViewModelPrivate::suppressUnverifiedCodexPermissions(MergePass& pass)
{
    for (const qsizetype i : MergePhases::unverifiedCodexPermissions(pass.gathered, m_permissions->pendingPermissions())) {
        if (m_codexChecks)
            m_codexChecks->scanVisibleCodexPermissions(QStringLiteral("merge-visible-required"));
        ConversationInfo& record = pass.gathered[i];
        const QString sid = record.sessionId;
        // The session's previous record is kept instead, without its permission; a session with no
        // previous record keeps the new one, stripped the same way. The id was copied above
        // because this line overwrites the record.
        record = conversationWithoutPermission(pass.previousOf(sid).value_or(record));
        debugLog(QStringLiteral("PERM-MERGE-SUPPRESS-UNVERIFIED-CODEX sid=") + sid);
    }
}

bool IslandViewModelPrivate::settleShownPermission(MergePass& pass, qsizetype i)
{
    ConversationInfo& record = pass.gathered[i];
    const QString sid = record.sessionId;
    // False lets the remaining phases decide the record, true ends its chain. Without a shown card
    // there is nothing to settle.
    if (!m_store->notes(sid).card.shown)
        return false;
    const bool done = record.lastMsgType == QLatin1String("done");
    // "cancelled" counts only for Codex, and here it affects only which line is logged.
    const bool codexCancelled = record.agentType == AgentType::codex && record.lastMsgType == QLatin1String("cancelled");
    const QSet<QString> keys = pass.jsonlKeys.value(sid);
    const QList<PermissionInfo> sessionCards = filterPermissionsBySession(m_permissions->pendingPermissions(), sid);
    // Only Codex cards are checked against the screen. For other agents this stays false, so the
    // decision rests on the record and its keys.
    bool visible = false;
    if (record.agentType == AgentType::codex)
        visible = std::any_of(sessionCards.begin(), sessionCards.end(), [&](const PermissionInfo& card) {
            return m_permissions->isPremergeCodexPromptVisible(card, pass.now);
        });
    if (visible)
        debugLog(QStringLiteral("PERM-JSONL-RESOLVE-SUPPRESSED-VISIBLE-CODEX-PROMPT sid=") + sid);

    const MergePhases::MergeView view = pass.view(*m_store);
    using MergePhases::ShownPermission;
    switch (MergePhases::settleShownPermission(record, view, keys, sessionCards.size(), visible)) {
    case ShownPermission::resolve: {
        debugLog(codexCancelled ? QString(QStringLiteral("PERM-JSONL-CANCELLED sid=") + sid)
                 : done         ? QString(QStringLiteral("PERM-JSONL-DONE sid=") + sid)
                                : QString(QStringLiteral("PERM-JSONL-RESOLVED sid=") + sid + QStringLiteral(" state=") +
                                          ConversationReader::SessionStates::name(record.state)));
        m_permissions->resolveTranscriptPermissions(record, done, pass.now);
        startMirrorTask([record](SessionMirror& mirror) { mirror.syncSessionImmediately(record); });
        // The cards are settled but the record's state is not, so the later phases still have to
        // assign it.
        return false;
    }
    case ShownPermission::partial: {
        // Some requests were answered and others were not. With cards A and B and a transcript
        // that lists only B, A is withdrawn and B stays. The backend is told only if a card really
        // went.
        const QList<PermissionInfo> stale =
            m_permissions->withdrawUnlistedCodexPermissions(sid, keys, QStringLiteral("jsonl-partial-resolved"));
        if (!stale.isEmpty())
            startMirrorTask([record](SessionMirror& mirror) { mirror.syncSessionImmediately(record); });
        m_permissions->keepListedRequestKeys(sid, keys);
        if (pass.previous.contains(sid))
            record = MergePhases::waitingPermissionRecord(record, view, sessionCards);
        debugLog(QStringLiteral("PERM-JSONL-PARTIAL-RESOLVED-PREMERGE sid=") + sid + QStringLiteral(" removed=") +
                 QString::number(stale.size()));
        return false;
    }
    case ShownPermission::hold:
        // The transcript does not settle the card, so the record is shown as waiting and the later
        // phases must not give it another state.
        record = MergePhases::waitingPermissionRecord(record, view, sessionCards);
        return true;
    }
    return true;
}

void IslandViewModelPrivate::startMirrorTask(std::function<void(SessionMirror&)> call)
{
    // Tested here so that nothing is queued without a backend, and again when the call runs,
    // because the mirror may have been removed in between. Qt drops the queued call if q is
    // destroyed first.
    if (!m_mirror)
        return;
    // Backend work runs after the merge has returned, against the mirror of that moment.
    QMetaObject::invokeMethod(
        &q,
        [this, call = std::move(call)] {
            if (m_mirror)
                call(*m_mirror);
        },
        Qt::QueuedConnection);
}
