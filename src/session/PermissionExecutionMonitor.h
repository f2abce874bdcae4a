#pragma once

#include "session/SessionTypes.h"

#include <QHash>
#include <QObject>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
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

/// The card's command runs on its terminal (among `processes`, which may hold only the processes
/// that have one) and its prompt has left the screen. A screen that cannot be read leaves the
/// answer at false.
[[nodiscard]] bool hasPermissionExecutionStarted(const PermissionExecutionCheck& check,
                                                 const ProcessSnapshot& processes, SessionTerminals& terminals);

/// Whether the command of a card's `description` runs, on `tty` first (when known), else anywhere.
/// False on the main thread, where /proc is never read, and for a description without a command.
[[nodiscard]] bool isPermissionCommandRunning(const QString& tty, const QString& description);

/// Resolves each check's terminal (hook-reported, else found through `terminals`), then finds
/// the first whose command has started. The processes are read only when some terminal is known.
[[nodiscard]] PermissionExecutionBatch runBatch(const QList<PermissionExecutionCheck>& checks,
                                                SessionTerminals& terminals);

}  // namespace PermissionExecution

class Clock;
class ClockTimer;
class SerialQueue;
class SessionStore;

/// The main-thread half of the execution monitor: a card answered in the terminal itself goes
/// stale without a hook saying so, so while cards with a command are pending it watches their
/// sessions' terminals for the approved command, one batch at a time off the main thread. It
/// owns its tick, its batch watchdog and the terminals it found (the store's `execution`
/// notes); the model supplies the checks and settles a card whose command started.
class PermissionExecutionMonitor : public QObject {
    Q_OBJECT

public:
    /// A batch not back by then is given up, so the monitor never stays "checking".
    static constexpr std::chrono::seconds batchTimeout{10};

    PermissionExecutionMonitor(std::shared_ptr<Clock> clock, SessionStore& store, QObject* parent = nullptr);
    ~PermissionExecutionMonitor() override;

    /// Runs first on every tick (the model drops Codex transcript residue and republishes cards
    /// the backend may have lost).
    std::function<void()> onTick;
    /// The checks of the pending cards that name a command.
    std::function<QList<PermissionExecutionCheck>()> pendingChecks;
    /// The card of a started command is still pending and was settled; false when it was gone.
    std::function<bool(const PermissionExecutionCheck& started)> onCommandStarted;

    /// Where the batches find terminals and read screens; no batch runs while unset.
    void setSessionTerminals(SessionTerminals* terminals) { m_terminals = terminals; }
    /// Arms the next tick after `delaySecs`, replacing an armed one.
    void schedule(double delaySecs);
    /// Arms the next tick after `delaySecs` unless a tick is armed or a batch runs.
    void ensureScheduled(double delaySecs = 1.0);
    void stop();
    [[nodiscard]] bool isChecking() const { return m_isChecking; }
    [[nodiscard]] bool isArmed() const;

private:
    void tick();
    void startBatch(const QList<PermissionExecutionCheck>& checks);
    void applyBatch(quint64 batch, const PermissionExecutionBatch& result);
    /// Looks again after `delaySecs` while some pending card names a command, else stops.
    void retryWhileCommandsPending(double delaySecs);

    std::shared_ptr<Clock> m_clock;
    SessionStore& m_store;
    SessionTerminals* m_terminals = nullptr;
    std::unique_ptr<ClockTimer> m_tick;
    std::unique_ptr<ClockTimer> m_watchdog;
    std::unique_ptr<SerialQueue> m_queue;
    bool m_isChecking = false;
    /// Numbers the batches; a result of an older one is dropped.
    quint64 m_batch = 0;
};
