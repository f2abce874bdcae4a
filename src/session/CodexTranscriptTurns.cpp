/*
 * Applies what was read from a Codex rollout to the session's record, with one entry point each
 * for a finished, a working and a cancelled turn. Each first weighs the read against the published
 * record and the session's notes, because a rollout can be read late, repeatedly, or while a newer
 * turn runs. A read that passes replaces the record, after which signals, the activation state and
 * the mirror are brought into line. A true result means the read is dealt with, which includes
 * some that are dropped as stale or repeated; false means it was not applied.
 */
#include "session/CodexTranscriptTurns.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "session/CodexRolloutMetas.h"
#include "session/CompactionDisplay.h"
#include "session/ConversationRecords.h"
#include "session/HookPayloads.h"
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

#include <QFileInfo>

using ConversationReader::CodexTranscriptState;
using SessionInternal::secondsBetween;

namespace {

using SessionInternal::kStaleUnlistedSecs;
using SessionInternal::kCompletionMarginMillis;

// Within this time of an activation, a working read that brings nothing new is taken as a repeat.
constexpr double kRepeatActivationSecs = 2.0;
// Slack when comparing user message times: a message must be older by more than this to count as
// one of an earlier turn.
constexpr qint64 kStaleUserMillis = 2000;
constexpr qint64 kActivationMarginMillis = 2000;
// How long after an activation an unforced abort is checked for belonging to the turn before.
constexpr double kStaleAbortWindowSecs = 30.0;

bool hasUnansweredEscalation(const CodexTranscriptState& state)
{
    // Either form is enough: a list of pending requests or the single pending mark.
    return !state.pendingPermissions.isEmpty() || state.pendingPermission;
}

/// The abort's user message came before the prompt that activated the session.
bool predatesActivation(const ConversationReader::CodexTranscriptState& parsed, const QDateTime& activation,
                        const QString& trimmedUser)
{
    // With an activation at 12:00:10, a message of 12:00:07 predates it, while one of 12:00:09
    // falls within the margin and does not.
    if (parsed.lastUserMessageTime)
        return *parsed.lastUserMessageTime < activation.addMSecs(-kActivationMarginMillis);
    // Without a message time, an abort that names no user text cannot be tied to the new prompt
    // and counts as earlier.
    return trimmedUser.isEmpty();
}

/// The parse with its answer trimmed, as a completed record stores it.
CodexTranscriptState withTrimmedAnswer(CodexTranscriptState state)
{
    if (state.assistant)
        state.assistant = state.assistant->trimmed();
    return state;
}

/// The record a rollout's working turn makes of the session.
ConversationInfo activeCodexRecord(const std::optional<ConversationInfo>& existing, const QString& sessionId,
                                   const QString& path, const CodexRolloutRead& read, const QDateTime& eventTime,
                                   const QDateTime& now)
{
    // The record is built anew, not copied: fields not named below, such as `completedAt`, start
    // from their defaults, so nothing of a finished turn's end carries over unless listed here.
    const CodexTranscriptState& s = read.state;
    // The first known folder wins: the parsed turn's, the rollout's meta data, the existing
    // record's, and at last the folder the rollout lies in.
    const QString projectPath = s.cwd              ? *s.cwd
                                : read.meta.cwd    ? *read.meta.cwd
                                : existing         ? existing->projectPath
                                                   : QFileInfo(path).path();
    // Decides whether the old answer and counts may be carried over; for a new prompt they would
    // belong to the turn before.
    const bool sameTurn = HookPayloads::isSameUserTurn(existing, s.user, s.lastUserMessageTime);
    std::optional<QString> assistant;
    // A read without an answer keeps the one on record only within the same turn, and only if the
    // record does not end with the user's message.
    if (!isBlank(s.assistant))
        assistant = s.assistant->trimmed();
    else if (existing && !existing->lastEntryIsUser && sameTurn)
        assistant = existing->lastAssistantMessage;
    // Counts do not shrink within a turn: parsed 900 against 1200 on record stays 1200. For a new
    // turn, or without a record, the parsed 900 is taken.
    const auto larger = [&](qint64 parsed, qint64 kept) { return existing && sameTurn ? std::max(parsed, kept) : parsed; };
    // The folder's name and git facts follow from the pool (`ProjectDetailsFill`).
    return {.projectName = shownProjectName(existing, projectPath, QStringLiteral("Codex")),
            .projectPath = projectPath,
            .lastUserMessage = s.user,
            .lastAssistantMessage = assistant,
            .sessionFile = path,
            .sessionId = sessionId,
            .lastModified = eventTime,
            .isWorktree = existing && existing->isWorktree,
            .worktreeName = existing ? existing->worktreeName : std::nullopt,
            .branchName = existing ? existing->branchName : std::nullopt,
            .state = SessionState::active,
            .agentType = AgentType::codex,
            .subagentCount = existing ? existing->subagentCount : 0,
            .runningSubagentCount = existing ? existing->runningSubagentCount : 0,
            .lastMsgType = QStringLiteral("working"),
            .lastUserMessageTime = s.lastUserMessageTime ? s.lastUserMessageTime
                                   : existing && existing->lastUserMessageTime ? existing->lastUserMessageTime
                                                                               : std::optional(now),
            .lastEntryIsUser = isBlank(s.assistant),
            .originator = s.originator           ? s.originator
                          : read.meta.originator ? read.meta.originator
                          : existing             ? existing->originator
                                                 : std::nullopt,
            .codexParentSessionId = existing && existing->codexParentSessionId ? existing->codexParentSessionId
                                                                               : read.meta.parentSessionId,
            .inputTokens = larger(s.inputTokens, existing ? existing->inputTokens : 0),
            .outputTokens = larger(s.outputTokens, existing ? existing->outputTokens : 0),
            .cacheReadTokens = larger(s.cachedInputTokens, existing ? existing->cacheReadTokens : 0),
            .cacheCreationTokens = existing ? existing->cacheCreationTokens : 0,
            .modelName = s.modelName ? s.modelName : (existing ? existing->modelName : std::nullopt),
            .contextWindowSize = larger(s.contextWindowSize, existing ? existing->contextWindowSize : 0),
            .thinkingEffort = existing ? existing->thinkingEffort : std::nullopt};
}

}  // namespace

// Deriving from `TurnParts` lets the methods use the store, clock, cards and host directly.
// `m_metas` is only referenced, so it must outlive this object.
struct CodexTranscriptTurns::Private : TurnParts {
    Private(CodexTranscriptTurns& face, const TurnParts& parts, CodexRolloutMetas& metas)
        : TurnParts(parts), q(face), m_metas(metas)
    {
    }

    CodexTranscriptTurns& q;
    CodexRolloutMetas& m_metas;

    bool completeUnlistedCodexTurn(const QString& sessionId, const QString& path, const CodexRolloutRead& read);
    bool completeListedCodexTurn(qsizetype index, const QString& path, const CodexRolloutRead& read);
    // Ends the activation and tells listeners that the wait is over and that the turn's requests
    // outlived it.
    void releaseCodexTurn(const QString& sessionId);
    /// The completed turn is announced when `announced` (else the trace says it was not); the
    /// mirror hears of it either way.
    void finishTurn(const ConversationInfo& done, bool announced, const QString& suppressedTrace,
                    const QString& completedTrace);
    // True when the read adds nothing to a session that was activated moments ago.
    [[nodiscard]] bool isRepeatedCodexActivation(const ConversationInfo& existing,
                                                 const CodexTranscriptState& state) const;
};

CodexTranscriptTurns::CodexTranscriptTurns(const TurnParts& parts, CodexRolloutMetas& metas, QObject* parent)
    : TurnOutcomes(parent), d(std::make_unique<Private>(*this, parts, metas))
{
}

CodexTranscriptTurns::~CodexTranscriptTurns() = default;

bool CodexTranscriptTurns::applyFinished(const QString& sessionId, const QString& path,
                                              const CodexRolloutRead& read)
{
    // A cancelled turn is refused here even if it is also marked done; `applyCancelled` handles
    // it.
    if (!read.state.isDone || read.state.wasCancelled)
        return false;
    // The parent link is noted before the branches below, so it is kept even if the turn itself is
    // then dropped as stale.
    if (read.meta.parentSessionId)
        d->m_metas.noteParent(path, *read.meta.parentSessionId);
    const auto index = firstIndexOfSession(d->store.published(), sessionId);
    return index ? d->completeListedCodexTurn(*index, path, read) : d->completeUnlistedCodexTurn(sessionId, path, read);
}

bool CodexTranscriptTurns::Private::completeUnlistedCodexTurn(const QString& sessionId, const QString& path,
                                                const CodexRolloutRead& read)
{
    const CodexTranscriptState& s = read.state;
    const QDateTime now = clock->now();
    // Without a write time the read counts as written now, so it cannot fail the staleness test
    // below.
    const QDateTime modified = read.modified.value_or(now);
    if (secondsBetween(modified, now) > kStaleUnlistedSecs) {
        debugLog(QStringLiteral("codexCompletedFromJSONL stale-no-local suppressed sid=") + sessionId);
        // Returns true although no record is made: an old finished rollout of an unlisted session
        // is dealt with by leaving it unlisted.
        return true;
    }
    const QString cwd = s.cwd ? *s.cwd : read.meta.cwd ? *read.meta.cwd : QFileInfo(path).path();
    // `lastModified` takes the rollout's write time, while `completedAt` takes the moment of this
    // read.
    const ConversationInfo placeholder{.projectName = shownProjectName(std::nullopt, cwd, QStringLiteral("Codex")),
                                       .projectPath = cwd,
                                       .lastUserMessage = s.user,
                                       .lastAssistantMessage = s.assistant,
                                       .sessionFile = path,
                                       .sessionId = sessionId,
                                       .lastModified = modified,
                                       .state = SessionState::completed,
                                       .agentType = AgentType::codex,
                                       .lastMsgType = QStringLiteral("done"),
                                       .lastUserMessageTime = s.lastUserMessageTime,
                                       .originator = s.originator,
                                       .inputTokens = s.inputTokens,
                                       .outputTokens = s.outputTokens,
                                       .cacheReadTokens = s.cachedInputTokens,
                                       .modelName = s.modelName,
                                       .contextWindowSize = s.contextWindowSize,
                                       .completedAt = now};
    store.publishRecord(placeholder, QStringLiteral("codex-completed-placeholder"));
    projectDetails.fill(sessionId, cwd, [cwd] {
        return ConversationReader::ProjectPathAndName{cwd, ConversationReader::projectDisplayName(cwd)};
    });
    // A read without a user message time counts as fresh; otherwise the rollout's last write must
    // lie close to the message. This decides only about the announcement, as the record is already
    // published.
    const bool fresh =
        !s.lastUserMessageTime || MergePredicates::isWithinFiveMinutesOf(modified, *s.lastUserMessageTime);
    finishTurn(placeholder, fresh, QStringLiteral("codexCompletedFromJSONL stale visible turn suppressed sid="),
               QStringLiteral("codexCompletedFromJSONL no-local sid="));
    return true;
}

bool CodexTranscriptTurns::Private::completeListedCodexTurn(qsizetype index, const QString& path, const CodexRolloutRead& read)
{
    // Copied, because publishing below replaces the stored record while its old state is still
    // needed to tell whether the turn was live.
    const ConversationInfo old = store.published().at(index);
    const QString sid = old.sessionId;
    const CodexTranscriptState& s = read.state;
    // A record of another agent under this id is left alone.
    if (old.agentType != AgentType::codex)
        return false;
    // Reading the same finished rollout again neither announces the turn twice nor moves
    // `completedAt`.
    if (old.state == SessionState::completed)
        return true;
    // A "done" of the turn before the one on record, while that one runs.
    if (old.state == SessionState::active && old.lastUserMessageTime && s.lastUserMessageTime &&
        *s.lastUserMessageTime < old.lastUserMessageTime->addMSecs(-kStaleUserMillis) &&
        MergePredicates::messagesDiffer(s.user, old.lastUserMessage)) {
        // Age and text must both differ. With 12:00:10 on record, a done turn of 12:00:07 with
        // another message is dropped; one of 12:00:09, or one with the same text, goes on to
        // complete the record.
        debugLog(QStringLiteral("codexCompletedFromJSONL stale-done suppressed sid=") + sid);
        return false;
    }
    // Settles the read against the record once; the message, answer, time, counts and model below
    // all come from this one result, so they describe the same turn.
    const ResolvedTurn turn = resolveTurn(old, withTrimmedAnswer(s));
    ConversationInfo done = old;
    done.projectPath = s.cwd.value_or(old.projectPath);
    done.lastUserMessage = turn.user ? turn.user : old.lastUserMessage;
    // Unlike the user message, the answer has no fallback here: if the resolved turn has none, the
    // old one is dropped and not shown as this turn's.
    done.lastAssistantMessage = turn.assistant;
    done.sessionFile = path;
    done.lastModified = read.modified.value_or(old.lastModified);
    done.state = SessionState::completed;
    // What described the running turn is taken back, here and below: the tool in use, the running
    // subagents and the permission fields. Left in place they would show a finished session as
    // busy or waiting.
    done.lastToolUse.reset();
    done.runningSubagentCount = 0;
    done.lastMsgType = QStringLiteral("done");
    done.lastUserMessageTime = turn.userTime;
    done.lastEntryIsUser = false;
    done.originator = s.originator ? s.originator : old.originator;
    done.inputTokens = turn.input;
    done.outputTokens = turn.output;
    done.cacheReadTokens = turn.cacheRead;
    done.contextWindowSize = turn.context;
    done.modelName = turn.model;
    done.permissionTool.reset();
    done.permissionDescription.reset();
    done.permissionRequestId.reset();
    // Later reads compare their user message times with this stamp to tell a new prompt from the
    // one just finished.
    done.completedAt = clock->now();
    done.isProgrammaticallySpawned = false;

    // A turn that asked for an approval was running, even when no read saw it before its request.
    const bool live = old.state == SessionState::active || old.state == SessionState::permission ||
                      store.notes(sid).done.verificationPending || store.notes(sid).activation.at.has_value();
    // Published before the signals are sent, so listeners that look the session up find it
    // completed.
    store.publishRecord(done, {});
    // Must come after `live` is computed, which reads the notes as they stood before the turn was
    // released.
    releaseCodexTurn(sid);
    // A session that was merely idle is completed in the store without being announced.
    finishTurn(done, live, QStringLiteral("codexCompletedFromJSONL idle transition suppressed sid="),
               QStringLiteral("codexCompletedFromJSONL sid="));
    return true;
}

// Shared end of the listed and unlisted paths; the record must already be published. The completed
// trace is written in both cases, so a suppressed turn leaves two traces.
void CodexTranscriptTurns::Private::finishTurn(const ConversationInfo& done, bool announced,
                                               const QString& suppressedTrace, const QString& completedTrace)
{
    if (announced)
        emit q.turnFinished(done);
    else
        debugLog(suppressedTrace + done.sessionId);
    // The task holds its own copy of the record, so later changes in the store do not alter what
    // it syncs.
    host.startMirrorTask([done](SessionMirror& mirror) { mirror.syncFinishedTurn(done, done); });
    debugLog(completedTrace + done.sessionId + QStringLiteral(" -> completed"));
}

void CodexTranscriptTurns::Private::releaseCodexTurn(const QString& sessionId)
{
    // Unlike an abort, a finished turn keeps its permissions unresolved and its first sightings.
    activity.endActivation(sessionId);
    emit q.waitEnded(sessionId);
    emit q.requestsOutlivedTurn(sessionId);
}

bool CodexTranscriptTurns::applyWorking(const QString& sessionId, const QString& path, const CodexRolloutRead& read)
{
    const CodexTranscriptState& s = read.state;
    // Refuses reads that are not plain work: a done or cancelled turn, one without a user message,
    // one that waits for an approval, or a session with a stop on its notes. The last keeps a
    // stopped session from being revived by its own rollout.
    if (s.isDone || s.wasCancelled || isBlank(s.user) || hasUnansweredEscalation(s) ||
        d->store.notes(sessionId).stop.at.has_value())
        return false;
    const auto index = firstIndexOfSession(d->store.published(), sessionId);
    const std::optional<ConversationInfo> existing =
        index ? std::optional(d->store.published().at(*index)) : std::nullopt;
    // A waiting permission outranks progress in the rollout. Both the record's state and the cards
    // are asked, since either alone is enough to hold the session back.
    if ((existing && existing->state == SessionState::permission) ||
        !d->cards.sessionPermissions(sessionId).isEmpty())
        return false;
    const QDateTime now = d->clock->now();
    // The rollout's write time, else the time already on record, else now.
    const QDateTime eventTime = read.modified ? *read.modified : existing ? existing->lastModified : now;
    // Holds just the fields given to the completed-session test; it is not published.
    const ConversationInfo fresh{.lastUserMessage = s.user,
                                 .lastModified = eventTime,
                                 .lastUserMessageTime = s.lastUserMessageTime};
    // The completion covers this user message: it happened after it, or before it by no more than
    // the margin. Both times must be known for this to apply.
    const bool completedBeforeUser = existing && existing->state == SessionState::completed && existing->completedAt &&
                                     s.lastUserMessageTime &&
                                     existing->completedAt->addMSecs(kCompletionMarginMillis) >= *s.lastUserMessageTime;
    if (MergePredicates::shouldKeepCodexCompleted(existing, fresh) || completedBeforeUser) {
        debugLog(QStringLiteral("codexActiveFromJSONL completed-session suppressed sid=") + sessionId);
        // True, because the session rightly stays completed and the read needs no more work.
        return true;
    }
    if (existing && d->isRepeatedCodexActivation(*existing, s)) {
        return true;
    }
    // Also covers a record that is no longer in the completed state but still has a completion
    // time: with 12:00:10 there, a message of 12:00:07 is too old to start a turn.
    if (existing && existing->completedAt && s.lastUserMessageTime &&
        *s.lastUserMessageTime < existing->completedAt->addMSecs(-kStaleUserMillis)) {
        debugLog(QStringLiteral("codexActiveFromJSONL stale-user suppressed sid=") + sessionId);
        return false;
    }

    // Progress of the running turn keeps the turn's activation time: an abort read soon after
    // must still be taken as this turn's, not as a stale one from before a new prompt.
    const bool sameTurn = existing && existing->state == SessionState::active &&
                          existing->lastUserMessageTime == s.lastUserMessageTime &&
                          d->store.notes(sessionId).activation.at.has_value();
    // Built from the copy taken above, before anything is published, so the old answer and counts
    // are still at hand.
    const ConversationInfo record = activeCodexRecord(existing, sessionId, path, read, eventTime, now);
    if (index) {
        const ConversationInfo& current = d->store.published().at(*index);
        // Must run before publishing, which replaces the record. The answer of the turn before is
        // remembered so that it can be told from this turn's; a session already active has passed
        // that point.
        if (current.state != SessionState::active && current.lastAssistantMessage)
            d->activity.rememberAnswerBefore(sessionId, *current.lastAssistantMessage);
    }
    d->store.publishRecord(record, QStringLiteral("codex-active-jsonl-placeholder"));
    d->projectDetails.fill(sessionId, record.projectPath, [existing, path = record.projectPath] {
        return ConversationReader::ProjectPathAndName{path, displayedProjectName(existing, path, QStringLiteral("Codex"))};
    });
    // Also activates a session that is already active but has a new user message time or no
    // activation on its notes.
    if (!sameTurn)
        d->activity.activate(sessionId, now);
    // From here on the session is shown as working again: its last compaction is forgotten and
    // listeners hear of the reactivation.
    d->compaction.forgetLast(sessionId);
    emit reactivated(sessionId, false);
    // `activeCodexRecord` fills `lastUserMessageTime` in every case, with now as the last resort;
    // this dereference relies on that.
    d->host.startMirrorTask(
        [record](SessionMirror& mirror) { mirror.syncActiveSession(record, *record.lastUserMessageTime); });
    // The host may have no mirror, so the pointer is tested before the turns are scheduled.
    if (SessionMirror* mirror = d->host.mirror())
        mirror->scheduleTurnsSync(record, std::chrono::milliseconds(200));
    debugLog(QStringLiteral("codexActiveFromJSONL sid=") + sessionId + QStringLiteral(" -> active"));
    return true;
}

bool CodexTranscriptTurns::Private::isRepeatedCodexActivation(const ConversationInfo& existing, const CodexTranscriptState& s) const
{
    // Every condition must hold. Activated 1.5 s ago with the same message, no new answer and 500
    // output tokens on both sides is a repeat; 501 parsed tokens are progress, and the read
    // updates the record. Lower counts also pass, as an earlier state of the same turn.
    const auto activated = store.notes(existing.sessionId).activation.at;
    return existing.state == SessionState::active && existing.lastUserMessage == s.user && activated.has_value() &&
           secondsBetween(*activated, clock->now()) < kRepeatActivationSecs &&
           (isBlank(s.assistant) || s.assistant == existing.lastAssistantMessage) &&
           s.outputTokens <= existing.outputTokens && s.inputTokens <= existing.inputTokens &&
           s.cachedInputTokens <= existing.cacheReadTokens && s.contextWindowSize <= existing.contextWindowSize;
}

bool CodexTranscriptTurns::applyCancelled(const QString& sessionId, const QString& path,
                                              const ConversationReader::CodexTranscriptState& parsed, bool force,
                                              const std::optional<QDateTime>& modified)
{
    // `force` lets a caller cancel without the rollout saying so; it also skips the stale-abort
    // test below, but not the test for a completed record.
    if (!parsed.wasCancelled && !force)
        return false;
    const auto found = firstIndexOfSession(d->store.published(), sessionId);
    const std::optional<ConversationInfo> existing = found ? std::optional(d->store.published().at(*found)) : std::nullopt;
    // An abort leaves a completed record alone unless its user message is later than the
    // completion by more than the margin, which makes it the abort of a newer turn. If either time
    // is missing, the abort is taken as belonging to the completed turn.
    if (existing && existing->state == SessionState::completed &&
        !(parsed.lastUserMessageTime && existing->completedAt &&
          *parsed.lastUserMessageTime > existing->completedAt->addMSecs(kCompletionMarginMillis)))
        return true;
    const auto activated = d->store.notes(sessionId).activation.at;
    // Soon after a new prompt, the rollout may still end with the abort of the turn before.
    // Applying it would stop the turn that just began, so its message must fit the current one in
    // time and text.
    if (!force && existing && existing->state == SessionState::active && activated.has_value() &&
        secondsBetween(*activated, d->clock->now()) < kStaleAbortWindowSecs) {
        const QString user = parsed.user.value_or(QString()).trimmed();
        if (predatesActivation(parsed, *activated, user) ||
            MergePredicates::messagesDiffer(user, existing->lastUserMessage)) {
            debugLog(QStringLiteral("codexCancelledFromJSONL stale-abort suppressed sid=") + sessionId);
            return false;
        }
    }
    // These steps run even for a session that is not listed, so its requests and waits do not
    // outlast the cancelled turn.
    d->activity.endActivation(sessionId);
    emit requestsAbandoned(sessionId, QStringLiteral("codex-turn-aborted"));
    d->store.reset(sessionId, &TranscriptRequestNotes::codexPermissionFirstSeen);
    emit turnCancelled(sessionId);
    // A stop already noted keeps its earlier time. The note is what makes `applyWorking` refuse
    // later reads of this rollout.
    if (!d->store.notes(sessionId).stop.at.has_value())
        d->stops.remember(sessionId, d->clock->now());
    // Looked up again: listeners of the signals above may have changed the published list, and the
    // first index could point at another session.
    const auto index = firstIndexOfSession(d->store.published(), sessionId);
    if (!index) {
        debugLog(QStringLiteral("codexCancelledFromJSONL no-local sid=") + sessionId);
        return true;
    }
    const ConversationInfo before = d->store.published().at(*index);
    ConversationInfo c = cancelledTurnRecord(before, parsed, d->clock->now());
    c.sessionFile = path;
    // A time at or before the epoch is no real write time; the one set by the cancelled record
    // then stays.
    if (modified && modified->toSecsSinceEpoch() > 0)
        c.lastModified = *modified;
    c.agentType = AgentType::codex;
    c.lastToolUse.reset();
    // Parsed values win where present; the parent link is restored from the record as it was
    // before the cancellation.
    c.originator = parsed.originator ? parsed.originator : before.originator;
    c.codexParentSessionId = before.codexParentSessionId;
    d->store.replacePublished(*index, c);
    debugLog(QStringLiteral("codexCancelledFromJSONL sid=") + sessionId + QStringLiteral(" force=") +
             Log::boolText(force) + QStringLiteral(" -> completed"));
    // Reads the record back from the store, so the mirror gets what is published and not the local
    // copy.
    d->host.syncSessionNow(d->store.published().at(*index));
    return true;
}
