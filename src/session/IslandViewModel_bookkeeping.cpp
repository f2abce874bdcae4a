#include "session/RefreshMerge.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "session/MergePredicates.h"
#include "session/ScreenText.h"
#include "session/ConversationRecords.h"
#include "session/PendingPermissions.h"
#include "session/SessionHelpers.h"
#include "session/SessionInternal.h"
#include "session/SessionStore.h"

#include <QJsonObject>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;

namespace {

using SessionInternal::kDoneStaleSecs;

constexpr double kVisibleGraceSecs = 10.0;
constexpr double kFreshBashConsumeSecs = 75.0;
constexpr double kResolutionMemorySecs = 60.0;

}  // namespace

bool IslandViewModel::editPublished(const QString& sessionId, const std::function<void(ConversationInfo&)>& edit)
{
    const auto index = firstIndexOfSession(conversations(), sessionId);
    if (!index)
        return false;
    QList<ConversationInfo> list = conversations();
    edit(list[*index]);
    setConversations(list);
    return true;
}

void IslandViewModel::markConversationPermission(const QString& sessionId, const std::optional<QString>& tool,
                                                 const std::optional<QString>& description,
                                                 const std::optional<QString>& requestId)
{
    editPublished(sessionId, [&](ConversationInfo& c) {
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

void IslandViewModel::recordResolvedPermission(const QString& sessionId, const QString& dedupKey, const QDateTime& at)
{
    m_store->update(sessionId, [&](SessionNotes& notes) {
        notes.permissionResolved = true;
        notes.resolvedPermissions.insert(dedupKey, at);
    });
}

// Callers ask with windows from 2 s to 60 s; a short query must not forget what a longer one
// would still find, so only entries past the longest window are pruned.
bool IslandViewModel::wasPermissionRecentlyResolved(const QString& sessionId, const QString& dedupKey,
                                                    double windowSecs)
{
    const QDateTime now = m_clock->now();
    const double retention = std::max(windowSecs, kResolutionMemorySecs);
    m_store->sweep([&](const QString&, SessionNotes& notes) {
        notes.resolvedPermissions.removeIf(
            [&](const auto& entry) { return secondsBetween(entry.value(), now) >= retention; });
    });
    const auto& resolved = m_store->notes(sessionId).resolvedPermissions;
    const auto found = resolved.constFind(dedupKey);
    return found != resolved.cend() && secondsBetween(*found, now) < windowSecs;
}

bool IslandViewModel::wasPermissionResolvedSince(const QString& sessionId, const QString& dedupKey,
                                                 const QDateTime& since, double toleranceSecs) const
{
    const auto& resolved = m_store->notes(sessionId).resolvedPermissions;
    const auto found = resolved.constFind(dedupKey);
    return found != resolved.cend() && *found >= since.addMSecs(-static_cast<qint64>(toleranceSecs * 1000));
}

void IslandViewModel::forgetResolvedPermissions(const QString& sessionId)
{
    m_store->update(sessionId, [](SessionNotes& notes) {
        notes.permissionResolved = false;
        notes.resolvedPermissions.clear();
    });
}

void IslandViewModel::cancelDeferredPermissionSync(const QString& sessionId, const QString& dedupKey,
                                                   const QString& reason)
{
    m_deferredSyncTimers.remove(sessionId + u':' + dedupKey);
    if (!m_store->notes(sessionId).deferredPermissionSyncs.contains(dedupKey))
        return;
    m_store->update(sessionId, [&](SessionNotes& notes) { notes.deferredPermissionSyncs.remove(dedupKey); });
    debugLog(QStringLiteral("PERM-SYNC-CANCEL sid=") + sessionId + QStringLiteral(" reason=") + reason);
}

void IslandViewModel::cancelDeferredPermissionSyncs(const QList<PermissionInfo>& cards, const QString& reason)
{
    for (const PermissionInfo& card : cards)
        cancelDeferredPermissionSync(card.sessionId, card.dedupKey, reason);
}

void IslandViewModel::consumePendingPermission(const QList<PermissionInfo>& cards, const QString& status)
{
    const QDateTime now = m_clock->now();
    for (const PermissionInfo& card : cards) {
        if (status == QLatin1String("pending") && card.agentType == AgentType::codex &&
            card.tool == QLatin1String("Bash") && secondsBetween(card.receivedAt, now) < kFreshBashConsumeSecs) {
            const QString command = normalizedPermissionCommand(card.description);
            const std::optional<bool> visible =
                command.isEmpty() || !m_codexChecks ? std::nullopt
                                                    : m_codexChecks->codexScreenStateForSession(card.sessionId, command);
            if (visible != false) {
                if (m_codexChecks)
                    m_codexChecks->scanVisibleCodexPermissions(QStringLiteral("consume-fresh-bash-visible-unknown"));
                debugLog(QStringLiteral("PERM-CONSUME-SKIP-FRESH-CODEX-BASH sid=") + card.sessionId +
                         QStringLiteral(" visible=") + (visible ? QStringLiteral("true") : QStringLiteral("nil")));
                continue;
            }
        }
        startMirrorTask([card, status](SessionMirror& mirror) {
            mirror.markSinglePermissionConsumedByDedup(card.sessionId, card.tool, card.description, status);
        });
    }
}

void IslandViewModel::dismissCodexPermissionUnlessVisible(const QString& sessionId, const QString& dedupKey,
                                                           const QString& reason)
{
    const QString lower = reason.toLower();
    if ((lower.contains(QLatin1String("grace")) || lower.contains(QLatin1String("screen-unconfirmed"))) &&
        m_codexChecks && m_codexChecks->shouldPreserveVisibleCodexPermission(sessionId, dedupKey)) {
        debugLog(QStringLiteral("PERM-SUPPRESS-PRESERVE-VISIBLE-CODEX sid=") + sessionId + QStringLiteral(" reason=") +
                 reason);
        return;
    }
    cancelDeferredPermissionSync(sessionId, dedupKey, reason);
    clearSessionPermissionState(sessionId);
    m_store->reset(sessionId, &SessionNotes::codexVisibleScreen);
    cancelCodexMcpPermissionCandidates(sessionId, dedupKey, reason);
    const bool changed = editPublished(sessionId, [](ConversationInfo& c) {
        if (c.state != SessionState::permission)
            return;
        c = withMergeResets(c);
        c.state = SessionState::active;
    });
    if (changed)
        if (const auto index = firstIndexOfSession(conversations(), sessionId))
            startMirrorTask([published = conversations().at(*index)](SessionMirror& mirror) {
                mirror.syncSessionImmediately(published);
            });
}

bool IslandViewModel::isPremergeCodexPromptVisible(const PermissionInfo& permission, const QDateTime& now)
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

bool IslandViewModel::isCodexPermissionVisibleForJsonlResolve(const PermissionInfo& permission, const QDateTime& now)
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

std::optional<bool> IslandViewModel::codexTranscriptScreenState(const ConversationInfo& record, const QString& command)
{
    if (record.agentType != AgentType::codex || command.isEmpty() || isDesktopPermissionSource(record.originator) ||
        !m_codexChecks)
        return std::nullopt;
    return m_codexChecks->codexScreenStateForSession(record.sessionId, command);
}

void IslandViewModel::setJustDone(const ConversationInfo& conversation, double seconds)
{
    const QString sid = conversation.sessionId;
    if (codexParentSessionId(conversation)) {
        Log::console(lcSession, "DoneNotif", QStringLiteral("skipping child justDone sid=") + sid);
        return;
    }
    const double age = secondsBetween(conversation.lastModified, m_clock->now());
    if (age > kDoneStaleSecs) {
        Log::console(lcSession, "DoneNotif",
                     QStringLiteral("skipping stale justDone sid=%1 age=%2").arg(sid, QString::number(age, 'f', 0)));
        return;
    }
    Log::console(lcSession, "DoneNotif",
                 QStringLiteral("setJustDone called for session=%1 project=%2").arg(sid, conversation.projectName));
    m_justDoneConv = conversation;
    emit changed();
    m_justDoneTimer = m_clock->startTimer(std::chrono::milliseconds(static_cast<qint64>(seconds * 1000)), false,
                                          [this] { clearJustDone(); });
}

void IslandViewModel::clearJustDone()
{
    m_justDoneTimer.reset();
    if (std::exchange(m_justDoneConv, std::nullopt))
        emit changed();
}
