#include "session/RefreshMerge.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/TextUtil.h"
#include "session/ConversationRecords.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/ScreenText.h"
#include "session/SessionHelpers.h"
#include "session/SessionInternal.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"

#include <QJsonObject>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;

namespace {

constexpr double kVisibleGraceSecs = 10.0;

}  // namespace

void IslandViewModel::publishSessionRecord(const ConversationInfo& record, const QString& reason)
{
    d->m_lifecycle->publishSessionRecord(record, reason);
}

void IslandViewModelPrivate::markConversationPermission(const QString& sessionId, const std::optional<QString>& tool,
                                                 const std::optional<QString>& description,
                                                 const std::optional<QString>& requestId)
{
    m_store->editPublished(sessionId, [&](ConversationInfo& c) {
        c.state = SessionState::permission;
        if (tool)
            c.permissionTool = tool;
        if (description)
            c.permissionDescription = description;
        if (requestId)
            c.permissionRequestId = requestId;
        c.isProgrammaticallySpawned = false;
    });
}

bool IslandViewModelPrivate::isPremergeCodexPromptVisible(const PermissionInfo& permission, const QDateTime& now)
{
    if (!m_codexChecks)
        return false;
    const double age = secondsBetween(permission.receivedAt, now);
    if (isCodexApprovalTool(permission.tool, permission.description) && age < kVisibleGraceSecs) {
        m_codexChecks->scanVisibleCodexPermissions(QStringLiteral("premerge-visible-grace"));
        return true;
    }
    const QString command = normalizedPermissionCommand(permission.description);
    const auto shown = m_codexChecks->codexScreenStateForSession(permission.sessionId, command);
    if (shown == true)
        return true;
    if (permission.tool == QLatin1String("Bash") && !shown && !command.isEmpty() && age < kVisibleGraceSecs) {
        m_codexChecks->scanVisibleCodexPermissions(QStringLiteral("premerge-bash-visible-unknown"));
        return true;
    }
    if (m_codexChecks->codexVisibleScreenState(permission.sessionId, permission.tool, permission.description) == true)
        return true;
    return m_mirror && m_codexChecks->isCodexRemoteTUIPermissionVisible(permission.sessionId, permission.tool,
                                                                        permission.description) == true;
}

bool IslandViewModelPrivate::isCodexPermissionVisibleForJsonlResolve(const PermissionInfo& permission, const QDateTime& now)
{
    if (!m_codexChecks)
        return false;
    const QString command = normalizedPermissionCommand(permission.description);
    const double age = secondsBetween(permission.receivedAt, now);
    if (isCodexApprovalTool(permission.tool, permission.description) && age < kVisibleGraceSecs) {
        m_codexChecks->scanVisibleCodexPermissions(QStringLiteral("jsonl-resolve-visible-grace"));
        return true;
    }
    const auto shown = m_codexChecks->codexScreenStateForSession(permission.sessionId, command);
    if (permission.tool == QLatin1String("Bash") && age < kVisibleGraceSecs) {
        m_codexChecks->scanVisibleCodexPermissions(QStringLiteral("jsonl-resolve-bash-visible-check"));
        return shown != false;
    }
    if (shown == true ||
        m_codexChecks->codexVisibleScreenState(permission.sessionId, permission.tool, permission.description) == true)
        return true;
    return m_mirror && m_codexChecks->isCodexRemoteTUIPermissionVisible(permission.sessionId, permission.tool,
                                                                        permission.description) == true;
}

std::optional<bool> IslandViewModelPrivate::codexTranscriptScreenState(const ConversationInfo& record, const QString& command)
{
    if (record.agentType != AgentType::codex || command.isEmpty() || isDesktopPermissionSource(record.originator) ||
        !m_codexChecks)
        return std::nullopt;
    return m_codexChecks->codexScreenStateForSession(record.sessionId, command);
}
