/*
 * Decides what freshly read transcript records do to the published sessions. The per-record phases
 * compare a record with its previously published form, the store's notes, a snapshot and the
 * current time, all reached through `MergeView`. They write nothing to the store themselves: each
 * returns a change with the new record, the notes to set or clear and the log lines, and an empty
 * change means the phase has nothing to say. The list phases then link and count sub-agents, order
 * the list, reconcile it with the published one, and pick out sessions, parked completions and
 * activations whose time has come.
 */
#include "session/MergePhases.h"

#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "session/CodexParents.h"
#include "session/ConversationRecords.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/ScreenText.h"
#include "session/SessionHelpers.h"
#include "session/SessionInternal.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"
#include "shared/SessionIds.h"

#include <limits>

using ConversationReader::SessionStates::isLive;
using namespace MergePredicates;

namespace MergePhases {

namespace {

using Log::boolText;
using SessionInternal::secondsBetween;
using SessionIds::logId;

// A user message stamped up to 2 s after the stop still counts as part of the stopped turn.
constexpr qint64 kUserOnlyStopSlackMs = 2000;
constexpr int kTopLevelLimit = 20;
// Shared by two decisions: when an unlisted session is dropped, and when a deferred completion is
// too old to show a card.
constexpr double kStaleRecordSecs = 600.0;

// `completedAt` is overwritten in every case, so passing nullopt clears an earlier completion.
// `lastMsgType` changes only when one is given.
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

// The empty tag is what makes `writeLog` send the line to the debug trace instead of the console.
LogLine traceLine(QString text)
{
    return {.tag = {}, .text = std::move(text)};
}

LogLine consoleLine(const char* tag, QString text)
{
    return {.tag = QByteArray(tag), .text = std::move(text)};
}

// Sets both the record and the `settled` flag. Phases that fill `change.record` directly, such as
// `evaluateLongThink`, leave the flag as it was.
StateChange settledAs(ConversationInfo record)
{
    StateChange change;
    change.record = std::move(record);
    change.settled = true;
    return change;
}

// Decides whether `reconcilePublished` rewrites a record. Fields left out here, such as
// `lastModified`, `completedAt` and `lastToolUse`, do not cause a rewrite when they alone differ.
bool sameVisibleFields(const ConversationInfo& a, const ConversationInfo& b)
{
    // Running flags are compared by position, so a sub-agent that finishes counts as a change even
    // though the number of sub-agents stays the same.
    auto running = [](const ConversationInfo& c) {
        QList<bool> flags;
        for (const auto& sub : c.claudeSubAgents)
            flags << sub.isRunning;
        return flags;
    };
    return a.state == b.state && a.lastAssistantMessage == b.lastAssistantMessage &&
           a.lastUserMessage == b.lastUserMessage && a.lastMsgType == b.lastMsgType &&
           a.lastEntryIsUser == b.lastEntryIsUser && a.claudeSubAgents.size() == b.claudeSubAgents.size() &&
           running(a) == running(b) && a.inputTokens == b.inputTokens && a.outputTokens == b.outputTokens &&
           a.cacheReadTokens == b.cacheReadTokens && a.cacheCreationTokens == b.cacheCreationTokens &&
           a.modelName == b.modelName && a.contextWindowSize == b.contextWindowSize &&
           a.thinkingEffort == b.thinkingEffort;
}

// Newest first, equal times in their order; each date read once, invalid ones last.
void sortByLastModified(QList<qsizetype>& indices, const QList<qint64>& modifiedMs)
{
    std::stable_sort(indices.begin(), indices.end(),
                     [&](qsizetype a, qsizetype b) { return modifiedMs.at(a) > modifiedMs.at(b); });
}

// Positions in `list` of the top-level records kept: every non-Claude one of `top`, then the
// newest Claude sessions up to the limit, all newest first.
QList<qsizetype> limitedTopLevel(const QList<ConversationInfo>& list, const QList<qsizetype>& top)
{
    // Covers the whole of `list`, so positions in that list index this one directly.
    QList<qint64> modifiedMs;
    modifiedMs.reserve(list.size());
    for (const ConversationInfo& record : list)
        modifiedMs.append(record.lastModified.isValid() ? record.lastModified.toMSecsSinceEpoch()
                                                        : std::numeric_limits<qint64>::min());
    QList<qsizetype> limited;
    QList<qsizetype> claude;
    for (const qsizetype i : top)
        if (list.at(i).agentType != AgentType::claude)
            limited.append(i);
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list.at(i).agentType == AgentType::claude)
            claude.append(i);
    sortByLastModified(claude, modifiedMs);
    // With 15 other sessions, 5 Claude ones fit. With 23 others the difference is -3, the clamp
    // makes it 0, and all 23 stay: the limit cuts Claude sessions alone.
    limited += claude.mid(0, std::max<qsizetype>(0, kTopLevelLimit - limited.size()));
    sortByLastModified(limited, modifiedMs);
    return limited;
}

QString firstOrNil(const std::optional<QString>& text)
{
    return text ? TextUtil::firstCharacters(*text, 30) : QStringLiteral("nil");
}

/// The published record takes the fresh reading, keeping the texts the fresh one lacks;
/// notes the pre-activation reply to drop in `change`.
ConversationInfo reconciledRecord(const ConversationInfo& fresh, const ConversationInfo& previous,
                                  const MergeView& view, ReconcileChange& change)
{
    const QString& sid = fresh.sessionId;
    const auto activation = view.store.notes(sid).activation.at;
    ConversationInfo working = fresh;
    // A window the agent reported outlasts the reads that know none, while the model stays.
    if (working.contextWindowSize == 0 && working.modelName == previous.modelName)
        working.contextWindowSize = previous.contextWindowSize;
    if (!working.lastUserMessage && previous.lastUserMessage) {
        working = withMergeResets(working);
        working.lastUserMessage = previous.lastUserMessage;
    }
    // `answerBefore` is the reply the session had before its latest activation. A fresh reading
    // that still carries the same text has not reached the new turn's answer yet.
    if (const auto stale = view.store.notes(sid).activation.answerBefore; stale.has_value()) {
        const bool match = fresh.lastAssistantMessage == *stale;
        change.log.append(traceLine(QStringLiteral("staleCheck sid=") + sid + QStringLiteral(" staleAsst=") +
                                    TextUtil::firstCharacters(*stale, 30) + QStringLiteral(" curAsst=") +
                                    firstOrNil(previous.lastAssistantMessage) + QStringLiteral(" newAsst=") +
                                    firstOrNil(fresh.lastAssistantMessage) + QStringLiteral(" match=") +
                                    boolText(match)));
        // The published record already shows no answer, so the old reply must not come back. The
        // record keeps its published state and message type until a different reply is read.
        if (match && (previous.state == SessionState::active || previous.state == SessionState::completed) &&
            !previous.lastAssistantMessage) {
            working = withMergeResets(fresh);
            working.lastAssistantMessage.reset();
            working.state = previous.state;
            working.lastMsgType = previous.lastMsgType;
            // The larger of both counts is taken so that numbers do not fall back: 900 read
            // against 1200 published stays 1200.
            working.inputTokens = std::max(fresh.inputTokens, previous.inputTokens);
            working.outputTokens = std::max(fresh.outputTokens, previous.outputTokens);
            working.cacheReadTokens = std::max(fresh.cacheReadTokens, previous.cacheReadTokens);
            working.cacheCreationTokens = std::max(fresh.cacheCreationTokens, previous.cacheCreationTokens);
            working.contextWindowSize = std::max(fresh.contextWindowSize, previous.contextWindowSize);
        } else if (fresh.lastAssistantMessage && !match) {
            // A reply that differs from the noted one belongs to the new turn, so the note has
            // done its work and is reported for removal.
            change.staleRepliesDropped.append(sid);
        }
    }
    // Within 30 s of an activation the transcript may still end with the previous prompt.
    const bool freshlyActivated = activation.has_value() && secondsBetween(*activation, view.now) < 30.0;
    // An active session keeps its published prompt when the reading has none or the activation is
    // that fresh. The reading's own message time is still preferred where it has one.
    if (previous.state == SessionState::active && previous.lastUserMessage &&
        (!working.lastUserMessage || freshlyActivated)) {
        const auto time = working.lastUserMessageTime ? working.lastUserMessageTime : previous.lastUserMessageTime;
        working = withMergeResets(working);
        working.lastUserMessage = previous.lastUserMessage;
        working.lastUserMessageTime = time;
    }
    // A finished session does not lose its answer to a reading that lacks one. This cannot bring
    // back the reply hidden above, because that case requires the published answer to be absent.
    if ((previous.state == SessionState::completed || previous.state == SessionState::idle) &&
        previous.lastAssistantMessage && !working.lastAssistantMessage) {
        working = withMergeResets(working);
        working.lastAssistantMessage = previous.lastAssistantMessage;
    }
    // Comes last so that the state is settled on the record with its texts already restored.
    return settleStateByCompletionTime(working, previous, view.now);
}

}  // namespace

// Writes the lines the phases collected, in their order. The phases only gather them, which keeps
// the decisions free of output.
void writeLog(const QList<LogLine>& lines)
{
    for (const LogLine& line : lines) {
        if (line.tag.isEmpty())
            debugLog(line.text);
        else
            Log::console(lcSession, line.tag.constData(), line.text);
    }
}

std::optional<ConversationInfo> MergeView::previousOf(const QString& sessionId) const
{
    const auto found = previous.constFind(sessionId);
    return found == previous.cend() ? std::nullopt : std::optional(*found);
}

// Finds Codex approvals known from the transcript alone: the record waits for permission, does not
// come from a desktop source and has no card. A missing tool name is judged as "Bash" and a
// missing description as empty text. The results are positions in `gathered`, so they hold only
// while that list keeps its order.
QList<qsizetype> unverifiedCodexPermissions(const QList<ConversationInfo>& gathered, const QList<PermissionInfo>& cards)
{
    QList<qsizetype> unverified;
    for (qsizetype i = 0; i < gathered.size(); ++i) {
        const ConversationInfo& record = gathered.at(i);
        if (record.agentType == AgentType::codex && record.state == SessionState::permission &&
            !isDesktopPermissionSource(record.originator) &&
            isCodexApprovalTool(record.permissionTool.value_or(QStringLiteral("Bash")),
                                record.permissionDescription.value_or(QString())) &&
            !containsPermissionForSession(cards, record.sessionId))
            unverified.append(i);
    }
    return unverified;
}

// Completes a stopped turn whose transcript ends with the user's entry. No reply will follow to
// end it, so it would otherwise go on looking active. With a stop at 12:00:00, a message at
// 12:00:01 belongs to the stopped turn, while one at 12:00:03 is a new prompt and the record is
// left alone.
StateChange completeStoppedUserOnly(const ConversationInfo& record, const MergeView& view)
{
    const QString& sid = record.sessionId;
    const auto stop = view.store.notes(sid).stop.at;
    if (!stop || record.state != SessionState::active || !record.lastEntryIsUser)
        return {};
    if (record.lastUserMessageTime && *record.lastUserMessageTime > stop->addMSecs(kUserOnlyStopSlackMs))
        return {};
    const auto previous = view.previousOf(sid);
    // A completion time already published is reused, so repeated merges do not move it.
    const QDateTime completion = previous && previous->completedAt ? *previous->completedAt : *stop;
    StateChange change = settledAs(completedConversationCopy(record, SessionState::completed, completion, false));
    // Traced once per stop: the stop's time travels back in `userOnlyStopTraced`, and an equal
    // time in the notes silences later merges.
    if (view.store.notes(sid).stop.loggedUserOnlySuppression.value_or(QDateTime()) != *stop) {
        change.userOnlyStopTraced = *stop;
        change.log.append(traceLine(QStringLiteral("STOPPED-USERONLY-SUPPRESS sid=") + sid));
    }
    return change;
}

// Handles two cases that override the transcript's state. A session asking a question stays active
// whatever was read, and this is tested first. After that, a cancelled Codex turn is either held
// back as outdated or reported as cancelled.
StateChange holdQuestionOrAbortedTurn(const ConversationInfo& record, const MergeView& view)
{
    const QString& sid = record.sessionId;
    const auto previous = view.previousOf(sid);
    if (view.store.isAskingQuestion(sid)) {
        ConversationInfo question = activeRebuild(record, std::nullopt);
        // The published tool text is kept when the reading has none, so the display does not lose
        // it while the question is open.
        if ((!question.lastToolUse || question.lastToolUse->isEmpty()) && previous)
            question.lastToolUse = previous->lastToolUse;
        return settledAs(std::move(question));
    }
    if (record.agentType != AgentType::codex || record.lastMsgType != QLatin1String("cancelled"))
        return {};
    // During a held activation the cancelled reading is treated as the earlier turn's, and the
    // published record stays. `value_or` falls back to the reading when nothing was published.
    if (shouldHoldCodexActivation(previous, record, view.store, view.now)) {
        StateChange held = settledAs(previous.value_or(record));
        held.log.append(traceLine(QStringLiteral("codexCancelledFromJSONL stale-merge suppressed sid=") + sid));
        return held;
    }
    StateChange cancelled;
    cancelled.turnCancelled = true;
    // A stop already noted keeps its time; otherwise each reading of the same cancelled turn would
    // push it forward.
    if (!view.store.notes(sid).stop.at.has_value())
        cancelled.stopRemembered = view.now;
    return cancelled;
}

// Checks a reading against the published state. Sessions without a published record, and readings
// of running sessions that are not completed, pass through unchanged. A completed Codex session
// may be protected from an active reading, and a new completion is tested for an outdated Claude
// reading before `evaluateLongThink` judges it.
StateChange assignSessionState(const ConversationInfo& record, const MergeView& view)
{
    const QString& sid = record.sessionId;
    const auto previous = view.previousOf(sid);
    if (!previous)
        return {};
    // Each path of this branch returns, so a session already published as completed does not reach
    // the long-think test.
    if (previous->state == SessionState::completed) {
        if (record.agentType == AgentType::codex && record.state == SessionState::active &&
            shouldKeepCodexCompleted(previous, record)) {
            StateChange kept = settledAs(*previous);
            kept.log.append(traceLine(QStringLiteral("codexActiveMerge completed-session suppressed sid=") + sid));
            return kept;
        }
        return {};
    }
    if (record.state != SessionState::completed)
        return {};
    if (shouldHoldClaudeActivation(sid, previous, record, view.store, view.now)) {
        StateChange held = settledAs(*previous);
        held.log.append(traceLine(QStringLiteral("claudeFromJSONL stale-merge-done suppressed sid=") + sid));
        return held;
    }
    return evaluateLongThink(record, view);
}

// Judges whether a reading of "completed" can be believed, since a long pause in thinking looks
// much like an end. A confirmed stop commits at once, signs of thinking hold the session active,
// and a quiet session commits when nothing else speaks against it. In the remaining cases the
// record is published as active.
StateChange evaluateLongThink(const ConversationInfo& record, const MergeView& view)
{
    const QString& sid = record.sessionId;
    const SessionNotes& notes = view.store.notes(sid);
    const auto previous = view.previousOf(sid);
    if (!previous)
        return {};
    StateChange change;
    const bool thinking = isThinkingInProgress(record, view.store, view.snapshot, view.now);
    const bool recentlyActivated = isWithinActivationWindow(record, previous, view.store, view.now);
    const double fileAge = secondsBetween(record.lastModified, view.now);
    // A user entry at the end of a file untouched for more than 30 s is taken as a turn that gets
    // no reply: at 31 s it counts as cancelled, at 30 s it does not yet.
    const bool isCancelled = record.lastEntryIsUser && fileAge > 30;
    const bool staleRecord = hasStaleRecord(record, view.store, view.now);
    const bool recentlyCompacted = isRecentlyCompacted(record, view.store);
    // Reported with every outcome below, whether the turn is committed or held.
    change.compactionSpent = isCompactionSpent(record, view.store);
    const bool approvedToolRunning = isApprovedToolRunning(record, view.store, view.snapshot, view.now);
    const bool done = record.lastMsgType == QLatin1String("done");
    const bool stopped = notes.stop.at.has_value();
    if (done || isCancelled) {
        const bool alive = view.snapshot.isAgentRecentlyRunning(record.agentType);
        const auto activation = notes.activation.at;
        // The value -1 stands for no activation in the log line; real ages appear in seconds.
        const double activationAge = !activation ? -1 : secondsBetween(*activation, view.now);
        change.log.append(consoleLine(
            "LongThink-DIAG",
            QStringLiteral("conv-assign-eval sid=%1 recentlyActivated=%2 hasStaleRecord=%3 "
                           "recentlyCompacted=%4 thinkingInProgress=%5 fileAge=%6s alive=%7 "
                           "activationAge=%8s stopCommit=%9 lastMsgType=%10 isCancelled=%11")
                .arg(logId(sid), boolText(recentlyActivated), boolText(staleRecord), boolText(recentlyCompacted),
                     boolText(thinking), QString::number(fileAge, 'f', 0), boolText(alive),
                     QString::number(activationAge, 'f', 0), boolText(stopped))
                .arg(record.lastMsgType, boolText(isCancelled))));
    }
    // Looked up by session file and accepted only for Claude records whose last message type is
    // "done".
    const bool stopConfirmed = record.agentType == AgentType::claude && done &&
                               view.snapshot.claudeTails.value(record.sessionFile).stopConfirmed;
    // Fills the shared `change` and returns a copy, so log lines and `compactionSpent` set earlier
    // are included. An earlier completion time is kept.
    auto commit = [&](bool stopHook) {
        change.log.append(consoleLine(
            "LongThink-DIAG",
            QStringLiteral("conv-assign sid=%1 old=%2 new=completed (transition committed, stopHook=%3)")
                .arg(logId(sid), ConversationReader::SessionStates::name(previous->state), boolText(stopHook))));
        ConversationInfo committed = withMergeResets(record);
        committed.state = SessionState::completed;
        committed.completedAt = previous->completedAt.value_or(view.now);
        change.record = std::move(committed);
        // True only on the step from a live state to done with an answer last. A cancelled turn
        // ends with the user's entry and is therefore not reported as finished.
        change.turnFinished = record.agentType == AgentType::claude && done && !record.lastEntryIsUser &&
                              isLive(previous->state);
        return change;
    };
    // Must precede the thinking test: a confirmed stop outweighs signs that the agent is still at
    // work.
    if (stopConfirmed)
        return commit(true);
    // A noted stop disables this hold, because otherwise a stopped turn could be kept active by
    // leftover signs of thinking.
    if (thinking && (done || isCancelled) && !stopped) {
        // Renews the activation with the current time, so the hold is carried into the activation
        // checks of following merges.
        change.activatedAt = view.now;
        change.log.append(consoleLine(
            "LongThink-DIAG",
            QStringLiteral("conv-assign sid=%1 thinkingInProgress=true -> hold .active (parser said completed)")
                .arg(logId(sid))));
        const ConversationInfo held = activeRebuild(record, previous->completedAt, QStringLiteral("working"));
        const QString message = held.lastAssistantMessage.value_or(QString());
        // The state stays active, yet the answer may already deserve its card. That requires an
        // answer as the last entry, no card on show, a file at most 600 s old and a text other
        // than the one last notified.
        if (!held.lastEntryIsUser && !notes.card.shown && !message.isEmpty() &&
            secondsBetween(held.lastModified, view.now) <= 600 &&
            notes.done.notifiedMessage.value_or(QString()) != message)
            change.immediateDoneCard = message;
        change.record = held;
        return change;
    }
    // Without a confirmed stop, each of the five signs of activity must be absent; a single one
    // keeps the session active.
    if (!thinking && !recentlyActivated && !staleRecord && !recentlyCompacted && !approvedToolRunning &&
        (done || isCancelled))
        return commit(false);
    // Clears the completion time but keeps the message type that was read, unlike the thinking
    // hold, which sets it to "working".
    change.record = activeRebuild(record, std::nullopt);
    return change;
}

// Works on the stop in three steps: an apparent escape may create one, later activity in the
// transcript may cancel it, and a stop that is left completes the record. The steps share the
// local `stop`, while the change reports what has to be written to the notes.
StateChange applyStopFallbacks(const ConversationInfo& record, const MergeView& view)
{
    const QString& sid = record.sessionId;
    StateChange change;
    // A local copy, because the steps below must see a stop created or cancelled in this same call
    // although the store is not updated yet.
    std::optional<QDateTime> stop = view.store.notes(sid).stop.at;
    const double age = secondsBetween(record.lastModified, view.now);
    const bool toolInFlight = isToolInFlight(sid, view.store, view.now);
    const bool hookAfterUser = hasHookActivitySinceUserMessage(record, view.store);
    const bool escLike = looksInterruptedByEscape(record, view.store, view.snapshot, hookAfterUser, toolInFlight,
                                                  view.now);
    const bool candidate = isEscFallbackCandidate(record, view.snapshot.openCodexTranscripts, toolInFlight);
    // An existing stop is not replaced, so its original time stays the reference for the
    // comparisons below.
    if (escLike && candidate && record.state == SessionState::active && !stop) {
        change.log.append(consoleLine(
            "ESC-Fallback", QStringLiteral("sid=%1 age=%2 -> forcing completed").arg(sid, QString::number(age, 'f', 0))));
        change.stoppedAt = stop = view.now;
    }
    const bool working = record.lastMsgType == QLatin1String("working") && !record.lastEntryIsUser;
    if (stop) {
        const QDateTime stopTime = *stop;
        // Positive when the file was modified after the stop, negative when it was last modified
        // before it.
        const double sinceStop = secondsBetween(stopTime, record.lastModified);
        // A user message later than the stop, with the agent working again, shows a new turn.
        // Keeping the stop would complete that turn wrongly.
        if (record.lastModified > stopTime && working && record.lastUserMessageTime &&
            *record.lastUserMessageTime > stopTime) {
            change.log.append(consoleLine("StopClear",
                                      QStringLiteral("sid=%1 file modified %2s after stop, lastMsgType=working, new "
                                                     "user msg -> clearing stoppedSessionIds")
                                          .arg(sid, QString::number(sinceStop, 'f', 0))));
            change.stopForgotten = true;
            // Resetting the local value as well keeps the completion step below from using the
            // cancelled stop.
            stop.reset();
        } else if (record.agentType == AgentType::claude && sinceStop > 5.0 && working &&
                   !record.lastAssistantMessage.value_or(QString()).isEmpty()) {
            change.log.append(consoleLine("StopClear-LateAsst",
                                      QStringLiteral("sid=%1 fresh assistant %2s after stop -> clearing stoppedSessionIds")
                                          .arg(sid, QString::number(sinceStop, 'f', 0))));
            // Here no newer user message is needed. A Claude reply 8 s after the stop shows the
            // agent went on, while one 3 s after it is within the 5 s allowed for output still
            // arriving.
            change.stopForgotten = true;
            stop.reset();
        }
    }
    // Records already completed keep their completion, and cancelled ones are left to their own
    // handling.
    if (stop && record.state != SessionState::completed && record.lastMsgType != QLatin1String("cancelled")) {
        const auto previous = view.previousOf(sid);
        // The published completion time is preferred to the present, which keeps it steady over
        // repeated merges.
        const QDateTime completion = previous && previous->completedAt ? *previous->completedAt : view.now;
        change.record = completedConversationCopy(record, SessionState::completed, completion, false);
        // A turn its Stop ended, read before its answer landed; an interrupt raises no card.
        change.turnFinished = record.agentType == AgentType::claude && !escLike && !change.stoppedAt && previous &&
                              isLive(previous->state);
    }
    return change;
}

// Decides whether progress in the transcript means that a shown permission has been answered. For
// Claude, only a finished turn resolves it, and only with at most one card, since it could not
// tell which of several was meant. For Codex, leaving the permission state is enough, subject to
// the open transcript keys and to the prompt on the screen.
ShownPermission settleShownPermission(const ConversationInfo& record, const MergeView& view,
                                      const QSet<QString>& transcriptKeys, qsizetype sessionCards, bool promptVisible)
{
    const bool done = record.lastMsgType == QLatin1String("done");
    const bool codexCancelled = record.agentType == AgentType::codex && record.lastMsgType == QLatin1String("cancelled");
    const auto setTime = view.store.notes(record.sessionId).card.setAt;
    // A card without a set time counts as 999 s old and as older than the file, so it passes each
    // time test below.
    const double age = setTime ? secondsBetween(*setTime, view.now) : 999.0;
    const bool modifiedAfterSet = !setTime || record.lastModified > *setTime;
    if (record.agentType == AgentType::claude)
        return done && modifiedAfterSet && age > 3.0 && sessionCards <= 1 ? ShownPermission::resolve
                                                                          : ShownPermission::hold;
    // Codex needs more than 1 s here against 3 s for "done". A file changed 2 s after the card was
    // set, out of the permission state, has moved on.
    const bool movedOn = record.state != SessionState::permission && age > 1.0 && modifiedAfterSet;
    // A cancelled turn counts as finished at once, without the waiting time or a newer file.
    const bool finished = codexCancelled || (done && age > 3.0 && modifiedAfterSet);
    // Keys in the transcript mean that requests are still told apart there, so the cards are
    // settled in part and not as a whole.
    if (!finished && movedOn && !transcriptKeys.isEmpty())
        return ShownPermission::partial;
    if (!finished && !movedOn)
        return ShownPermission::hold;
    // A prompt still on the screen contradicts the transcript and rules out resolving everything.
    if (!promptVisible)
        return ShownPermission::resolve;
    return movedOn && !transcriptKeys.isEmpty() ? ShownPermission::partial : ShownPermission::hold;
}

// Decides whether a permission found in the transcript may stand. The tests run in order and the
// first that applies names the result, so moving one changes which reason is given. Records other
// than Codex face the age test alone.
TranscriptGate transcriptPermissionGate(const TranscriptPermission& p, double staleAfterSecs,
                                        const TranscriptGateFacts& facts)
{
    if (p.isCodex() && p.tool == QLatin1String("Bash") && isCodexTranscriptArtifactText(p.description))
        return TranscriptGate::codexArtifact;
    // A prompt seen on the screen is current however old its transcript entry is.
    if (p.age > staleAfterSecs && !p.screenShown())
        return TranscriptGate::stale;
    if (!p.isCodex())
        return TranscriptGate::pass;
    const bool desktop = isDesktopPermissionSource(p.record.originator);
    // A request that already has its card skips the tests for creating one. It can only fail
    // because its terminal prompt has gone, and that is asked just for a Bash command from outside
    // the desktop sources.
    if (p.alreadyPresent)
        return p.tool == QLatin1String("Bash") && !p.command.isEmpty() && !desktop && !p.screenShown()
                   ? TranscriptGate::codexScreenGone
                   : TranscriptGate::pass;
    // From here on the request would become a new card, so each remaining test looks for a reason
    // not to create it.
    if (facts.resolvedAfterUpdate())
        return TranscriptGate::resolvedAfterUpdate;
    if (!p.transcriptMayCreate)
        return TranscriptGate::visibleRequired;
    if (!desktop && !p.command.isEmpty() && !p.screenShown())
        return TranscriptGate::screenUnconfirmed;
    if (facts.escalatedToolStart())
        return TranscriptGate::pretoolProgress;
    // A request first seen 0.4 s ago waits for a later pass, which gives a call that needs no
    // answer time to move on. A prompt on the screen ends the wait.
    if (facts.seenForSecs() < 1.0 && !p.screenShown())
        return TranscriptGate::grace;
    return TranscriptGate::pass;
}

// Builds the record of a session waiting for permission from the published one, so its texts and
// counts stay still while the request is open. Only the state and the permission fields are
// brought up to date, with the first card taking precedence over the transcript.
ConversationInfo waitingPermissionRecord(const ConversationInfo& record, const MergeView& view,
                                         const QList<PermissionInfo>& sessionCards)
{
    const auto previous = view.previousOf(record.sessionId);
    // Nothing published means nothing to preserve, so the reading itself becomes the waiting
    // record.
    if (!previous) {
        ConversationInfo held = withMergeResets(record);
        held.state = SessionState::permission;
        return held;
    }
    ConversationInfo held = *previous;
    held.state = SessionState::permission;
    const std::optional<QString> tool =
        sessionCards.isEmpty() ? record.permissionTool : std::optional(sessionCards.constFirst().tool);
    const std::optional<QString> description =
        sessionCards.isEmpty() ? record.permissionDescription : std::optional(sessionCards.constFirst().description);
    // An absent value leaves the published one in place instead of clearing it.
    if (tool)
        held.permissionTool = tool;
    if (description)
        held.permissionDescription = description;
    if (record.permissionRequestId)
        held.permissionRequestId = record.permissionRequestId;
    return held;
}

// Collects which records are Codex sub-agents and groups them under their parents for
// `withSubagentCounts` and `publicationOrder`.
SubagentLinks subagentLinks(const QList<ConversationInfo>& list, const CodexParents& parents)
{
    // Holds pointers into `list`, which must not change while the map is in use.
    QHash<QString, const ConversationInfo*> byId;
    byId.reserve(list.size());
    for (const ConversationInfo& record : list)
        byId.insert(record.sessionId, &record);
    const CodexParents::Candidates candidates(list);
    SubagentLinks links;
    for (const ConversationInfo& record : list) {
        const auto parent = parents.parentOf(record, candidates);
        if (!parent)
            continue;
        // Entered before the parent is looked up: a sub-agent whose parent is not in the list is
        // still marked as one, though no parent counts it.
        links.codexSubagentIds.insert(record.sessionId);
        const auto parentRecord = byId.constFind(*parent);
        if (parentRecord != byId.cend() && parents.isChildOfParent(record, **parentRecord))
            links.byParent[*parent].append(record);
    }
    return links;
}

// Computes both counts anew from the lists instead of adjusting old values, so running it again on
// the same input gives the same result.
QList<ConversationInfo> withSubagentCounts(QList<ConversationInfo> list,
                                           const QHash<QString, QList<ConversationInfo>>& byParent)
{
    for (ConversationInfo& record : list) {
        const QList<ConversationInfo> attached = byParent.value(record.sessionId);
        const auto runningClaude = std::count_if(record.claudeSubAgents.begin(), record.claudeSubAgents.end(),
                                                 [](const auto& sub) { return sub.isRunning; });
        const auto activeCodex = std::count_if(attached.begin(), attached.end(),
                                               [](const ConversationInfo& sub) { return isLive(sub.state); });
        // Three Claude sub-agents with one running, plus two attached Codex sessions with one
        // live, give a count of 5 and a running count of 2.
        record.subagentCount = record.claudeSubAgents.size() + attached.size();
        record.runningSubagentCount = runningClaude + activeCodex;
    }
    return list;
}

// Puts top-level sessions first and sub-agents after them, the latter neither limited nor sorted.
QList<ConversationInfo> publicationOrder(const QList<ConversationInfo>& gathered, const QSet<QString>& subagentIds)
{
    QList<qsizetype> top;
    QList<qsizetype> subs;
    for (qsizetype i = 0; i < gathered.size(); ++i)
        (subagentIds.contains(gathered.at(i).sessionId) ? subs : top).append(i);
    // Up to 20 top-level sessions keep the order they were gathered in; from the 21st on they are
    // limited and sorted by time.
    if (top.size() > kTopLevelLimit)
        top = limitedTopLevel(gathered, top);
    QList<ConversationInfo> published;
    published.reserve(top.size() + subs.size());
    for (const QList<qsizetype>& part : {top, subs})
        for (const qsizetype i : part)
            published.append(gathered.at(i));
    return published;
}

// Brings sessions that are already published up to date with the merged readings. Readings without
// a published counterpart are passed over, and no record is added, removed or moved. The new list
// is returned only when a visible field differs, so an absent `published` means that nothing has
// to be republished.
ReconcileChange reconcilePublished(const QList<ConversationInfo>& published, const QList<ConversationInfo>& merged,
                                   const MergeView& view)
{
    // Sessions are unique on both sides, so no step reads a record an earlier step rewrote.
    ReconcileChange change;
    QList<ConversationInfo> list = published;
    QHash<QString, qsizetype> indexById;
    indexById.reserve(list.size());
    // Goes backwards because `insert` replaces an earlier value, which leaves the first position
    // of an id in the map.
    for (qsizetype i = list.size() - 1; i >= 0; --i)
        indexById.insert(list.at(i).sessionId, i);
    bool rewritten = false;
    for (const ConversationInfo& fresh : merged) {
        const QString& sid = fresh.sessionId;
        const auto index = indexById.constFind(sid);
        if (index == indexById.cend())
            continue;
        const ConversationInfo& previous = published.at(*index);
        if (shouldHoldCodexActivation(previous, fresh, view.store, view.now))
            continue;
        if ((fresh.state == SessionState::completed || fresh.lastMsgType == QLatin1String("done")) &&
            shouldHoldClaudeActivation(sid, previous, fresh, view.store, view.now)) {
            change.log.append(traceLine(QStringLiteral("claudeFromJSONL stale-incremental-done suppressed sid=") + sid));
            continue;
        }
        const auto activation = view.store.notes(sid).activation.at;
        // For 30 s after an activation the published active record stands. With a prompt at
        // 12:00:00, a finished reading modified at 12:00:05 is accepted as the new turn's end,
        // while one from 11:59:50 describes the turn before. A noted stop lifts this protection.
        if (activation.has_value() && secondsBetween(*activation, view.now) < 30.0 &&
            previous.state == SessionState::active && !view.store.notes(sid).stop.at.has_value() &&
            !(looksFinished(fresh) && fresh.lastModified >= *activation))
            continue;
        const ConversationInfo working = reconciledRecord(fresh, previous, view, change);
        // Compared after reconciling, so a text missing from the reading but restored from the
        // published record does not count as a change.
        if (!sameVisibleFields(working, previous)) {
            list[*index] = working;
            rewritten = true;
        }
    }
    if (rewritten)
        change.published = std::move(list);
    return change;
}

// Looks at published sessions that were active or waiting for permission but are absent from the
// merge. Those with a recently changed file are kept, and the older ones are reported as aged out.
// Stopped sessions and sub-agents with a known parent are passed over.
ReapChange reapUnlisted(const QList<ConversationInfo>& published, const QList<ConversationInfo>& merged,
                        const QList<PermissionInfo>& cards, const CodexParents& parents, const MergeView& view)
{
    QSet<QString> mergedIds;
    mergedIds.reserve(merged.size());
    for (const ConversationInfo& record : merged)
        mergedIds.insert(record.sessionId);
    std::optional<CodexParents::Candidates> publishedCandidates;
    ReapChange change;
    for (const ConversationInfo& record : published) {
        const SessionNotes& notes = view.store.notes(record.sessionId);
        // A permission state alone is not enough: without a shown card or a pending one, nobody is
        // waiting for that session.
        const bool candidate = record.state == SessionState::active ||
                               (record.state == SessionState::permission &&
                                (notes.card.shown || containsPermissionForSession(cards, record.sessionId)));
        if (!candidate || notes.stop.at.has_value() || mergedIds.contains(record.sessionId))
            continue;
        // Built at the first record that needs it, so a pass with no missing session does not pay
        // for it.
        if (!publishedCandidates)
            publishedCandidates.emplace(published);
        if (parents.parentOf(record, *publishedCandidates))
            continue;
        const auto date = view.snapshot.publishedFileDates.value(record.sessionFile);
        if (!date)
            continue;  // the file is gone: dropped without a line
        // A file changed 599 s ago keeps its session; at 600 s the session is aged out.
        if (secondsBetween(*date, view.now) < kStaleRecordSecs) {
            change.kept.append(record);
            continue;
        }
        change.agedOut.insert(record.sessionId);
        change.log.append(traceLine(QStringLiteral("REAP-STALE-ACTIVE sid=") + record.sessionId +
                                    QStringLiteral(" droppedFromList (file stale, aged out of scan)")));
    }
    return change;
}

// Releases completions that were parked while sub-agents ran, once the session is completed and
// none is running. Each release carries its position in `published`, so it must be applied before
// that list is reordered.
QList<DoneRelease> deferredDoneReleases(const QList<ConversationInfo>& published, const SessionStore& store,
                                        const QDateTime& now)
{
    QList<DoneRelease> releases;
    for (qsizetype i = 0; i < published.size(); ++i) {
        const ConversationInfo& current = published.at(i);
        const QString& sid = current.sessionId;
        const auto& parked = store.notes(sid).done.deferred;
        if (!parked || current.runningSubagentCount != 0 || current.state != SessionState::completed)
            continue;
        ConversationInfo released = current;
        // The current answer comes first, and the parked one fills in only when the record has
        // lost its own.
        released.lastAssistantMessage = current.lastAssistantMessage ? current.lastAssistantMessage
                                                                     : parked->lastAssistantMessage;
        released.state = SessionState::completed;
        released.runningSubagentCount = 0;
        released.lastMsgType = QStringLiteral("done");
        released.lastEntryIsUser = false;
        released.permissionRequestId.reset();
        // Falls back from the record's own completion time to the parked one and at last to the
        // present, so a release always has a time.
        released.completedAt = current.completedAt ? current.completedAt : parked->completedAt.value_or(now);
        released.isProgrammaticallySpawned = false;
        DoneRelease release{.index = i, .record = released, .showsCard = false, .log = {}};
        release.log.append(traceLine(QStringLiteral("deferredDone released sid=") + sid + QStringLiteral(" asst=") +
                                     TextUtil::firstCharacters(released.lastAssistantMessage.value_or(QString()), 40)));
        const double age = secondsBetween(released.lastModified, now);
        // The age limit governs the card alone: a release 700 s old is still returned, with a log
        // line in place of its card.
        release.showsCard = age <= kStaleRecordSecs;
        if (!release.showsCard)
            release.log.append(traceLine(QStringLiteral("deferredDone stale release suppressed sid=") + sid +
                                         QStringLiteral(" age=") + QString::number(static_cast<qint64>(age)) + u's'));
        releases.append(std::move(release));
    }
    return releases;
}

// Lists the sessions whose compaction display has to be ended from outside. A compaction stays
// untouched for its first 3 s. After that it is spared only when its session is merged as active
// or completed and its dismissal is already scheduled; a session missing from the merge is listed.
QStringList endedCompactions(const QList<ConversationInfo>& merged, const SessionStore& store, const QDateTime& now)
{
    QStringList ended;
    for (const QString& sid : store.sessionIds()) {
        const SessionNotes& notes = store.notes(sid);
        if (!notes.compaction.since || secondsBetween(*notes.compaction.since, now) < 3.0)
            continue;
        const auto index = firstIndexOfSession(merged, sid);
        const bool endsByItself = index &&
                                  (merged.at(*index).state == SessionState::active ||
                                   merged.at(*index).state == SessionState::completed) &&
                                  notes.compaction.dismissScheduled;
        if (!endsByItself)
            ended.append(sid);
    }
    return ended;
}

// Matches prompts that arrived before their session was published with the sessions there now. An
// entry is applied, skipped because its turn already ended, or expired after 30 s without a
// target. An entry still waiting within that time yields no outcome and is tried again with the
// next call.
QList<ActivationOutcome> pendingActivationOutcomes(QList<ConversationInfo> published, const SessionStore& store,
                                                   const QDateTime& now)
{
    QList<ActivationOutcome> outcomes;
    for (const QString& key : store.sessionIds()) {
        if (!store.notes(key).activation.pending)
            continue;
        const PendingActivation entry = *store.notes(key).activation.pending;
        const QString hint = entry.data.value(QStringLiteral("session_id")).toString();
        const auto index = indexOfActivationTarget(published, key, hint);
        if (!index) {
            if (secondsBetween(entry.timestamp, now) > 30.0)
                outcomes.append({.key = key, .kind = ActivationOutcome::Kind::expired, .index = -1, .record = {},
                                 .activatedAt = {}, .log = {}});
            continue;
        }
        const ConversationInfo& c = published.at(*index);
        // A finished record modified at or after the prompt already contains its outcome, and
        // activating it now would show an ended turn as running.
        if (looksFinished(c) && c.lastModified >= entry.timestamp) {
            outcomes.append({.key = key, .kind = ActivationOutcome::Kind::skipped, .index = *index, .record = c,
                             .activatedAt = {},
                             .log = {traceLine(QStringLiteral("pendingActivation skipped terminal sid=") + key +
                                               QStringLiteral(" -> ") + c.sessionId + QStringLiteral(" state=") +
                                               ConversationReader::SessionStates::name(c.state) +
                                               QStringLiteral(" lastMsg=") + c.lastMsgType)}});
            continue;
        }
        // Built from named fields instead of copied, so whatever is not listed, such as the last
        // answer, the tool text and the token counts, starts from its default for the new turn.
        ConversationInfo activated{.projectName = c.projectName, .projectPath = c.projectPath,
                                   .lastUserMessage = entry.prompt ? entry.prompt : c.lastUserMessage,
                                   .sessionFile = c.sessionFile, .sessionId = c.sessionId, .lastModified = now,
                                   .isWorktree = c.isWorktree, .worktreeName = c.worktreeName,
                                   .branchName = c.branchName, .state = SessionState::active,
                                   .agentType = c.agentType, .lastMsgType = QStringLiteral("working"),
                                   .lastUserMessageTime = now, .lastEntryIsUser = true,
                                   .originator = c.originator};
        // Written back into the local copy so that later entries in this loop are matched against
        // the activated record.
        published[*index] = activated;
        outcomes.append({.key = key, .kind = ActivationOutcome::Kind::applied, .index = *index,
                         .record = std::move(activated), .activatedAt = entry.timestamp,
                         .log = {traceLine(QStringLiteral("pendingActivation applied sid=") + key +
                                           QStringLiteral(" -> ") + published.at(*index).sessionId)}});
    }
    return outcomes;
}

// Lists sessions whose noted pre-activation reply can be dropped. A session that is no longer
// published qualifies at once.
QStringList stalePreActivationReplies(const QList<ConversationInfo>& published, const SessionStore& store,
                                      const QDateTime& now)
{
    QStringList stale;
    for (const QString& sid : store.sessionIds()) {
        if (!store.notes(sid).activation.answerBefore)
            continue;
        const auto index = firstIndexOfSession(published, sid);
        // Waiting for a reply is given more time: a file idle for 300 s keeps the note while the
        // user's entry is last, but loses it otherwise.
        const double limit = index && published.at(*index).lastEntryIsUser ? 600.0 : 120.0;
        if (!index || secondsBetween(published.at(*index).lastModified, now) > limit)
            stale.append(sid);
    }
    return stale;
}

// While a pre-activation reply is noted, a record without an answer is shown as still waiting: the
// user's entry counts as last and the token counts go to zero. Records that have an answer, or
// already end with the user's entry, are returned unchanged.
QList<ConversationInfo> withAwaitedReplies(QList<ConversationInfo> published, const SessionStore& store)
{
    for (ConversationInfo& record : published)
        if (store.notes(record.sessionId).activation.answerBefore.has_value() &&
            !record.lastAssistantMessage && !record.lastEntryIsUser) {
            record = withMergeResets(record);
            record.lastEntryIsUser = true;
            record.inputTokens = record.outputTokens = record.cacheReadTokens = record.cacheCreationTokens = 0;
        }
    return published;
}

}  // namespace MergePhases
