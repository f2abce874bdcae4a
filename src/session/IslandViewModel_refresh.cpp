#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "platform/SoftAssert.h"
#include "session/BackgroundSteps.h"
#include "session/RefreshCoordinator.h"

void IslandViewModel::refresh(bool force)
{
    m_refresh->request(force);
}

void IslandViewModel::throttledRefresh()
{
    m_refresh->requestThrottled();
}

void IslandViewModel::applyRefreshResults(const RefreshSnapshot& snapshot)
{
    m_refresh->applyResults(snapshot);
}

bool IslandViewModel::isRefreshing() const
{
    return m_refresh->isRefreshing();
}

const std::optional<QDateTime>& IslandViewModel::lastRefresh() const
{
    return m_refresh->lastRefresh();
}

bool IslandViewModel::hasCompletedInitialScan() const
{
    return m_refresh->hasCompletedInitialScan();
}

void IslandViewModel::setHasCompletedInitialScan(bool done)
{
    if (m_refresh->setHasCompletedInitialScan(done))
        emit hasCompletedInitialScanChanged();
}

void IslandViewModel::gatherRefreshPass(bool newestFirst)
{
    // The published list is copied here, on the main thread, so that the gathering half can
    // look at its files without touching the model.
    runInBackground([read = newestFirst ? m_sources.newestConversations : m_sources.recentConversations,
                     newestFirst, probes = m_probes, published = conversations(), clock = m_clock,
                     events = m_conversationEventSink](const auto& post) {
        QList<ConversationReader::ConversationInfo> fresh = read();
        if (events)
            events(fresh);
        auto snapshot = std::make_shared<RefreshSnapshot>(
            gatherRefreshSnapshot(std::move(fresh), published, probes, clock->now()));
        post([snapshot, newestFirst](IslandViewModel& model) { model.m_refresh->passGathered(*snapshot, newestFirst); });
    });
}

void IslandViewModel::runInBackground(std::function<void(const std::function<void(MainStep)>& post)> work)
{
    runInBackgroundFor<IslandViewModel>(this, std::move(work));
}
