/*
 * Remembers for a while which Codex commands were resolved, and keeps the timers of permission
 * candidates that may still be cancelled. Commands are compared by a key without spacing or
 * decorations, stored per session with the time of resolution. Recording and looking up both prune
 * old entries first or last, so no separate cleanup is needed.
 */
#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "platform/DebugTrace.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/ScreenText.h"
#include "session/SessionStore.h"

#include <QRegularExpression>

using MergePredicates::secondsBetween;

namespace {

constexpr double kResolvedBashCommandRetentionSecs = 90.0;

/// A command as a key that wrapping, spacing and screen decorations (box lines, bullets,
/// the prompt's pointer) do not change.
QString commandKey(const QString& command)
{
    // Whitespace goes entirely, so "git status" on one line and the same words wrapped after "git"
    // both give "gitstatus". The key serves only for comparing.
    static const QRegularExpression noise(QStringLiteral("[\\s\\x{2500}-\\x{257F}\\x{2022}\\x{203A}\\x{25CF}]+"));
    return normalizedPermissionCommand(command).remove(noise);
}

QString candidateKey(const QString& sessionId, const QString& requestId)
{
    // Session s1 and request r7 give "s1:r7:mcp-candidate". The cancel method below tests for this
    // prefix and ending, so change them together.
    return sessionId + u':' + requestId + QStringLiteral(":mcp-candidate");
}

}  // namespace

bool IslandViewModel::wasRequestPermissionRecentlyResolved(const QString& sessionId, const QString& tool,
                                                           const QString& description,
                                                           const std::optional<QString>& requestId, double windowSecs)
{
    return wasPermissionRecentlyResolved(sessionId, toolInputKey(tool, descriptionRequestIdInput(description, requestId)),
                                         windowSecs) ||
           wasPermissionRecentlyResolved(sessionId, toolInputKey(tool, descriptionRequestIdInput(description, {})),
                                         windowSecs);
}

void IslandViewModel::recordResolvedCodexBashCommand(const QString& sessionId, const QString& command,
                                                     const QDateTime& at)
{
    const QString key = commandKey(command);
    // A command made only of decorations has no key; storing it would make all such commands match
    // each other.
    if (key.isEmpty())
        return;
    m_store->update(sessionId, [&](SessionNotes& notes) { notes.resolvedCodexBashCommands.insert(key, at); });
    pruneResolvedCodexBashCommands(kResolvedBashCommandRetentionSecs);
}

void IslandViewModel::pruneResolvedCodexBashCommands(double windowSecs)
{
    // A window of 1.5 gives a cutoff 1500 ms ago. An entry exactly at the cutoff is kept.
    const QDateTime cutoff = m_clock->now().addMSecs(-static_cast<qint64>(windowSecs * 1000));
    m_store->sweep([&](const QString&, SessionNotes& notes) {
        notes.resolvedCodexBashCommands.removeIf([&](const auto& entry) { return entry.value() < cutoff; });
    });
}

bool IslandViewModel::wasCodexBashCommandRecentlyResolved(const QString& sessionId, const QString& command,
                                                          double windowSecs)
{
    // Prunes with the caller's window, not the 90 seconds used when recording: after a lookup with
    // 10, an entry 30 seconds old is gone for later lookups as well.
    pruneResolvedCodexBashCommands(windowSecs);
    const QString key = commandKey(command);
    if (key.isEmpty())
        return false;
    const auto& resolved = m_store->notes(sessionId).resolvedCodexBashCommands;
    if (!resolved.contains(key))
        return false;
    // Still needed after the pruning, which keeps an entry exactly windowSecs old; the strict
    // comparison here rejects it.
    return secondsBetween(resolved.value(key), m_clock->now()) < windowSecs;
}

void IslandViewModel::armCodexMcpPermissionCandidate(const QString& sessionId, const QString& requestId,
                                                     double delaySecs, std::function<void()> work)
{
    startKeyedTimer(m_codexMcpCandidateTimers, candidateKey(sessionId, requestId), delaySecs, std::move(work));
}

bool IslandViewModel::hasCodexMcpPermissionCandidate(const QString& sessionId, const QString& requestId) const
{
    return m_codexMcpCandidateTimers.contains(candidateKey(sessionId, requestId));
}

void IslandViewModel::cancelCodexMcpPermissionCandidates(const QString& sessionId,
                                                         const std::optional<QString>& requestId,
                                                         const QString& reason)
{
    const QString prefix = sessionId + u':';
    // Keys are collected first and removed afterwards, since removing from the container during
    // the loop would invalidate its iterator.
    QStringList selected;
    for (auto it = m_codexMcpCandidateTimers.cbegin(); it != m_codexMcpCandidateTimers.cend(); ++it) {
        // With a request id only the exact key matches; without one, all candidates of the session
        // do. The colon in the prefix keeps s1 from also matching s12.
        const bool chosen = requestId ? it.key() == candidateKey(sessionId, *requestId)
                                      : it.key().startsWith(prefix) && it.key().endsWith(QLatin1String(":mcp-candidate"));
        if (chosen)
            selected << it.key();
    }
    for (const QString& key : selected)
        m_codexMcpCandidateTimers.remove(key);  // a destroyed timer never fires
    if (!selected.isEmpty())
        debugLog(QStringLiteral("PERM-CODEX-MCP-CANDIDATE-CANCEL sid=") + sessionId + QStringLiteral(" count=") +
                 QString::number(selected.size()) + QStringLiteral(" reason=") + reason);
}
