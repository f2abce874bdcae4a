#pragma once

#include "usage/UsageSnapshotCoordinator.h"

#include <QCoroTimer>

#include <chrono>

/// Makes the shared usage snapshot answer `usage` without fetching anything, after `delay`,
/// for the life of the object; counts the gatherings.
class FakeUsageSnapshot {
public:
    explicit FakeUsageSnapshot(UsageSnapshotCoordinator::Usage answer = {}) : usage(std::move(answer))
    {
        auto& coordinator = UsageSnapshotCoordinator::shared();
        coordinator.resetForTesting();
        coordinator.setGatherForTesting([this]() -> QCoro::Task<UsageSnapshotCoordinator::Usage> {
            ++gatherings;
            if (delay.count() > 0)
                co_await QCoro::sleepFor(delay);
            co_return usage;
        });
    }
    ~FakeUsageSnapshot() { UsageSnapshotCoordinator::shared().resetForTesting(); }
    Q_DISABLE_COPY_MOVE(FakeUsageSnapshot)

    UsageSnapshotCoordinator::Usage usage;
    std::chrono::milliseconds delay{0};
    int gatherings = 0;
};
