#include "app/LaunchSessionRead.h"

#include "transcripts/RecentConversations.h"

#include <QThreadPool>

#include <future>
#include <memory>
#include <mutex>

namespace LaunchSessionRead {

namespace {

using Sessions = QList<ConversationReader::ConversationInfo>;

// The launch's answer of one read, handed out once.
struct FirstAnswer {
    std::mutex mutex;
    std::promise<Sessions> promise;
    std::future<Sessions> answer = promise.get_future();

    std::future<Sessions> take()
    {
        const std::lock_guard lock(mutex);
        return std::move(answer);
    }
};

Read answeredFirstBy(std::shared_ptr<FirstAnswer> first, Read read)
{
    return [first = std::move(first), read = std::move(read)] {
        auto answer = first->take();
        return answer.valid() ? answer.get() : read();
    };
}

}  // namespace

Reads start(Reads reads)
{
    auto newest = std::make_shared<FirstAnswer>();
    auto recent = std::make_shared<FirstAnswer>();
    // The first task of the pool: a caller waiting for it on another pool thread cannot hold it up.
    // The complete read goes on at once with the folders the newest one listed, before the main
    // thread has even merged the newest list.
    QThreadPool::globalInstance()->start([newest, recent, reads] {
        const ConversationReader::SharedListing listing;
        newest->promise.set_value(reads.newest());
        recent->promise.set_value(reads.recent());
    });
    return {.newest = answeredFirstBy(std::move(newest), std::move(reads.newest)),
            .recent = answeredFirstBy(std::move(recent), std::move(reads.recent))};
}

}  // namespace LaunchSessionRead
