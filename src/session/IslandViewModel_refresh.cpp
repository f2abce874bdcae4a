#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/SoftAssert.h"
#include "session/BackgroundSteps.h"

void IslandViewModel::refresh(bool force)
{
    VB_ASSERT_MAIN_THREAD(return);
    refreshAccessibilityGate(false);
    const QDateTime now = m_clock->now();
    if (!force && m_lastRefresh && m_lastRefresh->msecsTo(now) < std::chrono::milliseconds(refreshThrottle).count()) {
        // One deferred pass covers every request of the burst.
        if (!m_pendingRefresh)
            m_pendingRefresh = m_clock->startTimer(refreshThrottle, false, [this] {
                m_pendingRefresh.reset();
                refresh(false);
            });
        return;
    }
    refreshProjectHistoryIfNeeded(now);
    if (m_isRefreshing) {
        // The running pass may have read the disk before this request's news; one more pass
        // follows it, forced when any request it stands for was.
        m_refreshAfterPass = force || m_refreshAfterPass.value_or(false);
        return;
    }
    m_isRefreshing = true;
    m_lastRefresh = now;
    startRefreshPass();
}

void IslandViewModel::startRefreshPass()
{
    // With thousands of sessions on disk, the newest are shown long before the rest is read: the
    // first pass merges them, then goes on to read everything.
    const bool newestFirst = m_sources.newestConversations && !std::exchange(m_listedNewestFirst, true);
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
        post([snapshot, newestFirst](IslandViewModel& model) {
            if (!newestFirst) {
                model.applyRefreshResults(*snapshot);
                model.reportFirstList(model.m_reportedCompleteList, "first complete list");
                return;
            }
            model.mergeRefreshResults(*snapshot);
            model.reportFirstList(model.m_reportedNewestList, "newest sessions list");
            model.startRefreshPass();
        });
    });
}

void IslandViewModel::reportFirstList(bool& reported, const char* what)
{
    if (std::exchange(reported, true))
        return;
    Log::console(lcSession, "Refresh",
                 QStringLiteral("%1 ready: %2 sessions in %3 ms")
                     .arg(QLatin1String(what))
                     .arg(conversations().size())
                     .arg(m_startedAt.msecsTo(m_clock->now())));
}

void IslandViewModel::finishRefreshPass()
{
    if (const auto again = std::exchange(m_refreshAfterPass, std::nullopt))
        refresh(*again);
}

void IslandViewModel::runInBackground(std::function<void(const std::function<void(MainStep)>& post)> work)
{
    runInBackgroundFor<IslandViewModel>(this, std::move(work));
}
