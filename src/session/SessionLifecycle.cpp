/*
 * Turns interrupts and transcript writes into state changes on the published conversation records.
 * applySessionFileParse takes a written file: a Codex rollout goes through applyCodexFileRoute and
 * ends there, while another transcript passes the interrupt, compaction, permission and activity
 * steps in that order, some of which end the handling early. Interrupts and answered permissions
 * edit a copy of the record, put it back in the store and sync it through the host. Sub-agent
 * listings are read in the background and come back by session id, since the list may have changed
 * meanwhile.
 */
#include "session/SessionLifecycle.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Paths.h"
#include "session/BackgroundSteps.h"
#include "session/ClaudeTranscriptTurns.h"
#include "session/CodexTranscriptTurns.h"
#include "session/CompactionDisplay.h"
#include "session/ConversationRecords.h"
#include "session/HookPayloads.h"
#include "session/LifecycleSteps.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionCardsView.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/TranscriptNames.h"
#include "session/TranscriptReads.h"
#include "session/TurnActivity.h"
#include "session/TurnParts.h"
#include "transcripts/claude/ClaudeTranscripts.h"

#include <QFileInfo>

using SessionInternal::secondsBetween;

namespace {

// Seconds after an activation during which noteFileActivity leaves the session alone.
constexpr double kRecentActivationSecs = 2.0;

/// The conversation an interrupt names: by id, else the one live conversation in its folder.
std::optional<qsizetype> conversationIndexForInterrupt(const QList<ConversationInfo>& list, const QString& sessionId,
                                                       const std::optional<QString>& cwd)
{
    if (const auto index = firstIndexOfSession(list, sessionId))
        return index;
    // Without a folder only the id can match, as for interrupts found in a transcript.
    if (!cwd)
        return std::nullopt;
    std::optional<qsizetype> found;
    for (qsizetype i = 0; i < list.size(); ++i) {
        // Only the listed path is standardized here; the caller must pass `cwd` already
        // standardized or equal folders may not match.
        if (!ConversationReader::SessionStates::isLive(list.at(i).state) || Paths::standardized(list.at(i).projectPath) != *cwd)
            continue;
        // A second live conversation in the folder makes the match ambiguous, so neither is
        // chosen: with two live sessions in /home/me/proj, an unlisted id yields no index.
        if (found)
            return std::nullopt;
        found = i;
    }
    return found;
}

}  // namespace

// Derives from TurnParts so that the store, clock, host and the other parts are reached by name;
// the Claude and Codex turns are built from the same parts.
struct SessionLifecycle::Private : TurnParts {
    Private(SessionLifecycle& face, const TurnParts& parts, CodexRolloutMetas& codexMetas)
        : TurnParts(parts), q(face), m_codexMetas(codexMetas), claude(parts), codex(parts, codexMetas)
    {
    }

    // Refers to the store's own list, so an index or reference taken from it holds only until the
    // list changes.
    [[nodiscard]] const QList<ConversationInfo>& conversations() const { return store.published(); }
    [[nodiscard]] bool applyCodexFileRoute(const TranscriptFileFacts& file, const CodexRolloutRead& read);
    /// The permission-state session's file grew: clear a resolved permission; true when held.
    [[nodiscard]] bool holdForPermission(const QString& sessionId);
    void noteFileActivity(const QString& sessionId);

    SessionLifecycle& q;
    // Held by reference: the metadata must outlive this object.
    CodexRolloutMetas& m_codexMetas;
    ClaudeTranscriptTurns claude;
    CodexTranscriptTurns codex;
};

SessionLifecycle::SessionLifecycle(const TurnParts& parts, CodexRolloutMetas& codexMetas, QObject* parent)
    : TurnOutcomes(parent), d(std::make_unique<Private>(*this, parts, codexMetas))
{
    // A cut tool call counts as an interrupt known by id alone; the refresh is asked for only when
    // a listed record was completed.
    connect(&d->claude, &ClaudeTranscriptTurns::toolCallCut, this, [this](const QString& sessionId) {
        if (markSessionInterrupted(sessionId, std::nullopt))
            d->refresh.requestThrottled();
    });
}

SessionLifecycle::~SessionLifecycle() = default;

ClaudeTranscriptTurns& SessionLifecycle::claudeTurns() const
{
    return d->claude;
}

CodexTranscriptTurns& SessionLifecycle::codexTurns() const
{
    return d->codex;
}

const CodexRolloutMetas& SessionLifecycle::codexMetas() const
{
    return d->m_codexMetas;
}

// The interrupt is noted and turnCancelled emitted before the list is searched, so they also
// happen for a session that is not listed. False therefore means that no record was completed, and
// only an empty id leaves everything untouched.
bool SessionLifecycle::markSessionInterrupted(const QString& sessionId, const std::optional<QString>& cwd)
{
    const QString id = HookPayloads::shortenedSessionPrefix(sessionId);
    if (id.isEmpty())
        return false;
    d->activity.interrupt(id);
    emit turnCancelled(id);
    const QDateTime now = d->clock->now();
    d->stops.remember(id, now);
    const auto standardCwd = cwd ? std::optional(Paths::standardized(*cwd)) : std::nullopt;
    // Looked up after turnCancelled has gone out, so a directly connected handler that changes the
    // list cannot make the index stale.
    const auto index = conversationIndexForInterrupt(d->conversations(), id, standardCwd);
    if (!index) {
        debugLog(QStringLiteral("markSessionInterrupted no-local sid=") + id);
        // There is no record to complete or sync, so the mirror gets the id alone.
        d->host.startMirrorTask([id](SessionMirror& mirror) { mirror.markNoMatchDone(id, true); });
        return false;
    }
    ConversationInfo c = withMergeResets(d->conversations().at(*index));
    c.lastAssistantMessage.reset();
    c.lastModified = now;
    c.state = SessionState::completed;
    c.lastToolUse.reset();
    // Codex turns are told apart as "cancelled"; other agents' interrupted turns read as "done",
    // though the state is completed for both.
    c.lastMsgType = c.agentType == AgentType::codex ? QStringLiteral("cancelled") : QStringLiteral("done");
    c.lastEntryIsUser = false;
    c.completedAt = now;
    // The parent link is the session's own, not a turn's.
    c.codexParentSessionId = d->conversations().at(*index).codexParentSessionId;
    // Until this call the list still holds the old record, from which the parent link was just
    // read; the sync below reads the new one back, so it must come after.
    d->store.replacePublished(*index, c);
    debugLog(QStringLiteral("markSessionInterrupted sid=") + id + QStringLiteral(" -> completed"));
    d->host.syncSessionNow(d->conversations().at(*index));
    return true;
}

void SessionLifecycle::refreshParentSubAgents(const QJsonObject& payload)
{
    const QJsonValue parent = payload.value(QLatin1String("parent_session_id"));
    // A parent id counts only as a JSON string; when it is missing, null or of another type, the
    // payload's own session_id names the session to refresh.
    const QString raw = parent.isString() ? parent.toString()
                                          : HookPayloads::stringValue(payload, QStringLiteral("session_id"));
    const QString id = HookPayloads::normalizedHookSessionId(raw, payload);
    const auto index = firstIndexOfSession(d->conversations(), id);
    if (id.isEmpty() || !index)
        return;
    const ConversationInfo& c = d->conversations().at(*index);
    // Path, name and start time are copied out here because the record must not be touched from
    // the pool thread. A file "/p/abc.jsonl" gives the directory "/p" and the name "abc".
    const QFileInfo transcript(c.sessionFile);
    // The sub-agent folder is listed off the main thread; the list lands on the record then.
    runInBackgroundFor<SessionLifecycle>(this, [id, directory = transcript.path(), name = transcript.completeBaseName(),
                     since = c.lastUserMessageTime, clock = d->clock](const auto& post) {
        auto subAgents = ConversationReader::readClaudeSubAgents(directory, name, since, clock);
        post([id, subAgents = std::move(subAgents)](SessionLifecycle& lifecycle) {
            lifecycle.d->store.editPublished(id, [&](ConversationInfo& record) { record.claudeSubAgents = subAgents; });
        });
    });
}

bool SessionLifecycle::applySessionFileParse(const TranscriptFileFacts& file, const CodexRolloutRead* codex,
                                            bool endsInterrupted)
{
    const QString& sid = file.sessionId;
    // A rollout is the Codex handlers' alone: it never reaches the generic steps below.
    if (codex && d->applyCodexFileRoute(file, *codex))
        return true;
    // Ends the handling for a rollout that came without a read, or whose route returned false.
    if (file.isCodexRollout())
        return true;
    if (endsInterrupted) {
        debugLog(QStringLiteral("claudeInterruptedFromJSONL sid=") + sid);
        // An interrupt that completes no listed record does not end the handling; the steps below
        // still run.
        if (markSessionInterrupted(sid, std::nullopt)) {
            d->refresh.requestThrottled();
            return true;
        }
    }
    d->compaction.endOnFileActivity(sid);
    if (d->holdForPermission(sid))
        return true;
    const auto index = firstIndexOfSession(d->conversations(), sid);
    if (SessionMirror* mirror = d->host.mirror(); index && mirror)
        mirror->scheduleTurnsSync(d->conversations().at(*index), std::chrono::milliseconds(200));
    // A session with a noted stop may still get late writes: its turns are synced above, but it is
    // neither set to work again nor refreshed from here.
    if (d->store.notes(sid).stop.at.has_value())
        return true;
    // noteFileActivity dereferences its own lookup unchecked, so it may be called only for a
    // listed session.
    if (index)
        d->noteFileActivity(sid);
    d->refresh.requestThrottled();
    return false;
}

// The first handler that claims the read ends the route. Cancelled and finished turns are tried
// before permissions, and applyWorking comes last, so a read that shows an ended or waiting turn
// is not taken for work once one of them has claimed it.
bool SessionLifecycle::Private::applyCodexFileRoute(const TranscriptFileFacts& file, const CodexRolloutRead& read)
{
    const QString& sid = file.sessionId;
    if (codex.applyCancelled(sid, file.path, read.state, false, read.modified)) {
        refresh.requestThrottled();
        return true;
    }
    if (codex.applyFinished(sid, file.path, read))
        return true;
    CodexPermissionChecks* const checks = codexChecks.get();
    if (checks && checks->handleCodexPermissionFromFileWatch(sid, file.path, read))
        return true;
    // A read without a modification time is dated now.
    const QDateTime fileDate = read.modified.value_or(clock->now());
    // Open elicitations take precedence: a resolution in the tail is looked at only when there are
    // none. A resolution, or a candidate that was not scheduled, still goes on to applyWorking.
    if (!read.mcpElicitations.isEmpty()) {
        if (checks && checks->scheduleCodexMcpPermissionCandidate(read.mcpElicitations, sid, file.path, fileDate, false))
            return true;
    } else if (read.tailShowsMcpResolution && checks) {
        checks->resolveCodexMcpPermissionFromJSONL(sid, file.path, fileDate);
    }
    return codex.applyWorking(sid, file.path, read);
}

bool SessionLifecycle::Private::holdForPermission(const QString& sessionId)
{
    if (!store.notes(sessionId).card.shown)
        return false;
    const bool cardsLeft = !cards.sessionPermissions(sessionId).isEmpty();
    // The session stays held until a resolution is noted and no card is left. With a resolution
    // noted but one of two parallel cards still open, it is held; once that card is gone too, the
    // next write releases it.
    if (!store.notes(sessionId).resolution.sinceLastCard || cardsLeft) {
        if (store.notes(sessionId).resolution.sinceLastCard)
            debugLog(QStringLiteral("PERM-FILEWATCH-PRESERVE-PARALLEL sid=") + sessionId);
        refresh.request(true);
        return true;
    }
    // The answered permission is over: the session works again, at once on the backend too.
    emit q.waitEnded(sessionId);
    // Copied after waitEnded was emitted, so what a directly connected handler changed in the list
    // is not overwritten by setPublished below.
    QList<ConversationInfo> list = conversations();
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list.at(i).sessionId != sessionId || list.at(i).state != SessionState::permission)
            continue;
        list[i] = withMergeResets(list.at(i));
        list[i].state = SessionState::active;
        host.syncSessionNow(list.at(i));
    }
    store.setPublished(list);
    return false;
}

void SessionLifecycle::Private::noteFileActivity(const QString& sessionId)
{
    // Precondition: the session is listed, as the caller has checked.
    const qsizetype index = *firstIndexOfSession(conversations(), sessionId);
    const ConversationInfo& entry = conversations().at(index);
    const QDateTime now = clock->now();
    const auto activated = store.notes(sessionId).activation.at;
    // An activation 1.5 seconds ago is recent, one exactly 2 seconds ago is not. One dated after
    // `now` gives a negative span and also counts as recent.
    const bool recentlyActivated = activated.has_value() && secondsBetween(*activated, now) < kRecentActivationSecs;
    // A shown and answered permission was already set back to active by holdForPermission, so what
    // passes here is a permission record for which no card was noted as shown.
    if (recentlyActivated || entry.state != SessionState::permission)
        return;
    activity.activate(sessionId, now);
    // The permission-state record's transcript grew: the agent is working again.
    store.replacePublished(index, workingTurnRecord(entry, now, entry.lastUserMessageTime.value_or(now)));
}
