#pragma once

#include "usage/UsageSnapshotCoordinator.h"

#include "platform/Clock.h"

#include <QCoroTimer>

#include <chrono>
#include <memory>

/// A usage snapshot whose gatherings fetch nothing: each answers `usage` after `delay`, and they
/// are counted. `gather()` runs them for a coordinator of the caller's own (the controller's);
/// `coordinator` is one over them for a test that needs none of its own.
class FakeUsageSnapshot {
public:
    explicit FakeUsageSnapshot(UsageSnapshotCoordinator::Usage answer = {},
                               std::shared_ptr<Clock> clock = Clock::system())
        : usage(std::move(answer)), coordinator(gather(), std::move(clock))
    {
    }
    Q_DISABLE_COPY_MOVE(FakeUsageSnapshot)

    /// The fake's gathering; this object outlives every coordinator that runs it.
    [[nodiscard]] UsageSnapshotCoordinator::Gather gather()
    {
        return [this] { return answer(); };
    }

    UsageSnapshotCoordinator::Usage usage;
    std::chrono::milliseconds delay{0};
    int gatherings = 0;
    UsageSnapshotCoordinator coordinator;

private:
    QCoro::Task<UsageSnapshotCoordinator::Usage> answer()
    {
        ++gatherings;
        if (delay.count() > 0)
            co_await QCoro::sleepFor(delay);
        co_return usage;
    }
};
