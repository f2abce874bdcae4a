/*
 * Ties the execution monitor to the pending cards, so that a command seen running settles the card
 * that asked for it. Each pending card with a usable command becomes a check carrying what is
 * known of its terminal, folder and agent. When a check comes back as started, its card is looked
 * up again and settled, and the tool's status goes to the mirror. The monitor's tick also compares
 * waiting cards with the backend.
 */
#include "session/PermissionBoard.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/TextUtil.h"
#include "session/ConversationRecords.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/PermissionExecutionMonitor.h"
#include "session/ScreenText.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"
#include "session/TurnActivity.h"
#include "session/TerminalBindings.h"

using ConversationReader::ConversationInfo;
using MergePredicates::secondsBetween;

namespace {

// A card received at second 10 is left alone by a tick at 12 and checked by one at 12.5 or later.
constexpr double kRepublishAfterSecs = 2.5;
// Limits the log line only; the mirror is given the whole command.
constexpr qsizetype kTracedCommandLength = 120;

}  // namespace

void PermissionBoard::connectExecutionMonitor()
{
    m_executionMonitor.onTick = [this] {
        pruneCodexTranscriptArtifacts(QStringLiteral("execution-monitor"));
        republishStalePendingPermissions();
    };
    // Built from the pending list at each call, so a card settled since the last one is no longer
    // checked.
    m_executionMonitor.pendingChecks = [this] {
        QList<PermissionExecutionCheck> checks;
        for (const PermissionInfo& permission : pendingPermissions())
            if (auto check = makeExecutionCheck(permission))
                checks.append(*check);
        return checks;
    };
    m_executionMonitor.onCommandStarted = [this](const PermissionExecutionCheck& started) {
        return settleStartedCommand(started);
    };
}

std::optional<PermissionExecutionCheck> PermissionBoard::makeExecutionCheck(const PermissionInfo& permission) const
{
    const QString command = normalizedPermissionCommand(permission.description);
    // With no command there is nothing to recognise a start by; such a card has to leave by an
    // answer or a hook.
    if (command.isEmpty())
        return std::nullopt;
    const QString& sid = permission.sessionId;
    PermissionExecutionCheck check{.permission = permission, .command = command};
    // The terminal note wins over the execution note; with neither, the check's tty stays unset.
    if (m_store.notes(sid).terminal.tty.has_value())
        check.tty = m_store.notes(sid).terminal.tty.value_or(QString());
    else if (m_store.notes(sid).execution.tty.has_value())
        check.tty = m_store.notes(sid).execution.tty.value_or(QString());
    const auto conversation = m_host.hookConversation(sid);
    if (conversation)
        check.cwd = conversation->projectPath;
    check.agent =
        ConversationReader::AgentTypes::rawValue(conversation ? conversation->agentType : permission.agentType);
    return check;
}

bool PermissionBoard::settleStartedCommand(const PermissionExecutionCheck& started)
{
    // The card may have been answered since the check was made, so it is looked up by key; false
    // reports that nothing was left to settle.
    const auto found =
        std::find_if(pendingPermissions().begin(), pendingPermissions().end(),
                     [&](const PermissionInfo& p) { return p.permissionKey() == started.permission.permissionKey(); });
    if (found == pendingPermissions().end())
        return false;
    // A copy, because settling replaces the pending list and the iterator must not be used after
    // that.
    const PermissionInfo permission = *found;
    const QString& sid = permission.sessionId;
    debugLog(QStringLiteral("PERM-EXEC-START sid=") + sid + QStringLiteral(" command=") +
             TextUtil::firstCharacters(started.command, kTracedCommandLength));
    m_activity.toolStarted(sid, m_clock->now());
    m_terminalBindings.noteSeenIn(sid, started.tty.value_or(QString()));
    dismissStartedPermission(permission);
    // Read and queued after settling, so the status goes out with the record as it stands once the
    // card is gone.
    if (const auto conversation = m_host.hookConversation(sid))
        m_host.startMirrorTask(
            [conversation = *conversation, tool = permission.tool, command = started.command](SessionMirror& mirror) {
                mirror.enqueueToolUseLiveStatus(conversation, tool, command);
            });
    return true;
}

// The approved command runs, so the card is settled as a hook would settle it; the session
// goes back to work once its last card is gone.
void PermissionBoard::dismissStartedPermission(const PermissionInfo& permission)
{
    // Settling comes first: the test below must see the pending list without this card.
    settlePermissions({permission}, QStringLiteral("execution-started"));
    if (!containsPermissionForSession(pendingPermissions(), permission.sessionId))
        endSessionPermission(permission.sessionId);
}

// The first publication of a card may have failed or been removed; a card that has waited a
// moment is checked against the backend and published again when its row is missing.
void PermissionBoard::republishStalePendingPermissions()
{
    if (!m_host.mirror())
        return;
    const QDateTime now = m_clock->now();
    for (const PermissionInfo& permission : pendingPermissions()) {
        // There is no mark for a card already checked, so a card that keeps waiting is checked
        // again on later ticks.
        if (secondsBetween(permission.receivedAt, now) < kRepublishAfterSecs)
            continue;
        if (const auto conversation = m_host.hookConversation(permission.sessionId))
            republishPendingPermission(*conversation, permission);
    }
}

void PermissionBoard::republishPendingPermission(const ConversationInfo& conversation, const PermissionInfo& permission)
{
    m_host.startMirrorTask([conversation, permission](SessionMirror& mirror) {
        // The reply may come later, so it holds copies of the record and the card; the mirror is
        // held by reference and has to outlive it.
        mirror.hasPendingRemotePermission(permission, [&mirror, conversation, permission](bool listed) {
            if (listed)
                mirror.pushLiveActivityActive(conversation.sessionId);
            else
                mirror.syncPermission(conversation, permission);
        });
    });
}
