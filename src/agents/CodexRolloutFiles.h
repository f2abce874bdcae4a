#pragma once

#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

/// Where Codex records a thread on disk: its rollout file under ~/.codex/sessions.
namespace CodexRolloutFiles {

/// The first rollout (at any depth, ".jsonl") whose name ends in "-<thread id>.jsonl"; with a
/// working directory, the first one recorded there. The path found is remembered for the
/// thread, so only the first look-up (or one after the file vanished) walks the folder; the
/// walk blocks. Any thread.
[[nodiscard]] std::optional<QString> findCodexRolloutFile(const QString& threadId,
                                                          const std::optional<QString>& workingDirectory);
/// Drops every remembered path (tests that point the home folder elsewhere).
void forgetCachedRolloutPaths();

/// Where a thread's rollout stood at one moment: a later marker that differs shows the thread moved.
struct CodexRolloutProgressMarker {
    std::optional<QString> path{};
    std::optional<QDateTime> modifiedAt{};
    quint64 size = 0;

    bool operator==(const CodexRolloutProgressMarker&) const = default;
    /// A file appeared, changed, grew, or was written more than 50 ms after `baseline`.
    [[nodiscard]] bool showsProgressSince(const CodexRolloutProgressMarker& baseline) const;
};
/// The thread's rollout as it stands now; the empty marker when there is none. Blocking.
[[nodiscard]] CodexRolloutProgressMarker captureCodexRolloutProgressMarker(const QString& threadId,
                                                                           const std::optional<QString>& projectPath);
/// Polls every `pause` (off the main thread) until the rollout moved past `baseline`; false
/// once `timeout` passed without progress.
QCoro::Task<bool> waitForCodexRolloutProgress(QString threadId, std::optional<QString> projectPath,
                                              CodexRolloutProgressMarker baseline, std::chrono::milliseconds timeout,
                                              std::chrono::milliseconds pause = std::chrono::milliseconds(250));

/// Looks up to `attempts` times, `pause` apart (off the main thread), until the rollout exists.
QCoro::Task<bool> waitForCodexRolloutFile(QString threadId, std::optional<QString> workingDirectory,
                                          int attempts = 30,
                                          std::chrono::milliseconds pause = std::chrono::milliseconds(300));

}  // namespace CodexRolloutFiles
