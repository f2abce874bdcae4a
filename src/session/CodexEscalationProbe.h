#pragma once

#include <QString>

#include <functional>
#include <optional>

/// Whether the Codex session's rollout still holds an unanswered shell escalation request: absent
/// when the rollout cannot be found or read. Writes its answer through `log`. Reads files: never
/// on the main thread.
[[nodiscard]] std::optional<bool> codexBashEscalationPendingInJSONL(const QString& sessionId,
                                                                    const std::function<void(const QString&)>& log);
