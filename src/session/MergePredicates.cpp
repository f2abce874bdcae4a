/*
 * Weighs a record against the notes in SessionStore and, for some questions, the RefreshSnapshot.
 * The activation tests build on one another: isWithinActivationWindow first asks
 * shouldHoldCodexActivation, which shares holdingActivation and repeatsPreActivationAnswer with
 * its Claude counterpart. The escape tests take tool and hook findings as arguments, so the caller
 * works those out first. Ages are measured against the `now` passed in, so calls given the same
 * value judge by the same moment.
 */
#include "session/MergePredicates.h"

#include "platform/ProcessTable.h"
#include "platform/TextUtil.h"
#include "session/ScreenText.h"
#include "session/SessionInternal.h"
#include "session/SessionStore.h"
#include "shared/SessionIds.h"

namespace MergePredicates {

using ConversationReader::AgentType;
using ConversationReader::SessionState;
using SessionInternal::secondsBetween;

namespace {

// Shared by holdingActivation and the Codex branch of isWithinActivationWindow.
constexpr double kActivationHoldSecs = 30.0;

// Only the beginning is compared, so whatever follows the marker does not matter; an absent
// message is no interruption.
bool isInterruptMessage(const std::optional<QString>& message)
{
    return message && message->startsWith(QLatin1String("[Request interrupted"));
}

/// The activation of a session under 30 s old, unless it was stopped since.
std::optional<QDateTime> holdingActivation(const QString& sessionId, const SessionStore& store, const QDateTime& now)
{
    // The presence of a stop time alone releases the hold; it is not compared with the
    // activation's time.
    if (store.notes(sessionId).stop.at.has_value())
        return std::nullopt;
    const auto activation = store.notes(sessionId).activation.at;
    // The limit is exclusive: an activation 29.9 s old still holds, one 30.0 s old does not.
    if (!activation || secondsBetween(*activation, now) >= kActivationHoldSecs)
        return std::nullopt;
    return *activation;
}

// The same reply as before the activation means the record has not caught up. An empty or absent
// noted answer proves nothing and never matches.
bool repeatsPreActivationAnswer(const ConversationInfo& fresh, const SessionStore& store)
{
    const QString stale = store.notes(fresh.sessionId).activation.answerBefore.value_or(QString());
    return !stale.isEmpty() && fresh.lastAssistantMessage == stale;
}

}  // namespace

bool looksFinished(const ConversationInfo& record)
{
    // Either sign is enough: a record still marked active whose last message type is "done" counts
    // as finished.
    return record.state == SessionState::idle || record.state == SessionState::completed ||
           record.lastMsgType == QLatin1String("done") || record.lastMsgType == QLatin1String("cancelled");
}

bool isWithinTwoSecondsOf(const QDateTime& a, const QDateTime& b)
{
    // Exclusive limit: 1999 ms passes, 2000 ms does not. Qt's msecsTo gives 0 for an invalid time,
    // so such a time counts as near.
    return std::abs(a.msecsTo(b)) < 2000;
}

bool isWithinFiveMinutesOf(const QDateTime& a, const QDateTime& b)
{
    // Inclusive, unlike the two-second test: exactly 300000 ms still passes.
    return std::abs(a.msecsTo(b)) <= 300'000;
}

// Judges by how long the transcript has been quiet; the longer the silence, the more other
// evidence it takes.
bool isThinkingInProgress(const ConversationInfo& record, const SessionStore& store, const RefreshSnapshot& snapshot,
                          const QDateTime& now)
{
    const bool claude = record.agentType == AgentType::claude;
    // A confirmed stop outranks a fresh file, so the write that ended the turn is not taken for
    // thinking.
    if (claude && record.lastMsgType == QLatin1String("done") &&
        snapshot.claudeTails.value(record.sessionFile).stopConfirmed)
        return false;
    const double fileAge = secondsBetween(record.lastModified, now);
    const bool alive = snapshot.isAgentRecentlyRunning(record.agentType);
    // After 180 s of silence nothing counts as thinking. Under 10 s the write itself is proof
    // enough; from there on the agent must have been seen running.
    if (fileAge >= 180 || !(alive || fileAge < 10))
        return false;
    if (fileAge < 60)
        return true;
    // Between 60 and 180 s a running agent is not enough. With the file 90 s old, an activation
    // 120 s ago gives true, one 400 s ago gives false.
    const auto activation = store.notes(record.sessionId).activation.at;
    return activation.has_value() && secondsBetween(*activation, now) < 300;
}

bool isWithinActivationWindow(const ConversationInfo& record, const std::optional<ConversationInfo>& previous,
                              const SessionStore& store, const QDateTime& now)
{
    // Asked first because it compares with the previous record, which the tests below do not look
    // at.
    if (shouldHoldCodexActivation(previous, record, store, now))
        return true;
    const auto found = store.notes(record.sessionId).activation.at;
    if (!found)
        return false;
    const QDateTime activation = *found;
    const double activationAge = secondsBetween(activation, now);
    const bool doneOrCancelled =
        record.lastMsgType == QLatin1String("done") || record.lastMsgType == QLatin1String("cancelled");
    // Works without a previous record: a finished Codex turn whose prompt is missing or over 2 s
    // older than the activation is the turn before. For an activation at 12:00:10, a prompt at
    // 12:00:07 is old, one at 12:00:09 is not.
    if (record.agentType == AgentType::codex && doneOrCancelled && activationAge < kActivationHoldSecs &&
        (!record.lastUserMessageTime || *record.lastUserMessageTime < activation.addMSecs(-2000)))
        return true;
    // Either the record shows a live turn that has not ended, or the file was not written since
    // the activation and cannot speak of it yet.
    const bool dateOk = (ConversationReader::SessionStates::isLive(record.state) && !doneOrCancelled) || record.lastModified < activation;
    // A file written in the last 30 s stretches the window to 60 s. With a live record and an
    // activation 40 s ago, a write 10 s ago gives true, a write 45 s ago leaves 5 s and gives
    // false.
    const double limit = secondsBetween(record.lastModified, now) < 30 ? 60 : 5;
    return dateOk && activationAge < limit;
}

bool hasStaleRecord(const ConversationInfo& record, const SessionStore& store, const QDateTime& now)
{
    // Only the presence of the noted answer counts here, even if its text is empty. An
    // interruption as the last user message rules staleness out.
    if (!store.notes(record.sessionId).activation.answerBefore.has_value() ||
        isInterruptMessage(record.lastUserMessage))
        return false;
    // With a user entry last the record qualifies at any age; otherwise it must have been written
    // less than 120 s ago.
    return record.lastEntryIsUser || secondsBetween(record.lastModified, now) < 120;
}

bool isRecentlyCompacted(const ConversationInfo& record, const SessionStore& store)
{
    // Measured against the file's last write, not against `now`, so the answer changes only when
    // the file or the note does.
    const auto compacted = store.notes(record.sessionId).compaction.lastStartedAt;
    return compacted && secondsBetween(*compacted, record.lastModified) <= 5;
}

bool isCompactionSpent(const ConversationInfo& record, const SessionStore& store)
{
    const auto compacted = store.notes(record.sessionId).compaction.lastStartedAt;
    // The opposite of isRecentlyCompacted once a compaction is noted: a write 5 s after it is
    // recent, 6 s after it is spent. Without a note both are false.
    return compacted && secondsBetween(*compacted, record.lastModified) > 5;
}

bool isToolInFlight(const QString& sessionId, const SessionStore& store, const QDateTime& now)
{
    const auto start = store.notes(sessionId).tool.startedAt;
    // A start over an hour old is disregarded, so a tool whose end was never noted cannot count as
    // running forever.
    if (!start || secondsBetween(*start, now) > 3600)
        return false;
    const auto end = store.notes(sessionId).tool.endedAt;
    // An end older than the start belongs to an earlier run: start 12:00:05 with end 12:00:03 is
    // in flight. Equal times count as ended.
    return !end || *start > *end;
}

bool isApprovedToolRunning(const ConversationInfo& record, const SessionStore& store, const RefreshSnapshot& snapshot,
                           const QDateTime& now)
{
    const QString& sid = record.sessionId;
    if (record.agentType != AgentType::claude || record.lastEntryIsUser || store.notes(sid).stop.at.has_value() ||
        !isToolInFlight(sid, store, now))
        return false;
    const auto approved = store.notes(sid).tool.approvedRunAt;
    // An approval older than the current start was given to an earlier run and does not vouch for
    // this one. isToolInFlight has already required a start, so the fallback only unwraps the
    // optional.
    if (!approved || *approved < store.notes(sid).tool.startedAt.value_or(QDateTime()))
        return false;
    const ClaudeTailFacts tail = snapshot.claudeTails.value(record.sessionFile);
    return !tail.endsInterrupted && !tail.stopConfirmed && !isInterruptMessage(record.lastUserMessage);
}

bool hasHookActivitySinceUserMessage(const ConversationInfo& record, const SessionStore& store)
{
    const auto hook = store.notes(record.sessionId).activation.hookActivityAt;
    // Both times must be known; activity at the very moment of the message counts as after it.
    return record.lastUserMessageTime && hook.has_value() && *hook >= *record.lastUserMessageTime;
}

bool isUserMessageFromLatestSubmit(const ConversationInfo& record, const SessionStore& store)
{
    if (!record.lastUserMessageTime)
        return false;
    const auto submit = store.notes(record.sessionId).activation.promptSubmittedAt;
    // Without a noted submit the message passes. Otherwise it may precede the submit by up to 2 s:
    // for a submit at 12:00:10, a message at 12:00:08 passes, one at 12:00:07 does not.
    return !submit || *record.lastUserMessageTime >= submit->addMSecs(-2000);
}

bool isEscFallbackCandidate(const ConversationInfo& record, const QSet<QString>& openCodexTranscripts, bool toolInFlight)
{
    // Claude records are let through unconditionally; looksInterruptedByEscape holds the finer
    // tests for them.
    if (record.agentType == AgentType::claude)
        return true;
    if (toolInFlight || (record.agentType == AgentType::codex && openCodexTranscripts.contains(record.sessionFile)))
        return false;
    return record.lastMsgType == QLatin1String("working");
}

bool looksInterruptedByEscape(const ConversationInfo& record, const SessionStore& store,
                              const RefreshSnapshot& snapshot, bool hookAfterUser, bool toolInFlight,
                              const QDateTime& now)
{
    const double age = secondsBetween(record.lastModified, now);
    // Other agents are judged by silence alone: 60 s after a user entry, 600 s after anything
    // else.
    if (record.agentType != AgentType::claude)
        return age > (record.lastEntryIsUser ? 60 : 600);
    const ClaudeTailFacts tail = snapshot.claudeTails.value(record.sessionFile);
    const bool interrupted = isInterruptMessage(record.lastUserMessage) || tail.endsInterrupted;
    // After an agent entry silence proves little, so an interruption marker is required, on a turn
    // still "working" with no tool in flight.
    if (!record.lastEntryIsUser)
        return interrupted && record.lastMsgType == QLatin1String("working") && !toolInFlight && age > 10;
    if (interrupted)
        return age > 1;
    const bool userOld = record.lastUserMessageTime && secondsBetween(*record.lastUserMessageTime, now) > 10;
    // Without a marker every sign of life must be absent. A message with no submit noted counts as
    // the latest one, so this path needs a submit noted more than 2 s after the message.
    return age > 10 && userOld && !isUserMessageFromLatestSubmit(record, store) && !hookAfterUser &&
           !tail.openByProcess && !tail.thinking;
}

bool messagesDiffer(const std::optional<QString>& a, const std::optional<QString>& b)
{
    const QString left = a.value_or(QString()).trimmed();
    const QString right = b.value_or(QString()).trimmed();
    // A shortened copy counts as the same text: "fix the" and "fix the test" do not differ, "fix
    // a" and "fix b" do. An empty side never differs.
    return !left.isEmpty() && !right.isEmpty() && !left.startsWith(right) && !right.startsWith(left);
}

bool shouldHoldCodexActivation(const std::optional<ConversationInfo>& previous, const ConversationInfo& fresh,
                               const SessionStore& store, const QDateTime& now)
{
    if (fresh.agentType != AgentType::codex || !previous || previous->state != SessionState::active ||
        !looksFinished(fresh))
        return false;
    const auto activation = holdingActivation(fresh.sessionId, store, now);
    if (!activation)
        return false;
    // Without a prompt time, only an empty prompt counts as older; a prompt with text is left to
    // the two other tests.
    const bool olderPrompt = fresh.lastUserMessageTime
                                 ? *fresh.lastUserMessageTime < activation->addMSecs(-2000)
                                 : fresh.lastUserMessage.value_or(QString()).trimmed().isEmpty();
    return messagesDiffer(fresh.lastUserMessage, previous->lastUserMessage) || olderPrompt ||
           repeatsPreActivationAnswer(fresh, store);
}

bool shouldHoldClaudeActivation(const QString& sessionId, const std::optional<ConversationInfo>& previous,
                                const ConversationInfo& fresh, const SessionStore& store, const QDateTime& now)
{
    // The agent type is read from the previous record, and unlike the Codex hold the fresh one
    // need not look finished.
    if (!previous || previous->agentType != AgentType::claude || previous->state != SessionState::active)
        return false;
    const auto activation = holdingActivation(sessionId, store, now);
    if (!activation)
        return false;
    // One sign is enough. A missing prompt time is no sign here, whereas the Codex hold then looks
    // at whether the prompt is empty.
    return messagesDiffer(previous->lastUserMessage, fresh.lastUserMessage) ||
           (fresh.lastUserMessageTime && *fresh.lastUserMessageTime < activation->addMSecs(-2000)) ||
           repeatsPreActivationAnswer(fresh, store);
}

bool shouldKeepCodexCompleted(const std::optional<ConversationInfo>& previous, const ConversationInfo& fresh)
{
    if (!previous || previous->agentType != AgentType::codex || previous->state != SessionState::completed)
        return false;
    const QDateTime reference = previous->completedAt.value_or(previous->lastModified);
    // A prompt more than 1 s after the completion opens a new turn: completed at 12:00:00, a
    // prompt at 12:00:03 releases the state.
    if (fresh.lastUserMessageTime && secondsBetween(reference, *fresh.lastUserMessageTime) > 1.0)
        return false;
    // Another text without a newer time is ambiguous, so the file decides: the state stays only if
    // nothing was written more than 1 s after the completion.
    if (messagesDiffer(fresh.lastUserMessage, previous->lastUserMessage))
        return secondsBetween(reference, fresh.lastModified) <= 1.0;
    return true;
}

std::optional<bool> isCodexCommandRunning(const ProcessSnapshot* processes, const QString& tty, const QString& command)
{
    // No process listing means unknown, which callers can tell apart from "not running".
    if (!processes)
        return std::nullopt;
    // The terminal is only the first place looked at; a match anywhere else gives true as well.
    return (!tty.isEmpty() && isCommandRunningOnTTY(*processes, command, tty)) ||
           isCommandRunningAnywhere(*processes, command);
}

std::optional<qsizetype> indexOfActivationTarget(const QList<ConversationInfo>& list, const QString& key,
                                                 const QString& hint)
{
    // The whole list is searched for the key before the hint is tried, so a key match further down
    // wins over an earlier hint match.
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list.at(i).sessionId == key)
            return i;
    if (hint.isEmpty())
        return std::nullopt;
    const QString compactHint = SessionIds::compactSessionId(hint);
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString& id = list.at(i).sessionId;
        // An empty compact form is skipped, since it would match a record with an empty id.
        if (id == hint || (!compactHint.isEmpty() && id == compactHint))
            return i;
    }
    return std::nullopt;
}

bool hasSimilarSessionPermission(const QList<PermissionInfo>& cards, const QString& sessionId, const QString& tool,
                                 const QString& prefix, const QString& trimmedDescription)
{
    // Each string starts with an empty one, so an empty prefix would match each non-empty card of
    // the session and tool.
    if (prefix.isEmpty())
        return false;
    return std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
        const QString own = card.description.trimmed();
        // Compared both ways, so a card shorter than the prefix matches too: "ls" on the card fits
        // the description "ls -la".
        return card.sessionId == sessionId && card.tool == tool && !own.isEmpty() &&
               (own.startsWith(prefix) || trimmedDescription.startsWith(TextUtil::firstCharacters(own, 40)));
    });
}

}  // namespace MergePredicates
