/*
 * Reads and writes the permission-request part of the per-session notes held by SessionStore; the
 * class keeps no data of its own beyond the store reference. Changes go through the store's
 * update, set, reset and sweep calls, so the notes are not edited behind its back.
 */
#include "session/PermissionRequests.h"

#include "session/SessionStore.h"
#include "session/TimedNotes.h"

PermissionRequests::PermissionRequests(SessionStore& store) : m_store(store) {}

// Returns a reference into the store's notes, not a copy; use it at once, as PermissionIntake
// does, or copy it before changing the notes.
const QSet<QString>& PermissionRequests::keys(const QString& sessionId) const
{
    return m_store.notes(sessionId).requests.permissionRequestKeys;
}

void PermissionRequests::noteKey(const QString& sessionId, const QString& dedupKey)
{
    // The keys form a set, so noting one twice leaves a single entry, and one dropKey removes it.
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

std::optional<QDateTime> PermissionRequests::lastImmediateScreenScan(const QString& sessionId,
                                                                    const QString& dedupKey) const
{
    const auto& scans = m_store.notes(sessionId).requests.codexImmediateScreenScans;
    if (const auto last = scans.constFind(dedupKey); last != scans.cend())
        return *last;
    // No time means the scan was not noted or pruneScreenScans has since forgotten it.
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
    // All keys go in under one update with the same time; a key noted before has its time
    // replaced, which starts its window anew.
    m_store.update(sessionId, [&](SessionNotes& notes) {
        for (const QString& key : keys)
            notes.requests.codexEscalatedToolStarts.insert(key, at);
    });
}

bool PermissionRequests::hasRecentEscalatedToolStart(const QString& sessionId, const QString& key,
                                                     const QDateTime& now, double windowSecs)
{
    // The window is passed twice: as the age up to which a start is recent and as the age beyond
    // which starts are forgotten.
    return TimedNotes::isRecent(m_store, &PermissionRequestNotes::codexEscalatedToolStarts, sessionId, key, now,
                                windowSecs, windowSecs);
}

void PermissionRequests::pruneScreenScans(const QDateTime& now)
{
    m_store.sweep([&](const QString&, SessionNotes& notes) {
        // An entry exactly 60,000 ms old stays and one of 60,001 ms goes. A time later than now
        // gives a negative age and stays too.
        notes.requests.codexImmediateScreenScans.removeIf(
            [&](const auto& entry) { return entry.value().msecsTo(now) > 60 * 1000; });
    });
}
