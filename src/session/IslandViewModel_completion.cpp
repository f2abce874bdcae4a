/*
 * Decides what a finished turn leads to. A Codex child session gets no card of its own, and a
 * session with running subagents has its finished record put aside in the notes. In the remaining
 * case the turn is synced to the mirror, and a card and highlight appear if there is something to
 * show. The subagent total that drives this choice is worked out from the record, the published
 * list and the attached subagents.
 */
#include "session/IslandViewModel.h"

#include "platform/DebugTrace.h"
#include "session/LifecycleSteps.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"

using ConversationReader::ConversationInfo;

namespace {

constexpr double kDoneCardSecs = 5.0;

}  // namespace

// The published children and the attached list can name the same subagents, so the larger count is
// taken instead of the sum. With 1 running Claude subagent, 2 published children, 3 live attached
// ones and a recorded count of 2, the result is max(1 + max(2, 3), 2) = 4.
qint64 IslandViewModel::runningSubagentTotal(const ConversationInfo& conversation) const
{
    const qint64 claude = std::count_if(conversation.claudeSubAgents.begin(), conversation.claudeSubAgents.end(),
                                        [](const auto& sub) { return sub.isRunning; });
    const auto live = [](const ConversationInfo& c) { return ConversationReader::SessionStates::isLive(c.state); };
    const qint64 codexChildren = std::count_if(conversations().begin(), conversations().end(), [&](const auto& c) {
        return c.sessionId != conversation.sessionId && live(c) &&
               codexParentSessionId(c) == conversation.sessionId;
    });
    const auto attached = m_subAgentsByParent.value(conversation.sessionId);
    const qint64 listed = std::count_if(attached.begin(), attached.end(), live);
    return std::max(claude + std::max(codexChildren, listed), conversation.runningSubagentCount);
}

// The index must still point at the session's entry in the published list, which is read again
// here.
void IslandViewModel::runDoneCardGate(qsizetype index, const ConversationInfo& done, const ConversationInfo& listed,
                                      const std::optional<QString>& assistantText)
{
    const QString sid = done.sessionId;
    const auto syncTurn = [&] {
        startMirrorTask([done, listed](SessionMirror& mirror) { mirror.syncFinishedTurn(done, listed); });
    };
    if (const auto parent = codexParentSessionId(done)) {
        debugLog(QStringLiteral("markSessionsDone: suppress child done card sid=") + sid + QStringLiteral(" parent=") +
                 *parent);
        // Marks from an earlier card are dropped too, yet the finished turn is still synced.
        forgetDoneCardMarks(sid);
        m_store->reset(sid, &SessionNotes::notifiedDoneTurn);
        removeHighlight(sid);
        syncTurn();
        return;
    }
    const ConversationInfo& stored = conversations().at(index);
    const qint64 runningStored = codexParentSessionId(stored) ? 0 : runningSubagentTotal(stored);
    // Both the stored and the finished record are asked, since either may still know of a running
    // subagent.
    if (runningStored > 0 || runningSubagentTotal(done) > 0) {
        debugLog(QStringLiteral("markSessionsDone: defer parent done sid=") + sid +
                 QStringLiteral(" runningSubagents=") + QString::number(runningStored));
        // Returns before any card or mirror sync; the record stays in the notes for later.
        m_store->set(sid, &SessionNotes::deferredDone, done);
        return;
    }
    // Either a reply or a tool use is enough for a card. Without both, the sync and the notes
    // below still go ahead.
    const bool showable = !isBlank(assistantText) || !isBlank(done.lastToolUse);
    if (showable)
        setJustDone(done, kDoneCardSecs);
    else
        debugLog(QStringLiteral("markSessionsDone: hold empty done card sid=") + sid);
    syncTurn();
    // A deferred record still in the notes leaves the submit time in place and the marks and
    // highlight below unset.
    if (m_store->notes(sid).deferredDone.has_value())
        return;
    m_store->reset(sid, &SessionNotes::promptSubmittedAt);
    m_store->set(sid, &SessionNotes::notifiedDoneMessage, assistantText.value_or(QString()));
    m_store->set(sid, &SessionNotes::doneVerificationPending, true);
    if (showable)
        showHighlight(done, false);
}
