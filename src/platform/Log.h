#pragma once

#include <QLoggingCategory>
#include <QString>

#include <optional>

// One logging category per library that logs, "vestibrook.<library>", showing Info and above
// unless QT_LOGGING_RULES says otherwise ("vestibrook.agents.info=false" silences one).
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)
Q_DECLARE_LOGGING_CATEGORY(lcServices)
Q_DECLARE_LOGGING_CATEGORY(lcTranscripts)
Q_DECLARE_LOGGING_CATEGORY(lcTerminal)
Q_DECLARE_LOGGING_CATEGORY(lcAgents)
Q_DECLARE_LOGGING_CATEGORY(lcSession)
Q_DECLARE_LOGGING_CATEGORY(lcBackend)
Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcUsage)

/// Console lines of the form "[Tag] message" and the app's own log files.
namespace Log {

/// `line` with its control characters written as escapes (\n, \t, \x1b, \u2028), so that
/// text from outside can neither start a forged line nor drive the terminal that shows it.
[[nodiscard]] QString escapeControlCharacters(const QString& line);

/// "true" or "false", the text in which log lines print a flag.
[[nodiscard]] QString boolText(bool value);
/// The same for a flag that may be unknown, printed "nil" then.
[[nodiscard]] QString boolText(const std::optional<bool>& value);

/// Writes "[tag] message" to the console at Info level in the library's `category` (through
/// Qt's message handler, so tests can capture it), control characters escaped.
void console(QMessageLogger::CategoryFunction category, const char* tag, const QString& message);
/// The same for a line without a tag.
void console(QMessageLogger::CategoryFunction category, const QString& line);

/// Appends `line` (control characters escaped) plus a line feed to `path` in one write (O_APPEND), creating the file 0600.
/// Concurrent writers never interleave within a line, and a line that does not fit (a full
/// disk) is taken back rather than left for the next to be glued to. Returns false when the
/// file cannot be written.
bool appendLine(const QString& path, const QString& line);

/// The same, first moving a file that the line would take past `cap` bytes to "<path>.1"
/// (replacing an older one), so that the file starts afresh.
bool appendLineRotating(const QString& path, const QString& line, qint64 cap);

/// Replaces the whole content of `path` atomically (temporary file beside it, then rename, no
/// fsync), mode 0600; a file that already holds `content` is left untouched.
bool overwrite(const QString& path, const QByteArray& content);

/// The same two for a file of the private runtime directory, by name; skipped when it is unusable.
bool appendRuntimeLine(const QString& name, const QString& line);
bool overwriteRuntimeFile(const QString& name, const QByteArray& content);
bool appendRuntimeLineRotating(const QString& name, const QString& line, qint64 cap);

/// Appends "HH:mm:ss message" to "vestibrook-realtime.log" of the runtime directory, the trace of
/// what the phone asked for; a full file moves aside to ".1". Never fails loudly.
void realtime(const QString& message);

}  // namespace Log
