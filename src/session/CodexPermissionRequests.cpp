/*
 * Ends Codex permission requests on the shared permission board, and passes questions about
 * delayed checks and prompt visibility to two helper objects. A request may have spread to the
 * cards, the recorded resolutions, the request keys, the publisher's deferred work, the published
 * session list and the backend, so each way of ending one clears the places it can have reached.
 * Cards leave first; the rows that remain then decide whether the session still waits and whether
 * `waitEnded` goes out. `dismissUnlessVisible` does not look at the cards itself, so the other
 * methods here call it only after finding none left for the session.
 */
#include "session/CodexPermissionRequests.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/CodexMcpCandidates.h"
#include "session/CodexPromptVisibility.h"
#include "session/ConversationRecords.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissionPublisher.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoardHost.h"
#include "session/PermissionRequests.h"
#include "session/PermissionResolutions.h"
#include "session/SessionHelpers.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "session/TranscriptNames.h"
#include "session/TurnActivity.h"

struct CodexPermissionRequests::Private {
    /// Takes the request out of the board and records it resolved; nothing is sent.
    void withhold(const QString& skipReason, const ConversationInfo& conversation, const QString& dedupKey,
                  const QString& reason);
    /// One residue card: resolved, its deferred sync and request key dropped, its backend row consumed.
    void retireTranscriptArtifact(const PermissionInfo& card, const QString& reason);
    /// A session that showed transcript residue: out of the permission state unless a genuine card
    /// is left, and its record no longer waiting on the residue.
    void withdrawTranscriptResidue(const QString& sessionId);

    // The way back to the owner, through which these methods emit `waitEnded` and call
    // `dismissUnlessVisible`.
    CodexPermissionRequests& q;
    PermissionBoardParts m_parts;
    TurnActivity& m_activity;
    TerminalBindings& m_terminalBindings;
    // This member and the next are initialised from `m_parts`, and members are built in
    // declaration order, so both must stay below it.
    CodexMcpCandidates m_mcpCandidates{m_parts.clock};
    CodexPromptVisibility m_visibility{m_parts.host, m_parts.codexChecks};
};

// The braces fill the first four members of `Private` in declaration order and the last two come
// from their default initialisers; a member added among the first four needs its place in this
// list.
CodexPermissionRequests::CodexPermissionRequests(PermissionBoardParts parts, TurnActivity& activity,
                                                 TerminalBindings& terminalBindings, QObject* parent)
    : QObject(parent),
      d(new Private{*this, std::move(parts), activity, terminalBindings})
{
    // With everything on the main thread, the slot runs inside the publisher's emit, and
    // `withhold` calls the publisher's `cancel` from there. Having `this` as context ends the
    // connection with this object.
    connect(&d->m_parts.publisher, &PendingPermissionPublisher::withheld, this,
            [this](const QString& skipReason, const ConversationInfo& conversation, const QString& dedupKey,
                   const QString& reason) { d->withhold(skipReason, conversation, dedupKey, reason); });
}

// Defined here because `unique_ptr` needs the complete `Private` to delete it, and the header only
// declares that type.
CodexPermissionRequests::~CodexPermissionRequests() = default;

void CodexPermissionRequests::armMcpCandidate(const QString& sessionId, const QString& requestId, double delaySecs,
                                              std::function<void()> work)
{
    d->m_mcpCandidates.arm(sessionId, requestId, delaySecs, std::move(work));
}

bool CodexPermissionRequests::hasMcpCandidate(const QString& sessionId, const QString& requestId) const
{
    return d->m_mcpCandidates.isArmed(sessionId, requestId);
}

void CodexPermissionRequests::cancelMcpCandidates(const QString& sessionId, const std::optional<QString>& requestId,
                                                  const QString& reason)
{
    d->m_mcpCandidates.cancel(sessionId, requestId, reason);
}

bool CodexPermissionRequests::isPromptShownBeforeMerge(const PermissionInfo& permission, const QDateTime& now) const
{
    return d->m_visibility.isShownBeforeMerge(permission, now);
}

bool CodexPermissionRequests::isAnyShownPastTranscriptResolve(const QList<PermissionInfo>& cards,
                                                              const QDateTime& now) const
{
    // Cards of other agents are skipped before the screen is asked about, and an empty list gives
    // false.
    return std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
        return card.agentType == AgentType::codex && d->m_visibility.isShownPastTranscriptResolve(card, now);
    });
}

std::optional<bool> CodexPermissionRequests::transcriptScreenState(const ConversationInfo& record,
                                                                   const QString& command) const
{
    return d->m_visibility.transcriptScreenState(record, command);
}

void CodexPermissionRequests::dismissUnlessVisible(const QString& sessionId, const QString& dedupKey,
                                                   const QString& reason)
{
    const QString lower = reason.toLower();
    // Only these two kinds of reason can be overruled by the screen. With `withhold` passing skip
    // reason `screen-unconfirmed` and reason `x`, the text is `codex-jsonl-screen-unconfirmed-x`
    // and the check runs. Other reasons, or no checker being set, go straight on to the dismissal.
    if ((lower.contains(QLatin1String("grace")) || lower.contains(QLatin1String("screen-unconfirmed"))) &&
        d->m_parts.codexChecks.get() &&
        d->m_parts.codexChecks.get()->shouldPreserveVisibleCodexPermission(sessionId, dedupKey)) {
        debugLog(QStringLiteral("PERM-SUPPRESS-PRESERVE-VISIBLE-CODEX sid=") + sessionId + QStringLiteral(" reason=") +
                 reason);
        return;
    }
    d->m_parts.publisher.cancel(sessionId, dedupKey, reason);
    emit waitEnded(sessionId);
    d->m_terminalBindings.forgetScreen(sessionId);
    d->m_mcpCandidates.cancel(sessionId, dedupKey, reason);
    // A session that is not in the permission state is left as it is, so a second call for the
    // same session changes nothing here. The state is set after the reset because the reset's
    // result replaces the whole record.
    const bool changed = d->m_parts.store.editPublished(sessionId, [](ConversationInfo& c) {
        if (c.state != SessionState::permission)
            return;
        c = withMergeResets(c);
        c.state = SessionState::active;
    });
    if (changed)
        d->m_parts.host.syncListedSessionNow(sessionId);
}

// A withheld request leaves the board as resolved; nothing of it is sent.
void CodexPermissionRequests::Private::withhold(const QString& skipReason, const ConversationInfo& conversation,
                                                const QString& dedupKey, const QString& reason)
{
    const QString& sid = conversation.sessionId;
    const QDateTime now = m_parts.clock->now();
    // A request can be withheld before it has a card; the rows are then left alone, while the
    // resolution is still recorded and the key dropped.
    if (containsSessionPermissionKey(m_parts.cards.rows(), sid, dedupKey))
        m_parts.cards.removeWhere(
            [&](const PermissionInfo& p) { return p.sessionId == sid && p.dedupKey == dedupKey; });
    m_parts.resolutions.record(sid, dedupKey, now);
    m_parts.requests.dropKey(sid, dedupKey);
    m_parts.publisher.cancel(sid, dedupKey, reason);
    m_mcpCandidates.cancel(sid, dedupKey, reason);
    // Another card of the session keeps it waiting. Without one, `waitEnded` goes out here even if
    // the visibility check then keeps the session's state, and a second time if the dismissal goes
    // through, so slots must bear a repeat.
    if (!containsPermissionForSession(m_parts.cards.rows(), sid)) {
        emit q.waitEnded(sid);
        q.dismissUnlessVisible(sid, dedupKey, QStringLiteral("codex-jsonl-") + skipReason + u'-' + reason);
    }
    debugLog(QStringLiteral("PERM-SYNC-SKIP-CODEX-") + skipReason.toUpper() + QStringLiteral(" sid=") + sid +
             QStringLiteral(" reason=") + reason);
}

void CodexPermissionRequests::resolveMcpRequests(const QString& sessionId, const QList<PermissionInfo>& resolved,
                                                 const QString& rolloutPath, const QDateTime& modifiedAt)
{
    const QDateTime now = d->m_parts.clock->now();
    for (const PermissionInfo& card : resolved) {
        d->m_parts.cards.removeWhere(matchingSessionPermissions(sessionId, card.dedupKey, card.tool, card.description));
        d->m_parts.resolutions.record(sessionId, card.dedupKey, now);
        d->m_parts.requests.dropKey(sessionId, card.dedupKey);
    }
    // Deferred work is cancelled before the backend rows are consumed, so that a late sync does
    // not follow the consumption.
    d->m_parts.publisher.cancel(resolved, QStringLiteral("codex-mcp-jsonl-resolved"));
    d->m_parts.publisher.consume(resolved, QStringLiteral("pending"));
    if (!containsPermissionForSession(d->m_parts.cards.rows(), sessionId))
        emit waitEnded(sessionId);
    // The list is copied after `waitEnded`, so it holds what directly connected slots changed.
    // From here until `setPublished` the copy is what counts: a store edit made by a call inside
    // the loop would be overwritten.
    QList<ConversationInfo> list = d->m_parts.store.published();
    for (ConversationInfo& c : list) {
        if (c.sessionId != sessionId || c.state != SessionState::permission)
            continue;
        c = conversationWithoutPermission(c);
        c.lastMsgType = QStringLiteral("working");
        // A session file already known is kept; the rollout path only fills an empty one.
        if (c.sessionFile.isEmpty())
            c.sessionFile = rolloutPath;
        c.lastModified = modifiedAt;
        c.completedAt.reset();
        c.isProgrammaticallySpawned = false;
        d->m_activity.activate(sessionId, now);
        // The task captures the record by value, with the changes made above, and so does not
        // depend on `list` living on. Its time is the last user message, or now if there is none.
        d->m_parts.host.startMirrorTask(
            [c, at = c.lastUserMessageTime.value_or(now)](SessionMirror& mirror) { mirror.syncActiveSession(c, at); });
    }
    d->m_parts.store.setPublished(list);
}

// Only the cards proven resolved leave: an MCP or edit approval raised meanwhile keeps the
// session waiting.
void CodexPermissionRequests::settleResolvedEscalation(const QString& sessionId, const QList<PermissionInfo>& resolved,
                                                       const QString& reason)
{
    d->m_parts.publisher.cancel(resolved, reason);
    for (const PermissionInfo& card : resolved)
        d->m_parts.cards.removeWhere(matchingSessionPermissions(sessionId, card.dedupKey, card.tool, card.description));
    if (!containsPermissionForSession(d->m_parts.cards.rows(), sessionId)) {
        // The loop below has nothing to run for an empty list, so the end of the wait is announced
        // here instead.
        if (resolved.isEmpty()) {
            emit waitEnded(sessionId);
            d->m_terminalBindings.forgetScreen(sessionId);
        }
        for (const PermissionInfo& card : resolved)
            dismissUnlessVisible(sessionId, card.dedupKey, reason);
        // A record is still in the permission state at this point if `resolved` was empty or if
        // `dismissUnlessVisible` returned early for each card.
        d->m_parts.store.editPublished(sessionId, [](ConversationInfo& c) {
            if (c.state == SessionState::permission)
                c = conversationWithoutPermission(c);
        });
    }
    // This stands outside the branch: the settled rows are consumed even while another card keeps
    // the session waiting. The captures are copies, so the task does not rely on the caller's
    // list.
    d->m_parts.host.startMirrorTask([resolved, sessionId](SessionMirror& mirror) {
        for (const PermissionInfo& card : resolved)
            mirror.markSinglePermissionConsumedByDedup(card.sessionId, card.tool, card.description,
                                                       QStringLiteral("pending"));
        mirror.pushLiveActivityActive(sessionId);
    });
}

// Codex's terminal interface leaves text in rollouts and on screens that a detector can take for
// a shell request; such a phantom request is withdrawn wherever it spread.
void CodexPermissionRequests::pruneTranscriptArtifacts(const QString& reason)
{
    QList<PermissionInfo> artifacts;
    QStringList sessions;
    for (const PermissionInfo& card : d->m_parts.cards.rows())
        if (isCodexTranscriptResidue(card)) {
            artifacts << card;
            if (!sessions.contains(card.sessionId))
                sessions << card.sessionId;
        }
    // A session's record can show residue without any card for it, so the published sessions are
    // searched as well as the cards.
    for (const ConversationInfo& c : d->m_parts.store.published())
        if (isCodexTranscriptResidue(c) && !sessions.contains(c.sessionId))
            sessions << c.sessionId;
    if (sessions.isEmpty())
        return;
    for (const PermissionInfo& card : artifacts)
        d->retireTranscriptArtifact(card, reason);
    // The rows must be replaced before the sessions are withdrawn, because
    // `withdrawTranscriptResidue` reads them to see whether a genuine card remains.
    if (!artifacts.isEmpty())
        d->m_parts.cards.setRows(withoutPermissions(d->m_parts.cards.rows(), [&](const PermissionInfo& card) {
            return std::any_of(artifacts.begin(), artifacts.end(),
                               [&](const PermissionInfo& artifact) { return isSamePermissionRequest(card, artifact); });
        }));
    for (const QString& sid : sessions)
        d->withdrawTranscriptResidue(sid);
    // The count is of cards, not sessions: one record with residue and no card logs count=0
    // sessions=1.
    debugLog(QStringLiteral("PERM-PRUNE-CODEX-TRANSCRIPT-ARTIFACT count=") + QString::number(artifacts.size()) +
             QStringLiteral(" sessions=") + QString::number(sessions.size()) + QStringLiteral(" reason=") + reason);
}

// Recorded resolved, so no detector raises the same text again.
void CodexPermissionRequests::Private::retireTranscriptArtifact(const PermissionInfo& card, const QString& reason)
{
    m_parts.resolutions.record(card.sessionId, card.dedupKey, m_parts.clock->now());
    m_parts.publisher.cancel(card.sessionId, card.dedupKey, QStringLiteral("codex-transcript-artifact-") + reason);
    if (m_parts.requests.keys(card.sessionId).contains(card.dedupKey))
        m_parts.requests.dropKey(card.sessionId, card.dedupKey);
    m_parts.host.startMirrorTask([card](SessionMirror& mirror) {
        mirror.markSinglePermissionConsumedByDedup(card.sessionId, card.tool, card.description,
                                                   QStringLiteral("pending"));
    });
}

// Every residue card is gone by now, so any card the session still has is a genuine request
// that keeps it waiting.
void CodexPermissionRequests::Private::withdrawTranscriptResidue(const QString& sessionId)
{
    const bool hasOther = containsPermissionForSession(m_parts.cards.rows(), sessionId);
    if (!hasOther)
        emit q.waitEnded(sessionId);
    // The record is judged apart from the cards: if it shows no residue itself, it is neither
    // edited nor synced, even though a residue card of its session was just removed.
    const auto index = firstIndexOfSession(m_parts.store.published(), sessionId);
    if (!index || !isCodexTranscriptResidue(m_parts.store.published().at(*index)))
        return;
    m_parts.store.editPublished(sessionId, [&](ConversationInfo& c) {
        // The state is saved before the permission details are cleared and put back if a genuine
        // card remains, so the session loses the phantom's details but goes on waiting.
        const auto state = c.state;
        c = conversationWithoutPermission(c);
        if (hasOther)
            c.state = state;
    });
    m_parts.host.syncListedSessionNow(sessionId);
}
