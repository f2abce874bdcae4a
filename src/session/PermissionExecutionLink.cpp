/*
 * Feeds the pending permission cards to the execution monitor and acts on what it finds. The
 * constructor installs the three callbacks the monitor runs: a tick first emits ticked() and
 * republishes cards that have waited, then the cards become checks, and a check whose command was
 * seen running comes back to settleStartedCommand(). That method looks the card up again, because
 * the list may have changed while the batch ran, and emits commandStarted. Backend work goes to
 * the host as mirror tasks that carry their own copies.
 */
#include "session/PermissionExecutionLink.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/TextUtil.h"
#include "session/ConversationRecords.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoardHost.h"
#include "session/PermissionExecutionMonitor.h"
#include "session/ScreenText.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "session/TranscriptNames.h"
#include "session/TurnActivity.h"

using SessionInternal::secondsBetween;

namespace {

constexpr double kRepublishAfterSecs = 2.5;
constexpr qsizetype kTracedCommandLength = 120;

}  // namespace

PermissionExecutionLink::PermissionExecutionLink(PermissionBoardParts parts, TurnActivity& activity,
                                                 PermissionExecutionMonitor& monitor,
                                                 TerminalBindings& terminalBindings, QObject* parent)
    : QObject(parent),
      m_parts(std::move(parts)),
      m_activity(activity),
      m_monitor(monitor),
      m_terminalBindings(terminalBindings)
{
    // The callbacks hold a bare `this` and are not cleared here, so the monitor must not run them
    // once this object is gone.
    m_monitor.onTick = [this] {
        emit ticked();
        republishStalePendingPermissions();
    };
    // Cards without a command yield no check, so the list can be empty while cards are pending;
    // the monitor stops in that case.
    m_monitor.pendingChecks = [this] {
        QList<PermissionExecutionCheck> checks;
        for (const PermissionInfo& permission : m_parts.cards.rows())
            if (auto check = makeCheck(permission))
                checks.append(*check);
        return checks;
    };
    m_monitor.onCommandStarted = [this](const PermissionExecutionCheck& started) {
        return settleStartedCommand(started);
    };
}

void PermissionExecutionLink::watch()
{
    m_monitor.ensureScheduled();
}

// The terminal note wins over the execution note, which holds what an earlier batch found. With
// neither, tty stays unset and the batch searches for the terminal itself.
std::optional<PermissionExecutionCheck> PermissionExecutionLink::makeCheck(const PermissionInfo& permission) const
{
    const QString command = normalizedPermissionCommand(permission.description);
    if (command.isEmpty())
        return std::nullopt;
    const QString& sid = permission.sessionId;
    PermissionExecutionCheck check{.permission = permission, .command = command};
    if (m_parts.store.notes(sid).terminal.tty.has_value())
        check.tty = m_parts.store.notes(sid).terminal.tty.value_or(QString());
    else if (m_parts.store.notes(sid).execution.tty.has_value())
        check.tty = m_parts.store.notes(sid).execution.tty.value_or(QString());
    const auto conversation = m_parts.host.hookConversation(sid);
    if (conversation)
        check.cwd = conversation->projectPath;
    // The conversation's agent type takes precedence; the card's own is used only when the host
    // knows no conversation for the session.
    check.agent =
        ConversationReader::AgentTypes::rawValue(conversation ? conversation->agentType : permission.agentType);
    return check;
}

bool PermissionExecutionLink::settleStartedCommand(const PermissionExecutionCheck& started)
{
    // Matched by key against the current rows, since the check is a copy made before the batch
    // left the main thread.
    const auto found =
        std::find_if(m_parts.cards.rows().begin(), m_parts.cards.rows().end(),
                     [&](const PermissionInfo& p) { return p.permissionKey() == started.permission.permissionKey(); });
    if (found == m_parts.cards.rows().end())
        return false;
    // A copy, because a slot of commandStarted may remove the card from the rows while
    // `permission` and `sid` are still needed below.
    const PermissionInfo permission = *found;
    const QString& sid = permission.sessionId;
    debugLog(QStringLiteral("PERM-EXEC-START sid=") + sid + QStringLiteral(" command=") +
             TextUtil::firstCharacters(started.command, kTracedCommandLength));
    m_activity.toolStarted(sid, m_parts.clock->now());
    m_terminalBindings.noteSeenIn(sid, started.tty.value_or(QString()));
    emit commandStarted(permission);
    if (const auto conversation = m_parts.host.hookConversation(sid))
        m_parts.host.startMirrorTask(
            [conversation = *conversation, tool = permission.tool, command = started.command](SessionMirror& mirror) {
                mirror.enqueueToolUseLiveStatus(conversation, tool, command);
            });
    return true;
}

// The first publication of a card may have failed or been removed; a card that has waited a
// moment is checked against the backend and published again when its row is missing.
void PermissionExecutionLink::republishStalePendingPermissions()
{
    if (!m_parts.host.mirror())
        return;
    const QDateTime now = m_parts.clock->now();
    // This repeats at every tick for as long as a card is pending: one received 1 second ago is
    // skipped, one received 3 seconds ago is checked.
    for (const PermissionInfo& permission : m_parts.cards.rows()) {
        if (secondsBetween(permission.receivedAt, now) < kRepublishAfterSecs)
            continue;
        if (const auto conversation = m_parts.host.hookConversation(permission.sessionId))
            republish(*conversation, permission);
    }
}

void PermissionExecutionLink::republish(const ConversationInfo& conversation, const PermissionInfo& permission)
{
    // The backend is asked first, so only a missing row is written again; a listed one just gets
    // its live activity pushed. The inner callback keeps a reference to the mirror, which must
    // therefore outlive the answer.
    m_parts.host.startMirrorTask([conversation, permission](SessionMirror& mirror) {
        mirror.hasPendingRemotePermission(permission, [&mirror, conversation, permission](bool listed) {
            if (listed)
                mirror.pushLiveActivityActive(conversation.sessionId);
            else
                mirror.syncPermission(conversation, permission);
        });
    });
}
