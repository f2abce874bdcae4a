#pragma once

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

class SessionStore;

/// The requests' section of each session's notes, and its only writer: the request keys of the
/// cards shown, the first sightings of Codex requests in their rollouts, the stale transcript
/// requests already retired, and the Codex screens' scan and escalated tool-start times. Main
/// thread only.
class PermissionRequests {
public:
    explicit PermissionRequests(SessionStore& store);

    // The keys of the requests the session shows or showed a moment ago.
    [[nodiscard]] const QSet<QString>& keys(const QString& sessionId) const;
    void noteKey(const QString& sessionId, const QString& dedupKey);
    void dropKey(const QString& sessionId, const QString& dedupKey);
    void replaceKeys(const QString& sessionId, const QSet<QString>& keys);
    void clearKeys(const QString& sessionId);
    /// A card of the request is shown: its key is noted and its first sightings end.
    void noteCardShown(const QString& sessionId, const QString& dedupKey);

    // First sightings of Codex requests, by first-sighting key.
    /// The first sighting, noted `now` unless one is known.
    QDateTime noteFirstSighting(const QString& sessionId, const QString& firstSeenKey, const QDateTime& now);
    [[nodiscard]] bool hasFirstSighting(const QString& sessionId, const QString& firstSeenKey) const;
    void forgetFirstSightings(const QString& sessionId);

    /// Notes the stale transcript request as retired; false when it already was.
    bool noteStaleRequestRetired(const QString& sessionId, const QString& dedupKey);
    /// The transcript shows the session's requests over: its first sightings and retired stale
    /// requests end.
    void forgetTranscriptRequests(const QString& sessionId);

    // Codex screens.
    [[nodiscard]] std::optional<QDateTime> lastImmediateScreenScan(const QString& sessionId,
                                                                   const QString& dedupKey) const;
    void noteImmediateScreenScan(const QString& sessionId, const QString& dedupKey, const QDateTime& at);
    void noteEscalatedToolStarts(const QString& sessionId, const QStringList& keys, const QDateTime& at);
    /// Whether the tool start under `key` is younger than `windowSecs`; older starts of every
    /// session are forgotten.
    [[nodiscard]] bool hasRecentEscalatedToolStart(const QString& sessionId, const QString& key,
                                                   const QDateTime& now, double windowSecs);
    /// Forgets immediate-scan times older than a minute, and first sightings older than
    /// `firstSightingSecs` of the sessions not in `published`.
    void pruneScreenBookkeeping(const QDateTime& now, const QSet<QString>& published, double firstSightingSecs);

private:
    SessionStore& m_store;
};
