#include "session/SessionServices.h"

#include "session/DeviceProjects.h"

#include "platform/Clock.h"

namespace {

// A refresh reads what changed in the last two hours, and keeps five sessions of each agent
// besides Claude (plus every live one).
constexpr int kRefreshLookBackMinutes = 120;
constexpr int kRefreshSessionsPerAgent = 5;
// The first list at start-up reads this many of the newest files: a few history lengths, some
// hundred milliseconds of reading.
constexpr int kNewestListFiles = 60;

}  // namespace

SessionSources SessionSources::standard(const std::shared_ptr<Clock>& clock)
{
    return {
        .recentConversations =
            [clock] {
                return ConversationReader::readRecentConversations(kRefreshLookBackMinutes, std::nullopt,
                                                                   kRefreshSessionsPerAgent, clock);
            },
        .projectHistory = [clock](int perProjectLimit, const QDateTime& since) {
            return ConversationReader::projectHistoryConversations(perProjectLimit, since, clock);
        },
        .conversationsSince = [clock](const QDateTime& since, int limit) {
            return ConversationReader::recentConversationsSince(since, limit, clock);
        },
        .deviceProjects = &DeviceProjects::buildDeviceProjects,
        .newestConversations =
            [clock] {
                return ConversationReader::readNewestConversations(kRefreshLookBackMinutes, kNewestListFiles,
                                                                   std::nullopt, kRefreshSessionsPerAgent, clock);
            },
    };
}
