#pragma once

#include "usage/AgentUsage.h"

#include <QCoroTask>
#include <QDateTime>
#include <QFuture>
#include <QMap>
#include <QObject>
#include <QPromise>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class ClockTimer;

/// Shares one usage snapshot among every reader: at most one gathering runs at a time, and a
/// snapshot is reused for 15 s. Main thread only.
class UsageSnapshotCoordinator : public QObject {
    Q_OBJECT
public:
    using Usage = QMap<QString, AgentUsage>;
    /// Runs one gathering of every agent's usage.
    using Gather = std::function<QCoro::Task<Usage>()>;

    static constexpr std::chrono::seconds snapshotLifetime{15};

    /// `gather` runs each gathering; `clock` dates the snapshots and ends the holds.
    UsageSnapshotCoordinator(Gather gather, std::shared_ptr<Clock> clock, QObject* parent = nullptr);
    ~UsageSnapshotCoordinator() override;

    /// The cached snapshot, the running gathering's, or a new one; without the "gemini" entry
    /// unless asked for.
    [[nodiscard]] QCoro::Task<Usage> snapshot(bool includeGemini);

    /// Keeps gatherings waiting while it lives, and no longer than its ceiling.
    class Hold {
    public:
        ~Hold();
        Q_DISABLE_COPY_MOVE(Hold)

    private:
        friend class UsageSnapshotCoordinator;
        Hold(Clock& clock, std::chrono::milliseconds ceiling);
        QPromise<void> m_released;
        std::unique_ptr<ClockTimer> m_ceiling;
    };
    /// Gatherings asked for from now on wait until the hold is dropped or `ceiling` has passed,
    /// whichever comes first; a hold taken earlier no longer counts. At start-up the day's usage
    /// is read from the transcripts the first session list reads too, and a user waits for the list.
    [[nodiscard]] std::unique_ptr<Hold> holdGatherings(std::chrono::milliseconds ceiling);

private:
    QCoro::Task<Usage> gatherOnce();

    const Gather m_gather;
    const std::shared_ptr<Clock> m_clock;
    std::optional<std::pair<QDateTime, Usage>> m_cached;
    std::optional<QFuture<Usage>> m_inFlight;
    /// Finishes when the latest hold ends; an empty future is finished.
    QFuture<void> m_heldUntil;
};
