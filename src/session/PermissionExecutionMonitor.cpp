/*
 * Detects that a command awaiting approval has started in its terminal, by polling. On the main
 * thread a tick collects the checks and startBatch() sends them to a serial queue, where
 * runBatch() finds terminals, reads screens and looks through the processes. The result is posted
 * back to applyBatch(), which stores the terminals found, reports a started command and decides
 * whether to arm another tick. A batch number and a watchdog tie the two halves together, so a
 * result that comes after its batch was given up changes nothing.
 */
#include "session/PermissionExecutionMonitor.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/ProcessTable.h"
#include "platform/SerialQueue.h"
#include "session/CodexPromptGrammar.h"
#include "session/MergePredicates.h"
#include "session/ScreenText.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "transcripts/codex/CodexApprovals.h"

#include <QPointer>

using SessionInternal::toMillis;

namespace {

constexpr double kIdleRetrySecs = 2.0;
constexpr double kNoTerminalRetrySecs = 4.0;

}  // namespace

namespace PermissionExecution {

// A missing listing is replaced by one shared empty snapshot, so callers can use the result
// without a null test.
std::shared_ptr<const ProcessSnapshot> cachedProcessSnapshot(double maxAgeSecs)
{
    static const auto none = std::make_shared<const ProcessSnapshot>();
    const auto table = ProcessTable::system();
    const auto snapshot =
        MainQueue::isCurrent() ? table->cachedSnapshot(toMillis(maxAgeSecs)) : table->snapshot(toMillis(maxAgeSecs));
    return snapshot ? snapshot : none;
}

// Only the Bash branch can leave the answer open. For other tools it is true or false, and a
// screen on which no prompt is detected gives false.
std::optional<bool> approvalPromptVisibility(const QString& screen, const PermissionInfo& permission,
                                             const std::optional<QString>& projectPath, const QString& command)
{
    if (permission.tool == QLatin1String("Bash"))
        return codexPromptMatchState(screen, command);
    const auto prompts = ConversationReader::detectCodexScreenApproval(screen, permission.sessionId, projectPath);
    return std::any_of(prompts.begin(), prompts.end(), [&](const ConversationReader::CodexMcpPermissionPending& prompt) {
        return ConversationReader::codexScreenApprovalMatches(prompt, permission.tool, permission.description);
    });
}

bool hasPermissionExecutionStarted(const PermissionExecutionCheck& check, const ProcessSnapshot& processes,
                                   SessionTerminals& terminals)
{
    const QString tty = check.tty.value_or(QString());
    if (tty.isEmpty())
        return false;
    const std::optional<QString> screen = terminals.captureVisibleScreen(tty);
    if (!screen)
        return false;
    // Comparing the optional with false lets only a definite "no prompt" pass: both true and an
    // absent value differ from false and end here. A prompt that cannot be tied to the card thus
    // counts as still waiting.
    if (approvalPromptVisibility(*screen, check.permission, check.cwd, check.command) != false)
        return false;
    return isCommandRunningOnTTY(processes, check.command, tty);
}

bool isPermissionCommandRunning(const QString& tty, const QString& description)
{
    if (MainQueue::isCurrent())
        return false;
    // The snapshot returned below is a temporary that lives to the end of the return expression,
    // so its raw pointer stays valid during the call. Only a definite true counts as running.
    const QString command = normalizedPermissionCommand(description);
    return !command.isEmpty() &&
           MergePredicates::isCodexCommandRunning(cachedProcessSnapshot(1.0).get(), tty, command) == true;
}

PermissionExecutionBatch runBatch(const QList<PermissionExecutionCheck>& checks, SessionTerminals& terminals)
{
    PermissionExecutionBatch batch;
    // Each check is taken by copy so that its terminal can be filled in. Two cards of one session
    // without a terminal cost one search: the first stores its find in ttyCache, the second reads
    // it there. A failed search is not remembered and is repeated for the next card.
    for (PermissionExecutionCheck check : checks) {
        const QString& sid = check.permission.sessionId;
        if (!check.tty || check.tty->isEmpty()) {
            check.tty = batch.ttyCache.contains(sid)
                            ? std::optional(batch.ttyCache.value(sid))
                            : terminals.ttyForSession(sid, check.cwd.value_or(QString()), check.agent);
            if (check.tty && !check.tty->isEmpty())
                batch.ttyCache.insert(sid, *check.tty);
        }
        if (check.tty && !check.tty->isEmpty())
            batch.resolved.append(check);
    }
    if (batch.resolved.isEmpty())
        return batch;
    // Only the commands on a terminal count, so the processes without one are never read.
    const auto processes = ProcessTable::system()->terminalProcesses(std::chrono::seconds(1));
    // The search ends at the first hit, so a batch reports at most one started command; others
    // have to be found by a later batch.
    for (const PermissionExecutionCheck& check : batch.resolved)
        if (hasPermissionExecutionStarted(check, *processes, terminals)) {
            batch.started = check;
            break;
        }
    return batch;
}

}  // namespace PermissionExecution

PermissionExecutionMonitor::PermissionExecutionMonitor(std::shared_ptr<Clock> clock, SessionStore& store,
                                                       QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_store(store)
{
}

PermissionExecutionMonitor::~PermissionExecutionMonitor() = default;

void PermissionExecutionMonitor::schedule(double delaySecs)
{
    m_tick = m_clock->startTimer(toMillis(delaySecs), false, [this] { tick(); });
}

// A tick already armed is left alone, so repeated calls cannot push it back: with the default
// delay, calls at 0 and 0.6 seconds still give a tick at 1 second.
void PermissionExecutionMonitor::ensureScheduled(double delaySecs)
{
    if (!m_isChecking && !isArmed())
        schedule(delaySecs);
}

bool PermissionExecutionMonitor::isArmed() const
{
    return m_tick && m_tick->isActive();
}

// Found terminals are forgotten for every session, so the next round of watching searches for them
// afresh.
void PermissionExecutionMonitor::stop()
{
    m_tick.reset();
    m_watchdog.reset();
    m_store.sweep([](const QString&, SessionNotes& notes) { notes.execution.tty.reset(); });
    m_isChecking = false;
}

void PermissionExecutionMonitor::tick()
{
    // Runs before the checks are collected, so whatever it changes in the cards already shows in
    // them.
    if (onTick)
        onTick();
    const QList<PermissionExecutionCheck> checks = pendingChecks();
    if (checks.isEmpty()) {
        stop();
        return;
    }
    // Nothing is armed on this path. A running batch arms the next tick through its result or its
    // watchdog; without terminals, a later schedule() or ensureScheduled() has to.
    if (m_isChecking || !m_terminals)
        return;
    startBatch(checks);
}

void PermissionExecutionMonitor::startBatch(const QList<PermissionExecutionCheck>& checks)
{
    m_isChecking = true;
    m_tick.reset();
    // If batch 5 times out, the watchdog raises the counter to 6, and a late result numbered 5 no
    // longer matches in applyBatch().
    const quint64 batch = ++m_batch;
    // A batch whose terminal probes hang must not keep the monitor in "checking" for good.
    m_watchdog = m_clock->startTimer(batchTimeout, false, [this, batch] {
        if (!m_isChecking || batch != m_batch)
            return;
        debugLog(QStringLiteral("PERM-EXEC-BATCH-TIMEOUT batch=") + QString::number(batch));
        ++m_batch;
        m_isChecking = false;
        schedule(kIdleRetrySecs);
    });
    if (!m_queue)
        m_queue = std::make_unique<SerialQueue>(QStringLiteral("vestibrook.permission-execution"));
    // The worker gets copies of the checks and a bare pointer to the terminals, which must outlive
    // the batch. `self` is tested only back on the main thread, as the monitor may be destroyed in
    // the meantime.
    m_queue->async([self = QPointer(this), terminals = m_terminals, checks, batch] {
        PermissionExecutionBatch result = PermissionExecution::runBatch(checks, *terminals);
        MainQueue::post([self, batch, result = std::move(result)] {
            if (self)
                self->applyBatch(batch, result);
        });
    });
}

void PermissionExecutionMonitor::applyBatch(quint64 batch, const PermissionExecutionBatch& result)
{
    if (batch != m_batch)
        return;  // given up on by the watchdog
    m_watchdog.reset();
    m_isChecking = false;
    // Stored before any follow-up, so the next checks can carry these terminals and skip the
    // search.
    for (auto it = result.ttyCache.cbegin(); it != result.ttyCache.cend(); ++it)
        m_store.set(it.key(), &ExecutionNotes::tty, it.value());
    if (result.resolved.isEmpty()) {
        retryWhileCommandsPending(kNoTerminalRetrySecs);
        return;
    }
    if (!result.started) {
        schedule(kIdleRetrySecs);
        return;
    }
    // After a settled card no tick is armed here; false means the card had gone, and the remaining
    // ones decide whether to go on.
    if (!onCommandStarted(*result.started))
        retryWhileCommandsPending(kIdleRetrySecs);
}

void PermissionExecutionMonitor::retryWhileCommandsPending(double delaySecs)
{
    if (pendingChecks().isEmpty())
        stop();
    else
        schedule(delaySecs);
}
