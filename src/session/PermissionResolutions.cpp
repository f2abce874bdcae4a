/*
 * Remembers in the session store which permission requests and Codex shell commands were resolved
 * and when, so that one seen again shortly afterwards can be told from a new one. Requests and
 * commands sit in separate maps of the same notes section, beside a flag for a resolution since
 * the last card. Recording takes the caller's time, while the window queries measure age against
 * the injected clock. Pruning happens as part of recording and querying, not on a timer.
 */
#include "session/PermissionResolutions.h"

#include "platform/Clock.h"
#include "session/PendingPermissions.h"
#include "session/ScreenText.h"
#include "session/SessionInternal.h"
#include "session/SessionStore.h"
#include "session/TimedNotes.h"

#include <QRegularExpression>

using SessionInternal::secondsBetween;

namespace {

constexpr double kResolvedBashCommandRetentionSecs = 90.0;
constexpr double kResolutionMemorySecs = 60.0;

/// A command as a key that wrapping, spacing and screen decorations (box lines, bullets,
/// the prompt's pointer) do not change.
QString commandKey(const QString& command)
{
    // Static, so the pattern is compiled once. A command drawn inside a box and broken over two
    // lines gives the same key as the plain one: "npm test" becomes "npmtest" either way.
    static const QRegularExpression noise(QStringLiteral("[\\s\\x{2500}-\\x{257F}\\x{2022}\\x{203A}\\x{25CF}]+"));
    return normalizedPermissionCommand(command).remove(noise);
}

}  // namespace

PermissionResolutions::PermissionResolutions(std::shared_ptr<Clock> clock, SessionStore& store)
    : m_clock(std::move(clock)), m_store(store)
{
}

void PermissionResolutions::record(const QString& sessionId, const QString& dedupKey, const QDateTime& at)
{
    m_store.update(sessionId, [&](SessionNotes& notes) {
        // Flag and time are written in one update. Recording a key again replaces its earlier
        // time.
        notes.resolution.sinceLastCard = true;
        notes.resolution.resolvedPermissions.insert(dedupKey, at);
    });
}

// Callers ask with windows from 2 s to 60 s; a short query must not forget what a longer one
// would still find, so only entries past the longest window are pruned.
bool PermissionResolutions::wasRecentlyResolved(const QString& sessionId, const QString& dedupKey, double windowSecs)
{
    // The last argument is how long entries are kept. A 2 s query passes 60, so an entry 30 s old
    // answers no here but is still found by a 60 s query.
    return TimedNotes::isRecent(m_store, &ResolutionNotes::resolvedPermissions, sessionId, dedupKey, m_clock->now(),
                                windowSecs, std::max(windowSecs, kResolutionMemorySecs));
}

bool PermissionResolutions::wasResolvedSince(const QString& sessionId, const QString& dedupKey,
                                             const QDateTime& since, double toleranceSecs) const
{
    const auto& resolved = m_store.notes(sessionId).resolution.resolvedPermissions;
    const auto found = resolved.constFind(dedupKey);
    // The tolerance moves the limit back: with `since` at 12:00:10 and 2 s, a resolution at
    // 12:00:08 still counts. Neither the clock nor the pruning is involved.
    return found != resolved.cend() && *found >= since.addMSecs(-static_cast<qint64>(toleranceSecs * 1000));
}

bool PermissionResolutions::wasRequestRecentlyResolved(const QString& sessionId, const QString& tool,
                                                       const QString& description,
                                                       const std::optional<QString>& requestId, double windowSecs)
{
    // A resolution may be kept under the key with the request id or the one without, so both are
    // tried.
    return wasRecentlyResolved(sessionId, toolInputKey(tool, descriptionRequestIdInput(description, requestId)),
                               windowSecs) ||
           wasRecentlyResolved(sessionId, toolInputKey(tool, descriptionRequestIdInput(description, {})), windowSecs);
}

void PermissionResolutions::forget(const QString& sessionId)
{
    m_store.update(sessionId, [](SessionNotes& notes) {
        // The resolved Codex commands are left in place here; they go by age alone.
        notes.resolution.sinceLastCard = false;
        notes.resolution.resolvedPermissions.clear();
    });
}

void PermissionResolutions::forgetRequest(const QString& sessionId, const QString& dedupKey)
{
    m_store.update(sessionId, [&](SessionNotes& notes) { notes.resolution.resolvedPermissions.remove(dedupKey); });
}

void PermissionResolutions::startOver(const QString& sessionId)
{
    // Resets only the flag. The resolved keys stay, so a recent answer is still found by its key.
    m_store.reset(sessionId, &ResolutionNotes::sinceLastCard);
}

void PermissionResolutions::noteResolved(const QString& sessionId)
{
    m_store.set(sessionId, &ResolutionNotes::sinceLastCard, true);
}

void PermissionResolutions::recordCodexBashCommand(const QString& sessionId, const QString& command,
                                                   const QDateTime& at)
{
    const QString key = commandKey(command);
    // Text made up of nothing but spaces and decoration has an empty key, under which unrelated
    // commands would match each other.
    if (key.isEmpty())
        return;
    m_store.update(sessionId, [&](SessionNotes& notes) { notes.resolution.resolvedCodexBashCommands.insert(key, at); });
    pruneCodexBashCommands(kResolvedBashCommandRetentionSecs);
}

void PermissionResolutions::pruneCodexBashCommands(double windowSecs)
{
    const QDateTime cutoff = m_clock->now().addMSecs(-static_cast<qint64>(windowSecs * 1000));
    // Sweeps the notes of all sessions, so commands of a session nobody asks about again do not
    // pile up.
    m_store.sweep([&](const QString&, SessionNotes& notes) {
        notes.resolution.resolvedCodexBashCommands.removeIf([&](const auto& entry) { return entry.value() < cutoff; });
    });
}

bool PermissionResolutions::wasCodexBashCommandRecentlyResolved(const QString& sessionId, const QString& command,
                                                                double windowSecs)
{
    pruneCodexBashCommands(windowSecs);
    const QString key = commandKey(command);
    if (key.isEmpty())
        return false;
    const auto& resolved = m_store.notes(sessionId).resolution.resolvedCodexBashCommands;
    if (!resolved.contains(key))
        return false;
    // The comparison is strict: an entry exactly `windowSecs` old survives the pruning above but
    // no longer counts as recent.
    return secondsBetween(resolved.value(key), m_clock->now()) < windowSecs;
}
