/*
 * Follows up a decision on a Codex approval by reading the rollout again at fixed delays. A timer
 * first checks that the session is still live, then a background read posts its result back to be
 * applied: a cancelled turn is tried first, a finished one next, and after those the watch either
 * waits on or settles the session's cards. All steps share the table of watches, and the watch id
 * ties a read to the decision that started it, so a late result cannot act for a newer decision.
 */
#include "session/CodexDecisionWatches.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/CodexPermissionRequests.h"
#include "session/CodexTranscriptTurns.h"
#include "session/ConversationRecords.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/SessionHelpers.h"
#include "session/SessionLifecycle.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"

#include <QFileInfo>
#include <QHash>
#include <QList>

namespace {

constexpr double kForcedCancelAfterSecs = 15.0;
constexpr qint64 kRolloutChangedMillis = 1000;

// The words are looked for anywhere and in any case, so "Denied by user" counts. The answer is
// what later allows a forced cancellation.
bool isDenialText(const QString& decision)
{
    const QString lower = decision.toLower();
    return lower.contains(QLatin1String("deny")) || lower.contains(QLatin1String("denied")) ||
           lower.contains(QLatin1String("cancel"));
}

bool holdsRequest(const CodexRolloutRead& read)
{
    return read.state.pendingPermission || !read.state.pendingPermissions.isEmpty();
}

}  // namespace

/// The watches and the steps of each recheck.
struct CodexDecisionWatches::Private {
    /// The rechecks of a session's latest decision.
    struct Watch {
        // Counted up for each new watch, so a read that comes back can tell its own watch from a
        // replacement under the same session id.
        quint64 id = 0;
        QString sessionId;
        QString transcriptPath;
        QString decision;
        QDateTime decidedAt;
        bool isDenial = false;
        // Held by the watch so that the rechecks still to come end with it: taking the watch out
        // of the table is all it takes to stop them.
        QList<std::shared_ptr<ClockTimer>> timers;
    };

    Private(const CodexDetectionParts& parts, ScanDispatch dispatch)
        : m_parts(parts), m_dispatch(*this, std::move(dispatch))
    {
    }

    void recheck(const QString& sessionId, double delay);
    void applyRecheck(const QString& sessionId, quint64 watchId, double delay, const CodexRolloutRead& read);
    void waitAfterDecision(const Watch& watch, double delay, const CodexRolloutRead& read);
    void settleResolved(const Watch& watch, double delay);

    const CodexDetectionParts m_parts;
    OwnedScanDispatch<Private> m_dispatch;
    QHash<QString, std::shared_ptr<Watch>> m_watches;
    quint64 m_watchCounter = 0;
};

CodexDecisionWatches::CodexDecisionWatches(const CodexDetectionParts& parts, ScanDispatch dispatch)
    : d(std::make_unique<Private>(parts, std::move(dispatch)))
{
}

CodexDecisionWatches::~CodexDecisionWatches() = default;

bool CodexDecisionWatches::isWatching(const QString& sessionId) const
{
    return d->m_watches.contains(sessionId);
}

void CodexDecisionWatches::watch(const QString& sessionId, const QString& transcriptPath, const QString& decision)
{
    // Without a rollout on disk there is nothing to recheck. Returning here also leaves a watch
    // already running for the session in place.
    if (transcriptPath.isEmpty() || !QFileInfo::exists(transcriptPath))
        return;
    auto watch = std::make_shared<Private::Watch>();
    watch->id = ++d->m_watchCounter;
    watch->sessionId = sessionId;
    watch->transcriptPath = transcriptPath;
    watch->decision = decision;
    watch->decidedAt = d->m_parts.clock->now();
    watch->isDenial = isDenialText(decision);
    // All timers start now and count from the decision, not from one another. Each passes on its
    // own delay, which later steps use to tell how far along the watch is; 15 becomes 15000 ms.
    for (double delay : recheckDelays)
        watch->timers.append(d->m_parts.clock->startTimer(std::chrono::milliseconds(static_cast<qint64>(delay * 1000)),
                                                          false, [self = d.get(), sessionId, delay] {
                                                              self->recheck(sessionId, delay);
                                                          }));
    d->m_watches.insert(sessionId, watch);  // the older decision's timers go with it
}

void CodexDecisionWatches::Private::recheck(const QString& sessionId, double delay)
{
    const auto watch = m_watches.value(sessionId);
    if (!watch)
        return;
    // The session is looked up afresh at each recheck, as the published list may have changed
    // since the decision. One that is gone, not Codex, or neither active nor waiting for
    // permission ends the watch and its remaining rechecks.
    const auto index = firstIndexOfSession(m_parts.store.published(), sessionId);
    const auto* conversation = index ? &m_parts.store.published().at(*index) : nullptr;
    if (!conversation || conversation->agentType != AgentType::codex ||
        (conversation->state != SessionState::active && conversation->state != SessionState::permission)) {
        m_watches.remove(sessionId);
        return;
    }
    // The background part works on copies of the probe, the path and the ids and touches no
    // member; state is used again only in the posted step. Without a probe an empty read is
    // applied.
    m_dispatch.run([read = m_parts.probes.readRollout, sessionId, id = watch->id, path = watch->transcriptPath,
                    delay](const auto& post) {
        CodexRolloutRead rollout = read ? read(path) : CodexRolloutRead{};
        post([=, rollout = std::move(rollout)](Private& self) {
            self.applyRecheck(sessionId, id, delay, rollout);
        });
    });
}

void CodexDecisionWatches::Private::applyRecheck(const QString& sessionId, quint64 watchId, double delay,
                                                 const CodexRolloutRead& read)
{
    // This copy of the pointer keeps the watch alive to the end of the method. The two steps at
    // the bottom take it by reference and may remove it from the table while still using it.
    const auto watch = m_watches.value(sessionId);
    if (!watch || watch->id != watchId)
        return;  // a newer decision, or a watch that ended while the rollout was read
    const QString& path = watch->transcriptPath;
    // The cancellation is not forced here, so it rests on what the rollout says; only
    // waitAfterDecision asks for a forced one.
    if (m_parts.lifecycle.codexTurns().applyCancelled(sessionId, path, read.state, false, read.modified)) {
        m_watches.remove(sessionId);
        m_parts.refresh.throttledRefresh();
        return;
    }
    if (m_parts.lifecycle.codexTurns().applyFinished(sessionId, path, read)) {
        m_watches.remove(sessionId);
        return;
    }
    const bool cardsShown = containsPermissionForSession(m_parts.board.cards().rows(), sessionId);
    // An open request in the rollout means waiting, and so does a session with no card on the
    // board or in its notes, as there is nothing to take away. Settling needs both: no open
    // request and a card that is shown.
    if (holdsRequest(read) || (!cardsShown && !m_parts.store.notes(sessionId).card.shown))
        waitAfterDecision(*watch, delay, read);
    else
        settleResolved(*watch, delay);
}

void CodexDecisionWatches::Private::waitAfterDecision(const Watch& watch, double delay, const CodexRolloutRead& read)
{
    const QString sessionId = watch.sessionId;
    const QString tail = QStringLiteral(" sid=") + sessionId + QStringLiteral(" reason=") + watch.decision +
                         QStringLiteral(" delay=") + decimalText(delay);
    const auto index = firstIndexOfSession(m_parts.store.published(), sessionId);
    // The date that came with the read goes first, then the published session's. With neither, the
    // date is invalid and the rollout counts as unchanged.
    const QDateTime fileDate = read.modified ? *read.modified
                               : index       ? m_parts.store.published().at(*index).lastModified
                                             : QDateTime();
    // The margin keeps a write made around the decision from passing for a reaction to it. For a
    // decision at 12:00:00.000, a file date of 12:00:01.000 is still unchanged and 12:00:01.001 is
    // a change.
    const bool rolloutChanged = fileDate.isValid() && fileDate > watch.decidedAt.addMSecs(kRolloutChangedMillis);
    // Of the delays in use, only the 15 s and 60 s rechecks can get here. If the lifecycle does
    // not take the forced cancellation, the watch goes on as pending.
    if (watch.isDenial && delay >= kForcedCancelAfterSecs && !rolloutChanged &&
        m_parts.lifecycle.codexTurns().applyCancelled(sessionId, watch.transcriptPath, read.state, true,
                                                      read.modified)) {
        debugLog(QStringLiteral("codex post-permission deny forced-cancel") + tail);
        m_watches.remove(sessionId);
        m_parts.refresh.throttledRefresh();
        return;
    }
    debugLog(QStringLiteral("codex post-permission recheck pending") + tail);
    // No timer is left after the last delay, so a watch kept beyond it would make isWatching
    // answer true with nothing to end it.
    if (delay >= recheckDelays.back())
        m_watches.remove(sessionId);
}

void CodexDecisionWatches::Private::settleResolved(const Watch& watch, double delay)
{
    const QString sessionId = watch.sessionId;
    // Only shell escalations are proven over by the rollout; MCP and edit approvals stay.
    QList<PermissionInfo> resolved = filterPermissionsBySession(m_parts.board.cards().rows(), sessionId);
    resolved.removeIf([](const PermissionInfo& card) { return isCodexApprovalTool(card.tool, card.description); });
    const QString tail = QStringLiteral(" sid=") + sessionId + QStringLiteral(" reason=") + watch.decision +
                         QStringLiteral(" delay=") + decimalText(delay) + QStringLiteral(" removed=") +
                         QString::number(resolved.size());
    // The watch ends before the cards are settled, so code run by the settlement already finds the
    // session unwatched. The settlement is called even when the filter above left no card.
    m_watches.remove(sessionId);
    m_parts.board.codexRequests().settleResolvedEscalation(sessionId, resolved,
                                                           QStringLiteral("codex-escalation-resolved"));
    debugLog(QStringLiteral("codex post-permission resolved-empty dismissed") + tail);
}
