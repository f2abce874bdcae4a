#pragma once

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

class SessionStore;

/// The requests' section of each session's notes, and its only writer: the request keys of the
/// cards shown, and the Codex screens' scan and escalated tool-start times. Main thread only.
class PermissionRequests {
public:
    explicit PermissionRequests(SessionStore& store);

    // The keys of the requests the session shows or showed a moment ago.
    [[nodiscard]] const QSet<QString>& keys(const QString& sessionId) const;
    void noteKey(const QString& sessionId, const QString& dedupKey);
    void dropKey(const QString& sessionId, const QString& dedupKey);
    void replaceKeys(const QString& sessionId, const QSet<QString>& keys);
    void clearKeys(const QString& sessionId);

    // Codex screens.
    [[nodiscard]] std::optional<QDateTime> lastImmediateScreenScan(const QString& sessionId,
                                                                   const QString& dedupKey) const;
    void noteImmediateScreenScan(const QString& sessionId, const QString& dedupKey, const QDateTime& at);
    void noteEscalatedToolStarts(const QString& sessionId, const QStringList& keys, const QDateTime& at);
    /// Whether the tool start under `key` is younger than `windowSecs`; older starts of every
    /// session are forgotten.
    [[nodiscard]] bool hasRecentEscalatedToolStart(const QString& sessionId, const QString& key,
                                                   const QDateTime& now, double windowSecs);
    /// Forgets immediate-scan times older than a minute; they only throttle scans half a second apart.
    void pruneScreenScans(const QDateTime& now);

private:
    SessionStore& m_store;
};
