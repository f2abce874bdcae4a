#include "app/LaunchSessionRead.h"

#include <QThreadPool>

#include <future>
#include <mutex>

namespace LaunchSessionRead {

namespace {

// The launch's answer, handed out once.
struct FirstAnswer {
    std::mutex mutex;
    std::future<QList<ConversationReader::ConversationInfo>> answer;

    std::future<QList<ConversationReader::ConversationInfo>> take()
    {
        const std::lock_guard lock(mutex);
        return std::move(answer);
    }
};

}  // namespace

Read start(Read read)
{
    auto first = std::make_shared<FirstAnswer>();
    auto promise = std::make_shared<std::promise<QList<ConversationReader::ConversationInfo>>>();
    first->answer = promise->get_future();
    // The first task of the pool: a caller waiting for it on another pool thread cannot hold it up.
    QThreadPool::globalInstance()->start([promise, read] { promise->set_value(read()); });
    return [first, read = std::move(read)] {
        auto answer = first->take();
        return answer.valid() ? answer.get() : read();
    };
}

}  // namespace LaunchSessionRead
