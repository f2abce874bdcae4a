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

/// The permission board's section of a session's notes: what it noted of each request, keyed by
/// the request's dedup key unless said otherwise.
struct PermissionRequestNotes {
    QSet<QString> permissionRequestKeys;
    /// First sightings of Codex requests in their rollouts, by first-sighting key.
    QHash<QString, QDateTime> codexPermissionFirstSeen;
    /// Stale transcript requests whose backend rows were already consumed.
    QSet<QString> staleJsonlPermissionCleanups;
    QHash<QString, QDateTime> resolvedPermissions;
    /// Backend syncs of cards waiting for their delay.
    QHash<QString, QDateTime> deferredPermissionSyncs;
    /// Resolved Codex shell commands, keyed by the command without any white space.
    QHash<QString, QDateTime> resolvedCodexBashCommands;
    /// When each Codex request's screen was last scanned at once.
    QHash<QString, QDateTime> codexImmediateScreenScans;
    QHash<QString, QDateTime> codexEscalatedToolStarts;
    /// Local decisions by the dedup hash of the request's text: the last delivery attempt
    /// (a fresh one throttles a repeated click) and the decision taken.
    QHash<QString, QDateTime> permissionDecisionAttempts;
    QHash<QString, DecidedPermission> permissionDecisions;

    bool operator==(const PermissionRequestNotes&) const = default;
};
