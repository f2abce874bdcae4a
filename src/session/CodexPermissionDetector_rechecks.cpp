// After a decision on a Codex approval the rollout is watched for a minute: a cancelled or
// finished turn goes to the lifecycle, a request the rollout no longer holds leaves the island,
// and a denial the rollout has not followed 15 s later forces the turn's cancellation.

#include "session/PermissionBoard.h"
#include "session/CodexPermissionDetectorPrivate.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/PendingPermissions.h"
#include "session/SessionHelpers.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"

#include <QFileInfo>

using ConversationReader::AgentType;
using ConversationReader::SessionState;

namespace {

// Compared with a recheck's planned delay, not with measured time. A recheck planned at exactly 15
// s already qualifies.
constexpr double kForcedCancelAfterSecs = 15.0;
// Slack for writes that belong to the decision itself. For a decision at 10:00:00.000, a file
// dated 10:00:01.000 still counts as unchanged and one dated 10:00:01.001 as changed.
constexpr qint64 kRolloutChangedMillis = 1000;

// Matches parts of words in any case. "deny" and "denied" are both needed, as neither contains the
// other; "cancel" also covers "Cancelled".
bool isDenialText(const QString& decision)
{
    const QString lower = decision.toLower();
    return lower.contains(QLatin1String("deny")) || lower.contains(QLatin1String("denied")) ||
           lower.contains(QLatin1String("cancel"));
}

// The state can hold a request in the single field or in the list, so both are asked.
bool holdsRequest(const CodexRolloutRead& read)
{
    return read.state.pendingPermission || !read.state.pendingPermissions.isEmpty();
}

}  // namespace

// Starts one timer for each delay. Each recheck reads the rollout anew, and the first one that
// reaches a verdict ends the watch along with its remaining timers. Without an existing transcript
// there is nothing to read, and no watch starts.
void CodexPermissionDetector::scheduleCodexPostDecisionRechecks(const QString& sessionId,
                                                                const QString& transcriptPath,
                                                                const QString& decision)
{
    if (transcriptPath.isEmpty() || !QFileInfo::exists(transcriptPath))
        return;
    auto watch = std::make_shared<PostDecisionWatch>();
    // Tells this decision from a later one in the same session. The background read carries the
    // number along, and applyPostDecisionRecheck drops a result whose number no longer fits.
    watch->id = ++m_watchCounter;
    watch->sessionId = sessionId;
    watch->transcriptPath = transcriptPath;
    watch->decision = decision;
    watch->decidedAt = m_clock->now();
    watch->isDenial = isDenialText(decision);
    // Delays are in seconds and may be fractions: 0.5 becomes 500 ms.
    for (double delay : postDecisionRecheckDelays)
        watch->timers.append(m_clock->startTimer(std::chrono::milliseconds(static_cast<qint64>(delay * 1000)), false,
                                                 [this, sessionId, delay] { runPostDecisionRecheck(sessionId, delay); }));
    m_postDecisionWatches.insert(sessionId, watch);  // the older decision's timers go with it
}

void CodexPermissionDetector::endPostDecisionWatch(const QString& sessionId)
{
    m_postDecisionWatches.remove(sessionId);
}

// The id is taken by value because the caller's string lives in a timer callback, and ending the
// watch can release that timer while this method still uses the id.
void CodexPermissionDetector::runPostDecisionRecheck(QString sessionId, double delay)
{
    const auto watch = m_postDecisionWatches.value(sessionId);
    if (!watch)
        return;
    const auto conversation = conversationFor(sessionId);
    // A session that is gone, or neither active nor waiting for permission, has no decision left
    // to follow.
    if (!conversation || conversation->agentType != AgentType::codex ||
        (conversation->state != SessionState::active && conversation->state != SessionState::permission)) {
        endPostDecisionWatch(sessionId);
        return;
    }
    runInBackground([probes = m_probes, sessionId, id = watch->id, path = watch->transcriptPath, delay](const auto& post) {
        // Without a reader the rollout is treated as one with nothing in it.
        CodexRolloutRead read = probes.readRollout ? probes.readRollout(path) : CodexRolloutRead{};
        post([=, read = std::move(read)](CodexPermissionDetector& self) {
            self.applyPostDecisionRecheck(sessionId, id, delay, read);
        });
    });
}

// The order matters: a cancelled turn first, then a completed one, and only then the question
// whether a request is still open. The first two end the watch; the last either waits for the next
// timer or dismisses the cards.
void CodexPermissionDetector::applyPostDecisionRecheck(const QString& sessionId, quint64 watchId, double delay,
                                                       const CodexRolloutRead& read)
{
    // This copy of the shared pointer keeps the watch alive to the end of the method. The calls
    // below remove it from the map and go on using its fields.
    const auto watch = m_postDecisionWatches.value(sessionId);
    if (!watch || watch->id != watchId)
        return;  // a newer decision, or a watch that ended while the rollout was read
    const QString& path = watch->transcriptPath;
    // Not forced here: the rollout itself has to show the cancellation.
    if (m_lifecycle.codexCancelledFromJSONL(sessionId, path, read.state, false, read.modified)) {
        endPostDecisionWatch(sessionId);
        m_refresh.throttledRefresh();
        return;
    }
    if (m_lifecycle.codexCompletedFromJSONL(sessionId, path, read)) {
        endPostDecisionWatch(sessionId);
        return;
    }
    const bool cardsShown = std::any_of(m_board.pendingPermissions().begin(), m_board.pendingPermissions().end(),
                                        [&](const PermissionInfo& card) { return card.sessionId == sessionId; });
    // Settling needs two things: a rollout without a request, and a card still shown by the board
    // or the session's notes. With no request and no card there is nothing to dismiss, yet the
    // watch goes on, since the turn may still end or be cancelled.
    if (holdsRequest(read) || (!cardsShown && !m_store.notes(sessionId).card.shown))
        waitAfterDecision(*watch, delay, read);
    else
        settleResolvedAfterDecision(*watch, delay);
}

void CodexPermissionDetector::waitAfterDecision(const PostDecisionWatch& watch, double delay,
                                                const CodexRolloutRead& read)
{
    const QString sessionId = watch.sessionId;
    const QString tail = QStringLiteral(" sid=") + sessionId + QStringLiteral(" reason=") + watch.decision +
                         QStringLiteral(" delay=") + decimalText(delay);
    const auto conversation = conversationFor(sessionId);
    // The date from the read comes first, then the session's last change. With neither, the date
    // is invalid and the rollout counts as unchanged, so a denial can still be forced.
    const QDateTime fileDate = read.modified ? *read.modified : conversation ? conversation->lastModified : QDateTime();
    const bool rolloutChanged = fileDate.isValid() && fileDate > watch.decidedAt.addMSecs(kRolloutChangedMillis);
    // The forcing call comes last because it acts on the session; the tests before it must all
    // hold. A denial at 15 s with an unchanged rollout is forced, while one at 5 s, or one
    // followed by new lines, is left to the normal course. If the lifecycle refuses, the recheck
    // counts as pending.
    if (watch.isDenial && delay >= kForcedCancelAfterSecs && !rolloutChanged &&
        m_lifecycle.codexCancelledFromJSONL(sessionId, watch.transcriptPath, read.state, true, read.modified)) {
        debugLog(QStringLiteral("codex post-permission deny forced-cancel") + tail);
        endPostDecisionWatch(sessionId);
        m_refresh.throttledRefresh();
        return;
    }
    debugLog(QStringLiteral("codex post-permission recheck pending") + tail);
    // The last entry must be the largest delay. Otherwise the watch would end here while later
    // timers were still due.
    if (delay >= postDecisionRecheckDelays.back())
        endPostDecisionWatch(sessionId);
}

// Runs once per watch, as it ends the watch itself.
void CodexPermissionDetector::settleResolvedAfterDecision(const PostDecisionWatch& watch, double delay)
{
    const QString sessionId = watch.sessionId;
    // Only shell escalations are proven over by the rollout; MCP and edit approvals stay.
    QList<PermissionInfo> resolved = filterPermissionsBySession(m_board.pendingPermissions(), sessionId);
    // Cards removed from this list stay up. If the session has only MCP or edit cards the list is
    // empty, but the board is still told and the watch still ends.
    resolved.removeIf([](const PermissionInfo& card) { return isCodexApprovalTool(card.tool, card.description); });
    const QString tail = QStringLiteral(" sid=") + sessionId + QStringLiteral(" reason=") + watch.decision +
                         QStringLiteral(" delay=") + decimalText(delay) + QStringLiteral(" removed=") +
                         QString::number(resolved.size());
    endPostDecisionWatch(sessionId);
    m_board.settleResolvedCodexEscalation(sessionId, resolved, QStringLiteral("codex-escalation-resolved"));
    debugLog(QStringLiteral("codex post-permission resolved-empty dismissed") + tail);
}
