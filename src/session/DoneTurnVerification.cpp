/*
 * Waits for a finished turn's answer to appear in its transcript, then publishes the completed
 * record and signals how the wait ended. verify reads in the background and posts to takeReread,
 * which accepts the answer, asks for another read through runAfter and retry, or gives up. A
 * Claude answer is verified straight away; other agents' answers go through settle first, which
 * drops the turn if the transcript was written in the meantime. checkForNewPromptSoon is a
 * separate single look that ends in noNewPrompt or turnWentOn.
 */
#include "session/DoneTurnVerification.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/BackgroundSteps.h"
#include "session/ConversationRecords.h"
#include "session/DoneTurnGate.h"
#include "session/KeyedTimers.h"
#include "session/LifecycleSteps.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"

namespace {

// With the request's default of 12 retries this adds up to 12 x 0.3 = 3.6 s of waiting, not
// counting the reads themselves.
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
    // The transcript's prompt only fills a gap; a prompt that was reported is kept even if the
    // transcript words it differently.
    if (isBlank(reported.lastUserMessage))
        c.lastUserMessage = result.userText;
    c.lastAssistantMessage = answer;
    c.state = SessionState::completed;
    c.lastMsgType = QStringLiteral("done");
    c.lastEntryIsUser = false;
    return c;
}

}  // namespace

DoneTurnReads DoneTurnReads::standard()
{
    // The leading :: is needed: inside this struct the plain name hasNewUserMessageSince finds the
    // member, not the free function.
    return {.reread = ::rereadDoneTurn,
            .hasNewUserMessageSince = ::hasNewUserMessageSince,
            .modifiedAt = ::fileModificationDate};
}

DoneTurnVerification::DoneTurnVerification(std::shared_ptr<Clock> clock, SessionStore& store, DoneTurnHost& host,
                                           DoneTurnReads reads, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_store(store), m_host(host), m_reads(std::move(reads))
{
}

DoneTurnVerification::~DoneTurnVerification() = default;

void DoneTurnVerification::runAfter(double delaySecs, std::function<void()> work)
{
    // A new number for each call gives each wait its own key in m_steps, so several turns can be
    // pending side by side.
    startKeyedTimer(*m_clock, m_steps, QString::number(++m_stepSequence), delaySecs, std::move(work));
}

void DoneTurnVerification::checkForNewPromptSoon(const ConversationInfo& conversation)
{
    runAfter(kRereadDelaySecs, [this, conversation] {
        // The read function is copied into the background work, which therefore needs no access to
        // this object's members while it runs.
        runInBackgroundFor<DoneTurnVerification>(
            this, [conversation, read = m_reads.hasNewUserMessageSince](const auto& post) {
                const bool newUserMessage = read(conversation);
                post([conversation, newUserMessage](DoneTurnVerification& verification) {
                    if (!newUserMessage) {
                        emit verification.noNewPrompt(conversation);
                        return;
                    }
                    debugLog(QStringLiteral("showHighlight: new user turn during verify, skipping done sid=") +
                             conversation.sessionId);
                    emit verification.turnWentOn(conversation.sessionId);
                });
            });
    });
}

void DoneTurnVerification::verify(const DoneVerificationRequest& request)
{
    runInBackgroundFor<DoneTurnVerification>(this, [request, read = m_reads.reread](const auto& post) {
        const DoneTurnRereadResult result = read(request);
        post([request, result](DoneTurnVerification& verification) { verification.takeReread(request, result); });
    });
}

void DoneTurnVerification::retry(DoneVerificationRequest request)
{
    // Counted down before the read: a request with 1 retry left is read again with 0, and that
    // reread can't ask for another.
    --request.retriesLeft;
    verify(request);
}

void DoneTurnVerification::takeReread(const DoneVerificationRequest& request, const DoneTurnRereadResult& result)
{
    const ConversationInfo& reported = request.conversation;
    const QString& sid = reported.sessionId;
    // Captures a copy of the request, because the reference is no longer valid when the timer
    // fires.
    const auto retryLater = [this, request] { runAfter(kRereadDelaySecs, [this, request] { retry(request); }); };
    std::optional<QString> answer;
    if (hasFreshAssistantReply(reported.agentType, result, request.expectedAssistantText)) {
        answer = result.assistantText;
    } else if (!result.cancelledOrNewUserMessage) {
        // Once the retries are spent, control falls through with an empty answer, and the record
        // is still completed below.
        if (request.retriesLeft >= 1)
            return retryLater();
    } else {
        if (reported.agentType == AgentType::codex)
            cancelCodexTurn(sid, result);
        // For Claude an unmatched prompt can also mean that the transcript still ends with an
        // older turn, so it is read again before giving up.
        if (reported.agentType == AgentType::claude && request.retriesLeft >= 1)
            return retryLater();
        emit gaveUp(sid);
        debugLog(QStringLiteral("retryParse: cancelled/newUserMsg, skipping notification sid=") + sid);
        return;
    }
    const ConversationInfo completed = completedRecord(reported, result, answer);
    storeRecord(completed);
    if (isBlank(answer)) {
        // Written back as completed, without the answer it never found.
        emit gaveUp(sid);
        debugLog(QStringLiteral("retryParse: no assistant message, skipping notification sid=") + sid);
        return;
    }
    if (reported.agentType == AgentType::claude) {
        emit verified(completed);
        return;
    }
    // Only writes after this moment count against the answer: with a start of 12:00:00.0, a file
    // dated 12:00:00.2 makes settle drop the turn.
    const QDateTime start = m_clock->now();
    runAfter(kSettleCheckSecs,
             [this, file = reported.sessionFile, start, completed] { settle(file, start, completed); });
}

// A cancelled Codex turn is completed, as every other route that sees one completes it.
void DoneTurnVerification::cancelCodexTurn(const QString& sessionId, const DoneTurnRereadResult& result)
{
    const QList<ConversationInfo>& published = m_store.published();
    const auto index = firstIndexOfSession(published, sessionId);
    // Works from the published record, not the reported one, so a session that isn't listed has
    // nothing to complete.
    if (!index)
        return;
    ConversationReader::CodexTranscriptState read;
    read.user = result.userText;
    storeRecord(cancelledTurnRecord(published.at(*index), read, m_clock->now()));
}

void DoneTurnVerification::settle(const QString& sessionFile, const QDateTime& start, const ConversationInfo& completed)
{
    const QString& sid = completed.sessionId;
    const QDateTime modified = m_reads.modifiedAt(sessionFile);
    // An unreadable date reads as the epoch, which never counts as a write.
    if (modified > start) {
        emit gaveUp(sid);
        debugLog(QStringLiteral("retryParse: file modified during 3s verify, skipping done sid=") + sid);
        emit turnWentOn(sid);
        return;
    }
    // Stored a second time, so the completed record replaces whatever was published for the
    // session during the settle wait.
    storeRecord(completed);
    emit verified(completed);
}

void DoneTurnVerification::storeRecord(const ConversationInfo& record)
{
    // The mirror is told only when the edit took effect, and its task carries its own copy of the
    // record.
    if (m_store.editPublished(record.sessionId, [&](ConversationInfo& c) { c = record; }))
        m_host.startMirrorTask([record](SessionMirror& mirror) { mirror.syncSessionImmediately(record); });
}
