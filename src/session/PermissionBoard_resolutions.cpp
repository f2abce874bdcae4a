#include "session/PermissionBoard.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/ConversationRecords.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/ScreenText.h"
#include "session/SessionServices.h"
#include "session/SessionStore.h"

#include <QRegularExpression>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;

namespace {

constexpr double kResolvedBashCommandRetentionSecs = 90.0;
constexpr double kFreshBashConsumeSecs = 75.0;
constexpr double kResolutionMemorySecs = 60.0;

/// A command as a key that wrapping, spacing and screen decorations (box lines, bullets,
/// the prompt's pointer) do not change.
QString commandKey(const QString& command)
{
    static const QRegularExpression noise(QStringLiteral("[\\s\\x{2500}-\\x{257F}\\x{2022}\\x{203A}\\x{25CF}]+"));
    return normalizedPermissionCommand(command).remove(noise);
}

}  // namespace

void PermissionBoard::recordResolvedPermission(const QString& sessionId, const QString& dedupKey, const QDateTime& at)
{
    m_store.update(sessionId, [&](SessionNotes& notes) {
        notes.permissionResolved = true;
        notes.resolvedPermissions.insert(dedupKey, at);
    });
}

// Callers ask with windows from 2 s to 60 s; a short query must not forget what a longer one
// would still find, so only entries past the longest window are pruned.
bool PermissionBoard::wasPermissionRecentlyResolved(const QString& sessionId, const QString& dedupKey,
                                                    double windowSecs)
{
    const QDateTime now = m_clock->now();
    const double retention = std::max(windowSecs, kResolutionMemorySecs);
    m_store.sweep([&](const QString&, SessionNotes& notes) {
        notes.resolvedPermissions.removeIf(
            [&](const auto& entry) { return secondsBetween(entry.value(), now) >= retention; });
    });
    const auto& resolved = m_store.notes(sessionId).resolvedPermissions;
    const auto found = resolved.constFind(dedupKey);
    return found != resolved.cend() && secondsBetween(*found, now) < windowSecs;
}

bool PermissionBoard::wasPermissionResolvedSince(const QString& sessionId, const QString& dedupKey,
                                                 const QDateTime& since, double toleranceSecs) const
{
    const auto& resolved = m_store.notes(sessionId).resolvedPermissions;
    const auto found = resolved.constFind(dedupKey);
    return found != resolved.cend() && *found >= since.addMSecs(-static_cast<qint64>(toleranceSecs * 1000));
}

void PermissionBoard::forgetResolvedPermissions(const QString& sessionId)
{
    m_store.update(sessionId, [](SessionNotes& notes) {
        notes.permissionResolved = false;
        notes.resolvedPermissions.clear();
    });
}

void PermissionBoard::cancelDeferredPermissionSync(const QString& sessionId, const QString& dedupKey,
                                                   const QString& reason)
{
    m_deferredSyncTimers.remove(sessionId + u':' + dedupKey);
    if (!m_store.notes(sessionId).deferredPermissionSyncs.contains(dedupKey))
        return;
    m_store.update(sessionId, [&](SessionNotes& notes) { notes.deferredPermissionSyncs.remove(dedupKey); });
    debugLog(QStringLiteral("PERM-SYNC-CANCEL sid=") + sessionId + QStringLiteral(" reason=") + reason);
}

void PermissionBoard::cancelDeferredPermissionSyncs(const QList<PermissionInfo>& cards, const QString& reason)
{
    for (const PermissionInfo& card : cards)
        cancelDeferredPermissionSync(card.sessionId, card.dedupKey, reason);
}

// Without a backend there is no row to retire, and no reason to look at a screen for one.
void PermissionBoard::consumePendingPermission(const QList<PermissionInfo>& cards, const QString& status)
{
    if (!m_host.mirror())
        return;
    const QDateTime now = m_clock->now();
    for (const PermissionInfo& card : cards) {
        if (status == QLatin1String("pending") && card.agentType == AgentType::codex &&
            card.tool == QLatin1String("Bash") && secondsBetween(card.receivedAt, now) < kFreshBashConsumeSecs) {
            const QString command = normalizedPermissionCommand(card.description);
            const std::optional<bool> visible =
                command.isEmpty() || !m_host.codexChecks()
                    ? std::nullopt
                    : m_host.codexChecks()->codexScreenStateForSession(card.sessionId, command);
            if (visible != false) {
                if (m_host.codexChecks())
                    m_host.codexChecks()->scanVisibleCodexPermissions(
                        QStringLiteral("consume-fresh-bash-visible-unknown"));
                debugLog(QStringLiteral("PERM-CONSUME-SKIP-FRESH-CODEX-BASH sid=") + card.sessionId +
                         QStringLiteral(" visible=") + (visible ? QStringLiteral("true") : QStringLiteral("nil")));
                continue;
            }
        }
        m_host.startMirrorTask([card, status](SessionMirror& mirror) {
            mirror.markSinglePermissionConsumedByDedup(card.sessionId, card.tool, card.description, status);
        });
    }
}

void PermissionBoard::dismissCodexPermissionUnlessVisible(const QString& sessionId, const QString& dedupKey,
                                                          const QString& reason)
{
    const QString lower = reason.toLower();
    if ((lower.contains(QLatin1String("grace")) || lower.contains(QLatin1String("screen-unconfirmed"))) &&
        m_host.codexChecks() && m_host.codexChecks()->shouldPreserveVisibleCodexPermission(sessionId, dedupKey)) {
        debugLog(QStringLiteral("PERM-SUPPRESS-PRESERVE-VISIBLE-CODEX sid=") + sessionId + QStringLiteral(" reason=") +
                 reason);
        return;
    }
    cancelDeferredPermissionSync(sessionId, dedupKey, reason);
    clearSessionPermissionState(sessionId);
    m_store.reset(sessionId, &SessionNotes::codexVisibleScreen);
    cancelCodexMcpPermissionCandidates(sessionId, dedupKey, reason);
    const bool changed = m_store.editPublished(sessionId, [](ConversationInfo& c) {
        if (c.state != SessionState::permission)
            return;
        c = withMergeResets(c);
        c.state = SessionState::active;
    });
    if (changed)
        if (const auto index = firstIndexOfSession(m_store.published(), sessionId))
            m_host.startMirrorTask([published = m_store.published().at(*index)](SessionMirror& mirror) {
                mirror.syncSessionImmediately(published);
            });
}

bool PermissionBoard::wasRequestPermissionRecentlyResolved(const QString& sessionId, const QString& tool,
                                                           const QString& description,
                                                           const std::optional<QString>& requestId, double windowSecs)
{
    return wasPermissionRecentlyResolved(
               sessionId, toolInputKey(tool, descriptionRequestIdInput(description, requestId)), windowSecs) ||
           wasPermissionRecentlyResolved(sessionId, toolInputKey(tool, descriptionRequestIdInput(description, {})),
                                         windowSecs);
}

void PermissionBoard::recordResolvedCodexBashCommand(const QString& sessionId, const QString& command,
                                                     const QDateTime& at)
{
    const QString key = commandKey(command);
    if (key.isEmpty())
        return;
    m_store.update(sessionId, [&](SessionNotes& notes) { notes.resolvedCodexBashCommands.insert(key, at); });
    pruneResolvedCodexBashCommands(kResolvedBashCommandRetentionSecs);
}

void PermissionBoard::pruneResolvedCodexBashCommands(double windowSecs)
{
    const QDateTime cutoff = m_clock->now().addMSecs(-static_cast<qint64>(windowSecs * 1000));
    m_store.sweep([&](const QString&, SessionNotes& notes) {
        notes.resolvedCodexBashCommands.removeIf([&](const auto& entry) { return entry.value() < cutoff; });
    });
}

bool PermissionBoard::wasCodexBashCommandRecentlyResolved(const QString& sessionId, const QString& command,
                                                          double windowSecs)
{
    pruneResolvedCodexBashCommands(windowSecs);
    const QString key = commandKey(command);
    if (key.isEmpty())
        return false;
    const auto& resolved = m_store.notes(sessionId).resolvedCodexBashCommands;
    if (!resolved.contains(key))
        return false;
    return secondsBetween(resolved.value(key), m_clock->now()) < windowSecs;
}

void PermissionBoard::resolveTranscriptPermissions(const ConversationInfo& record, bool done, const QDateTime& now)
{
    const QString& sid = record.sessionId;
    const QList<PermissionInfo> resolved = sessionPermissions(sid);
    for (const PermissionInfo& card : resolved)
        recordResolvedPermission(sid, card.dedupKey, now);
    for (const PermissionInfo& card : resolved) {
        if (SessionMirror* const mirror = m_host.mirror())
            mirror->markPermissionResolved(card.sessionId, card.dedupKey, now);
        m_host.startMirrorTask([card](SessionMirror& mirror) {
            mirror.pushPermissionResolvedDismiss(card.sessionId, card.tool, card.description);
        });
    }
    cancelDeferredPermissionSyncs(resolved, done ? QStringLiteral("jsonl-done") : QStringLiteral("jsonl-resolved"));
    clearSessionPermissionState(sid);
    m_store.reset(sid, &SessionNotes::codexPermissionFirstSeen);
    removeSessionPermissions(sid);
    if (!m_host.mirror())
        return;
    if (record.agentType == AgentType::codex)
        consumePendingPermission(resolved, QStringLiteral("pending"));
    else
        m_host.startMirrorTask(
            [sid](SessionMirror& mirror) { mirror.markPermissionsConsumedForSession(sid, QStringLiteral("pending")); });
}
