#pragma once

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class ClockTimer;
struct RefreshSnapshot;

/// Runs the session model's refresh passes: the poll, the throttle that folds a burst of
/// requests into one deferred pass, one pass at a time with one more after it for requests that
/// came meanwhile, the newest-first list at start-up and the reports of the first lists. The
/// model gathers and merges; this decides when.
class RefreshCoordinator {
public:
    /// What a pass asks of the session model.
    struct Host {
        /// Called on every request before it is weighed.
        std::function<void()> onRequest;
        /// Called when a request is not throttled, before the pass starts or is queued.
        std::function<void(const QDateTime& now)> onPassDue;
        /// Whether a quick list of the newest sessions can come first.
        std::function<bool()> canListNewestFirst;
        /// Reads off the main thread, then hands the snapshot to passGathered on it.
        std::function<void(bool newestFirst)> gather;
        /// Merges a snapshot into the model, without touching the disk.
        std::function<void(const RefreshSnapshot& snapshot)> merge;
        /// How many sessions the model publishes.
        std::function<qsizetype()> publishedCount;
        /// Runs a step on the main thread once the events already waiting there have run.
        std::function<void(std::function<void()> step)> afterWaitingEvents;
    };

    RefreshCoordinator(std::shared_ptr<Clock> clock, std::chrono::milliseconds throttle, Host host);
    ~RefreshCoordinator();

    /// A pass now, or a deferred one when unforced and within the throttle of the last.
    void request(bool force);
    /// An unforced request, at most once per throttle; calls in between are dropped.
    void requestThrottled();
    /// The next unforced request runs at once.
    void allowNextRequestNow() { m_lastRefresh = QDateTime::fromSecsSinceEpoch(0); }
    /// A request every `interval`, from now on.
    void startPolling(std::chrono::milliseconds interval);
    [[nodiscard]] bool isPolling() const { return m_pollTimer != nullptr; }

    /// The main-thread half of a pass: `snapshot` as the gathering read it.
    void passGathered(const RefreshSnapshot& snapshot, bool newestFirst);
    /// Merges `snapshot` as the pass's end, then runs a request that came meanwhile.
    void applyResults(const RefreshSnapshot& snapshot);

    [[nodiscard]] bool isRefreshing() const { return m_isRefreshing; }
    /// True while the start-up list of the newest files merges, before the rest is read.
    [[nodiscard]] bool isMergingNewestList() const { return m_mergingNewestList; }
    /// Start of the last pass; absent before the first.
    [[nodiscard]] const std::optional<QDateTime>& lastRefresh() const { return m_lastRefresh; }
    [[nodiscard]] bool hasCompletedInitialScan() const { return m_hasCompletedInitialScan; }
    /// False when it already was so.
    bool setHasCompletedInitialScan(bool done);

    /// Told once, when the first complete list has reached the view.
    std::function<void()> onFirstCompleteList;

private:
    void startPass();
    void finishPass();
    /// Says once, when a start-up list reaches the view, how many sessions it shows and how long
    /// it took from the start; false when it was said before.
    bool reportFirstList(bool& reported, const char* what);

    std::shared_ptr<Clock> m_clock;
    std::chrono::milliseconds m_throttle;
    Host m_host;
    QDateTime m_startedAt;
    std::unique_ptr<ClockTimer> m_pollTimer;
    std::unique_ptr<ClockTimer> m_pendingRefresh;
    std::optional<QDateTime> m_lastRefresh;
    std::optional<QDateTime> m_lastThrottledRefresh;
    bool m_isRefreshing = false;
    /// A request that came while a pass ran, and whether it was forced; runs when the pass ends.
    std::optional<bool> m_refreshAfterPass;
    /// The first pass lists the newest sessions before it reads the rest.
    bool m_listedNewestFirst = false;
    bool m_mergingNewestList = false;
    bool m_reportedNewestList = false;
    bool m_reportedCompleteList = false;
    bool m_hasCompletedInitialScan = false;
};
