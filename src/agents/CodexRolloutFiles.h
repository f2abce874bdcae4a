#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

/// Where Codex records a thread on disk: its rollout file under ~/.codex/sessions.
namespace CodexRolloutFiles {

/// The first rollout (at any depth, ".jsonl") whose name ends in "-<thread id>.jsonl"; with a
/// working directory, the first one recorded there. Blocking: it walks the folder.
[[nodiscard]] std::optional<QString> findCodexRolloutFile(const QString& threadId,
                                                          const std::optional<QString>& workingDirectory);

/// Looks up to `attempts` times, `pause` apart (off the main thread), until the rollout exists.
QCoro::Task<bool> waitForCodexRolloutFile(QString threadId, std::optional<QString> workingDirectory,
                                          int attempts = 30,
                                          std::chrono::milliseconds pause = std::chrono::milliseconds(300));

}  // namespace CodexRolloutFiles
