#pragma once

#include "session/SessionTypes.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

struct ProcessSnapshot;
class SessionTerminals;

/// One pending card the execution monitor looks for among the running processes.
struct PermissionExecutionCheck {
    PermissionInfo permission{};
    std::optional<QString> tty{};  ///< the session's terminal; always set on a resolved check
    QString command{};             ///< the card's command part; never empty
    std::optional<QString> cwd{};
    QString agent{};  ///< the agent's display name

    bool operator==(const PermissionExecutionCheck&) const = default;
};

/// What one batch found, handed back to the main thread.
struct PermissionExecutionBatch {
    /// Terminals found for sessions the hooks named none for.
    QHash<QString, QString> ttyCache{};
    /// The checks whose terminal is known, with it filled in.
    QList<PermissionExecutionCheck> resolved{};
    /// The first resolved check whose command runs with its prompt gone.
    std::optional<PermissionExecutionCheck> started{};
};

// The slow half of the permission execution monitor: finding terminals, listing processes and
// reading screens. Runs off the main thread; touches nothing of the session model.
namespace PermissionExecution {

/// The process listing at most `maxAgeSecs` old, shared by every caller. On the main thread only
/// a cached listing is returned (else an empty one): /proc is never read there.
[[nodiscard]] std::shared_ptr<const ProcessSnapshot> cachedProcessSnapshot(double maxAgeSecs);

/// Whether the approval prompt of `permission` is on `screen`: true when shown, false when no
/// such prompt is, absent when a prompt is shown that cannot be tied to it.
[[nodiscard]] std::optional<bool> approvalPromptVisibility(const QString& screen, const PermissionInfo& permission,
                                                           const std::optional<QString>& projectPath,
                                                           const QString& command);

/// The card's command runs on its terminal and its prompt has left the screen. A screen that
/// cannot be read leaves the answer at false.
[[nodiscard]] bool hasPermissionExecutionStarted(const PermissionExecutionCheck& check,
                                                 const ProcessSnapshot& processes, SessionTerminals& terminals);

/// Resolves each check's terminal (hook-reported, else found through `terminals`), then finds
/// the first whose command has started. The listing is read only when some terminal is known.
[[nodiscard]] PermissionExecutionBatch runBatch(const QList<PermissionExecutionCheck>& checks,
                                                SessionTerminals& terminals);

}  // namespace PermissionExecution
