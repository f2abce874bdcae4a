#pragma once

#include "usage/AgentUsage.h"

#include <QCoroTask>
#include <QDateTime>
#include <QFuture>
#include <QMap>

#include <functional>
#include <optional>

/// Shares one usage snapshot among every reader: at most one gathering runs at a time, and a
/// snapshot is reused for 15 s. Main thread only.
class UsageSnapshotCoordinator {
public:
    using Usage = QMap<QString, AgentUsage>;

    [[nodiscard]] static UsageSnapshotCoordinator& shared();

    /// The cached snapshot, the running gathering's, or a new one; without the "gemini" entry
    /// unless asked for.
    [[nodiscard]] QCoro::Task<Usage> snapshot(bool includeGemini);

    /// Tests: what a gathering runs, the clock, and a fresh state.
    void setGatherForTesting(std::function<QCoro::Task<Usage>()> gather);
    void setNowForTesting(std::function<QDateTime()> now);
    void resetForTesting();

private:
    UsageSnapshotCoordinator();
    QCoro::Task<Usage> gatherOnce();

    double m_ttl = 15.0;
    std::optional<std::pair<QDateTime, Usage>> m_cached;
    std::optional<QFuture<Usage>> m_inFlight;
    std::function<QCoro::Task<Usage>()> m_gather;
    std::function<QDateTime()> m_now;
};
