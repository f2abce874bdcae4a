#pragma once

// Helpers shared by the HookInstaller topic files; not for other callers.

#include "agents/HookInstaller.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace HookInstaller::detail {

/// Writes a script or plug-in atomically, then makes it 0755 whatever the write gave; a file of
/// this user that already holds `text` at 0755 is left as it is.
bool writeScript(const QString& path, const QByteArray& text);

/// Whether `path` (a link followed) is a regular file of this user, mode 0755, holding `text`.
[[nodiscard]] bool holdsScript(const QString& path, const QByteArray& text);

/// `text` quoted for the shell: inside single quotes, which keep everything literal.
[[nodiscard]] QString shellSingleQuoted(QString text);

/// The "command" of a hook entry when it is text, else empty.
[[nodiscard]] QString commandOf(const QJsonValue& entry);

/// Whether a command is one of the app's ("vestibrook" in it).
[[nodiscard]] bool isAppCommand(const QString& command);

/// `groups` without the entries whose command `remove` picks; a group left without entries
/// goes, and an element that is not a group with an entry array stays as it is.
[[nodiscard]] QJsonArray withoutEntries(const QJsonArray& groups, const std::function<bool(const QString& command)>& remove);

/// How one agent's grouped events are brought up to date.
struct GroupedEventRules {
    /// An existing entry that runs the event's script gets the table's time-out.
    bool raiseTimeouts = false;
    /// Entries of the app that the event must no longer run (the app's entries only).
    std::function<bool(const GroupedHookEvent&, const QString& command)> isStaleAppEntry;
};

/// Adds the app's group for each event of `table` to `hooks` unless the event already runs
/// its script; a member that is not an array is logged and left alone.
void mergeGroupedEvents(QJsonObject& hooks, const QList<GroupedHookEvent>& table, const GroupedEventRules& rules,
                        const QString& path);

/// Reads the "hooks" object of `settings`: absent or null gives an empty object; any other
/// non-object is logged and gives nothing, so the agent is skipped rather than overwritten.
[[nodiscard]] std::optional<QJsonObject> hooksObject(const QJsonObject& settings, const QString& path);

/// Whether a folder of the home folder exists (an agent is installed).
[[nodiscard]] bool homeFolderExists(const QString& relative);

}  // namespace HookInstaller::detail
