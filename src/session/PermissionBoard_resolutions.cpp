/*
 * Closes permission requests: it notes them as resolved, drops their cards and deferred syncs, and
 * has the mirror retire their rows. Many of the methods only pass a call on to m_resolutions or
 * m_publisher, so that callers deal with the board alone. The others decide whether a request may
 * go at all; for Codex they can first ask whether its prompt is still on the screen, and a visible
 * prompt keeps the request. Mirror work is mostly handed over as tasks that carry their own copies
 * of the data.
 */
#include "session/PermissionBoard.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/CodexMcpCandidates.h"
#include "session/ConversationRecords.h"
#include "session/PendingPermissionPublisher.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/PermissionResolutions.h"
#include "session/ScreenText.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;

namespace {

// The age in seconds below which a pending Codex Bash card is checked against the screen before
// its row is retired.
constexpr double kFreshBashConsumeSecs = 75.0;

}  // namespace

void PermissionBoard::deferPermissionSync(const ConversationInfo& conversation, const PermissionInfo& card,
                                          double delaySecs)
{
    m_publisher->defer(conversation, card, delaySecs);
}

void PermissionBoard::recordResolvedPermission(const QString& sessionId, const QString& dedupKey, const QDateTime& at)
{
    m_resolutions->record(sessionId, dedupKey, at);
}

bool PermissionBoard::wasPermissionRecentlyResolved(const QString& sessionId, const QString& dedupKey,
                                                    double windowSecs)
{
    return m_resolutions->wasRecentlyResolved(sessionId, dedupKey, windowSecs);
}

bool PermissionBoard::wasPermissionResolvedSince(const QString& sessionId, const QString& dedupKey,
                                                 const QDateTime& since, double toleranceSecs) const
{
    return m_resolutions->wasResolvedSince(sessionId, dedupKey, since, toleranceSecs);
}

void PermissionBoard::forgetResolvedPermissions(const QString& sessionId)
{
    m_resolutions->forget(sessionId);
}

void PermissionBoard::cancelDeferredPermissionSync(const QString& sessionId, const QString& dedupKey,
                                                   const QString& reason)
{
    m_publisher->cancel(sessionId, dedupKey, reason);
}

void PermissionBoard::cancelDeferredPermissionSyncs(const QList<PermissionInfo>& cards, const QString& reason)
{
    m_publisher->cancel(cards, reason);
}

// Without a backend there is no row to retire, and no reason to look at a screen for one.
void PermissionBoard::consumePendingPermission(const QList<PermissionInfo>& cards, const QString& status)
{
    if (!m_host.mirror())
        return;
    // Read once, so that all cards of the call are measured against the same moment.
    const QDateTime now = m_clock->now();
    for (const PermissionInfo& card : cards) {
        // Only a fresh, pending Codex Bash card takes this detour: one that came 74 seconds ago is
        // checked, one of 75 seconds is consumed without a look.
        if (status == QLatin1String("pending") && card.agentType == AgentType::codex &&
            card.tool == QLatin1String("Bash") && secondsBetween(card.receivedAt, now) < kFreshBashConsumeSecs) {
            const QString command = normalizedPermissionCommand(card.description);
            // No value means that the screen could not be asked, either because no command is left
            // after normalizing or because there are no Codex checks.
            const std::optional<bool> visible =
                command.isEmpty() || !m_host.codexChecks()
                    ? std::nullopt
                    : m_host.codexChecks()->codexScreenStateForSession(card.sessionId, command);
            // An optional without a value is not equal to false, so both "visible" and "unknown"
            // keep the row. Only a definite "not visible" lets a fresh card be consumed.
            if (visible != false) {
                if (m_host.codexChecks())
                    m_host.codexChecks()->scanVisibleCodexPermissions(
                        QStringLiteral("consume-fresh-bash-visible-unknown"));
                debugLog(QStringLiteral("PERM-CONSUME-SKIP-FRESH-CODEX-BASH sid=") + card.sessionId +
                         QStringLiteral(" visible=") + (visible ? QStringLiteral("true") : QStringLiteral("nil")));
                // Leaves out this card alone; the rest of the list is still worked through.
                continue;
            }
        }
        m_host.startMirrorTask([card, status](SessionMirror& mirror) {
            mirror.markSinglePermissionConsumedByDedup(card.sessionId, card.tool, card.description, status);
        });
    }
}

void PermissionBoard::dismissCodexPermissionUnlessVisible(const QString& sessionId, const QString& dedupKey,
                                                          const QString& reason)
{
    // Only reasons with one of these words can be overruled by the screen. The test is for a part
    // of the text in any letter case, so "Grace-expired" counts too, while other reasons dismiss
    // without a look.
    const QString lower = reason.toLower();
    if ((lower.contains(QLatin1String("grace")) || lower.contains(QLatin1String("screen-unconfirmed"))) &&
        m_host.codexChecks() && m_host.codexChecks()->shouldPreserveVisibleCodexPermission(sessionId, dedupKey)) {
        debugLog(QStringLiteral("PERM-SUPPRESS-PRESERVE-VISIBLE-CODEX sid=") + sessionId + QStringLiteral(" reason=") +
                 reason);
        return;
    }
    // The deferred sync is cancelled first; left waiting, it could still go out for a request that
    // the next steps take down.
    cancelDeferredPermissionSync(sessionId, dedupKey, reason);
    clearSessionPermissionState(sessionId);
    m_terminalBindings.forgetScreen(sessionId);
    m_mcpCandidates->cancel(sessionId, dedupKey, reason);
    const bool changed = m_store.editPublished(sessionId, [](ConversationInfo& c) {
        if (c.state != SessionState::permission)
            return;
        // The resets come before the state, so that the row they return cannot overwrite `active`.
        c = withMergeResets(c);
        c.state = SessionState::active;
    });
    // The row is looked up afresh after the edit, so the mirror gets its new state and not an
    // earlier copy.
    if (changed)
        if (const auto index = firstIndexOfSession(m_store.published(), sessionId))
            m_host.startMirrorTask([published = m_store.published().at(*index)](SessionMirror& mirror) {
                mirror.syncSessionImmediately(published);
            });
}

bool PermissionBoard::wasRequestPermissionRecentlyResolved(const QString& sessionId, const QString& tool,
                                                           const QString& description,
                                                           const std::optional<QString>& requestId, double windowSecs)
{
    return m_resolutions->wasRequestRecentlyResolved(sessionId, tool, description, requestId, windowSecs);
}

// Clears the session's requests away without recording them as resolved, and even forgets earlier
// resolutions. resolveTranscriptPermissions is the one that records each card and tells the phone.
void PermissionBoard::endTranscriptRequests(const ConversationInfo& record, const QDateTime& now)
{
    const QString& sid = record.sessionId;
    const QList<PermissionInfo> cards = sessionPermissions(sid);
    // One Codex card whose prompt is still visible stops the whole cleanup, for the session's
    // other cards and its notes as well.
    if (record.agentType == AgentType::codex && std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
            return card.agentType == AgentType::codex && isCodexPermissionVisibleForJsonlResolve(card, now);
        })) {
        debugLog(QStringLiteral("PERM-JSONL-RESOLVE-SUPPRESSED-VISIBLE-CODEX-PROMPT sid=") + sid);
        return;
    }
    // Emptying the cleanup set lets retireStaleTranscriptRequest act again on a key it has already
    // handled.
    m_store.update(sid, [](SessionNotes& notes) {
        notes.requests.staleJsonlPermissionCleanups.clear();
        notes.requests.codexPermissionFirstSeen.clear();
    });
    if (!cards.isEmpty()) {
        cancelDeferredPermissionSyncs(cards, QStringLiteral("jsonl-resolved"));
        clearPermissionNotes(sid);
        removeSessionPermissions(sid);
    }
    m_resolutions->forget(sid);
}

void PermissionBoard::retireStaleTranscriptRequest(const QString& sessionId, const QString& tool,
                                                   const QString& description, const QString& dedupKey)
{
    // One task per key: the key is noted before the task starts, so repeated calls for the same
    // request do nothing until the set is cleared.
    if (m_store.notes(sessionId).requests.staleJsonlPermissionCleanups.contains(dedupKey))
        return;
    m_store.update(sessionId, [&](SessionNotes& notes) { notes.requests.staleJsonlPermissionCleanups.insert(dedupKey); });
    m_host.startMirrorTask([sessionId, tool, description](SessionMirror& mirror) {
        mirror.markSinglePermissionConsumedByDedup(sessionId, tool, description, QStringLiteral("pending"));
    });
}

void PermissionBoard::recordResolvedCodexBashCommand(const QString& sessionId, const QString& command,
                                                     const QDateTime& at)
{
    m_resolutions->recordCodexBashCommand(sessionId, command, at);
}

bool PermissionBoard::wasCodexBashCommandRecentlyResolved(const QString& sessionId, const QString& command,
                                                          double windowSecs)
{
    return m_resolutions->wasCodexBashCommandRecentlyResolved(sessionId, command, windowSecs);
}

void PermissionBoard::resolveTranscriptPermissions(const ConversationInfo& record, bool done, const QDateTime& now)
{
    const QString& sid = record.sessionId;
    // Held in a list of its own, because the cards are still needed for the mirror after
    // removeSessionPermissions has taken them off the board.
    const QList<PermissionInfo> resolved = sessionPermissions(sid);
    // Each card is recorded with the same `now` that the mirror gets below, so both sides agree on
    // the time of the resolution.
    for (const PermissionInfo& card : resolved)
        recordResolvedPermission(sid, card.dedupKey, now);
    for (const PermissionInfo& card : resolved) {
        if (SessionMirror* const mirror = m_host.mirror())
            mirror->markPermissionResolved(card.sessionId, card.dedupKey, now);
        m_host.startMirrorTask([card](SessionMirror& mirror) {
            mirror.pushPermissionResolvedDismiss(card.sessionId, card.tool, card.description);
        });
    }
    cancelDeferredPermissionSyncs(resolved, done ? QStringLiteral("jsonl-done") : QStringLiteral("jsonl-resolved"));
    clearSessionPermissionState(sid);
    m_store.reset(sid, &PermissionRequestNotes::codexPermissionFirstSeen);
    removeSessionPermissions(sid);
    // The board is already clean here, so a missing mirror skips nothing but the retiring of rows.
    if (!m_host.mirror())
        return;
    // Codex cards go one by one through consumePendingPermission, which can hold back a fresh
    // command that may still be on the screen. For other agents a single call covers the session.
    if (record.agentType == AgentType::codex)
        consumePendingPermission(resolved, QStringLiteral("pending"));
    else
        m_host.startMirrorTask(
            [sid](SessionMirror& mirror) { mirror.markPermissionsConsumedForSession(sid, QStringLiteral("pending")); });
}
