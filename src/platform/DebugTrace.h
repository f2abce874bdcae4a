#pragma once

#include <QDateTime>
#include <QString>

/// The state-machine trace of the session and permission logic: "vb-debug.log" in the private
/// runtime directory, one dated line per decision, for a developer to read afterwards. Nothing
/// reads it back and nothing depends on a line being written. Callers write only the fields
/// their line names (ids, tags, counts, reasons), never hook payload contents.
namespace DebugTrace {

inline constexpr QLatin1StringView fileName{"vb-debug.log"};
/// Past this size the file is moved to "<name>.1" (replacing an older one) and started afresh.
inline constexpr qint64 sizeCap = 8 * 1024 * 1024;

/// "yyyy-MM-dd HH:mm:ss +0000: " then `message` with its control characters escaped, so that
/// one entry is always one line.
[[nodiscard]] QString formatLine(const QDateTime& time, const QString& message);

/// Appends the line for `message` to `path` in one write (created 0600, a symbolic link at
/// the path is never followed), rotating first when the line would pass `cap`. False when
/// the line could not be written.
bool append(const QString& path, const QString& message, qint64 cap = sizeCap);

}  // namespace DebugTrace

/// Appends one line to the trace; a line that cannot be written is dropped. Any thread.
void debugLog(const QString& message);
