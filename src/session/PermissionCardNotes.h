#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>

#include <optional>

/// The pending cards' section of a session's notes: the card the session was last shown.
struct PermissionCardNotes {
    bool shown = false;
    std::optional<QDateTime> setAt;

    bool operator==(const PermissionCardNotes&) const = default;
};

/// The resolutions' section of a session's notes.
struct ResolutionNotes {
    /// A request of the session was resolved since its last card was shown.
    bool sinceLastCard = false;
    /// When each request was resolved, by dedup key.
    QHash<QString, QDateTime> resolvedPermissions;
    /// Resolved Codex shell commands, keyed by the command without any white space.
    QHash<QString, QDateTime> resolvedCodexBashCommands;

    bool operator==(const ResolutionNotes&) const = default;
};

/// The question cards' section of a session's notes.
struct QuestionNotes {
    /// When the question shown now was asked; none while no question is shown.
    std::optional<QDateTime> askedAt;
    std::optional<QDateTime> endedAt;

    bool operator==(const QuestionNotes&) const = default;
};
