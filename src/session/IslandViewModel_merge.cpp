#include "session/RefreshMerge.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/SoftAssert.h"
#include "session/ConversationPublication.h"
#include "session/ConversationRecords.h"
#include "session/PendingPermissions.h"
#include "session/SessionHelpers.h"
#include "session/SessionStore.h"

#include <QMetaObject>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

constexpr qint64 kUserOnlyStopSlackMs = 2000;

ConversationInfo withPermission(ConversationInfo record, const std::optional<QString>& tool,
                                const std::optional<QString>& description, const std::optional<QString>& requestId)
{
    record.state = SessionState::permission;
    if (tool)
        record.permissionTool = tool;
    if (description)
        record.permissionDescription = description;
    if (requestId)
        record.permissionRequestId = requestId;
    return record;
}

}  // namespace

void IslandViewModel::mergeRefreshResults(const RefreshSnapshot& snapshot)
{
    m_liveness = LivenessFacts::from(snapshot);
    m_lifecycle->setCodexMetas(snapshot.codexMetas);
    setHasCompletedInitialScan(true);
    dedupePublishedConversations(QStringLiteral("refresh-start"));
    MergePass pass{.snapshot = snapshot, .now = m_clock->now(), .gathered = snapshot.conversations,
                   .previous = conversationsBySessionId(conversations()), .jsonlKeys = {}, .merged = {}};
    suppressUnverifiedCodexPermissions(pass);
    pass.jsonlKeys = jsonlPermissionKeysBySession(snapshot.conversations);
    for (qsizetype i = 0; i < pass.gathered.size(); ++i) {
        if (completeStoppedUserOnly(pass, i) || settleShownPermission(pass, i) || assignSessionState(pass, i))
            continue;
        applyStopFallbacks(pass, i);
    }
    publishMergedList(pass);
    reconcilePublished(pass);
    reapAndStore(pass);
    releaseDeferredDone(pass);
    applyActivationBookkeeping(pass);
    applyTranscriptPermissions(pass);
    runClosingSteps(pass);
    restoreBackendPermissionsOnce();
}

void IslandViewModel::suppressUnverifiedCodexPermissions(MergePass& pass)
{
    for (ConversationInfo& record : pass.gathered) {
        if (record.agentType != AgentType::codex || record.state != SessionState::permission ||
            isDesktopPermissionSource(record.originator) ||
            !isCodexApprovalTool(record.permissionTool.value_or(QStringLiteral("Bash")),
                                 record.permissionDescription.value_or(QString())) ||
            containsPermissionForSession(pendingPermissions(), record.sessionId))
            continue;
        if (m_codexChecks)
            m_codexChecks->scanVisibleCodexPermissions(QStringLiteral("merge-visible-required"));
        const QString sid = record.sessionId;
        record = conversationWithoutPermission(pass.previousOf(sid).value_or(record));
        debugLog(QStringLiteral("PERM-MERGE-SUPPRESS-UNVERIFIED-CODEX sid=") + sid);
    }
}

bool IslandViewModel::completeStoppedUserOnly(MergePass& pass, qsizetype i)
{
    ConversationInfo& record = pass.gathered[i];
    const QString sid = record.sessionId;
    const auto stop = m_store->notes(sid).stoppedAt;
    if (!stop || record.state != SessionState::active || !record.lastEntryIsUser)
        return false;
    if (record.lastUserMessageTime && *record.lastUserMessageTime > stop->addMSecs(kUserOnlyStopSlackMs))
        return false;
    if (m_store->notes(sid).loggedUserOnlySuppressionStop.value_or(QDateTime()) != *stop) {
        m_store->set(sid, &SessionNotes::loggedUserOnlySuppressionStop, *stop);
        debugLog(QStringLiteral("STOPPED-USERONLY-SUPPRESS sid=") + sid);
    }
    const auto previous = pass.previousOf(sid);
    const QDateTime completion = previous && previous->completedAt ? *previous->completedAt : *stop;
    record = completedConversationCopy(record, SessionState::completed, completion, false);
    return true;
}

bool IslandViewModel::settleShownPermission(MergePass& pass, qsizetype i)
{
    ConversationInfo& record = pass.gathered[i];
    const QString sid = record.sessionId;
    if (!m_store->notes(sid).permissionShown)
        return false;
    const bool done = record.lastMsgType == QLatin1String("done");
    const bool codexCancelled = record.agentType == AgentType::codex && record.lastMsgType == QLatin1String("cancelled");
    const auto setTime = m_store->notes(sid).permissionSetAt;
    const bool hasSetTime = setTime.has_value();
    const double age = hasSetTime ? static_cast<double>(setTime->msecsTo(pass.now)) / 1000.0 : 999.0;
    const bool modifiedAfterSet = !hasSetTime || record.lastModified > *setTime;
    const bool movedOn =
        record.agentType != AgentType::claude && record.state != SessionState::permission && age > 1.0 && modifiedAfterSet;
    const QSet<QString> keys = pass.jsonlKeys.value(sid);
    const QList<PermissionInfo> sessionCards = filterPermissionsBySession(pendingPermissions(), sid);
    bool visible = false;
    if (record.agentType == AgentType::codex)
        visible = std::any_of(sessionCards.begin(), sessionCards.end(), [&](const PermissionInfo& card) {
            return isPremergeCodexPromptVisible(card, pass.now);
        });
    if (visible)
        debugLog(QStringLiteral("PERM-JSONL-RESOLVE-SUPPRESSED-VISIBLE-CODEX-PROMPT sid=") + sid);

    enum class Outcome { resolve, partial, hold };
    Outcome outcome = Outcome::hold;
    if (record.agentType == AgentType::claude) {
        if (done && modifiedAfterSet && age > 3.0 && sessionCards.size() <= 1)
            outcome = Outcome::resolve;
    } else {
        bool finished = codexCancelled || (done && age > 3.0 && modifiedAfterSet);
        if (!finished && movedOn && !keys.isEmpty())
            outcome = Outcome::partial;
        else if (!finished && movedOn)
            finished = true;
        if (finished)
            outcome = !visible ? Outcome::resolve : (movedOn && !keys.isEmpty() ? Outcome::partial : Outcome::hold);
    }

    const auto previous = pass.previousOf(sid);
    auto heldTool = [&] {
        return sessionCards.isEmpty() ? record.permissionTool : std::optional(sessionCards.constFirst().tool);
    };
    auto heldDescription = [&] {
        return sessionCards.isEmpty() ? record.permissionDescription
                                      : std::optional(sessionCards.constFirst().description);
    };
    switch (outcome) {
    case Outcome::resolve: {
        debugLog(codexCancelled ? QString(QStringLiteral("PERM-JSONL-CANCELLED sid=") + sid)
                 : done         ? QString(QStringLiteral("PERM-JSONL-DONE sid=") + sid)
                                : QString(QStringLiteral("PERM-JSONL-RESOLVED sid=") + sid + QStringLiteral(" state=") +
                                          ConversationReader::SessionStates::name(record.state)));
        const QList<PermissionInfo> resolved = filterPermissionsBySession(pendingPermissions(), sid);
        for (const PermissionInfo& card : resolved)
            recordResolvedPermission(sid, card.dedupKey, pass.now);
        for (const PermissionInfo& card : resolved) {
            if (m_mirror)
                m_mirror->markPermissionResolved(card.sessionId, card.dedupKey, pass.now);
            startMirrorTask([card](SessionMirror& mirror) {
                mirror.pushPermissionResolvedDismiss(card.sessionId, card.tool, card.description);
            });
        }
        cancelDeferredPermissionSyncs(resolved, done ? QStringLiteral("jsonl-done") : QStringLiteral("jsonl-resolved"));
        m_store->update(sid, [](SessionNotes& notes) {
            notes.permissionShown = false;
            notes.permissionSetAt.reset();
            notes.permissionToolName.reset();
            notes.permissionRequestKeys.clear();
            notes.codexPermissionFirstSeen.clear();
        });
        if (m_mirror)
            m_mirror->stopDecisionPolling(sid);
        removeSessionPermissions(sid);
        if (m_mirror) {
            if (record.agentType == AgentType::codex)
                consumePendingPermission(resolved, QStringLiteral("pending"));
            else
                startMirrorTask([sid](SessionMirror& mirror) {
                    mirror.markPermissionsConsumedForSession(sid, QStringLiteral("pending"));
                });
        }
        startMirrorTask([record](SessionMirror& mirror) { mirror.syncSessionImmediately(record); });
        return false;
    }
    case Outcome::partial: {
        QList<PermissionInfo> stale;
        for (const PermissionInfo& card : pendingPermissions())
            if (card.sessionId == sid && card.agentType == AgentType::codex && !keys.contains(card.dedupKey) &&
                !(m_codexChecks && m_codexChecks->shouldKeepCodexPermissionInGrace(card)))
                stale.append(card);
        if (!stale.isEmpty()) {
            cancelDeferredPermissionSyncs(stale, QStringLiteral("jsonl-partial-resolved"));
            removeUnlistedCodexPermissions(sid, keys);
            consumePendingPermission(stale, QStringLiteral("pending"));
            startMirrorTask([record](SessionMirror& mirror) { mirror.syncSessionImmediately(record); });
        }
        if (containsPermissionForSession(pendingPermissions(), sid))
            m_store->set(sid, &SessionNotes::permissionRequestKeys, keys);
        if (previous)
            record = withPermission(*previous, heldTool(), heldDescription(), record.permissionRequestId);
        debugLog(QStringLiteral("PERM-JSONL-PARTIAL-RESOLVED-PREMERGE sid=") + sid + QStringLiteral(" removed=") +
                 QString::number(stale.size()));
        return false;
    }
    case Outcome::hold:
        if (previous) {
            record = withPermission(*previous, heldTool(), heldDescription(), record.permissionRequestId);
        } else {
            ConversationInfo held = withMergeResets(record);
            held.state = SessionState::permission;
            record = held;
        }
        return true;
    }
    return true;
}

void IslandViewModel::startMirrorTask(std::function<void(SessionMirror&)> call)
{
    if (!m_mirror)
        return;
    // Backend work runs after the merge has returned, against the mirror of that moment.
    QMetaObject::invokeMethod(
        this,
        [this, call = std::move(call)] {
            if (m_mirror)
                call(*m_mirror);
        },
        Qt::QueuedConnection);
}
