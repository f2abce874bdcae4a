#include "session/RefreshMerge.h"

#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "session/ConversationRecords.h"
#include "session/MergePredicates.h"
#include "session/SessionInternal.h"
#include "session/SessionStore.h"

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using namespace MergePredicates;

namespace {

using SessionInternal::boolText;
using SessionInternal::shortId;

ConversationInfo activeRebuild(const ConversationInfo& fresh, std::optional<QDateTime> completedAt,
                               std::optional<QString> lastMsgType = std::nullopt)
{
    ConversationInfo record = withMergeResets(fresh);
    record.state = SessionState::active;
    record.completedAt = std::move(completedAt);
    if (lastMsgType)
        record.lastMsgType = *lastMsgType;
    return record;
}

}  // namespace

bool IslandViewModel::assignSessionState(MergePass& pass, qsizetype i)
{
    ConversationInfo& record = pass.gathered[i];
    const QString sid = record.sessionId;
    const auto previous = pass.previousOf(sid);
    if (m_store->isAskingQuestion(sid)) {
        ConversationInfo question = activeRebuild(record, std::nullopt);
        if ((!question.lastToolUse || question.lastToolUse->isEmpty()) && previous)
            question.lastToolUse = previous->lastToolUse;
        record = question;
        return true;
    }
    if (record.agentType == AgentType::codex && record.lastMsgType == QLatin1String("cancelled")) {
        if (shouldHoldCodexActivation(previous, record, *m_store, pass.now)) {
            debugLog(QStringLiteral("codexCancelledFromJSONL stale-merge suppressed sid=") + sid);
            if (previous)
                record = *previous;
            return true;
        }
        m_store->update(sid, [](SessionNotes& notes) {
            notes.activatedAt.reset();
            notes.pendingActivation.reset();
            notes.preActivationAssistantMessage.reset();
        });
        if (!m_store->notes(sid).stoppedAt.has_value())
            rememberStoppedSession(sid, pass.now);
        m_store->update(sid, [](SessionNotes& notes) {
            notes.doneCardShown = false;
            notes.notifiedDoneMessage.reset();
            notes.notifiedDoneTurn.reset();
            notes.doneVerificationPending = false;
        });
        dismissHighlight(sid);
        m_lifecycle->forgetLastActive(sid);
    }
    if (!previous)
        return false;
    if (previous->state == SessionState::completed) {
        if (record.agentType == AgentType::codex && record.state == SessionState::active &&
            shouldKeepCodexCompleted(previous, record)) {
            debugLog(QStringLiteral("codexActiveMerge completed-session suppressed sid=") + sid);
            record = *previous;
            return true;
        }
        return false;
    }
    if (record.state != SessionState::completed)
        return false;
    if (shouldHoldClaudeActivation(sid, previous, record, *m_store, pass.now)) {
        debugLog(QStringLiteral("claudeFromJSONL stale-merge-done suppressed sid=") + sid);
        record = *previous;
        return true;
    }
    return evaluateLongThink(pass, i);
}

bool IslandViewModel::evaluateLongThink(MergePass& pass, qsizetype i)
{
    ConversationInfo& record = pass.gathered[i];
    const QString sid = record.sessionId;
    const auto previous = pass.previousOf(sid);
    const bool thinking = isThinkingInProgress(record, *m_store, pass.snapshot, pass.now);
    const bool recentlyActivated = isWithinActivationWindow(record, previous, *m_store, pass.now);
    const double fileAge = secondsBetween(record.lastModified, pass.now);
    const bool isCancelled = record.lastEntryIsUser && fileAge > 30;
    const bool staleRecord = hasStaleRecord(record, *m_store, pass.now);
    const bool recentlyCompacted = isRecentlyCompacted(record, *m_store);
    const bool approvedToolRunning = isApprovedToolRunning(record, *m_store, pass.snapshot, pass.now);
    const bool done = record.lastMsgType == QLatin1String("done");
    const bool stopped = m_store->notes(sid).stoppedAt.has_value();
    if (done || isCancelled) {
        const bool alive = pass.snapshot.isAgentRecentlyRunning(record.agentType);
        const auto activation = m_store->notes(sid).activatedAt;
        const double activationAge = !activation ? -1 : secondsBetween(*activation, pass.now);
        Log::console(lcSession, "LongThink-DIAG",
                     QStringLiteral("conv-assign-eval sid=%1 recentlyActivated=%2 hasStaleRecord=%3 "
                                    "recentlyCompacted=%4 thinkingInProgress=%5 fileAge=%6s alive=%7 "
                                    "activationAge=%8s stopCommit=%9 lastMsgType=%10 isCancelled=%11")
                         .arg(shortId(sid), boolText(recentlyActivated), boolText(staleRecord), boolText(recentlyCompacted),
                              boolText(thinking), QString::number(fileAge, 'f', 0), boolText(alive),
                              QString::number(activationAge, 'f', 0), boolText(stopped))
                         .arg(record.lastMsgType, boolText(isCancelled)));
    }
    const bool stopConfirmed = record.agentType == AgentType::claude && done &&
                               pass.snapshot.claudeTails.value(record.sessionFile).stopConfirmed;
    auto commit = [&](bool stopHook) {
        Log::console(lcSession, "LongThink-DIAG",
                     QStringLiteral("conv-assign sid=%1 old=%2 new=completed (transition committed, stopHook=%3)")
                         .arg(shortId(sid), ConversationReader::SessionStates::name(previous->state), boolText(stopHook)));
        ConversationInfo committed = withMergeResets(record);
        committed.state = SessionState::completed;
        committed.completedAt = previous->completedAt.value_or(pass.now);
        record = committed;
        return false;
    };
    if (stopConfirmed)
        return commit(true);
    if (thinking && (done || isCancelled) && !stopped) {
        m_store->set(sid, &SessionNotes::activatedAt, pass.now);
        Log::console(lcSession, "LongThink-DIAG",
                     QStringLiteral("conv-assign sid=%1 thinkingInProgress=true -> hold .active (parser said completed)")
                         .arg(shortId(sid)));
        record = activeRebuild(record, previous->completedAt, QStringLiteral("working"));
        const QString message = record.lastAssistantMessage.value_or(QString());
        if (!record.lastEntryIsUser && !m_store->notes(sid).permissionShown && !message.isEmpty() &&
            secondsBetween(record.lastModified, pass.now) <= 600 &&
            m_store->notes(sid).notifiedDoneMessage.value_or(QString()) != message) {
            m_store->set(sid, &SessionNotes::notifiedDoneMessage, message);
            showHighlight(record, true);
        }
        return false;
    }
    if (!thinking && !recentlyActivated && !staleRecord && !recentlyCompacted && !approvedToolRunning &&
        (done || isCancelled))
        return commit(false);
    record = activeRebuild(record, std::nullopt);
    return false;
}

void IslandViewModel::applyStopFallbacks(MergePass& pass, qsizetype i)
{
    ConversationInfo& record = pass.gathered[i];
    const QString sid = record.sessionId;
    const double age = secondsBetween(record.lastModified, pass.now);
    const bool toolInFlight = isToolInFlight(sid, *m_store, pass.now);
    const bool hookAfterUser = hasHookActivitySinceUserMessage(record, *m_store);
    const bool escLike =
        looksInterruptedByEscape(record, *m_store, pass.snapshot, hookAfterUser, toolInFlight, pass.now);
    const bool candidate = isEscFallbackCandidate(record, pass.snapshot.openCodexTranscripts, toolInFlight);
    if (escLike && candidate && record.state == SessionState::active && !m_store->notes(sid).stoppedAt.has_value()) {
        Log::console(lcSession, "ESC-Fallback",
                     QStringLiteral("sid=%1 age=%2 -> forcing completed").arg(sid, QString::number(age, 'f', 0)));
        m_store->set(sid, &SessionNotes::stoppedAt, pass.now);
    }
    const bool working = record.lastMsgType == QLatin1String("working") && !record.lastEntryIsUser;
    if (const auto stop = m_store->notes(sid).stoppedAt; stop.has_value()) {
        const QDateTime stopTime = *stop;
        const double sinceStop = secondsBetween(stopTime, record.lastModified);
        if (record.lastModified > stopTime && working && record.lastUserMessageTime &&
            *record.lastUserMessageTime > stopTime) {
            Log::console(lcSession, "StopClear",
                         QStringLiteral("sid=%1 file modified %2s after stop, lastMsgType=working, new user msg -> "
                                        "clearing stoppedSessionIds")
                             .arg(sid, QString::number(sinceStop, 'f', 0)));
            forgetStoppedSession(sid);
        } else if (record.agentType == AgentType::claude && sinceStop > 5.0 && working &&
                   !record.lastAssistantMessage.value_or(QString()).isEmpty()) {
            Log::console(lcSession, "StopClear-LateAsst",
                         QStringLiteral("sid=%1 fresh assistant %2s after stop -> clearing stoppedSessionIds")
                             .arg(sid, QString::number(sinceStop, 'f', 0)));
            forgetStoppedSession(sid);
        }
    }
    if (m_store->notes(sid).stoppedAt.has_value() && record.state != SessionState::completed &&
        record.lastMsgType != QLatin1String("cancelled")) {
        const auto previous = pass.previousOf(sid);
        const QDateTime completion = previous && previous->completedAt ? *previous->completedAt : pass.now;
        record = completedConversationCopy(record, SessionState::completed, completion, false);
    }
}
