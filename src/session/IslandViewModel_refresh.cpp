/*
 * Refresh requests and their state belong to the coordinator; the gathering itself runs in the
 * background. There a pass reads the conversations, builds a snapshot from them and the copied
 * published list, and posts it back to the coordinator as a step on the model.
 */
#include "session/IslandViewModelPrivate.h"

#include "platform/Clock.h"
#include "platform/SoftAssert.h"
#include "session/BackgroundSteps.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionStore.h"

void IslandViewModel::refresh(bool force)
{
    d->m_refresh->request(force);
}

void IslandViewModel::throttledRefresh()
{
    d->m_refresh->requestThrottled();
}

void IslandViewModel::applyRefreshResults(const RefreshSnapshot& snapshot)
{
    d->m_refresh->applyResults(snapshot);
}

bool IslandViewModel::isRefreshing() const
{
    return d->m_refresh->isRefreshing();
}

const std::optional<QDateTime>& IslandViewModel::lastRefresh() const
{
    return d->m_refresh->lastRefresh();
}

bool IslandViewModel::hasCompletedInitialScan() const
{
    return d->m_refresh->hasCompletedInitialScan();
}

void IslandViewModelPrivate::setHasCompletedInitialScan(bool done)
{
    // The signal depends on the setter's result, so a call that it answers with false notifies
    // nobody.
    if (m_refresh->setHasCompletedInitialScan(done))
        emit q.hasCompletedInitialScanChanged();
}

void IslandViewModelPrivate::gatherRefreshPass(bool newestFirst)
{
    // The published list is copied here, on the main thread, so that the gathering half can
    // look at its files without touching the model.
    runInBackground([read = newestFirst ? m_sources.newestConversations : m_sources.recentConversations,
                     newestFirst, probes = RefreshProbes::standard(), published = m_store->published(), clock = m_clock,
                     events = m_conversationEventSink](const auto& post) {
        QList<ConversationReader::ConversationInfo> fresh = read();
        // The sink is optional, and has to see the list before it is moved into the snapshot
        // below.
        if (events)
            events(fresh);
        // Shared, so that copying the posted step does not copy the whole snapshot.
        auto snapshot = std::make_shared<RefreshSnapshot>(
            gatherRefreshSnapshot(std::move(fresh), published, probes, clock->now()));
        post([snapshot, newestFirst](IslandViewModelPrivate& model) {
            model.m_refresh->passGathered(*snapshot, newestFirst);
        });
    });
}

void IslandViewModelPrivate::runInBackground(std::function<void(const std::function<void(MainStep)>& post)> work)
{
    // Steps are guarded by the face, a QObject; the private half lives exactly as long.
    runInBackgroundFor<IslandViewModel>(&q, [work = std::move(work)](const auto& post) {
        // post is captured by reference, so the work has to post before it returns and must not
        // keep the function for later.
        work([&post](MainStep step) { post([step = std::move(step)](IslandViewModel& model) { step(*model.d); }); });
    });
}
