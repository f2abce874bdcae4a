#pragma once

#include <QSet>
#include <QString>

/// The forms under which a project name or path matches a muted or pinned entry: the trimmed
/// text, its last path component, and the last component once dashes are read as slashes (so a
/// Claude project folder "-home-me-proj" gives "proj"); each folded for case and diacritics.
/// Blank text has none.
[[nodiscard]] QSet<QString> projectMuteKeys(const QString& text);

/// Whether `project` shares a match key with some non-empty entry of `muted`.
[[nodiscard]] bool isProjectMuted(const QSet<QString>& muted, const QString& project);
