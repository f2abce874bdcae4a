/*
 * Answers whether a Codex request's prompt is up by asking the checks object in turn for the
 * session's screen against the command, the state by tool and description, and the remote
 * terminal. Without that object the two bool questions answer false and the optional one is
 * absent. In its first 10 seconds a request can count as shown on weaker evidence, and a scan is
 * asked for at the same time.
 */
#include "session/CodexPromptVisibility.h"

#include "session/PendingPermissions.h"
#include "session/PermissionBoardHost.h"
#include "session/ScreenText.h"
#include "session/SessionHelpers.h"
#include "session/SessionInternal.h"
#include "session/SessionServices.h"
#include "session/TranscriptNames.h"

namespace {

/// A fresh request counts as on screen while its screen may not show it yet.
constexpr double kVisibleGraceSecs = 10.0;

}  // namespace

CodexPromptVisibility::CodexPromptVisibility(PermissionBoardHost& host, const CodexChecksPort& codexChecks)
    : m_host(host), m_codexChecks(codexChecks)
{
}

bool CodexPromptVisibility::isShownBeforeMerge(const PermissionInfo& permission, const QDateTime& now) const
{
    CodexPermissionChecks* const checks = m_codexChecks.get();
    if (!checks)
        return false;
    const double age = SessionInternal::secondsBetween(permission.receivedAt, now);
    // Within the grace an approval tool counts as shown whatever the screen says: at 9.9 s it
    // returns here, at 10 s the checks below decide.
    if (isCodexApprovalTool(permission.tool, permission.description) && age < kVisibleGraceSecs) {
        checks->scanVisibleCodexPermissions(QStringLiteral("premerge-visible-grace"));
        return true;
    }
    const QString command = normalizedPermissionCommand(permission.description);
    const auto shown = checks->codexScreenStateForSession(permission.sessionId, command);
    if (shown == true)
        return true;
    // Only an unknown state gives Bash the grace here. A definite false, or a blank command with
    // nothing to compare, goes on to the checks below.
    if (permission.tool == QLatin1String("Bash") && !shown && !command.isEmpty() && age < kVisibleGraceSecs) {
        checks->scanVisibleCodexPermissions(QStringLiteral("premerge-bash-visible-unknown"));
        return true;
    }
    if (checks->codexVisibleScreenState(permission.sessionId, permission.tool, permission.description) == true)
        return true;
    return isShownOnRemoteScreen(permission);
}

bool CodexPromptVisibility::isShownPastTranscriptResolve(const PermissionInfo& permission, const QDateTime& now) const
{
    CodexPermissionChecks* const checks = m_codexChecks.get();
    if (!checks)
        return false;
    const QString command = normalizedPermissionCommand(permission.description);
    const double age = SessionInternal::secondsBetween(permission.receivedAt, now);
    if (isCodexApprovalTool(permission.tool, permission.description) && age < kVisibleGraceSecs) {
        checks->scanVisibleCodexPermissions(QStringLiteral("jsonl-resolve-visible-grace"));
        return true;
    }
    const auto shown = checks->codexScreenStateForSession(permission.sessionId, command);
    // A fresh Bash request is settled by its command's state alone: true and unknown keep the
    // card, false gives it up without asking the remote terminal.
    if (permission.tool == QLatin1String("Bash") && age < kVisibleGraceSecs) {
        checks->scanVisibleCodexPermissions(QStringLiteral("jsonl-resolve-bash-visible-check"));
        return shown != false;
    }
    if (shown == true ||
        checks->codexVisibleScreenState(permission.sessionId, permission.tool, permission.description) == true)
        return true;
    return isShownOnRemoteScreen(permission);
}

bool CodexPromptVisibility::isShownOnRemoteScreen(const PermissionInfo& permission) const
{
    // Both callers return early without a checks object, so it is dereferenced here without a
    // test. An absent answer counts as not shown.
    return m_host.mirror() && m_codexChecks.get()->isCodexRemoteTUIPermissionVisible(
                                  permission.sessionId, permission.tool, permission.description) == true;
}

std::optional<bool> CodexPromptVisibility::transcriptScreenState(const ConversationInfo& record,
                                                                 const QString& command) const
{
    CodexPermissionChecks* const checks = m_codexChecks.get();
    if (record.agentType != ConversationReader::AgentType::codex || command.isEmpty() ||
        isDesktopPermissionSource(record.originator) || !checks)
        return std::nullopt;
    return checks->codexScreenStateForSession(record.sessionId, command);
}
