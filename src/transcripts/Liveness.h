#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace ConversationReader {

// ── Liveness probes (attributes cached 10 s, open files and processes 5 s) ─────────────────

struct FileAttributes {
    QDateTime modificationDate{};
    qint64 size = 0;

    bool operator==(const FileAttributes&) const = default;
};

/// Modification date and size as they are now; absent when unreadable.
[[nodiscard]] std::optional<FileAttributes> currentFileAttributes(const QString& path);
/// The same of a regular file; absent for anything else (a FIFO named like a transcript).
[[nodiscard]] std::optional<FileAttributes> regularFileAttributes(const QString& path);
/// Modification date and size of a regular file, reused for 10 s (for at most 8,192 files at a
/// time); absent (and not cached) when unreadable or not a regular file.
[[nodiscard]] std::optional<FileAttributes> cachedFileAttributes(
    const QString& path, const QDateTime& now = QDateTime::currentDateTimeUtc());
/// Seconds of quiet: from the earlier of the last activity and the modification date.
[[nodiscard]] double transcriptActivityAge(const QDateTime& now, const QDateTime& modificationDate,
                                           const std::optional<QDateTime>& lastActivity);
/// Some process holds the file open (process table, answers reused for up to 5 s).
[[nodiscard]] bool isFileOpenByProcess(const QString& path, const QDateTime& now = QDateTime::currentDateTimeUtc());
/// A process whose command name is exactly `name` runs (answers reused for up to 5 s).
[[nodiscard]] bool isAgentProcessRunning(const QString& name, const QDateTime& now = QDateTime::currentDateTimeUtc());
/// Such a process runs, or was seen running no more than `window` seconds ago.
[[nodiscard]] bool isAgentProcessRecentlyRunning(const QString& name, double window,
                                                 const QDateTime& now = QDateTime::currentDateTimeUtc());
/// A Codex rollout (".jsonl" under "/.codex/sessions/") changed strictly after `cutoff`.
[[nodiscard]] bool isRecentCodexRollout(const QString& path, const QDateTime& cutoff);

}  // namespace ConversationReader
