// Whether a Codex request is still shown on its terminal. Every answer comes from the screen
// captured in the last second (or the screen states built on it); nothing here captures.
#include "session/CodexPermissionDetector.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/CodexPermissionDetectorPrivate.h"
#include "session/CodexPromptGrammar.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/ScreenText.h"
#include "transcripts/codex/CodexApprovals.h"

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using MergePredicates::secondsBetween;

namespace {

/// An edit or MCP prompt on the screen agrees with the request by label and description.
bool isCodexPermissionStillOnScreen(const QString& screenText, const ConversationInfo& conversation,
                                    const QString& tool, const QString& description)
{
    // A screen can yield several prompts, so the request counts as shown as soon as one of them
    // matches it. With no prompt detected, any_of over the empty list gives false.
    const auto prompts =
        ConversationReader::detectCodexScreenApproval(screenText, conversation.sessionId, conversation.projectPath);
    const bool shown = std::any_of(prompts.begin(), prompts.end(), [&](const auto& prompt) {
        return ConversationReader::codexScreenApprovalMatches(prompt, tool, description);
    });
    if (shown)
        debugLog(QStringLiteral("PERM-SYNC-CODEX-SCREEN-STILL-PENDING sid=") + conversation.sessionId +
                 QStringLiteral(" tool=") + tool);
    return shown;
}

}  // namespace

// True for whichever shell prompt parses on the screen; it is not compared with a particular
// request. No capture from the last second also gives false, so false means "not seen" and not
// "gone".
bool CodexPermissionDetector::isCodexPromptOnCachedScreen(const QString& sessionId)
{
    const auto text = cachedVisibleScreenText(sessionId, screenCacheMaxAge);
    return text && parseCodexPromptScreen(*text).has_value();
}

bool CodexPermissionDetector::isCodexBashPromptOnScreen(const QString& sessionId, const QString& dedupKey)
{
    const auto text = cachedVisibleScreenText(sessionId, screenCacheMaxAge);
    const auto prompt = text ? parseCodexPromptScreen(*text) : std::nullopt;
    // The screen's prompt is turned back into a key the way a request is: reason "needs network"
    // and command "npm install" give "needs network\n$ npm install". No request id goes in, so the
    // match is with a key made from the description alone.
    return prompt &&
           codexBashDedupKey(joinDescriptionAndCommand(prompt->command, prompt->reason), std::nullopt) == dedupKey;
}

bool CodexPermissionDetector::isCodexApprovalStillOnScreen(const ConversationInfo& conversation, const QString& tool,
                                                           const QString& description)
{
    // Other tools are turned away before the screen is looked up; shell requests have their own
    // checks.
    if (!isCodexApprovalTool(tool, description))
        return false;
    const auto text = cachedVisibleScreenText(conversation.sessionId, screenCacheMaxAge);
    return text && isCodexPermissionStillOnScreen(*text, conversation, tool, description);
}

bool CodexPermissionDetector::isCodexPermissionVisibleOnScreen(const ConversationInfo& conversation,
                                                               const QString& tool, const QString& description)
{
    // Edit and MCP requests are matched by label and description; everything below treats the
    // request as a shell command.
    if (isCodexApprovalTool(tool, description))
        return isCodexApprovalStillOnScreen(conversation, tool, description);
    const QString command = normalizedPermissionCommand(description);
    // Without a command there is nothing to tie the request to a screen, so even a visible prompt
    // does not count for it.
    if (command.isEmpty())
        return false;
    // A parsed prompt answers first and needs no state lookup. The state is optional: comparing
    // with true makes both "not shown" and "cannot be told" count as no.
    return isCodexPromptOnCachedScreen(conversation.sessionId) ||
           codexScreenStateForSession(conversation.sessionId, command) == true;
}

// A screen that shows the prompt keeps the request whatever its age; one that cannot be told
// keeps only a young request, and asks for a scan meanwhile.
bool CodexPermissionDetector::shouldKeepCodexPermissionInGrace(const PermissionInfo& permission)
{
    if (permission.agentType != AgentType::codex)
        return false;
    // With the limit of 10 seconds, a request received 4 seconds ago is young and one received 12
    // seconds ago is not.
    const bool young = secondsBetween(permission.receivedAt, m_clock->now()) < partialGraceSecs;
    if (isCodexApprovalTool(permission.tool, permission.description)) {
        const auto shown = codexVisibleScreenState(permission.sessionId, permission.tool, permission.description);
        // A definite answer wins over age both ways: shown keeps an old request, not shown drops
        // even a young one. Only a missing answer falls through to the age.
        if (shown)
            return *shown;
        if (young)
            scanVisibleCodexPermissions(QStringLiteral("partial-visible-grace"));
        return young;
    }
    if (permission.tool != QLatin1String("Bash"))
        return false;
    const QString command = normalizedPermissionCommand(permission.description);
    // Unlike the branch above, only a positive answer decides here. A screen state of false does
    // not drop a shell request; it falls through to the age like an unknown one.
    if (isCodexPromptOnCachedScreen(permission.sessionId) ||
        (!command.isEmpty() && codexScreenStateForSession(permission.sessionId, command) == true))
        return true;
    // The scan's result is not used by this call, which still answers by age; it can only inform a
    // later one.
    if (young)
        scanVisibleCodexPermissions(QStringLiteral("partial-bash-visible-grace"));
    return young;
}
