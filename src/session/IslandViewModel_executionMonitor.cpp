/*
 * Watches the terminals for commands that wait on a permission card and settles the card once its
 * command is seen running. A timer tick turns the pending cards into checks and sends them as one
 * batch to a worker queue; the answer returns through the main queue, where it settles a card,
 * arms another tick or stops the monitor. The checking flag keeps two batches from being started
 * together, and the batch number tells a current answer from one that was given up on. Terminals
 * found by a batch are noted per session and used by the next one until the monitor stops.
 */
#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/SerialQueue.h"
#include "platform/TextUtil.h"
#include "session/ConversationRecords.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/ScreenText.h"
#include "session/PermissionExecutionMonitor.h"
#include "session/SessionInternal.h"
#include "session/SessionStore.h"

using ConversationReader::ConversationInfo;
using MergePredicates::secondsBetween;

namespace {

using SessionInternal::toMillis;

// The wait after a batch that found terminals but no started command, after a watchdog timeout,
// and after a started command whose card had already gone.
constexpr double kIdleRetrySecs = 2.0;
// The longer wait, used when a batch resolved nothing at all.
constexpr double kNoTerminalRetrySecs = 4.0;
constexpr double kRepublishAfterSecs = 2.5;
constexpr qsizetype kTracedCommandLength = 120;

// Uses the same normalisation as makeExecutionCheck, so a card counts as worth another tick
// exactly when a check would be built for it.
bool hasCommand(const PermissionInfo& permission)
{
    return !normalizedPermissionCommand(permission.description).isEmpty();
}

}  // namespace

// A card answered in the terminal itself goes stale without a hook saying so; the monitor
// watches the session's terminal for the approved command while cards are pending.
void IslandViewModel::scheduleExecutionMonitor(double delaySecs)
{
    // The timer fires once, so the monitor goes on only if the tick or the batch it starts
    // schedules again. Storing the new handle replaces the previous one, which leaves a single
    // pending tick.
    m_executionWorkItem = m_clock->startTimer(toMillis(delaySecs), false, [this] { executionMonitorTick(); });
}

void IslandViewModel::ensureExecutionMonitorScheduled()
{
    // Both tests are needed: while a batch runs its tick has dropped the timer handle, so the
    // monitor looks unarmed and only the flag prevents a second schedule.
    if (!m_isCheckingExecution && !isExecutionMonitorArmed())
        scheduleExecutionMonitor(1.0);
}

bool IslandViewModel::isExecutionMonitorArmed() const
{
    // The handle can outlive its single shot, so its presence alone does not mean that a tick is
    // still to come.
    return m_executionWorkItem && m_executionWorkItem->isActive();
}

void IslandViewModel::stopExecutionMonitor()
{
    m_executionWorkItem.reset();
    m_executionWatchdog.reset();
    // Terminals guessed by probes last only as long as the monitor runs; those in terminalTty are
    // left alone.
    m_store->sweep([](const QString&, SessionNotes& notes) { notes.executionTty.reset(); });
    m_isCheckingExecution = false;
}

void IslandViewModel::executionMonitorTick()
{
    // Comes before the early returns below, so cards without a command, or with a batch still
    // running, get their backend check too.
    republishStalePendingPermissions();
    QList<PermissionExecutionCheck> checks;
    for (const PermissionInfo& permission : pendingPermissions())
        if (auto check = makeExecutionCheck(permission))
            checks.append(*check);
    if (checks.isEmpty()) {
        stopExecutionMonitor();
        return;
    }
    // No new tick is armed here for a running batch: its answer or its watchdog decides what
    // happens next.
    if (m_isCheckingExecution || !m_terminals)
        return;
    m_isCheckingExecution = true;
    m_executionWorkItem.reset();
    // Each batch has its own number. If batch 7 times out, the watchdog raises the counter to 8; a
    // late answer for 7 no longer matches and is dropped, and the next tick starts batch 9.
    const quint64 batch = ++m_executionBatch;
    // A batch whose terminal probes hang must not keep the monitor in "checking" for good.
    m_executionWatchdog = m_clock->startTimer(executionBatchTimeout, false, [this, batch] {
        // A watchdog that fires after its batch was answered, or after a newer one began, must
        // leave the flag and the timer as they are.
        if (!m_isCheckingExecution || batch != m_executionBatch)
            return;
        debugLog(QStringLiteral("PERM-EXEC-BATCH-TIMEOUT batch=") + QString::number(batch));
        ++m_executionBatch;
        m_isCheckingExecution = false;
        scheduleExecutionMonitor(kIdleRetrySecs);
    });
    if (!m_executionQueue)
        m_executionQueue = std::make_unique<SerialQueue>(QStringLiteral("vestibrook.permission-execution"));
    // The worker gets copies of the checks and the terminal handle and does not touch the model.
    // The answer is applied on the main queue, and only if the model still exists by then.
    m_executionQueue->async([weak = std::weak_ptr(m_self), terminals = m_terminals, checks, batch] {
        PermissionExecutionBatch result = PermissionExecution::runBatch(checks, *terminals);
        MainQueue::post([weak, batch, result = std::move(result)] {
            if (const auto self = weak.lock())
                (*self)->applyExecutionBatch(batch, result);
        });
    });
}

std::optional<PermissionExecutionCheck> IslandViewModel::makeExecutionCheck(const PermissionInfo& permission) const
{
    const QString command = normalizedPermissionCommand(permission.description);
    if (command.isEmpty())
        return std::nullopt;
    const QString& sid = permission.sessionId;
    PermissionExecutionCheck check{.permission = permission, .command = command};
    // A terminal recorded for the session takes precedence over one found by an earlier batch.
    // With neither, the tty stays unset in the check.
    if (m_store->notes(sid).terminalTty.has_value())
        check.tty = m_store->notes(sid).terminalTty.value_or(QString());
    else if (m_store->notes(sid).executionTty.has_value())
        check.tty = m_store->notes(sid).executionTty.value_or(QString());
    const auto conversation = hookConversation(sid);
    if (conversation)
        check.cwd = conversation->projectPath;
    // Without a published conversation the card's own agent type is used, and the working
    // directory is left unset.
    check.agent =
        ConversationReader::AgentTypes::rawValue(conversation ? conversation->agentType : permission.agentType);
    return check;
}

void IslandViewModel::applyExecutionBatch(quint64 batch, const PermissionExecutionBatch& result)
{
    if (batch != m_executionBatch)
        return;  // given up on by the watchdog
    m_executionWatchdog.reset();
    m_isCheckingExecution = false;
    // Stored before any of the returns below, so that a retry can start from the terminals this
    // batch found. A branch that stops the monitor clears them again.
    for (auto it = result.ttyCache.cbegin(); it != result.ttyCache.cend(); ++it)
        m_store->set(it.key(), &SessionNotes::executionTty, it.value());
    const bool commandsPending = std::any_of(pendingPermissions().begin(), pendingPermissions().end(), hasCommand);
    if (result.resolved.isEmpty()) {
        if (commandsPending)
            scheduleExecutionMonitor(kNoTerminalRetrySecs);
        else
            stopExecutionMonitor();
        return;
    }
    if (!result.started) {
        scheduleExecutionMonitor(kIdleRetrySecs);
        return;
    }
    const PermissionExecutionCheck& started = *result.started;
    // The card may have been answered while the batch ran, so it is looked up again by key instead
    // of trusting the copy in the result.
    const auto found = std::find_if(pendingPermissions().begin(), pendingPermissions().end(),
                                    [&](const PermissionInfo& p) { return p.permissionKey() == started.permission.permissionKey(); });
    if (found == pendingPermissions().end()) {
        if (commandsPending)
            scheduleExecutionMonitor(kIdleRetrySecs);
        else
            stopExecutionMonitor();
        return;
    }
    // A copy, because dismissing the card changes the list that the iterator points into, and sid
    // refers to this object until the end.
    const PermissionInfo permission = *found;
    const QString& sid = permission.sessionId;
    debugLog(QStringLiteral("PERM-EXEC-START sid=") + sid + QStringLiteral(" command=") +
             TextUtil::firstCharacters(started.command, kTracedCommandLength));
    m_store->set(sid, &SessionNotes::toolStartedAt, m_clock->now());
    // The terminal where the command was seen becomes the session's recorded one, which
    // makeExecutionCheck prefers from now on.
    m_store->set(sid, &SessionNotes::terminalTty, started.tty.value_or(QString()));
    dismissStartedPermission(permission);
    if (const auto conversation = hookConversation(sid))
        startMirrorTask([conversation = *conversation, tool = permission.tool, command = started.command](SessionMirror& mirror) {
            mirror.enqueueToolUseLiveStatus(conversation, tool, command);
        });
}

// The approved command runs, so the card is settled as a hook would settle it; the session
// goes back to work once its last card is gone.
void IslandViewModel::dismissStartedPermission(const PermissionInfo& permission)
{
    settlePermissions({permission}, QStringLiteral("execution-started"));
    // Asked only after the card is settled; before that the card itself would still be found and
    // the session would stay in its permission state.
    if (!containsPermissionForSession(pendingPermissions(), permission.sessionId))
        endSessionPermission(permission.sessionId);
}

// The first publication of a card may have failed or been removed; a card that has waited a
// moment is checked against the backend and published again when its row is missing.
void IslandViewModel::republishStalePendingPermissions()
{
    if (!m_mirror)
        return;
    const QDateTime now = m_clock->now();
    for (const PermissionInfo& permission : pendingPermissions()) {
        // A card received 1 second ago is left alone, as its first publication may still be under
        // way; one received 3 seconds ago is checked. Nothing marks a card as checked, so it is
        // asked about again on later ticks while it waits.
        if (secondsBetween(permission.receivedAt, now) < kRepublishAfterSecs)
            continue;
        if (const auto conversation = hookConversation(permission.sessionId))
            republishPendingPermission(*conversation, permission);
    }
}

void IslandViewModel::republishPendingPermission(const ConversationInfo& conversation, const PermissionInfo& permission)
{
    // Both captures are copies, since the task runs later and the backend's answer later still,
    // when the card may have left the list. A listed card is not published twice; only its live
    // activity is pushed.
    startMirrorTask([conversation, permission](SessionMirror& mirror) {
        mirror.hasPendingRemotePermission(permission, [&mirror, conversation, permission](bool listed) {
            if (listed)
                mirror.pushLiveActivityActive(conversation.sessionId);
            else
                mirror.syncPermission(conversation, permission);
        });
    });
}
