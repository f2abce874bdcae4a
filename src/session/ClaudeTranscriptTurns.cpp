/*
 * Turns one read of a Claude transcript into a state change of the session's published record.
 * applyRead first deals with observer sessions, open cards and cut tool calls, then sends a
 * working read to activateClaudeTurn and a finished or interrupted one to completeClaudeTurn. Both
 * build the record with transcriptRecord, publish it, then signal and sync. Stop, activation and
 * completion times decide whether a read is stale, so those gates run before publishing. A true
 * result means the read was dealt with, even if it was suppressed.
 */
#include "session/ClaudeTranscriptTurns.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "session/ConversationRecords.h"
#include "session/LifecycleHost.h"
#include "session/LifecycleSteps.h"
#include "session/MergePredicates.h"
#include "session/ProjectDetailsFill.h"
#include "session/SessionCardsView.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/TranscriptNames.h"
#include "session/TranscriptReads.h"
#include "session/TurnActivity.h"
#include "session/TurnParts.h"
#include "shared/SessionIds.h"

#include <QFileInfo>

using ConversationReader::ParsedMessages;
namespace SessionStates = ConversationReader::SessionStates;
using SessionInternal::secondsBetween;

namespace {

using SessionInternal::kStaleUnlistedSecs;
using SessionInternal::kCompletionMarginMillis;
using Log::boolText;

// These three limits, in seconds, decide in isClaudeStillThinking whether a finished-looking read
// is held back.
constexpr double kLongThinkActivationSecs = 300.0;
constexpr double kLongThinkMaxFileAgeSecs = 180.0;
constexpr double kLongThinkQuietFileAgeSecs = 60.0;
// The record's prompt must be later than the parse's by more than this before the parse counts as
// an older turn.
constexpr qint64 kOlderTurnMillis = 500;
// A stop hook may send the agent on within its turn; its writes come well after the Stop.
constexpr qint64 kStopContinuationMillis = 2000;
// Looked for inside the recorded answer; once found, a new prompt alone does not reopen the
// completed turn.
const QString kUsageLimitText = QStringLiteral("You've hit your limit");
// Stands in as the user's message on a turn that ended interrupted.
const QString kInterruptText = QStringLiteral("[Request interrupted by user]");

TokenCounts parsedCounts(const ParsedMessages& parsed, const std::optional<ConversationInfo>& existing)
{
    // The window size comes from the record, not the parse, and is 0 while there is no record.
    return {.input = parsed.inputTokens,
            .output = parsed.outputTokens,
            .cacheRead = parsed.cacheReadTokens,
            .cacheCreation = parsed.cacheCreationTokens,
            .contextWindow = existing ? existing->contextWindowSize : 0};
}

/// One of the parse's counts is above the record's.
bool countsGrew(const ParsedMessages& parsed, const ConversationInfo& record)
{
    // One higher count is enough, and a lower one is ignored: output going from 500 to 520 is
    // growth even if the input count fell.
    return parsed.outputTokens > record.outputTokens || parsed.inputTokens > record.inputTokens ||
           parsed.cacheReadTokens > record.cacheReadTokens || parsed.cacheCreationTokens > record.cacheCreationTokens;
}

/// The fields both directions take from the transition and the parse.
ConversationInfo transcriptRecord(const auto& t, const ParsedMessages& parsed)
{
    // The prompt, its time, the state and the message type stay unset here, because the two
    // callers fill them by different rules.
    const TokenCounts counts = mergeTokenCountsForSameTurn(t.existing, parsed.user, parsed.lastUserMessageTime,
                                                           parsedCounts(parsed, t.existing));
    return {.projectName = t.projectName,
            .projectPath = t.projectPath,
            .lastAssistantMessage =
                carriedAssistantMessage(t.existing, parsed.user, parsed.lastUserMessageTime, parsed.assistant),
            .sessionFile = t.path,
            .sessionId = t.sessionId,
            .lastModified = t.transcriptDate,
            .isWorktree = t.git.isWorktree,
            .worktreeName = t.git.worktreeName,
            .branchName = t.git.branchName,
            .agentType = AgentType::claude,
            .lastToolUse = parsed.lastToolUse,
            .subagentCount = parsed.subagentCount,
            .lastEntryIsUser = parsed.lastEntryIsUser,
            .isPeersMessage = parsed.isPeersMessage,
            .isAgentInvokedSkill = parsed.isAgentInvokedSkill,
            .claudeSubAgents = t.existing ? t.existing->claudeSubAgents : QList<ConversationReader::SubAgentInfo>{},
            .inputTokens = counts.input,
            .outputTokens = counts.output,
            .cacheReadTokens = counts.cacheRead,
            .cacheCreationTokens = counts.cacheCreation,
            .modelName = parsed.modelName ? parsed.modelName : (t.existing ? t.existing->modelName : std::nullopt),
            .contextWindowSize = counts.contextWindow,
            .thinkingEffort =
                parsed.thinkingEffort ? parsed.thinkingEffort : (t.existing ? t.existing->thinkingEffort : std::nullopt)};
}

bool isClaudeTranscriptFolder(const QString& path)
{
    // The added slash lets the projects folder itself match: a path ending in "/.claude/projects"
    // gains the final "/" the search needs.
    return QString(path + QLatin1Char('/')).contains(QLatin1String("/.claude/projects/"));
}

/// A turn seen again after its completion, unless a hook or the transcript shows activity since.
struct CompletedGate {
    // Prompts are compared trimmed, and a missing one counts as empty, so two missing prompts are
    // the same.
    bool sameUser = false;
    // Stays false when the parse has no prompt time, so an unknown time does not block by itself.
    bool userNotNewer = false;
    // Blocks even a new prompt, until a hook or visible progress overrides it.
    bool limitReached = false;
    // Enough alone to allow working, whatever the prompt says.
    bool hookAfterCompletion = false;
    bool fileNewer = false;
    // A new tool use, a higher token count or a new non-blank answer; it counts only together with
    // `fileNewer`.
    bool progress = false;

    [[nodiscard]] bool allowsWorking() const
    {
        // With the same prompt, a newer file alone is refused, but a newer file that also shows a
        // new tool use is allowed. A different, later prompt passes without either, unless the
        // limit text was found.
        return hookAfterCompletion || (progress && fileNewer) || !(sameUser || userNotNewer || limitReached);
    }
};

/// What a Claude transcript change works from, derived once per change.
struct ClaudeTransition {
    QString sessionId{};
    QString path{};
    // Position in the store's published list, good only while that list is unchanged, so both
    // paths use it before they publish.
    std::optional<qsizetype> index{};
    // A copy of the record as it was before this change, so later comparisons still see the old
    // state after publishing.
    std::optional<ConversationInfo> existing{};
    /// The transcript's modification date, else the record's, else now.
    QDateTime transcriptDate{};
    QString projectPath{};
    QString projectName{};
    ConversationReader::GitInfo git{};
};

}  // namespace

struct ClaudeTranscriptTurns::Private : TurnParts {
    Private(ClaudeTranscriptTurns& face, const TurnParts& parts) : TurnParts(parts), q(face) {}

    // The signals belong to the outer object, so the private methods emit through this reference.
    ClaudeTranscriptTurns& q;

    void purgeObserverSession(const QString& sessionId, const QString& path);
    bool endCutTurn(const QString& sessionId);
    [[nodiscard]] bool isClaudeStillThinking(const ClaudeTransition& t, const ClaudeTranscriptRead& read);
    bool completeClaudeTurn(const ClaudeTransition& t, const ClaudeTranscriptRead& read, bool interrupted);
    [[nodiscard]] bool allowsWorkingAfterCompletion(const ClaudeTransition& t, const ParsedMessages& parsed);
    bool activateClaudeTurn(const ClaudeTransition& t, const ParsedMessages& parsed);
    /// A working read of the turn a Stop ended, taken before the stop or echoing it.
    [[nodiscard]] bool readPredatesStop(const ClaudeTransition& t, const ParsedMessages& parsed) const;
};

ClaudeTranscriptTurns::ClaudeTranscriptTurns(const TurnParts& parts, QObject* parent)
    : TurnOutcomes(parent), d(std::make_unique<Private>(*this, parts))
{
}

ClaudeTranscriptTurns::~ClaudeTranscriptTurns() = default;

bool ClaudeTranscriptTurns::applyRead(const QString& sessionId, const QString& path, const ClaudeTranscriptRead& read)
{
    if (sessionId.isEmpty())
        return false;
    const ParsedMessages& parsed = read.parsed;
    // Tested ahead of the card and state handling, so an observer session's read removes its
    // record instead of updating it.
    if (ConversationReader::isObserverSession(parsed.cwd, path)) {
        d->purgeObserverSession(sessionId, path);
        return true;
    }
    // The card's request is answered in the terminal when the user refuses or interrupts its call.
    const bool cutToolCall = read.endsAtCutToolCall && parsed.lastMsgType == QLatin1String("done");
    // While a card is shown and unresolved, any read but a cut call stops here, so the transcript
    // cannot change the session under an open card.
    if (d->store.notes(sessionId).card.shown && !d->store.notes(sessionId).resolution.sinceLastCard) {
        if (!cutToolCall)
            return true;
        // Only the card's request is given up here; control then falls through to the cut-turn
        // branch, which ends the turn.
        emit requestsAbandoned(sessionId, QStringLiteral("terminal-refusal"));
    }
    // A cut call also reads as "done", so it must leave here before the normal completion path
    // would take it.
    if (cutToolCall)
        return d->endCutTurn(sessionId);
    // A finished turn never counts as interrupted.
    const bool interrupted = read.endsInterrupted && parsed.lastMsgType == QLatin1String("working");
    // An interrupted read still carries the type "working"; it is taken out here so that it goes
    // to completion instead of activation.
    const bool working = parsed.lastMsgType == QLatin1String("working") && !interrupted;
    // Any other message type is left unapplied and reported as false.
    if (!working && parsed.lastMsgType != QLatin1String("done") && !interrupted)
        return false;

    ClaudeTransition t{.sessionId = sessionId, .path = path};
    t.index = firstIndexOfSession(d->store.published(), sessionId);
    if (t.index)
        t.existing = d->store.published().at(*t.index);
    const QDateTime now = d->clock->now();
    // Falling back to now makes the age 0, so a read without any date is not dropped as stale
    // below.
    t.transcriptDate = read.modified ? *read.modified : (t.existing ? t.existing->lastModified : now);
    // An old finished transcript must not bring back a session that has no record. Working reads
    // and sessions with a record pass.
    if (!working && !t.existing && secondsBetween(t.transcriptDate, now) > kStaleUnlistedSecs) {
        debugLog(QStringLiteral("claudeFromJSONL stale-no-local suppressed sid=") + sessionId);
        return true;
    }
    // Without a working folder in the rows read, the project is the transcript folder's encoded
    // name: decoded plainly now, and on disk (where "-" may be a dash) in the pool.
    const bool folderKnown = parsed.cwd || (t.existing && !isClaudeTranscriptFolder(t.existing->projectPath));
    // A recorded path inside the transcript folder is not a working folder, so it is not reused
    // and the name is decoded again.
    t.projectPath = parsed.cwd     ? *parsed.cwd
                    : folderKnown ? t.existing->projectPath
                                  : ConversationReader::plainProjectPathAndName(std::nullopt, path).path;
    // The record shows what it knows now; the folder's name and git facts follow from the pool.
    t.projectName = shownProjectName(t.existing, t.projectPath, QStringLiteral("Claude"));
    // Carrying these over keeps the publish from blanking git facts that are already known.
    if (t.existing)
        t.git = {.isWorktree = t.existing->isWorktree,
                 .worktreeName = t.existing->worktreeName,
                 .branchName = t.existing->branchName};
    // The work captures copies because it runs in the pool, when the local transition may be gone.
    // It is requested even if a gate below then drops the read.
    d->projectDetails.fill(sessionId, t.projectPath, [existing = t.existing, shown = t.projectPath, folderKnown, path] {
        const QString project =
            folderKnown ? shown : ConversationReader::resolveProjectPathAndName(std::nullopt, path).path;
        return ConversationReader::ProjectPathAndName{project,
                                                      displayedProjectName(existing, project, QStringLiteral("Claude"))};
    });

    if (working)
        return d->activateClaudeTurn(t, parsed);
    // An interruption is a definite end, so it skips both holds that may keep a finished-looking
    // turn active.
    if (!interrupted) {
        // Carries only what the hold check is given about this read; it is not published.
        ConversationInfo fresh{.lastUserMessage = parsed.user,
                               .lastAssistantMessage = parsed.assistant,
                               .sessionId = sessionId,
                               .lastUserMessageTime = parsed.lastUserMessageTime};
        // Guards a newly activated turn against a done read that still describes the turn before
        // it.
        if (MergePredicates::shouldHoldClaudeActivation(sessionId, t.existing, fresh, d->store, now)) {
            debugLog(QStringLiteral("claudeFromJSONL stale-done after activation suppressed sid=") + sessionId);
            return true;
        }
        // A record another agent wrote under this id never waits for Claude's thinking.
        if ((!t.existing || t.existing->agentType == AgentType::claude) && d->isClaudeStillThinking(t, read))
            return true;
    }
    return d->completeClaudeTurn(t, read, interrupted);
}

// The agent stopped at the call and waits for the user: the turn ends as interrupted, without a
// card and without the call shown running.
bool ClaudeTranscriptTurns::Private::endCutTurn(const QString& sessionId)
{
    const auto index = firstIndexOfSession(store.published(), sessionId);
    // With no record, or one no longer live, there is nothing to end, yet the read still counts as
    // handled.
    if (!index || !SessionStates::isLive(store.published().at(*index).state))
        return true;
    debugLog(QStringLiteral("claudeFromJSONL tool call cut sid=") + sessionId);
    // Changes no record itself; the receivers of this signal carry out the end of the turn.
    emit q.toolCallCut(sessionId);
    return true;
}

void ClaudeTranscriptTurns::Private::purgeObserverSession(const QString& sessionId, const QString& path)
{
    // Edits a copy, and publishes it only if a record was actually removed.
    QList<ConversationInfo> list = store.published();
    if (removeConversationsForSessionPartition(list, sessionId, path) > 0)
        store.setPublished(list);
    // Sent before the notes are forgotten, so a directly connected receiver can still look them
    // up.
    emit q.sessionLeft(sessionId, path);
    // The saved stops need rewriting only if the forgotten notes held a stop time.
    if (store.forget(sessionId).stop.at)
        stops.save();
}

// Not a plain query: when it answers true it has also activated the session again, so call it only
// where the done read will then be dropped.
bool ClaudeTranscriptTurns::Private::isClaudeStillThinking(const ClaudeTransition& t, const ClaudeTranscriptRead& read)
{
    const QDateTime now = clock->now();
    const auto activated = store.notes(t.sessionId).activation.at;
    // A session with no recorded activation counts as not recently activated, which leaves only
    // the file's age to justify a hold.
    const bool activationRecent = activated.has_value() && secondsBetween(*activated, now) < kLongThinkActivationSecs;
    const double fileAge = secondsBetween(t.transcriptDate, now);
    // A recorded Stop, a file 180 s old or an agent not seen running each ends the hold. With a
    // file 100 s old, an activation 200 s ago still holds; one 400 s ago does not, since the file
    // is also past 60 s.
    if (store.notes(t.sessionId).stop.at.has_value() || fileAge >= kLongThinkMaxFileAgeSecs ||
        !read.agentRecentlyRunning || !(activationRecent || fileAge < kLongThinkQuietFileAgeSecs))
        return false;
    // The model may think for minutes after its last text; the hold repeats until a Stop lands.
    activity.activate(t.sessionId, now);
    Log::console(lcSession, "LongThink-DIAG",
                 QStringLiteral("markClaudeFromJSONLResult sid=%1 thinkingInProgress=true -> suppress .completed write "
                                "(fileAge=%2s alive=%3 activation=%4)")
                     .arg(SessionIds::logId(t.sessionId), QString::number(fileAge, 'f', 0),
                          boolText(read.agentRecentlyRunning), boolText(activationRecent)));
    return true;
}

// Builds the completed record, returns early if the same completion is already published, and
// otherwise publishes it, ends the activation and syncs. The finish is announced only for an
// eligible turn.
bool ClaudeTranscriptTurns::Private::completeClaudeTurn(const ClaudeTransition& t, const ClaudeTranscriptRead& read, bool interrupted)
{
    const ParsedMessages& parsed = read.parsed;
    const QDateTime now = clock->now();
    ConversationInfo record = transcriptRecord(t, parsed);
    // A read that lacks the prompt keeps the recorded one instead of clearing it.
    record.lastUserMessage = parsed.user ? parsed.user : (t.existing ? t.existing->lastUserMessage : std::nullopt);
    record.state = SessionState::completed;
    record.lastMsgType = QStringLiteral("done");
    record.lastUserMessageTime =
        parsed.lastUserMessageTime ? parsed.lastUserMessageTime
                                   : (t.existing ? t.existing->lastUserMessageTime : std::nullopt);
    // This is the time the completion was noticed, not the transcript's date;
    // allowsWorkingAfterCompletion later measures from it.
    record.completedAt = now;
    // The marker replaces the prompt, and the answer and tool use are dropped, so the card does
    // not present partial output as the turn's result.
    if (interrupted) {
        record.lastUserMessage = kInterruptText;
        record.lastAssistantMessage.reset();
        record.lastToolUse.reset();
        record.lastEntryIsUser = true;
    }

    // An unknown prompt time counts as fresh. A prompt 20 minutes before the transcript's date
    // does not.
    const bool freshTurn = !parsed.lastUserMessageTime ||
                           MergePredicates::isWithinFiveMinutesOf(t.transcriptDate, *parsed.lastUserMessageTime);
    // Must be worked out before endActivation below, because a live activation is one of the
    // things that makes the turn eligible. A session without a record needs a fresh turn or one of
    // the two notes.
    const bool eligible = (!t.existing && freshTurn) || (t.existing && t.existing->state == SessionState::active) ||
                          store.notes(t.sessionId).done.verificationPending ||
                          store.notes(t.sessionId).activation.at.has_value();
    if (t.index) {
        // Reading a recorded turn again changes nothing; whichever path completed it raised its card.
        const ConversationInfo& current = store.published().at(*t.index);
        // A different answer gets past this test, so a completed record can still be corrected by
        // a later read.
        if (current.state == SessionState::completed && current.lastAssistantMessage == record.lastAssistantMessage &&
            current.lastMsgType == QLatin1String("done"))
            return true;
    }
    store.publishRecord(record, QStringLiteral("claude-completed-jsonl-placeholder"));

    activity.endActivation(t.sessionId);
    emit q.waitEnded(t.sessionId);

    // A completed record whose answer merely changed, with no activation or verification pending,
    // is updated and synced without announcing a second finish.
    if (eligible)
        emit q.turnFinished(record);
    else
        debugLog(QStringLiteral("claudeFromJSONL idle transition suppressed sid=") + t.sessionId);
    host.syncSessionNow(record);
    // There may be no mirror, in which case only the host's own sync above is asked for.
    if (SessionMirror* mirror = host.mirror())
        mirror->scheduleTurnsSync(record, std::chrono::milliseconds(200));
    debugLog(QStringLiteral("claudeFromJSONL sid=") + t.sessionId + QStringLiteral(" -> completed"));
    return true;
}

// Needs a record with a completion time: both are dereferenced unchecked, and activateClaudeTurn
// tests them first.
bool ClaudeTranscriptTurns::Private::allowsWorkingAfterCompletion(const ClaudeTransition& t, const ParsedMessages& parsed)
{
    const ConversationInfo& record = *t.existing;
    const QDateTime completed = *record.completedAt;
    // Writes and hooks that trail the completion by no more than this margin do not count as new
    // activity.
    const QDateTime margin = completed.addMSecs(kCompletionMarginMillis);
    const auto hook = store.notes(t.sessionId).activation.hookActivityAt;
    // Each flag is computed from the old record and this parse, so the gate must be consulted
    // before the record is replaced.
    const CompletedGate gate{
        .sameUser = parsed.user.value_or(QString()).trimmed() == record.lastUserMessage.value_or(QString()).trimmed(),
        .userNotNewer = parsed.lastUserMessageTime && *parsed.lastUserMessageTime <= margin,
        .limitReached = record.lastAssistantMessage && record.lastAssistantMessage->contains(kUsageLimitText),
        .hookAfterCompletion = hook.has_value() && *hook > margin,
        .fileNewer = t.transcriptDate > margin,
        .progress = (parsed.lastToolUse && parsed.lastToolUse != record.lastToolUse) || countsGrew(parsed, record) ||
                    (!isBlank(parsed.assistant) && parsed.assistant != record.lastAssistantMessage),
    };
    return gate.allowsWorking();
}

// Without a recorded Stop nothing can predate it, so the answer is false.
bool ClaudeTranscriptTurns::Private::readPredatesStop(const ClaudeTransition& t, const ParsedMessages& parsed) const
{
    const auto stop = store.notes(t.sessionId).stop.at;
    if (!stop)
        return false;
    // A prompt sent after the Stop begins a new turn, however close the file's date is to that
    // Stop.
    const bool newerPrompt = parsed.lastUserMessageTime && *parsed.lastUserMessageTime > *stop;
    // For a Stop at 10.0 s, a file written at 11.5 s is taken as its echo, while one written at
    // 13.0 s passes as work continued after it.
    return !newerPrompt && t.transcriptDate <= stop->addMSecs(kStopContinuationMillis);
}

// Runs the stale-read gates, then skips a read that shows nothing new, and only then builds and
// publishes the active record. The activation and stop notes change after the publish, so a
// suppressed read leaves them untouched.
bool ClaudeTranscriptTurns::Private::activateClaudeTurn(const ClaudeTransition& t, const ParsedMessages& parsed)
{
    const QString& sid = t.sessionId;
    if (readPredatesStop(t, parsed)) {
        debugLog(QStringLiteral("claudeFromJSONL working before the stop suppressed sid=") + sid);
        return true;
    }
    if (t.existing && t.existing->state == SessionState::completed && t.existing->completedAt &&
        !allowsWorkingAfterCompletion(t, parsed)) {
        debugLog(QStringLiteral("claudeFromJSONL completed-session working suppressed sid=") + sid);
        return true;
    }
    // With no prompt, no user entry at the end and no tool use, there is nothing to show as a
    // running turn.
    if (isBlank(parsed.user) && !parsed.lastEntryIsUser && !parsed.lastToolUse)
        return true;
    // A blank answer counts as unchanged, but a grown token count alone is enough to go on.
    // Returning here avoids a needless publish, signal and sync for a repeated read.
    if (t.existing && t.existing->state == SessionState::active && t.existing->lastUserMessage == parsed.user &&
        t.existing->lastMsgType == QLatin1String("working") &&
        (isBlank(parsed.assistant) || parsed.assistant == t.existing->lastAssistantMessage) &&
        parsed.lastToolUse == t.existing->lastToolUse && !countsGrew(parsed, *t.existing)) {
        return true;
    }

    const QDateTime now = clock->now();
    // A parse older than the turn on record must not take its prompt back.
    const bool recordIsNewer = t.existing && t.existing->lastUserMessageTime && parsed.lastUserMessageTime &&
                               parsed.lastUserMessageTime->msecsTo(*t.existing->lastUserMessageTime) > kOlderTurnMillis;
    ConversationInfo record = transcriptRecord(t, parsed);
    // If the record's prompt is 800 ms later than the parse's, the record's is kept; at 300 ms the
    // parse's is used. Text and time are taken together so they describe one prompt.
    if (recordIsNewer) {
        record.lastUserMessage = t.existing->lastUserMessage;
        record.lastUserMessageTime = t.existing->lastUserMessageTime;
    } else {
        record.lastUserMessage = parsed.user ? parsed.user : (t.existing ? t.existing->lastUserMessage : std::nullopt);
        // Ending the chain with now guarantees a prompt time in this branch, and the other branch
        // has tested for one. The mirror task below dereferences it and relies on that.
        record.lastUserMessageTime = parsed.lastUserMessageTime ? parsed.lastUserMessageTime
                                     : t.existing && t.existing->lastUserMessageTime
                                         ? t.existing->lastUserMessageTime
                                         : std::optional(now);
    }
    record.state = SessionState::active;
    record.lastMsgType = QStringLiteral("working");
    // The parse does not supply this count, so it is carried over to keep an update from resetting
    // it to 0.
    record.runningSubagentCount = t.existing ? t.existing->runningSubagentCount : 0;
    if (t.index) {
        // Read from the list before publishing, while it still holds the ended turn with its
        // answer.
        const ConversationInfo& current = store.published().at(*t.index);
        if (current.state != SessionState::active && current.lastAssistantMessage)
            activity.rememberAnswerBefore(sid, *current.lastAssistantMessage);
    }
    store.publishRecord(record, QStringLiteral("claude-active-jsonl-placeholder"));

    activity.activate(sid, now);
    // A Stop left on record would make readPredatesStop suppress later reads near it and would
    // keep isClaudeStillThinking from ever holding this turn.
    stops.forget(sid);
    emit q.reactivated(sid, false);

    // Either source is enough: the store's state or a question card.
    const bool pendingQuestion = store.isAskingQuestion(sid) || cards.hasQuestionCard(sid);
    if (SessionMirror* const liveMirror = host.mirror()) {
        const bool recentEnd = cards.hasRecentAskUserQuestionEnd(sid);
        Log::console(lcSession, "QGate",
                     QStringLiteral("markClaudeFromJSONLActive sid=%1 hasPendingQuestion=%2 recentEnd=%3")
                         .arg(SessionIds::logId(sid), boolText(pendingQuestion), boolText(recentEnd)));
        // A question waiting for the user, or just answered, keeps its live status; the row is
        // written all the same.
        if (pendingQuestion || recentEnd)
            host.syncSessionNow(record);
        else
            host.startMirrorTask([record](SessionMirror& mirror) {
                // The task holds its own copy of the record, so it does not depend on this call's
                // locals when it runs.
                mirror.syncActiveSession(record, *record.lastUserMessageTime);
            });
        // The turns are scheduled whichever way the session row was synced above.
        liveMirror->scheduleTurnsSync(record, std::chrono::milliseconds(200));
    }
    debugLog(QStringLiteral("claudeFromJSONL sid=") + sid + QStringLiteral(" -> active hasPendingQuestion=") +
             boolText(pendingQuestion));
    return true;
}
