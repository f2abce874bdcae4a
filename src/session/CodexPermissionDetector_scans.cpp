// Scans that capture Codex screens: the immediate scan of one request whose prompt the screen
// did not confirm yet, and the sweep over the recent Codex sessions' terminals.

#include "session/CodexPermissionDetectorPrivate.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/CodexPromptGrammar.h"
#include "session/IslandViewModel.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/SessionHelpers.h"
#include "session/SessionStore.h"

#include <algorithm>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using MergePredicates::secondsBetween;

namespace {

/// Newest user turn first; a session without one by its last change.
QDateTime activityOf(const ConversationInfo& c)
{
    return c.lastUserMessageTime.value_or(c.lastModified);
}

QDateTime latestActivityDate(const ConversationInfo& c)
{
    return std::max({c.lastUserMessageTime.value_or(c.lastModified), c.completedAt.value_or(c.lastModified),
                     c.lastModified});
}

bool isWorking(const ConversationInfo& c)
{
    return c.agentType == AgentType::codex && (c.state == SessionState::active || c.state == SessionState::permission);
}

}  // namespace

void CodexPermissionDetector::requestImmediateCodexScreenScan(const QString& sessionId, const QString& dedupKey,
                                                              const QString& transcriptPath,
                                                              const QString& projectPath, const QString& description,
                                                              const QString& command, const QString& reason)
{
    const QString expected = command.trimmed();
    if (sessionId.isEmpty() || transcriptPath.isEmpty() || expected.isEmpty())
        return;
    const QDateTime now = m_clock->now();
    SessionStore& store = m_model.sessionStore();
    const auto& scanTimes = store.notes(sessionId).codexImmediateScreenScans;
    if (const auto last = scanTimes.constFind(dedupKey);
        last != scanTimes.cend() && secondsBetween(*last, now) < scanThrottleSecs)
        return;
    store.update(sessionId, [&](SessionNotes& notes) { notes.codexImmediateScreenScans.insert(dedupKey, now); });
    const auto conversation = conversationFor(sessionId);
    const ScanTarget target{sessionId, transcriptPath,
                            !projectPath.isEmpty() ? std::optional(projectPath)
                            : conversation         ? std::optional(conversation->projectPath)
                                                   : std::nullopt,
                            knownTTY(sessionId)};
    runInBackground([probes = m_probes, target, expected, description, dedupKey, reason](const auto& post) {
        const auto capture = captureSessionScreen(probes, target, true);
        const auto state = capture ? codexPromptMatchState(capture->snapshot.text, expected) : std::nullopt;
        post([=](CodexPermissionDetector& self) {
            if (!capture) {
                debugLog(QStringLiteral("PERM-CODEX-IMMEDIATE-SCREEN-MISSING sid=") + target.sessionId +
                         QStringLiteral(" reason=") + reason);
            } else if (state == false) {
                debugLog(QStringLiteral("PERM-CODEX-IMMEDIATE-SCREEN-NOT-PENDING sid=") + target.sessionId +
                         QStringLiteral(" reason=") + reason);
            } else {
                self.storeScreen(target.sessionId, *capture);
                const bool set = self.checkCodexBashPermissionOnScreen(
                    target.sessionId, target.sessionFile, target.projectPath, capture->snapshot.text,
                    description.isEmpty() ? std::nullopt : std::optional(description), dedupKey);
                debugLog(QStringLiteral("PERM-CODEX-IMMEDIATE-BASH-SCREEN") +
                         (set ? QString() : QStringLiteral("-NOMATCH")) + QStringLiteral(" sid=") + target.sessionId +
                         QStringLiteral(" reason=") + reason);
            }
        });
    });
}

void CodexPermissionDetector::scanVisibleCodexPermissions(const QString& reason)
{
    // One sweep at a time: a slow terminal must not let sweeps pile up behind it.
    if (m_visibleScanInFlight)
        return;
    const QDateTime now = m_clock->now();
    if (m_lastVisibleScan && secondsBetween(*m_lastVisibleScan, now) < scanThrottleSecs)
        return;
    m_lastVisibleScan = now;

    QList<ConversationInfo> candidates;
    for (const ConversationInfo& c : m_model.conversations())
        if (isWorking(c) && !m_model.sessionStore().notes(c.sessionId).stoppedAt.has_value())
            candidates.append(c);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return activityOf(a) > activityOf(b); });
    if (candidates.size() > visibleScanTargets)
        candidates.resize(visibleScanTargets);
    QList<ScanTarget> targets;
    for (const ConversationInfo& c : candidates)
        targets.append({c.sessionId, c.sessionFile, c.projectPath, knownTTY(c.sessionId)});
    if (targets.isEmpty())
        return;

    m_visibleScanInFlight = true;
    runInBackground([probes = m_probes, targets, reason](const auto& post) {
        QList<std::pair<ScanTarget, Capture>> shown;
        for (const ScanTarget& target : targets) {
            const auto capture = captureSessionScreen(probes, target, false);
            if (!capture || !isCodexApprovalPromptText(capture->snapshot.text))
                continue;
            const QString& text = capture->snapshot.text;
            if (ConversationReader::detectCodexScreenApproval(text, target.sessionId, target.projectPath).isEmpty() &&
                !parseCodexPromptScreen(text))
                continue;
            shown.append({target, *capture});
        }
        post([shown, reason](CodexPermissionDetector& self) {
            self.m_visibleScanInFlight = false;
            for (const auto& [target, capture] : shown)
                self.applyVisibleScanTarget(target, capture, reason);
        });
    });
}

void CodexPermissionDetector::applyVisibleScanTarget(const ScanTarget& target, const Capture& capture,
                                                     const QString& reason)
{
    storeScreen(target.sessionId, capture);
    const QString& text = capture.snapshot.text;
    const auto approvals = ConversationReader::detectCodexScreenApproval(text, target.sessionId, target.projectPath);
    if (!approvals.isEmpty() &&
        scheduleCodexMcpPermissionCandidate(approvals, target.sessionId, target.sessionFile, m_clock->now(), true)) {
        debugLog(QStringLiteral("PERM-SET-CODEX-TUI-SCREEN sid=") + target.sessionId + QStringLiteral(" reason=") +
                 reason);
        return;
    }
    if (checkCodexBashPermissionOnScreen(target.sessionId, target.sessionFile, target.projectPath, text, std::nullopt,
                                         std::nullopt))
        debugLog(QStringLiteral("PERM-SET-CODEX-TUI-BASH-SCREEN sid=") + target.sessionId +
                 QStringLiteral(" reason=") + reason);
}

QList<CodexMcpScreenScanTarget> CodexPermissionDetector::codexMcpScreenScanTargets(int limit)
{
    QList<CodexMcpScreenScanTarget> targets;
    if (limit < 1)
        return targets;
    QList<ConversationInfo> candidates;
    for (const ConversationInfo& c : m_model.conversations())
        if (isWorking(c) && !containsPermissionForSession(m_model.pendingPermissions(), c.sessionId))
            candidates.append(c);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return latestActivityDate(a) > latestActivityDate(b); });
    const SessionStore& store = m_model.sessionStore();
    for (const ConversationInfo& c : candidates) {
        if (targets.size() >= limit)
            break;
        // The first source that knows the session decides, even with an empty tty.
        const SessionNotes& notes = store.notes(c.sessionId);
        std::optional<QString> tty = notes.terminalTty ? notes.terminalTty : notes.executionTty;
        if (!tty)
            if (const auto terminal = m_model.validTerminalSession(c.sessionId))
                tty = terminal->tty;
        if (tty && !tty->isEmpty())
            targets.append({c.sessionId, c.sessionFile, c.projectPath, *tty});
    }
    return targets;
}
