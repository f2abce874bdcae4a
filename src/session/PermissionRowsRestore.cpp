/*
 * Turns pending permission rows kept by the backend into cards again. The fetched rows first pass
 * through a filter that leaves each Codex session its newest batch, then through `restore`, where
 * the first check that applies decides whether a row becomes a card, is consumed, or is left
 * untouched. Changes to the backend go out as mirror tasks, while cards and the published record
 * are changed directly. What is known of a session's agent and state steers the Codex checks, so a
 * row of an unknown session is handled like one of any other agent.
 */
#include "session/PermissionRowsRestore.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/ConversationRecords.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoardHost.h"
#include "session/PermissionExecutionLink.h"
#include "session/PermissionRequests.h"
#include "session/PermissionResolutions.h"
#include "session/ScreenText.h"
#include "session/SessionHelpers.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"

#include <QHash>
#include <QPointer>
#include <QSet>

using SessionInternal::secondsBetween;

namespace {

// Used both for the backend's consuming and for the local filter. The two must agree, or cards
// would come up for rows just consumed.
constexpr double kCodexBatchWindowSecs = 3.0;

// A request answered this recently gets no card, even if the backend still lists its row as
// pending.
constexpr double kRecentResolutionSecs = 15.0;
// Separates a Codex row that is left for later from one that is consumed, when its session is not
// seen waiting on a permission.
constexpr double kCodexFreshSecs = 30.0;

/// "Tool|{"description":...}": the key a restored row is known by.
QString restoreKey(const PendingPermissionRow& row)
{
    // A missing description and an empty one give the same key.
    return descriptionKey(row.tool, row.description.value_or(QString()));
}

/// A card of this run stands for the row, whatever key its own side gave it.
bool showsRow(const QList<PermissionInfo>& cards, const PendingPermissionRow& row)
{
    return std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
        return card.sessionId == row.sessionId && card.tool == row.tool &&
               card.description == row.description.value_or(QString());
    });
}

/// Session id → the newest creation time among its rows that have one.
QHash<QString, QDateTime> newestCreatedAtBySession(const QList<PendingPermissionRow>& rows)
{
    // A session whose rows all lack a time is absent from the result, and the batch filter then
    // drops none of its rows.
    QHash<QString, QDateTime> newest;
    for (const PendingPermissionRow& row : rows)
        if (row.createdAt && (!newest.contains(row.sessionId) || *row.createdAt > newest.value(row.sessionId)))
            newest.insert(row.sessionId, *row.createdAt);
    return newest;
}

}  // namespace

PermissionRowsRestore::PermissionRowsRestore(PermissionBoardParts parts, PermissionExecutionLink& executionLink,
                                             QObject* parent)
    : QObject(parent), m_parts(std::move(parts)), m_executionLink(executionLink)
{
}

void PermissionRowsRestore::restoreOnce()
{
    // Without a mirror `m_done` stays false, so a later call can still fetch.
    if (!m_parts.host.mirror() || m_done)
        return;
    // Set before the answer arrives, so a second call in the meantime starts no second fetch. The
    // guarded pointer below covers an answer that comes after this object is gone.
    m_done = true;
    m_parts.host.startMirrorTask([self = QPointer<PermissionRowsRestore>(this)](SessionMirror& mirror) {
        mirror.fetchPendingPermissionRows(kMaxAgeSecs, [self](const QList<PendingPermissionRow>& rows) {
            if (self)
                self->keepNewestCodexBatches(rows);
        });
    });
}

void PermissionRowsRestore::keepNewestCodexBatches(const QList<PendingPermissionRow>& rows)
{
    // The agent is looked up in the published list. Rows of a session not listed there are not
    // thinned out.
    QSet<QString> codexSessions;
    for (const ConversationInfo& conversation : m_parts.store.published())
        if (conversation.agentType == AgentType::codex)
            codexSessions.insert(conversation.sessionId);
    QList<PendingPermissionRow> codexRows;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(codexRows),
                 [&](const PendingPermissionRow& row) { return codexSessions.contains(row.sessionId); });
    const QHash<QString, QDateTime> newest = newestCreatedAtBySession(codexRows);
    // The session id is copied into each task, since the hash is local and may be gone when the
    // task runs.
    for (auto it = newest.cbegin(); it != newest.cend(); ++it)
        m_parts.host.startMirrorTask([sessionId = it.key()](SessionMirror& mirror) {
            mirror.consumeOlderPermissionBatchRows(sessionId, kCodexBatchWindowSecs);
        });
    QList<PendingPermissionRow> kept;
    // With a newest row at 12:00:10, one from 12:00:07 is kept and one from 12:00:06 is dropped.
    // Rows without a time cannot be placed in a batch and are kept.
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(kept), [&](const PendingPermissionRow& row) {
        return !row.createdAt || !newest.contains(row.sessionId) ||
               secondsBetween(*row.createdAt, newest.value(row.sessionId)) <= kCodexBatchWindowSecs;
    });
    restore(kept, kMaxAgeSecs);
}

void PermissionRowsRestore::restore(const QList<PendingPermissionRow>& rows, double maxAgeSecs)
{
    const QDateTime now = m_parts.clock->now();
    // Consumes by row id where there is one; without an id, or when `byDedup` is set, by session,
    // tool and description. The task holds its own copy of the row, as the caller's list may be
    // gone by then.
    const auto consumeRow = [this](const PendingPermissionRow& row, bool byDedup) {
        m_parts.host.startMirrorTask([row, byDedup](SessionMirror& mirror) {
            if (row.id && !byDedup)
                mirror.markSinglePermissionConsumed(*row.id, QStringLiteral("pending"));
            else
                mirror.markSinglePermissionConsumedByDedup(row.sessionId, row.tool, row.description.value_or(QString()),
                                                           QStringLiteral("pending"));
        });
    };
    for (const PendingPermissionRow& row : rows) {
        const QString& sid = row.sessionId;
        // A question must not come back as a permission card: `restoreRow` offers only Yes and No,
        // not the question's own choices.
        if (row.tool == QLatin1String("AskUserQuestion")) {
            debugLog(QStringLiteral("PERM-RESTORE-SKIP-QUESTION sid=") + sid);
            m_parts.host.startMirrorTask([row](SessionMirror& mirror) {
                mirror.discardAskUserQuestionPermission(row.sessionId, row.id, row.description);
            });
            continue;
        }
        // Age is tested before the card lookup, so a stale row is consumed even while a card
        // stands for it. A row without a creation time never counts as stale.
        if (row.createdAt && secondsBetween(*row.createdAt, now) > maxAgeSecs) {
            debugLog(QStringLiteral("PERM-RESTORE-SKIP-STALE sid=") + sid);
            consumeRow(row, false);
            continue;
        }
        const QString key = restoreKey(row);
        // Such a row is only passed over: its backend entry is not consumed here.
        if (containsSessionPermissionKey(m_parts.cards.rows(), sid, key) || showsRow(m_parts.cards.rows(), row) ||
            m_parts.resolutions.wasRecentlyResolved(sid, key, kRecentResolutionSecs))
            continue;
        const auto conversation = m_parts.host.hookConversation(sid);
        const QString description = row.description.value_or(QString());
        const bool bash = row.tool == QLatin1String("Bash");
        // Tested on any Bash row, also where the session's agent is unknown. The signal goes out
        // before the row is consumed.
        if (bash && isCodexTranscriptArtifactText(description)) {
            emit artifactRowFound(sid, key);
            debugLog(QStringLiteral("PERM-RESTORE-SKIP-CODEX-TRANSCRIPT-ARTIFACT sid=") + sid);
            consumeRow(row, false);
            continue;
        }
        // With no conversation found this is false, and the row is restored without a screen or
        // state check.
        const bool codex = conversation && conversation->agentType == AgentType::codex;
        bool confirmed = false;
        const QString command = normalizedPermissionCommand(description);
        // A desktop originator or an empty command skips the screen check and falls through to the
        // state check below.
        if (codex && bash && !isDesktopPermissionSource(conversation->originator) && !command.isEmpty()) {
            CodexPermissionChecks* const checks = m_parts.codexChecks.get();
            const std::optional<bool> shown =
                checks ? checks->codexScreenStateForSession(sid, command) : std::nullopt;
            // The comparison also holds for an absent answer, so both "not on the screen" and
            // "cannot tell" defer the row. It is not consumed, and a scan of the visible prompts
            // is asked for instead.
            if (shown != true) {
                if (checks)
                    checks->scanVisibleCodexPermissions(QStringLiteral("restore-bash-visible-check"));
                debugLog(QStringLiteral("PERM-RESTORE-DEFER-CODEX-BASH-UNCONFIRMED sid=") + sid +
                         QStringLiteral(" visible=") +
                         (shown ? QStringLiteral("Optional(false)") : QStringLiteral("nil")));
                continue;
            }
            confirmed = true;
        }
        // From here a Codex row needs either its command on the screen or a session already
        // waiting on a permission.
        if (!codex || confirmed || conversation->state == SessionState::permission) {
            restoreRow(row, key);
            continue;
        }
        // A row 20 s old may be ahead of its session's state and is left alone; one 45 s old is
        // consumed. A row without a time takes the second branch.
        if (row.createdAt && secondsBetween(*row.createdAt, now) < kCodexFreshSecs) {
            debugLog(QStringLiteral("PERM-RESTORE-DEFER-CODEX-FRESH sid=") + sid);
        } else {
            debugLog(QStringLiteral("PERM-RESTORE-SKIP-CODEX-STALE sid=") + sid);
            consumeRow(row, true);
        }
    }
}

// No sound, event or push: the request was announced before the restart, and its backend row
// stays as it is.
void PermissionRowsRestore::restoreRow(const PendingPermissionRow& row, const QString& key)
{
    const QString& sid = row.sessionId;
    const QDateTime now = m_parts.clock->now();
    const auto conversation = m_parts.host.hookConversation(sid);
    // The card keeps the row's creation time, so its age is that of the request and not of the
    // restart. With no conversation known, the project is empty and the agent falls back to
    // Claude.
    PermissionInfo card{
        .tool = row.tool,
        .description = row.description.value_or(QString()),
        .sessionId = sid,
        .project = conversation ? conversation->projectName : QString(),
        .receivedAt = row.createdAt.value_or(now),
        .agentType = conversation ? conversation->agentType : AgentType::claude,
        .isWorktree = conversation && conversation->isWorktree,
        .worktreeName = conversation ? conversation->worktreeName : std::nullopt,
        .branchName = conversation ? conversation->branchName : std::nullopt,
        .question = QStringLiteral("Allow ") + row.tool + u'?',
        .options = {{QStringLiteral("1"), QStringLiteral("Yes")}, {QStringLiteral("2"), QStringLiteral("No")}},
        .dedupKey = key};
    // The card is in the list before decision polling starts, so a decision that comes in has a
    // card to settle. The time noted as shown is now, not the row's own time.
    m_parts.cards.append(card);
    m_parts.cards.noteShown(sid, now);
    m_parts.requests.noteKey(sid, key);
    m_parts.host.startMirrorTask([sid](SessionMirror& mirror) { mirror.startDecisionPolling(sid); });
    m_executionLink.watch();
    m_parts.store.editPublished(
        sid, [&](ConversationInfo& record) { record = awaitingPermissionRecord(record, row.tool, row.description); });
}
