/*
 * Turns a stop hook's payload into an outcome for each listed conversation it matches. Control
 * runs from `endTurn` or `markSessionsDone` through a background read of the transcripts to
 * `completeStops`, which looks each session up again by id and lets `completeStop` choose: ignore
 * the stop, wait on a request, end a quit session, or finish the turn. A Claude stop is remembered
 * and left to a refresh or to the wait for its answer, while other agents get their finished
 * record published at once. Stops that nobody handles go to `handleUnmatchedStop`. The published
 * list, the session notes and the remembered stops are shared with the other turn owners through
 * `TurnParts`.
 */
#include "session/TurnEnds.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "session/BackgroundSteps.h"
#include "session/CompactionDisplay.h"
#include "session/ConversationRecords.h"
#include "session/HookPayloads.h"
#include "session/LifecycleSteps.h"
#include "session/RefreshCoordinator.h"
#include "session/PermissionBoard.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/StopAnswerWaits.h"
#include "session/StopConfirmations.h"
#include "session/StoppedSessions.h"
#include "session/TranscriptNames.h"
#include "session/TranscriptReads.h"
#include "session/TurnActivity.h"
#include "session/TurnParts.h"
#include "shared/SessionIds.h"

using ConversationReader::SessionStates::isLive;
using SessionInternal::secondsBetween;

namespace {

using SessionIds::logId;

// A Claude transcript whose open permission names this tool makes a stop a wait for desktop access
// instead of a finished turn.
const QString kComputerUseTool = QStringLiteral("mcp__computer-use__request_access");
/// An answer to the access request counts for its transcript this long.
constexpr double kAccessAnswerSecs = 60.0;
// How far a Claude stop's own time may lie before the prompt's time and still count for that
// prompt's turn.
constexpr double kStaleStopSecs = 1.0;
// Claude writes its last answer a few ms after its Stop hook starts; the transcript is read
// again this often, and the stop's own answer completes the turn when it has not shown by then.

/// The Claude transcript a stop read shows the turn answered.
bool showsFinishedTurn(const std::optional<ClaudeTranscriptRead>& read)
{
    // A missing read counts as unfinished, so a SessionEnd without a transcript to go by takes the
    // quit path. The "done" type alone is not enough, as a read that ends at a cut tool call may
    // carry it too.
    return read && read->parsed.lastMsgType == QLatin1String("done") && !read->endsAtCutToolCall;
}

/// The answer a Claude stop carries, unless the stop comes from a stop hook's own continuation.
std::optional<QString> stopAnswer(const QJsonObject& payload)
{
    // A missing or non-string field reads as an empty string here, so the blank check below covers
    // it as well.
    const QString answer = payload.value(QLatin1String("last_assistant_message")).toString();
    if (payload.value(QLatin1String("stop_hook_active")).toBool() || isBlank(answer))
        return std::nullopt;
    return answer;
}

}  // namespace

// Joins the listed conversation with what its rollout shows. Without a rollout, `user` and
// `assistant` stay empty: `doneRecord` then falls back to the listed prompt, but the finished
// record has no answer. Time, counts and model come from the list in that case.
ResolvedTurn resolveTurn(const ConversationInfo& c, const std::optional<ConversationReader::CodexTranscriptState>& r)
{
    if (!r)
        return {.user = std::nullopt, .assistant = std::nullopt, .userTime = c.lastUserMessageTime,
                .input = c.inputTokens, .output = c.outputTokens, .cacheRead = c.cacheReadTokens,
                .context = c.contextWindowSize, .model = c.modelName};
    // Decides whether the listed answer and counts may be mixed with the rollout's; those of
    // another turn must not leak into this one.
    const bool sameTurn = HookPayloads::isSameUserTurn(c, r->user, r->lastUserMessageTime);
    ResolvedTurn turn{.user = r->user, .assistant = std::nullopt,
                      .userTime = r->lastUserMessageTime ? r->lastUserMessageTime : c.lastUserMessageTime,
                      .input = r->inputTokens, .output = r->outputTokens, .cacheRead = r->cachedInputTokens,
                      .context = r->contextWindowSize, .model = r->modelName ? r->modelName : c.modelName};
    // The rollout's answer wins. The listed one stands in for it when it belongs to the same turn
    // and no user message came after it; otherwise the previous turn's answer would appear under
    // the new prompt.
    if (!isBlank(r->assistant))
        turn.assistant = r->assistant;
    else if (!c.lastEntryIsUser && sameTurn)
        turn.assistant = c.lastAssistantMessage;
    // Within one turn the larger count is kept, so a rollout that lags behind cannot lower it:
    // 1200 listed and 900 read gives 1200. For a different turn the 900 stands.
    if (sameTurn) {
        turn.input = std::max(turn.input, c.inputTokens);
        turn.output = std::max(turn.output, c.outputTokens);
        turn.cacheRead = std::max(turn.cacheRead, c.cacheReadTokens);
        turn.context = std::max(turn.context, c.contextWindowSize);
    }
    return turn;
}

namespace {

/// The finished turn as the done card and the turn rows see it, with its last answer.
ConversationInfo doneRecord(const ConversationInfo& c, const ResolvedTurn& turn, const QDateTime& now)
{
    ConversationInfo done = withMergeResets(c);
    done.state = SessionState::completed;
    // An empty `user` means the rollout gave none, so the listed prompt is kept; the answer on the
    // next line has no such fallback, since `resolveTurn` has already weighed the listed one.
    done.lastUserMessage = turn.user ? turn.user : c.lastUserMessage;
    done.lastAssistantMessage = turn.assistant;
    done.lastMsgType = QStringLiteral("done");
    done.lastUserMessageTime = turn.userTime;
    done.lastEntryIsUser = false;
    // A completion time that is already set is kept, so finishing the same record again does not
    // move it.
    done.completedAt = c.completedAt.value_or(now);
    done.inputTokens = turn.input;
    done.outputTokens = turn.output;
    done.cacheReadTokens = turn.cacheRead;
    done.contextWindowSize = turn.context;
    done.modelName = turn.model;
    return done;
}

}  // namespace

// Builds the record of an aborted turn. Unlike `doneRecord` it drops the answer, takes `now` as
// the completion time even if one was set, and leaves the listed token counts to
// `withMergeResets`.
ConversationInfo cancelledTurnRecord(const ConversationInfo& c, const ConversationReader::CodexTranscriptState& parsed,
                                     const QDateTime& now)
{
    ConversationInfo aborted = withMergeResets(c);
    aborted.state = SessionState::completed;
    aborted.lastUserMessage = parsed.user ? parsed.user : c.lastUserMessage;
    aborted.lastAssistantMessage.reset();
    aborted.lastMsgType = QStringLiteral("cancelled");
    aborted.lastUserMessageTime = parsed.lastUserMessageTime ? parsed.lastUserMessageTime : c.lastUserMessageTime;
    aborted.lastEntryIsUser = false;
    aborted.completedAt = now;
    return aborted;
}

namespace {

/// A conversation a stop names, with its transcript read off the main thread.
struct StopTarget {
    // Held as an id and not as a list position, because the list can change while the transcripts
    // are being read.
    QString sessionId;
    // Stays empty for other agents and for a session without a file.
    std::optional<ClaudeTranscriptRead> claude;
    // Filled for Codex sessions that have a file; `completeAgentTurn` takes an empty one as "go by
    // the list alone".
    std::optional<ConversationReader::CodexTranscriptState> codex;
    /// A Codex session's parent, from its rollout's metadata.
    std::optional<QString> codexParent;
};

}  // namespace

struct TurnEnds::Private : TurnParts {
    // The base of `face` is already constructed at this point, so it can be passed on, but its `d`
    // is not set until this constructor returns. Nothing here may call back into the methods of
    // `TurnEnds` that use it.
    Private(TurnEnds& face, const TurnParts& parts)
        : TurnParts(parts),
          q(face),
          m_stopConfirmations(new StopConfirmations(clock, store, stops, host, &face)),
          m_stopAnswers(new StopAnswerWaits(clock, stops, &face))
    {
    }

    // Gives the store's own list, not a copy. The steps below copy the record they work on before
    // they publish over it or emit signals.
    [[nodiscard]] const QList<ConversationInfo>& conversations() const { return store.published(); }
    void completeStops(const QJsonObject& payload, const QDateTime& received, const QList<StopTarget>& targets);
    // Returns true when the stop is dealt with, which includes ignoring it on purpose, and false
    // when it should count as unmatched.
    bool completeStop(const StopTarget& target, const QJsonObject& payload, const QDateTime& received);
    /// Remembers a Claude stop whose transcript shows the turn finished or whose payload carries
    /// the answer; the latter completes the turn once the transcript shows it, or from the payload.
    void commitClaudeStop(const StopTarget& target, const QJsonObject& payload);
    void completeAgentTurn(const StopTarget& target, const QString& event);
    void abortCodexTurn(qsizetype index, const ConversationReader::CodexTranscriptState& parsed);
    void handleUnmatchedStop(const QJsonObject& payload);
    [[nodiscard]] bool isStaleStopHook(const ConversationInfo& conversation, const QJsonObject& payload) const;
    void applyComputerUseAccessRequest(const ConversationReader::ParsedMessages& parsed, qsizetype index);
    /// What a turn end tells the mirror: the turn's rows, and "complete" unless a stopped
    /// Claude session's last answer is still to be confirmed.
    void mirrorTurnEnd(const QString& sid, const std::optional<ConversationInfo>& conversation);

    // The public object, through which the signals are emitted.
    TurnEnds& q;
    StopConfirmations* m_stopConfirmations;
    StopAnswerWaits* m_stopAnswers;
};

TurnEnds::TurnEnds(const TurnParts& parts, QObject* parent)
    : TurnOutcomes(parent), d(std::make_unique<Private>(*this, parts))
{
    // Passes the signal straight on, so subscribers need to know `TurnEnds` alone and not the
    // waits behind it.
    connect(d->m_stopAnswers, &StopAnswerWaits::turnDone, this, &TurnEnds::stopAnswerShown);
}

// Defined here because `Private` is incomplete in the header, and `unique_ptr` needs the full type
// to delete it.
TurnEnds::~TurnEnds() = default;

// Collects the matching conversations, reads their transcripts in the background and hands both to
// `completeStops`. A payload that matches nothing is settled right away without any read.
void TurnEnds::markSessionsDone(const QJsonObject& payload)
{
    d->store.dedupePublished(QStringLiteral("mark-done"));
    debugLog(QStringLiteral("markSessionsDone event=") +
             (payload.contains(QLatin1String("event")) ? payload.value(QLatin1String("event")).toVariant().toString()
                                                       : QStringLiteral("?")) +
             QStringLiteral(" sid=") + payload.value(QLatin1String("session_id")).toVariant().toString() +
             QStringLiteral(" convCount=") + QString::number(d->conversations().size()));
    // The two lists run in parallel: `files.at(i)` is the transcript of `targets[i]`, so both must
    // be appended to together.
    QList<StopTarget> targets;
    QList<std::pair<QString, AgentType>> files;
    for (const ConversationInfo& c : d->conversations()) {
        if (!HookPayloads::matchesConversation(c, payload))
            continue;
        targets.append({.sessionId = c.sessionId, .claude = std::nullopt, .codex = std::nullopt, .codexParent = {}});
        files.append({c.sessionFile, c.agentType});
    }
    if (targets.isEmpty()) {
        d->handleUnmatchedStop(payload);
        return;
    }
    // Each named transcript is read once, off the main thread; the stop is decided when the
    // reads are back, against the model as it is then.
    runInBackgroundFor<TurnEnds>(this, [payload, targets, files, received = d->clock->now()](
                                           const auto& post) mutable {
        // Works on copies of the lists alone, as the model belongs to the main thread. `received`
        // was taken before the reads, which lets `completeStop` recognise a prompt that came in
        // while they ran.
        for (qsizetype i = 0; i < targets.size(); ++i) {
            const auto& [file, agent] = files.at(i);
            // A session without a transcript keeps its empty reads, and its stop is still decided
            // later.
            if (file.isEmpty())
                continue;
            // Sessions of other agents are not read; their turns are finished from the listed
            // record.
            if (agent == AgentType::claude) {
                targets[i].claude = TranscriptReads::readClaudeTranscript(file);
            } else if (agent == AgentType::codex) {
                targets[i].codex = ConversationReader::parseCodexMessages(file, received);
                targets[i].codexParent = ConversationReader::parseCodexSessionMeta(file).parentSessionId;
            }
        }
        post([payload, targets, received](TurnEnds& ends) {
            ends.d->completeStops(payload, received, targets);
        });
    });
}

void TurnEnds::Private::completeStops(const QJsonObject& payload, const QDateTime& received,
                                      const QList<StopTarget>& targets)
{
    bool handled = false;
    // The call stands before the `||` so that each target is processed. With `handled` first, the
    // second of two matching sessions would be skipped as soon as the first was handled.
    for (const StopTarget& target : targets)
        handled = completeStop(target, payload, received) || handled;
    // One handled target is enough to keep the payload off the unmatched path, even if the others
    // returned false.
    if (!handled)
        handleUnmatchedStop(payload);
}

bool TurnEnds::Private::completeStop(const StopTarget& target, const QJsonObject& payload, const QDateTime& received)
{
    // The session may have left the list during the read; its stop then counts as unhandled.
    const auto index = firstIndexOfSession(conversations(), target.sessionId);
    if (!index)
        return false;
    // A copy, since the steps below publish new records and emit signals while `c` and `sid` are
    // still in use.
    const ConversationInfo c = conversations().at(*index);
    const QString sid = c.sessionId;
    const QString event = payload.value(QLatin1String("event")).isString()
                              ? payload.value(QLatin1String("event")).toString()
                              : QStringLiteral("unknown");
    // Only a prompt makes the stop stale: transcript activity and long-think holds between its
    // arrival and its read are the turn it ends.
    if (const auto prompt = store.notes(sid).activation.promptSubmittedAt; prompt.has_value() && *prompt > received) {
        // For example, a stop received at 12:00:00 whose read returns after a prompt at 12:00:02
        // must not end the new turn. It returns true, because the stop is settled and not
        // unmatched.
        debugLog(QStringLiteral("markSessionsDone: stop predates a newer prompt sid=") + sid);
        return true;
    }
    // Checked before the state tests below, so an open access request can bring even a completed
    // conversation back to waiting.
    if (c.agentType == AgentType::claude && target.claude && target.claude->parsed.permissionTool == kComputerUseTool) {
        debugLog(QStringLiteral("markSessionsDone: suppress claude desktop access permission sid=") + sid +
                 QStringLiteral(" event=") + event);
        applyComputerUseAccessRequest(target.claude->parsed, *index);
        return true;
    }
    // A live Claude session that ends without a finished turn in its transcript was quit midway.
    // If the transcript does show the turn finished, the SessionEnd goes on as an ordinary stop.
    if (event == QLatin1String("SessionEnd") && c.agentType == AgentType::claude && isLive(c.state) &&
        !showsFinishedTurn(target.claude))
        return q.endQuitSession(c);
    // The turn is held open by its question, so the stop is swallowed. This comes after the quit
    // check, because a session that is gone can no longer take an answer.
    if (store.isAskingQuestion(sid)) {
        debugLog(QStringLiteral("markSessionsDone: suppress pending AskUserQuestion sid=") + sid +
                 QStringLiteral(" event=") + event);
        return true;
    }
    const bool pendingPermission = !cards.sessionPermissions(sid).isEmpty();
    // There is no running turn to complete here. Returning false lets `handleUnmatchedStop` still
    // remember the stop and tell the mirror, provided no other target handled the payload.
    if (c.state == SessionState::completed || c.state == SessionState::permission || pendingPermission)
        return false;
    // A stale stop counts as handled, so it is not remembered through the unmatched path either.
    if (isStaleStopHook(c, payload))
        return true;
    if (c.agentType == AgentType::claude)
        commitClaudeStop(target, payload);
    else
        completeAgentTurn(target, event);
    return true;
}

// The agent quit in the middle of a turn: nothing of it runs on or waits for the user any more.
bool TurnEnds::endQuitSession(const ConversationInfo& conversation)
{
    // Refers into the caller's record. `completeStop` passes its own copy, so list changes made by
    // the signals' subscribers cannot invalidate the id.
    const QString& sid = conversation.sessionId;
    debugLog(QStringLiteral("markSessionsDone: session ended mid-turn sid=") + sid);
    // The order matters: the requests are withdrawn while the session is still shown, then the
    // session leaves, and last its turn ends as interrupted.
    emit requestsAbandoned(sid, QStringLiteral("session-end"));
    emit sessionLeft(sid, conversation.sessionFile);
    emit quitMidTurn(sid);
    d->refresh.requestThrottled();
    // Always true, so that `completeStop` can return it directly as "handled".
    return true;
}

// Publishes no completed record itself, unlike `completeAgentTurn`: it remembers the stop, asks
// for a refresh and, given an answer in the payload, starts the wait for the transcript to show
// it.
void TurnEnds::Private::commitClaudeStop(const StopTarget& target, const QJsonObject& payload)
{
    const ClaudeTranscriptRead read = target.claude.value_or(ClaudeTranscriptRead{});
    const std::optional<QString> answer = stopAnswer(payload);
    // The stop is dropped when nothing backs it: the transcript is not done, its last entry is not
    // the user's, and the payload gives no answer. A stop from a stop hook's continuation with the
    // transcript still at "working" ends here.
    if (read.parsed.lastMsgType != QLatin1String("done") && !read.parsed.lastEntryIsUser && !answer) {
        Log::console(lcSession, "LongThink-DIAG",
                     QStringLiteral("markSessionsDone: suppress non-done Claude Stop sid=%1 lastMsgType=%2")
                         .arg(logId(target.sessionId), read.parsed.lastMsgType));
        return;
    }
    Log::console(lcSession, "LongThink-DIAG",
                 QStringLiteral("markSessionsDone: immediate stop commit sid=%1 (no defer)").arg(logId(target.sessionId)));
    const QDateTime now = clock->now();
    // Remembered before the refresh is requested, so that the pass already finds the stop.
    stops.remember(target.sessionId, now);
    refresh.request(false);
    // When the user's message is the transcript's last entry, the stop is remembered but its
    // answer is not waited for.
    if (answer && !read.parsed.lastEntryIsUser) {
        const auto index = firstIndexOfSession(conversations(), target.sessionId);
        m_stopAnswers->wait(target.sessionId, conversations().at(*index).sessionFile, now, *answer, read);
    }
}

void TurnEnds::Private::completeAgentTurn(const StopTarget& target, const QString& event)
{
    // Expects the session to be listed; `completeStop` has just found it in the same call.
    const qsizetype index = *firstIndexOfSession(conversations(), target.sessionId);
    const ConversationInfo c = conversations().at(index);
    const QString sid = c.sessionId;
    Log::console(lcSession, "IslandView",
                 QStringLiteral("markSessionsDone: matched %1 agent=%2 session=%3")
                     .arg(event, ConversationReader::AgentTypes::rawValue(c.agentType), logId(sid)));
    // For agents other than Codex this is empty, and `resolveTurn` falls back to the listed
    // values.
    const auto parsed = c.agentType == AgentType::codex ? target.codex : std::nullopt;
    // An aborted turn has no answer to show, so it leaves before a done record is built.
    if (parsed && parsed->wasCancelled) {
        abortCodexTurn(index, *parsed);
        return;
    }
    compaction.forgetLast(sid);
    const QDateTime now = clock->now();
    stops.remember(sid, now);
    const ResolvedTurn turn = resolveTurn(c, parsed);
    // Two versions of the same turn: `done` carries the answer for the subscribers, while `listed`
    // goes into the published list without it.
    ConversationInfo done = doneRecord(c, turn, now);
    ConversationInfo listed = done;
    listed.lastAssistantMessage.reset();
    // Published before `turnStopped` is emitted, so that subscribers who look into the list find
    // the turn completed.
    store.replacePublished(index, listed);
    if (target.codexParent && !target.codexParent->isEmpty())
        emit q.codexParentRead(c.sessionFile, *target.codexParent);
    emit q.turnStopped(index, done, listed, turn.assistant);
}

void TurnEnds::Private::abortCodexTurn(qsizetype index, const ConversationReader::CodexTranscriptState& parsed)
{
    const QString sid = conversations().at(index).sessionId;
    debugLog(QStringLiteral("markSessionsDone: codex turn_aborted sid=") + sid + QStringLiteral(" -> completed"));
    const QDateTime now = clock->now();
    stops.remember(sid, now);
    const ConversationInfo aborted = cancelledTurnRecord(conversations().at(index), parsed, now);
    store.replacePublished(index, aborted);
    // The aborted turn's prompt is cleared so that it no longer dates the stops that follow.
    activity.setPromptSubmitted(sid, std::nullopt);
    emit q.turnCancelled(sid);
    // The record is captured by value, so the task does not depend on the list. Both arguments are
    // the same because an aborted turn has no separate version with an answer.
    host.startMirrorTask([aborted](SessionMirror& mirror) { mirror.syncFinishedTurn(aborted, aborted); });
}

// Reached when no conversation matched the payload, or when none of the matched ones handled the
// stop. It decides whether the stop is worth remembering and tells the mirror either way.
void TurnEnds::Private::handleUnmatchedStop(const QJsonObject& payload)
{
    const QString rawId = HookPayloads::stringValue(payload, QStringLiteral("session_id"));
    QStringList ids;
    for (const ConversationInfo& c : conversations())
        ids << logId(c.sessionId);
    Log::console(lcSession, "IslandView",
                 QStringLiteral("markSessionsDone: NO MATCH for %1 session=%2 convCount=%3 convIds=[%4]")
                     .arg(HookPayloads::stringValue(payload, QStringLiteral("event")), logId(rawId))
                     .arg(conversations().size())
                     .arg(ids.join(u',')));
    // Without an id there is nothing to remember, and without a mirror the stop is not kept
    // either; the log line above is then all that happens.
    if (rawId.isEmpty() || !host.mirror())
        return;
    const QString hookId = HookPayloads::normalizedHookSessionId(rawId, payload);
    const QString shortHookId = logId(hookId);
    const bool owned = std::any_of(conversations().begin(), conversations().end(), [&](const ConversationInfo& c) {
        // Accepts full and shortened ids. A listed id found anywhere inside the raw one counts
        // from four characters up: "ab12" matches "x-ab12-y", while "ab1" is too short. The limit
        // also keeps out an empty listed id, which every string contains.
        return c.sessionId == hookId || c.sessionId == shortHookId || c.sessionId.startsWith(hookId) ||
               (c.sessionId.size() >= 4 && rawId.contains(c.sessionId));
    });
    // An empty list cannot show that the stop is foreign, so it is remembered then too. If others
    // are listed and none owns it, the stop is merely logged, which avoids marks for unrelated
    // sessions.
    if (owned || conversations().isEmpty())
        stops.remember(hookId, clock->now());
    else
        Log::console(lcSession, "LongThink-DIAG",
                     QStringLiteral("NO MATCH Stop skipping rememberStoppedSession sid=%1 (no owning conv, %2 "
                                    "unrelated convs)")
                         .arg(shortHookId)
                         .arg(conversations().size()));
    host.startMirrorTask([hookId](SessionMirror& mirror) { mirror.markNoMatchDone(hookId, false); });
}

// Compares the hook's own time with the prompt's, whereas the first check in `completeStop` goes
// by arrival. It catches a stop that was sent before the prompt but arrived after it. Without a
// numeric `ts` or a dated prompt, the stop is not called stale.
bool TurnEnds::Private::isStaleStopHook(const ConversationInfo& conversation, const QJsonObject& payload) const
{
    const QJsonValue ts = payload.value(QLatin1String("ts"));
    const auto submit = store.notes(conversation.sessionId).activation.promptSubmittedAt;
    if (conversation.agentType != AgentType::claude || !ts.isDouble() || !submit)
        return false;
    // `ts` is taken as seconds since the epoch, so the prompt's milliseconds are divided to match.
    const double hookSecs = ts.toDouble();
    const double submitSecs = static_cast<double>(submit->toMSecsSinceEpoch()) / 1000.0;
    // With a prompt at 100.0, a stop at 99.2 still passes, as the limit is 99.0, and one at 98.9
    // is stale.
    if (hookSecs >= submitSecs - kStaleStopSecs)
        return false;
    debugLog(QStringLiteral("markSessionsDone: suppress stale Stop hook sid=%1 hookTs=%2 hookDate=%2 lastSubmit=%3")
                 .arg(conversation.sessionId, QString::number(hookSecs, 'f', 3), QString::number(submitSecs, 'f', 3)));
    return true;
}

// Puts the session into the state its access request calls for: waiting in `permission` while
// unanswered, or back to `active` once the answer is known.
void TurnEnds::Private::applyComputerUseAccessRequest(const ConversationReader::ParsedMessages& parsed, qsizetype index)
{
    ConversationInfo c = conversations().at(index);
    const QString sid = c.sessionId;
    // The transcript can go on showing a request after it was answered, so a recent answer to the
    // same request counts as settling it.
    const bool answered = cards.wasRequestPermissionRecentlyResolved(
        sid, kComputerUseTool, parsed.permissionDescription.value_or(QString()), parsed.permissionRequestId,
        kAccessAnswerSecs);
    // The answer has already taken effect on the record, so there is nothing to change.
    if (answered && c.state != SessionState::permission)
        return;
    // The turn is not over while the request waits, so the remembered stop is taken back; left in
    // place, it would still mark the session as stopped.
    if (!answered) {
        stops.forget(sid);
        emit q.turnCancelled(sid);
        emit q.accessRequestWaiting(sid);
    }
    c.state = answered ? SessionState::active : SessionState::permission;
    c.lastMsgType = QStringLiteral("working");
    c.lastEntryIsUser = false;
    c.lastUserMessage = parsed.user ? parsed.user : c.lastUserMessage;
    c.lastUserMessageTime = parsed.lastUserMessageTime ? parsed.lastUserMessageTime : c.lastUserMessageTime;
    c.lastToolUse = parsed.lastToolUse ? parsed.lastToolUse : c.lastToolUse;
    // Counts of zero or less in the read leave the listed ones alone: 5000 listed and 0 read stays
    // 5000. A positive count replaces the listed one even when it is smaller, unlike in
    // `resolveTurn`.
    for (auto [mine, theirs] : {std::pair{&c.inputTokens, parsed.inputTokens},
                                std::pair{&c.outputTokens, parsed.outputTokens},
                                std::pair{&c.cacheReadTokens, parsed.cacheReadTokens},
                                std::pair{&c.cacheCreationTokens, parsed.cacheCreationTokens}})
        if (theirs > 0)
            *mine = theirs;
    c.modelName = parsed.modelName ? parsed.modelName : c.modelName;
    // The three permission fields follow the state: filled while the session waits, empty once the
    // request is answered.
    c.permissionTool = answered ? std::nullopt : parsed.permissionTool;
    c.permissionDescription = answered ? std::nullopt : parsed.permissionDescription;
    c.permissionRequestId = answered ? std::nullopt : parsed.permissionRequestId;
    // The turn goes on, so a completion time from an earlier stop must not remain.
    c.completedAt.reset();
    c.isProgrammaticallySpawned = false;
    store.replacePublished(index, c);
}

// Ends the compaction, starts the completion and then tells the mirror. A matched stop completes
// after its transcript read, so the record picked up below need not be completed yet.
void TurnEnds::endTurn(const QString& sessionId, const QString& event, const QJsonObject& payload)
{
    d->compaction.endOnActivity(payload, true);
    markSessionsDone(payload);
    // `markSessionsDone` goes by the payload and has done its part; the steps below need a session
    // id.
    if (sessionId.isEmpty())
        return;
    d->activity.endToolRun(sessionId);
    const auto index = firstIndexOfSession(d->conversations(), sessionId);
    const std::optional<ConversationInfo> current =
        index ? std::optional(d->conversations().at(*index)) : std::nullopt;
    // Either source is enough: a card can be pending for a session that is not listed, and a
    // listed session can wait without a card.
    const bool pendingPermission =
        d->cards.hasPendingPermission(sessionId) || (current && current->state == SessionState::permission);
    const bool pendingQuestion = d->cards.hasQuestionCard(sessionId);
    if (pendingPermission || pendingQuestion)
        debugLog(QStringLiteral("STOP-SKIP-COMPLETED-STATUS-PENDING sid=") + sessionId + QStringLiteral(" event=") +
                 event + QStringLiteral(" perm=") + Log::boolText(pendingPermission) +
                 QStringLiteral(" question=") + Log::boolText(pendingQuestion));
    else
        d->mirrorTurnEnd(sessionId, current);
}

// The finished turn's rows go up now; a session the model does not list yet is caught by the
// next periodic pass. The live status says "complete", except for an idle conversation and a
// stopped Claude session, whose last answer may still be on its way to the transcript: that one
// is confirmed from the transcript first.
void TurnEnds::Private::mirrorTurnEnd(const QString& sid, const std::optional<ConversationInfo>& conversation)
{
    const bool stoppedClaude = conversation && conversation->agentType == ConversationReader::AgentType::claude &&
                               store.notes(sid).stop.at.has_value();
    // Without a mirror no confirmation is started, and `complete` below still stays false for a
    // stopped Claude session.
    if (stoppedClaude && host.mirror())
        m_stopConfirmations->confirm(sid, store.notes(sid).stop.at.value_or(QDateTime()), conversation->sessionFile);
    // An unlisted session and a running Codex one give true; a listed idle session and a stopped
    // Claude one give false.
    const bool complete = !stoppedClaude && (!conversation || conversation->state != SessionState::idle);
    // Everything is captured by value, so the task can run without touching the model.
    host.startMirrorTask([sid, conversation, complete](SessionMirror& mirror) {
        if (conversation)
            mirror.scheduleTurnsSync(*conversation, std::chrono::milliseconds(0));
        else
            mirror.forceNextTurnsUpload();
        if (complete)
            mirror.enqueueLiveStatus(sid, QStringLiteral("complete"), std::nullopt);
    });
}
