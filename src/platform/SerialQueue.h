#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

class QObject;
class QThread;

/// A named serial queue: one worker thread that runs submitted work one item at a time,
/// in submission order. Timers and notifiers that belong to the queue are parented to
/// `context()` so that they fire on its thread.
class SerialQueue {
public:
    explicit SerialQueue(const QString& label);
    /// Runs the work already submitted, then stops the thread.
    ~SerialQueue();

    Q_DISABLE_COPY_MOVE(SerialQueue)

    void async(std::function<void()> work);
    /// Runs `work` on the queue and waits for it (directly when called from the queue itself).
    void sync(const std::function<void()>& work);

    [[nodiscard]] bool isCurrent() const;
    [[nodiscard]] QObject* context() const { return m_context; }
    [[nodiscard]] const QString& label() const { return m_label; }

private:
    QString m_label;
    QThread* m_thread = nullptr;
    QObject* m_context = nullptr;
};

/// The main thread's queue (the GUI thread's event loop).
namespace MainQueue {
/// Posts `work` to run on the main thread's event loop; dropped when no application object exists.
void post(std::function<void()> work);
[[nodiscard]] bool isCurrent();

namespace detail {

/// What a waiting thread and the main thread share for one call; it lives as long as either
/// side still holds it, so a call that finishes after its caller gave up touches only this.
class Handoff {
public:
    /// Whether a caller past its limit still waits for a call that has begun.
    enum class OnceBegun { WaitForEnd, MayLeave };
    explicit Handoff(OnceBegun onceBegun) : m_onceBegun(onceBegun) {}

    /// Main thread: claims the call; false when its caller has already given up.
    bool begin();
    /// Main thread: the answer is in place.
    void finish();
    /// Caller: waits until the call finishes, the limit passes or the application quits, and
    /// answers whether it finished. A call given up before it began never begins.
    bool wait(std::chrono::milliseconds limit);

private:
    enum class Step { Waiting, Running, Done, Abandoned };
    [[nodiscard]] bool mayLeave() const { return m_step == Step::Waiting || m_onceBegun == OnceBegun::MayLeave; }

    const OnceBegun m_onceBegun;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Step m_step = Step::Waiting;
};

template <typename Answer>
struct Reply : Handoff {
    using Handoff::Handoff;
    std::optional<Answer> answer;
};

/// Posts `run` to the main thread when a thread may wait for it there: false on the main thread
/// itself (the wait would deadlock), without an application, or once it quits.
bool postForWaiting(std::function<void()> run);

template <typename Answer>
std::optional<Answer> waitForReply(std::chrono::milliseconds limit, const std::shared_ptr<Reply<Answer>>& reply,
                                   std::function<void()> run)
{
    if (!postForWaiting(std::move(run)) || !reply->wait(limit))
        return std::nullopt;
    return std::move(reply->answer);
}

template <typename Answer>
QCoro::Task<> answerFromTask(std::shared_ptr<Reply<Answer>> reply, std::function<QCoro::Task<Answer>()> start)
{
    auto task = start();
    Answer answer = co_await std::move(task);
    reply->answer = std::move(answer);
    reply->finish();
}

}  // namespace detail

/// From a worker thread: runs `work` on the main thread and waits at most `limit` for the main
/// thread to take it. Answers nothing (empty, or false for a work without an answer) on the main
/// thread itself, without an application, when the application quits first or when the limit
/// passes: then `work` has not run and never will. A work that has begun is waited for to its
/// end (main-thread work never waits), so one that ran always answers. `work` is kept in state
/// shared with the main thread, so it must own what it uses.
template <typename Work>
[[nodiscard]] auto callWithin(std::chrono::milliseconds limit, Work work)
{
    using Answer = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Answer>) {
        auto answered = [work = std::move(work)]() mutable {
            work();
            return true;
        };
        return callWithin(limit, std::move(answered)).has_value();
    } else {
        auto reply = std::make_shared<detail::Reply<Answer>>(detail::Handoff::OnceBegun::WaitForEnd);
        auto run = [reply, work = std::move(work)]() mutable {
            if (!reply->begin())
                return;
            reply->answer = work();
            reply->finish();
        };
        return detail::waitForReply<Answer>(limit, reply, std::move(run));
    }
}

/// Runs `work` on the main thread: at once when called there, else as `callWithin` does, with
/// its answers. For services that live on the main thread (the clipboard, the desktop's URL
/// handlers) and are asked from any thread.
template <typename Work>
[[nodiscard]] auto callOnMain(std::chrono::milliseconds limit, Work work)
{
    using Answer = std::invoke_result_t<Work&>;
    if (!isCurrent())
        return callWithin(limit, std::move(work));
    if constexpr (std::is_void_v<Answer>) {
        work();
        return true;
    } else {
        return std::optional<Answer>(work());
    }
}

/// From a worker thread: starts the task `start` makes on the main thread and waits at most
/// `limit` for its result, with the same refusals as `callWithin`. A task still running when its
/// caller gives up runs to its end; its result is dropped.
template <typename Answer>
[[nodiscard]] std::optional<Answer> awaitWithin(std::chrono::milliseconds limit,
                                                std::function<QCoro::Task<Answer>()> start)
{
    auto reply = std::make_shared<detail::Reply<Answer>>(detail::Handoff::OnceBegun::MayLeave);
    auto run = [reply, start = std::move(start)] {
        if (reply->begin())
            (void)detail::answerFromTask<Answer>(reply, start);
    };
    return detail::waitForReply<Answer>(limit, reply, std::move(run));
}

}  // namespace MainQueue
