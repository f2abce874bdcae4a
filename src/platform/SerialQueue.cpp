#include "platform/SerialQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

SerialQueue::SerialQueue(const QString& label)
    : m_label(label), m_thread(new QThread), m_context(new QObject)
{
    m_thread->setObjectName(label);
    m_context->moveToThread(m_thread);
    m_thread->start();
}

SerialQueue::~SerialQueue()
{
    // Queued after all earlier work: the context dies on its own thread, then the loop ends.
    QObject* context = m_context;
    QMetaObject::invokeMethod(
        context,
        [context] {
            delete context;
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    m_thread->wait();
    delete m_thread;
}

void SerialQueue::async(std::function<void()> work)
{
    QMetaObject::invokeMethod(m_context, std::move(work), Qt::QueuedConnection);
}

void SerialQueue::sync(const std::function<void()>& work)
{
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    async([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

bool SerialQueue::isCurrent() const
{
    return QThread::currentThread() == m_thread;
}

namespace MainQueue {

void post(std::function<void()> work)
{
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

bool isCurrent()
{
    const auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

namespace {

std::atomic<bool> quitStarted{false};

// Once the main loop has ended, destructors on the main thread may wait for the caller's thread.
void noteWhenQuitStarts(QCoreApplication* app)
{
    static std::once_flag connected;
    std::call_once(connected, [app] {
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { quitStarted = true; });
    });
}

bool mainThreadTakesCalls()
{
    return !quitStarted && QCoreApplication::instance() && !QCoreApplication::closingDown();
}

}  // namespace

namespace detail {

bool Handoff::begin()
{
    std::lock_guard lock(m_mutex);
    if (m_step != Step::Waiting)
        return false;
    m_step = Step::Running;
    return true;
}

void Handoff::finish()
{
    std::lock_guard lock(m_mutex);
    m_step = Step::Done;
    m_changed.notify_all();
}

bool Handoff::wait(std::chrono::milliseconds limit)
{
    // Short slices, so that a quit that starts meanwhile ends the wait soon.
    constexpr auto slice = std::chrono::milliseconds(50);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_mutex);
    while (m_step != Step::Done) {
        const auto now = std::chrono::steady_clock::now();
        if (mayLeave() && (now >= deadline || !mainThreadTakesCalls())) {
            m_step = Step::Abandoned;
            return false;
        }
        m_changed.wait_for(lock, now < deadline ? std::min<std::chrono::steady_clock::duration>(slice, deadline - now)
                                                : std::chrono::steady_clock::duration(slice));
    }
    return true;
}

bool postForWaiting(std::function<void()> run)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        return false;
    noteWhenQuitStarts(app);
    if (!mainThreadTakesCalls())
        return false;
    QMetaObject::invokeMethod(app, std::move(run), Qt::QueuedConnection);
    return true;
}

}  // namespace detail

}  // namespace MainQueue
