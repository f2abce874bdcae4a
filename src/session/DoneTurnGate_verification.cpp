/*
 * Checks a finished turn against its transcript before its card is presented. `showHighlight`
 * filters the turn and starts either one quick look for a newer prompt or a full reread, whose
 * result `retryParse` turns into another try, a cancelled turn or a completed record. Reads run as
 * background steps that work on copies and post their result back to the gate, where the notes and
 * the published record are changed. Waits between steps go through `runDoneStepAfter`.
 */
#include "session/DoneTurnGate.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/BackgroundSteps.h"
#include "session/ConversationRecords.h"
#include "session/DisplayState.h"
#include "session/KeyedTimers.h"
#include "session/LifecycleSteps.h"
#include "session/MergePredicates.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;

namespace {

using SessionInternal::kDoneStaleSecs;
using SessionInternal::boolText;

// The wait before the quick check and between two rereads, giving the transcript time to be
// written further.
constexpr double kRereadDelaySecs = 0.3;
// The answer is taken once the transcript has rested this long.
constexpr double kSettleCheckSecs = 0.5;

/// The finished turn as its transcript told it. It keeps its completion time, so the idle
/// sweep still finds it.
ConversationInfo completedRecord(const ConversationInfo& reported, const DoneTurnRereadResult& result,
                                 const std::optional<QString>& answer)
{
    ConversationInfo c = withMergeResets(reported);
    c.completedAt = reported.completedAt;
    // The transcript's prompt only fills a gap; a prompt already reported is kept.
    if (isBlank(reported.lastUserMessage))
        c.lastUserMessage = result.userText;
    // An unset `answer` also clears the text that was reported, so the record never claims an
    // answer the reread did not confirm.
    c.lastAssistantMessage = answer;
    c.state = SessionState::completed;
    c.lastMsgType = QStringLiteral("done");
    c.lastEntryIsUser = false;
    return c;
}

/// The turn shown with its tool line while its answer is still being read.
ConversationInfo placeholderCard(const ConversationInfo& reported)
{
    // Drops the answer even if one was reported, so that the card shows the tool line until the
    // verified answer replaces it.
    ConversationInfo c = reported;
    c.lastAssistantMessage.reset();
    c.state = SessionState::completed;
    c.lastMsgType = QStringLiteral("done");
    c.lastEntryIsUser = false;
    c.permissionTool.reset();
    c.permissionDescription.reset();
    c.permissionRequestId.reset();
    c.isProgrammaticallySpawned = false;
    return c;
}

}  // namespace

void DoneTurnGate::showHighlight(const ConversationInfo& conversation, bool immediate)
{
    const QString sid = conversation.sessionId;
    const QString answer = conversation.lastAssistantMessage.value_or(QString());
    const double age = secondsBetween(conversation.lastModified, m_clock->now());
    if (m_host.codexParentSessionId(conversation)) {
        debugLog(QStringLiteral("showHighlight: codex child session, skipping done sid=") + sid);
        return;
    }
    if (age > kDoneStaleSecs) {
        debugLog(QStringLiteral("showHighlight: stale done candidate, skipping sid=") + sid + QStringLiteral(" age=") +
                 QString::number(static_cast<qint64>(age)) + u's');
        dropPendingCard(sid);
        return;
    }
    if (m_store.notes(sid).card.shown) {
        debugLog(QStringLiteral("showHighlight: session in permission state, skipping done sid=") + sid);
        return;
    }
    if (m_display.checkProjectMuted(conversation.projectName)) {
        debugLog(QStringLiteral("showHighlight: project muted, skipping done notification sid=") + sid +
                 QStringLiteral(" project=") + conversation.projectName);
        return;
    }
    // The message is compared as well as the mark, so a different answer from the same session
    // still gets through.
    if (m_store.notes(sid).done.cardShown && m_store.notes(sid).done.notifiedMessage == answer) {
        debugLog(QStringLiteral("showHighlight: duplicate done suppressed sid=") + sid);
        return;
    }
    const DoneVerificationRequest request{.conversation = conversation, .expectedAssistantText = answer};
    const bool hasTool = !isBlank(conversation.lastToolUse);
    // With neither text nor tool there is nothing to show meanwhile, so `cardShown` stays unset
    // and only the reread can lead to a card.
    if (answer.trimmed().isEmpty() && !hasTool) {
        debugLog(QStringLiteral("showHighlight: done has no assistant yet, retrying without placeholder sid=") + sid);
        m_store.set(sid, &DoneCardNotes::verificationPending, true);
        verifyDoneTurn(request);
        return;
    }
    if (conversation.agentType == AgentType::codex) {
        debugLog(QStringLiteral("showHighlight: codex terminal JSONL done, presenting immediately sid=") + sid);
        m_store.set(sid, &DoneCardNotes::cardShown, true);
        m_store.reset(sid, &DoneCardNotes::verificationPending);
        presentHighlight(conversation);
        return;
    }
    debugLog(QStringLiteral("showHighlight sid=") + sid + QStringLiteral(" immediate=") + boolText(immediate));
    // Noted before the reread or quick check has run; if a newer prompt is found by the quick
    // check, `withdrawShownCard` undoes it.
    m_store.set(sid, &DoneCardNotes::cardShown, true);
    if (immediate) {
        runDoneStepAfter(kRereadDelaySecs, [this, conversation] { runQuickDoneCheck(conversation); });
        return;
    }
    if (hasTool)
        presentHighlight(placeholderCard(conversation));
    verifyDoneTurn(request);
}

void DoneTurnGate::runDoneStepAfter(double delaySecs, std::function<void()> work)
{
    // Each step gets a fresh number as its key, so steps of several sessions, or several of one
    // session, can wait side by side without sharing a timer.
    startKeyedTimer(*m_clock, m_doneStepTimers, QString::number(++m_doneStepSequence), delaySecs, std::move(work));
}

// A refresh reports turns late, so one look for a newer prompt is enough.
void DoneTurnGate::runQuickDoneCheck(const ConversationInfo& conversation)
{
    // The reader is copied into the step, which does not capture `this`; the gate is reached only
    // through the posted call, which is handed a reference to it.
    runInBackgroundFor<DoneTurnGate>(this, [conversation, read = m_reads.hasNewUserMessageSince](const auto& post) {
        const bool newUserMessage = read(conversation);
        post([conversation, newUserMessage](DoneTurnGate& gate) {
            const QString& sid = conversation.sessionId;
            if (!newUserMessage) {
                gate.presentHighlight(conversation);
                return;
            }
            debugLog(QStringLiteral("showHighlight: new user turn during verify, skipping done sid=") + sid);
            // Clears the marks so that the answer to the newer prompt is not taken for a duplicate
            // when it finishes.
            gate.withdrawShownCard(sid);
        });
    });
}

void DoneTurnGate::verifyDoneTurn(const DoneVerificationRequest& request)
{
    runInBackgroundFor<DoneTurnGate>(this, [request, read = m_reads.reread](const auto& post) {
        const DoneTurnRereadResult result = read(request);
        post([request, result](DoneTurnGate& gate) { gate.retryParse(request, result); });
    });
}

// Takes the request by value, so the count drops only in the copy passed on. A request that starts
// with 2 retries is read at most three times.
void DoneTurnGate::retryDoneVerification(DoneVerificationRequest request)
{
    --request.retriesLeft;
    verifyDoneTurn(request);
}

// A fresh reply goes on with its answer. No reply yet means another try, and once the tries are
// used up the turn goes on without an answer. A cancelled turn or a newer prompt ends without a
// card, though a Claude turn is first reread while tries remain.
void DoneTurnGate::retryParse(const DoneVerificationRequest& request, const DoneTurnRereadResult& result)
{
    const ConversationInfo& reported = request.conversation;
    const QString& sid = reported.sessionId;
    // Captures the request by value, since the step runs after this call and its arguments are
    // gone.
    const auto retry = [this, request] {
        runDoneStepAfter(kRereadDelaySecs, [this, request] { retryDoneVerification(request); });
    };
    std::optional<QString> answer;
    if (hasFreshAssistantReply(reported.agentType, result, request.expectedAssistantText)) {
        answer = result.assistantText;
    } else if (!result.cancelledOrNewUserMessage) {
        if (request.retriesLeft >= 1)
            return retry();
    } else {
        // The cancelled record is stored on the first such result, because a Codex turn is not
        // tried again here.
        if (reported.agentType == AgentType::codex)
            cancelCodexTurnFromReread(sid, result);
        if (reported.agentType == AgentType::claude && request.retriesLeft >= 1)
            return retry();
        m_store.reset(sid, &DoneCardNotes::verificationPending);
        debugLog(QStringLiteral("retryParse: cancelled/newUserMsg, skipping notification sid=") + sid);
        return;
    }
    const ConversationInfo completed = completedRecord(reported, result, answer);
    // Stored before the answer is tested, so the session counts as completed whether or not a card
    // follows.
    storeVerifiedRecord(completed);
    if (isBlank(answer)) {
        // Written back as completed, without the answer it never found.
        m_store.reset(sid, &DoneCardNotes::verificationPending);
        debugLog(QStringLiteral("retryParse: no assistant message, skipping notification sid=") + sid);
        return;
    }
    if (reported.agentType == AgentType::claude)
        return presentVerifiedDone(completed);
    // Claude turns are presented above without a wait. For the others the time is taken before the
    // 0.5 s wait: with a start at 12:00:00.0, a write at 12:00:00.2 drops the card, while one at
    // 11:59:59.9 does not.
    const QDateTime start = m_clock->now();
    runDoneStepAfter(kSettleCheckSecs, [this, file = reported.sessionFile, start, completed] {
        finishDoneVerify(file, start, completed);
    });
}

// A cancelled Codex turn is completed, as every other route that sees one completes it.
void DoneTurnGate::cancelCodexTurnFromReread(const QString& sessionId, const DoneTurnRereadResult& result)
{
    // The cancelled record is built from the published one, not from the reported turn, so a
    // session no longer published is left alone. Of the reread only the prompt text is passed on.
    const QList<ConversationInfo>& published = m_store.published();
    const auto index = firstIndexOfSession(published, sessionId);
    if (!index)
        return;
    ConversationReader::CodexTranscriptState read;
    read.user = result.userText;
    storeVerifiedRecord(cancelledTurnRecord(published.at(*index), read, m_clock->now()));
}

void DoneTurnGate::finishDoneVerify(const QString& sessionFile, const QDateTime& start,
                                    const ConversationInfo& completed)
{
    const QString& sid = completed.sessionId;
    const QDateTime modified = m_reads.modifiedAt(sessionFile);
    // An unreadable date reads as the epoch, which never counts as a write.
    if (modified > start) {
        m_store.reset(sid, &DoneCardNotes::verificationPending);
        debugLog(QStringLiteral("retryParse: file modified during 3s verify, skipping done sid=") + sid);
        // The file was written to during the wait, so the turn may have gone on; with the marks
        // cleared, its later finish can be shown.
        withdrawShownCard(sid);
        return;
    }
    // Written a second time because the published record may have changed during the wait; the
    // completed one replaces it before the card appears.
    storeVerifiedRecord(completed);
    presentVerifiedDone(completed);
}

void DoneTurnGate::presentVerifiedDone(const ConversationInfo& completed)
{
    const QString& sid = completed.sessionId;
    m_store.reset(sid, &DoneCardNotes::verificationPending);
    m_store.set(sid, &DoneCardNotes::notifiedMessage, completed.lastAssistantMessage.value_or(QString()));
    presentHighlight(completed);
}

void DoneTurnGate::storeVerifiedRecord(const ConversationInfo& record)
{
    // Replaces the whole record instead of merging fields. The mirror is told only when the edit
    // reports success, and it gets its own copy because its task runs later.
    if (m_store.editPublished(record.sessionId, [&](ConversationInfo& c) { c = record; }))
        m_host.startMirrorTask([record](SessionMirror& mirror) { mirror.syncSessionImmediately(record); });
}
