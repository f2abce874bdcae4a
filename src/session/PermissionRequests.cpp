#include "session/PermissionRequests.h"

#include "session/PendingPermissions.h"
#include "session/MergePredicates.h"
#include "session/SessionStore.h"

using MergePredicates::secondsBetween;

PermissionRequests::PermissionRequests(SessionStore& store) : m_store(store) {}

const QSet<QString>& PermissionRequests::keys(const QString& sessionId) const
{
    return m_store.notes(sessionId).requests.permissionRequestKeys;
}

void PermissionRequests::noteKey(const QString& sessionId, const QString& dedupKey)
{
    m_store.update(sessionId, [&](SessionNotes& notes) { notes.requests.permissionRequestKeys.insert(dedupKey); });
}

void PermissionRequests::dropKey(const QString& sessionId, const QString& dedupKey)
{
    m_store.update(sessionId, [&](SessionNotes& notes) { notes.requests.permissionRequestKeys.remove(dedupKey); });
}

void PermissionRequests::replaceKeys(const QString& sessionId, const QSet<QString>& keys)
{
    m_store.set(sessionId, &PermissionRequestNotes::permissionRequestKeys, keys);
}

void PermissionRequests::clearKeys(const QString& sessionId)
{
    m_store.reset(sessionId, &PermissionRequestNotes::permissionRequestKeys);
}

void PermissionRequests::noteCardShown(const QString& sessionId, const QString& dedupKey)
{
    const QString firstSeenPrefix = codexFirstSeenKeyPrefix(sessionId, dedupKey);
    m_store.update(sessionId, [&](SessionNotes& notes) {
        notes.requests.codexPermissionFirstSeen.removeIf(
            [&](const auto& entry) { return entry.key().startsWith(firstSeenPrefix); });
        notes.requests.permissionRequestKeys.insert(dedupKey);
    });
}

QDateTime PermissionRequests::noteFirstSighting(const QString& sessionId, const QString& firstSeenKey,
                                                const QDateTime& now)
{
    const auto& seen = m_store.notes(sessionId).requests.codexPermissionFirstSeen;
    if (const auto found = seen.constFind(firstSeenKey); found != seen.cend())
        return *found;
    m_store.update(sessionId, [&](SessionNotes& notes) { notes.requests.codexPermissionFirstSeen.insert(firstSeenKey, now); });
    return now;
}

bool PermissionRequests::hasFirstSighting(const QString& sessionId, const QString& firstSeenKey) const
{
    return m_store.notes(sessionId).requests.codexPermissionFirstSeen.contains(firstSeenKey);
}

void PermissionRequests::forgetFirstSightings(const QString& sessionId)
{
    m_store.reset(sessionId, &PermissionRequestNotes::codexPermissionFirstSeen);
}

bool PermissionRequests::noteStaleRequestRetired(const QString& sessionId, const QString& dedupKey)
{
    if (m_store.notes(sessionId).requests.staleJsonlPermissionCleanups.contains(dedupKey))
        return false;
    m_store.update(sessionId, [&](SessionNotes& notes) { notes.requests.staleJsonlPermissionCleanups.insert(dedupKey); });
    return true;
}

void PermissionRequests::forgetTranscriptRequests(const QString& sessionId)
{
    m_store.update(sessionId, [](SessionNotes& notes) {
        notes.requests.staleJsonlPermissionCleanups.clear();
        notes.requests.codexPermissionFirstSeen.clear();
    });
}

std::optional<QDateTime> PermissionRequests::lastImmediateScreenScan(const QString& sessionId,
                                                                    const QString& dedupKey) const
{
    const auto& scans = m_store.notes(sessionId).requests.codexImmediateScreenScans;
    if (const auto last = scans.constFind(dedupKey); last != scans.cend())
        return *last;
    return std::nullopt;
}

void PermissionRequests::noteImmediateScreenScan(const QString& sessionId, const QString& dedupKey,
                                                 const QDateTime& at)
{
    m_store.update(sessionId, [&](SessionNotes& notes) { notes.requests.codexImmediateScreenScans.insert(dedupKey, at); });
}

void PermissionRequests::noteEscalatedToolStarts(const QString& sessionId, const QStringList& keys,
                                                 const QDateTime& at)
{
    m_store.update(sessionId, [&](SessionNotes& notes) {
        for (const QString& key : keys)
            notes.requests.codexEscalatedToolStarts.insert(key, at);
    });
}

bool PermissionRequests::hasRecentEscalatedToolStart(const QString& sessionId, const QString& key,
                                                     const QDateTime& now, double windowSecs)
{
    m_store.sweep([&](const QString&, SessionNotes& notes) {
        notes.requests.codexEscalatedToolStarts.removeIf(
            [&](const auto& entry) { return secondsBetween(entry.value(), now) >= windowSecs; });
    });
    const auto& starts = m_store.notes(sessionId).requests.codexEscalatedToolStarts;
    const auto start = starts.constFind(key);
    return start != starts.cend() && secondsBetween(*start, now) < windowSecs;
}

// The immediate-scan times only throttle scans half a second apart, and a first sighting
// matters while its session is shown; without this both grew by one entry per request.
void PermissionRequests::pruneScreenBookkeeping(const QDateTime& now, const QSet<QString>& published,
                                                double firstSightingSecs)
{
    const auto olderThan = [&](double secs) {
        return [&now, secs](const auto& entry) { return entry.value().msecsTo(now) > secs * 1000; };
    };
    m_store.sweep([&](const QString& sessionId, SessionNotes& notes) {
        notes.requests.codexImmediateScreenScans.removeIf(olderThan(60));
        if (!published.contains(sessionId))
            notes.requests.codexPermissionFirstSeen.removeIf(olderThan(firstSightingSecs));
    });
}
