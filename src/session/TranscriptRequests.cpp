/*
 * Applies what transcripts reveal about permission requests to the cards, the session notes, the
 * publisher and the backend mirror. While a request is pending, its first sighting is stamped in
 * the session's notes, and settleGate carries out the verdict of a gate that its caller has
 * already chosen. Once the transcript moves on, resolve records the session's cards as resolved
 * and removes them, whereas end wipes the session's request state, its recorded resolutions
 * included. Throughout, cards are handed to the publisher before they are removed, because its
 * calls need the cards themselves.
 */
#include "session/TranscriptRequests.h"

#include "platform/DebugTrace.h"
#include "session/CodexPermissionRequests.h"
#include "session/MergePhases.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissionPublisher.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoardHost.h"
#include "session/PermissionRequests.h"
#include "session/PermissionResolutions.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"

namespace {

/// "Optional(false)", "Optional(true)" or "nil", as the trace prints an optional flag.
QString describeOptionalFlag(const std::optional<bool>& flag)
{
    // Unset is kept apart from false, because for a screen they differ: not read, as against read
    // without a prompt.
    if (!flag)
        return QStringLiteral("nil");
    return *flag ? QStringLiteral("Optional(true)") : QStringLiteral("Optional(false)");
}

}  // namespace

struct TranscriptRequests::Private {
    /// The request's cards leave with their deferred syncs.
    void removeCards(const MergePhases::TranscriptPermission& p, const QString& reason);
    /// A request its transcript shows long stale: its backend row is consumed, once per request.
    void retireStale(const QString& sessionId, const QString& tool, const QString& description,
                     const QString& dedupKey);

    PermissionBoardParts m_parts;
    // Held by reference, so the CodexPermissionRequests must outlive this object.
    CodexPermissionRequests& m_codex;
};

TranscriptRequests::TranscriptRequests(PermissionBoardParts parts, CodexPermissionRequests& codex, QObject* parent)
    : QObject(parent),
      d(new Private{std::move(parts), codex})
{
}

// Private is a complete type only in this file, which a destructor that deletes it needs.
TranscriptRequests::~TranscriptRequests() = default;

// The first stamp sticks. A key first noted at 10:00:00 and asked for again at 10:00:03 still
// returns 10:00:00, so a caller can measure how long the request has been seen.
QDateTime TranscriptRequests::noteFirstSighting(const QString& sessionId, const QString& firstSeenKey,
                                                const QDateTime& now)
{
    const auto& seen = d->m_parts.store.notes(sessionId).transcriptRequests.codexPermissionFirstSeen;
    if (const auto found = seen.constFind(firstSeenKey); found != seen.cend())
        return *found;
    // Reached only for a new key, so repeated sightings cause no store update. `seen` refers into
    // the notes changed here and must not be read afterwards.
    d->m_parts.store.update(sessionId, [&](SessionNotes& notes) {
        notes.transcriptRequests.codexPermissionFirstSeen.insert(firstSeenKey, now);
    });
    return now;
}

bool TranscriptRequests::hasFirstSighting(const QString& sessionId, const QString& firstSeenKey) const
{
    return d->m_parts.store.notes(sessionId).transcriptRequests.codexPermissionFirstSeen.contains(firstSeenKey);
}

// One request can have several first-seen keys that share this prefix, so they are matched by
// prefix and not by equality.
void TranscriptRequests::forgetSightingsOf(const QString& sessionId, const QString& dedupKey)
{
    const QString prefix = codexFirstSeenKeyPrefix(sessionId, dedupKey);
    d->m_parts.store.update(sessionId, [&](SessionNotes& notes) {
        notes.transcriptRequests.codexPermissionFirstSeen.removeIf(
            [&](const auto& entry) { return entry.key().startsWith(prefix); });
    });
}

// Sessions in `published` keep their stamps at any age. For the rest the limit is exclusive: with
// `secs` 60, a stamp 60000 ms old stays and one 60001 ms old goes.
void TranscriptRequests::pruneSightings(const QDateTime& now, const QSet<QString>& published, double secs)
{
    d->m_parts.store.sweep([&](const QString& sessionId, SessionNotes& notes) {
        if (!published.contains(sessionId))
            notes.transcriptRequests.codexPermissionFirstSeen.removeIf(
                [&](const auto& entry) { return entry.value().msecsTo(now) > secs * 1000; });
    });
}

void TranscriptRequests::Private::removeCards(const MergePhases::TranscriptPermission& p, const QString& reason)
{
    if (p.matchingCards.isEmpty())
        return;
    // `p` is only read, so its matchingCards list is still filled afterwards; settleGate relies on
    // that when it consumes the rows of a vanished prompt.
    m_parts.publisher.cancel(p.matchingCards, reason);
    m_parts.cards.removeWhere(matchingSessionPermissions(p.sessionId(), p.dedupKey, p.tool, p.description));
}

void TranscriptRequests::Private::retireStale(const QString& sessionId, const QString& tool,
                                              const QString& description, const QString& dedupKey)
{
    // Without this guard each further look at the same stale request would start another mirror
    // task. The mark lasts until end clears it.
    if (m_parts.store.notes(sessionId).transcriptRequests.staleJsonlPermissionCleanups.contains(dedupKey))
        return;
    // Marked before the task starts, so a look that comes while the task is under way finds the
    // mark.
    m_parts.store.update(sessionId, [&](SessionNotes& notes) {
        notes.transcriptRequests.staleJsonlPermissionCleanups.insert(dedupKey);
    });
    m_parts.host.startMirrorTask([sessionId, tool, description](SessionMirror& mirror) {
        mirror.markSinglePermissionConsumedByDedup(sessionId, tool, description, QStringLiteral("pending"));
    });
}

// Settles every card of the session at once. The list is taken up front, since the cards are gone
// from the board by the time their rows are consumed. `done` changes only the reason given to the
// publisher.
void TranscriptRequests::resolve(const ConversationInfo& record, bool done, const QDateTime& now)
{
    const QString& sid = record.sessionId;
    const QList<PermissionInfo> resolved = d->m_parts.cards.ofSession(sid);
    // A loop of its own, so all resolutions are on record before the mirror, the publisher or a
    // waitEnded receiver is involved.
    for (const PermissionInfo& card : resolved)
        d->m_parts.resolutions.record(sid, card.dedupKey, now);
    for (const PermissionInfo& card : resolved) {
        // The mirror may be absent. Marking is a direct call on it, while the dismissal goes
        // through startMirrorTask with its own copy of the card.
        if (SessionMirror* const mirror = d->m_parts.host.mirror())
            mirror->markPermissionResolved(card.sessionId, card.dedupKey, now);
        d->m_parts.host.startMirrorTask([card](SessionMirror& mirror) {
            mirror.pushPermissionResolvedDismiss(card.sessionId, card.tool, card.description);
        });
    }
    d->m_parts.publisher.cancel(resolved, done ? QStringLiteral("jsonl-done") : QStringLiteral("jsonl-resolved"));
    // A directly connected receiver runs here, while the cards and first sightings are still in
    // place.
    emit waitEnded(sid);
    // Only the first sightings go; the marks of retired stale requests stay, unlike in end.
    d->m_parts.store.reset(sid, &TranscriptRequestNotes::codexPermissionFirstSeen);
    d->m_parts.cards.removeSession(sid);
    if (!d->m_parts.host.mirror())
        return;
    // For Codex just the rows of the cards listed above are consumed; for other agents the whole
    // session's pending rows are, with or without a card.
    if (record.agentType == AgentType::codex)
        d->m_parts.publisher.consume(resolved, QStringLiteral("pending"));
    else
        d->m_parts.host.startMirrorTask(
            [sid](SessionMirror& mirror) { mirror.markPermissionsConsumedForSession(sid, QStringLiteral("pending")); });
}

// Unlike resolve, this records nothing as resolved, emits no waitEnded and makes no mirror calls
// of its own.
void TranscriptRequests::end(const ConversationInfo& record, const QDateTime& now)
{
    const QString& sid = record.sessionId;
    const QList<PermissionInfo> cards = d->m_parts.cards.ofSession(sid);
    // Tested before anything is touched: if one Codex prompt must outlast the transcript's word,
    // the notes, cards and resolutions of the whole session stay as they are.
    if (record.agentType == AgentType::codex && d->m_codex.isAnyShownPastTranscriptResolve(cards, now)) {
        debugLog(QStringLiteral("PERM-JSONL-RESOLVE-SUPPRESSED-VISIBLE-CODEX-PROMPT sid=") + sid);
        return;
    }
    // Cleared even when the session has no cards, so a later request with the same key is stamped
    // afresh and can be retired as stale again.
    d->m_parts.store.update(sid, [](SessionNotes& notes) {
        notes.transcriptRequests.staleJsonlPermissionCleanups.clear();
        notes.transcriptRequests.codexPermissionFirstSeen.clear();
    });
    if (!cards.isEmpty()) {
        d->m_parts.publisher.cancel(cards, QStringLiteral("jsonl-resolved"));
        d->m_parts.cards.clearNotes(sid);
        d->m_parts.requests.clearKeys(sid);
        d->m_parts.cards.removeSession(sid);
    }
    // Outside the card check, because resolve leaves resolutions behind for a session whose cards
    // are already gone.
    d->m_parts.resolutions.forget(sid);
}

// The gates fall into three groups. codexArtifact, stale and codexScreenGone remove the matching
// cards and emit waitEnded. The middle ones, from resolvedAfterUpdate to grace, leave the wait
// open and pass the request to dismissUnlessVisible, some after asking for another check. pass
// changes nothing and at most writes a trace line.
void TranscriptRequests::settleGate(const MergePhases::TranscriptPermission& p, MergePhases::TranscriptGate gate,
                                    const QString& firstSeenKey, double seenFor, const ProcessSnapshot* processes)
{
    using MergePhases::TranscriptGate;
    const QString sid = p.sessionId();
    // May be null; the scans and rechecks are then skipped, but the rest of each gate still runs.
    CodexPermissionChecks* const checks = d->m_parts.codexChecks.get();
    // Not an unconditional keep: the request goes to dismissUnlessVisible under its dedup key.
    auto preserve = [&](const char* reason) {
        d->m_codex.dismissUnlessVisible(sid, p.dedupKey, QLatin1String(reason));
    };
    auto removeMatching = [&](const char* reason) {
        d->removeCards(p, QLatin1String(reason));
    };
    switch (gate) {
    case TranscriptGate::codexArtifact:
        // Handled both ways: by the matching cards first, then by dedup key through `preserve`.
        removeMatching("codex-transcript-artifact");
        preserve("codex-transcript-artifact");
        emit waitEnded(sid);
        debugLog(QStringLiteral("PERM-SKIP-CODEX-TRANSCRIPT-ARTIFACT sid=") + sid);
        return;
    case TranscriptGate::stale:
        removeMatching("stale-jsonl");
        emit waitEnded(sid);
        // The cards are removed on every pass through this gate, but the backend row is consumed
        // only the first time for this dedup key.
        d->retireStale(sid, p.tool, p.description, p.dedupKey);
        debugLog(QStringLiteral("PERM-SKIP-STALE-JSONL sid=") + sid + QStringLiteral(" age=") +
                 QString::number(static_cast<qint64>(p.age)));
        return;
    case TranscriptGate::codexScreenGone:
        removeMatching("codex-jsonl-screen-gone");
        // Rows are consumed only once a read screen shows no prompt; an unread one leaves them pending.
        if (!p.matchingCards.isEmpty() && p.screenState == false)
            d->m_parts.publisher.consume(p.matchingCards, QStringLiteral("pending"));
        emit waitEnded(sid);
        debugLog(QStringLiteral("PERM-SKIP-CODEX-JSONL-SCREEN-GONE sid=") + sid + QStringLiteral(" visible=") +
                 describeOptionalFlag(p.screenState));
        return;
    case TranscriptGate::resolvedAfterUpdate:
        preserve("codex-jsonl-resolved-after-update");
        debugLog(QStringLiteral("PERM-SKIP-CODEX-JSONL-RESOLVED-AFTER-UPDATE sid=") + sid);
        return;
    // The scan requested here names no request, unlike the one for screenUnconfirmed, which passes
    // on the session, file and command to look for.
    case TranscriptGate::visibleRequired:
        if (checks)
            checks->scanVisibleCodexPermissions(QStringLiteral("jsonl-visible-required"));
        preserve("codex-jsonl-visible-required");
        debugLog(QStringLiteral("PERM-SKIP-CODEX-JSONL-REQUIRES-VISIBLE sid=") + sid + QStringLiteral(" tool=") +
                 p.tool);
        return;
    case TranscriptGate::screenUnconfirmed:
        if (checks)
            checks->requestImmediateCodexScreenScan(sid, p.dedupKey, p.record.sessionFile, p.record.projectPath,
                                                    p.description, p.command,
                                                    QStringLiteral("jsonl-screen-unconfirmed"));
        preserve("codex-jsonl-screen-unconfirmed");
        debugLog(QStringLiteral("PERM-SKIP-CODEX-JSONL-SCREEN-UNCONFIRMED sid=") + sid);
        return;
    case TranscriptGate::pretoolProgress:
        preserve("codex-jsonl-pretool-progress");
        debugLog(QStringLiteral("PERM-SKIP-CODEX-JSONL-PRETOOL sid=") + sid);
        return;
    case TranscriptGate::grace:
        // The delay is what is left of one second: a request seen for 0.25 s is checked again in
        // 0.75 s. firstSeenKey goes along to identify the sighting.
        if (checks)
            checks->scheduleCodexPermissionRecheck(sid, p.dedupKey, firstSeenKey, p.record.sessionFile,
                                                   1.0 - seenFor, QStringLiteral("jsonl-grace"));
        preserve("codex-jsonl-grace");
        // The two times differ: `age` comes with the request, `seenFor` from the caller. Both are
        // in seconds and printed as whole milliseconds, so 0.25 shows as 250.
        debugLog(QStringLiteral("PERM-SKIP-CODEX-JSONL-GRACE sid=") + sid + QStringLiteral(" ageMs=") +
                 QString::number(static_cast<qint64>(p.age * 1000)) + QStringLiteral(" seenMs=") +
                 QString::number(static_cast<qint64>(seenFor * 1000)));
        return;
    case TranscriptGate::pass:
        // Only a Codex request without a card yet and with a known command is looked up; this
        // affects the trace alone.
        if (p.isCodex() && !p.alreadyPresent && !p.command.isEmpty()) {
            // The terminal noted for the session comes first, then the one noted for its
            // execution; with neither, the lookup gets an empty name.
            const QString tty = d->m_parts.store.notes(sid).terminal.tty.value_or(
                d->m_parts.store.notes(sid).execution.tty.value_or(QString()));
            if (MergePredicates::isCodexCommandRunning(processes, tty, p.command) == true)
                debugLog(QStringLiteral("PERM-PRESERVE-CODEX-JSONL-VISIBLE-PROCESS sid=") + sid);
        }
        return;
    }
}
