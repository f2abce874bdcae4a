#pragma once

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>

/// A local decision on a permission request, for a hook that asks again moments later.
struct DecidedPermission {
    QString decision{};
    QDateTime at{};

    bool operator==(const DecidedPermission&) const = default;
};

/// The permission requests' section of a session's notes (`PermissionRequests`): what was noted
/// of each request, keyed by the request's dedup key.
struct PermissionRequestNotes {
    QSet<QString> permissionRequestKeys;
    /// When each Codex request's screen was last scanned at once.
    QHash<QString, QDateTime> codexImmediateScreenScans;
    QHash<QString, QDateTime> codexEscalatedToolStarts;

    bool operator==(const PermissionRequestNotes&) const = default;
};

/// The deferred syncs' section of a session's notes: backend syncs of cards waiting for their
/// delay, by dedup key.
struct DeferredSyncNotes {
    QHash<QString, QDateTime> waiting;

    bool operator==(const DeferredSyncNotes&) const = default;
};

/// The permission decider's section of a session's notes: local decisions by the dedup hash of
/// the request's text.
struct DecisionNotes {
    /// The last delivery attempt; a fresh one throttles a repeated click.
    QHash<QString, QDateTime> attempts;
    QHash<QString, DecidedPermission> taken;

    bool operator==(const DecisionNotes&) const = default;
};

/// The transcript requests' section of a session's notes (`TranscriptRequests`).
struct TranscriptRequestNotes {
    /// First sightings of Codex requests in their rollouts, by first-sighting key.
    QHash<QString, QDateTime> codexPermissionFirstSeen;
    /// Stale transcript requests whose backend rows were already consumed.
    QSet<QString> staleJsonlPermissionCleanups;

    bool operator==(const TranscriptRequestNotes&) const = default;
};
