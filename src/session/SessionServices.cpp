#include "session/SessionServices.h"

#include "session/DeviceProjects.h"

#include "platform/Clock.h"
#include "platform/Log.h"

#include <atomic>

namespace {

// A refresh reads what changed in the last two hours, and keeps five sessions of each agent
// besides Claude (plus every live one).
constexpr int kRefreshLookBackMinutes = 120;
constexpr int kRefreshSessionsPerAgent = 5;
// The first list at start-up reads this many of the newest files: a few history lengths, some
// hundred milliseconds of reading.
constexpr int kNewestListFiles = 60;

// Says once how long a list took from the start and how many sessions it holds.
class FirstListReport {
public:
    FirstListReport(std::shared_ptr<Clock> clock, QString what)
        : m_clock(std::move(clock)), m_startedAt(m_clock->now()), m_what(std::move(what))
    {
    }

    void listed(qsizetype count)
    {
        if (m_reported.exchange(true))
            return;
        Log::console(lcSession, "Refresh",
                     QStringLiteral("%1 ready: %2 sessions in %3 ms")
                         .arg(m_what)
                         .arg(count)
                         .arg(m_startedAt.msecsTo(m_clock->now())));
    }

private:
    const std::shared_ptr<Clock> m_clock;
    const QDateTime m_startedAt;
    const QString m_what;
    std::atomic<bool> m_reported = false;
};

}  // namespace

SessionSources SessionSources::standard(const std::shared_ptr<Clock>& clock)
{
    return {
        .recentConversations =
            [clock, report = std::make_shared<FirstListReport>(clock, QStringLiteral("first complete list"))] {
                auto list = ConversationReader::readRecentConversations(kRefreshLookBackMinutes, std::nullopt,
                                                                        kRefreshSessionsPerAgent, clock);
                report->listed(list.size());
                return list;
            },
        .projectHistory = [clock](int perProjectLimit, const QDateTime& since) {
            return ConversationReader::projectHistoryConversations(perProjectLimit, since, clock);
        },
        .conversationsSince = [clock](const QDateTime& since, int limit) {
            return ConversationReader::recentConversationsSince(since, limit, clock);
        },
        .deviceProjects = &DeviceProjects::buildDeviceProjects,
        .newestConversations =
            [clock, report = std::make_shared<FirstListReport>(clock, QStringLiteral("newest sessions list"))] {
                auto list = ConversationReader::readNewestConversations(kRefreshLookBackMinutes, kNewestListFiles,
                                                                        std::nullopt, kRefreshSessionsPerAgent, clock);
                report->listed(list.size());
                return list;
            },
    };
}
