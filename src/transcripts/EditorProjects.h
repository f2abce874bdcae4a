#pragma once

#include <QMap>
#include <QString>

namespace ConversationReader {

// ── Editors' recent projects ───────────────────────────────────────────────────────────────

/// Project path → project name.
using KnownProjects = QMap<QString, QString>;

/// The projects opened in the editors, read once per process; the first call blocks for the
/// sqlite3 runs. On the main thread a missing map is built in the background and the answer is
/// empty until it is done.
[[nodiscard]] KnownProjects knownIdeProjects();
/// Reads every store in the XDG folders now, uncached; a later store overrides an earlier one's name.
[[nodiscard]] KnownProjects readKnownIdeProjects();
/// Rows "name|path" that `query` prints through sqlite3 (read-only, time-limited).
void readSqliteNamePathRows(const QString& databasePath, const QString& query, KnownProjects& projects);
/// VS Code and Cursor storage.json: "openedPathsList" "workspaces3", else "entries".
void readEditorStorageJson(const QString& path, KnownProjects& projects);
/// Zed's workspace databases in its "db" folder.
void readZedWorktrees(const QString& folder, KnownProjects& projects);
/// JetBrains recentProjects.xml entries stored under $USER_HOME$.
void readJetBrainsRecentProjects(const QString& path, KnownProjects& projects);

}  // namespace ConversationReader
