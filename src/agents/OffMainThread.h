#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <QCoroFuture>
#include <QCoroTask>

#include <functional>
#include <memory>

/// Runs blocking `work` (a child process, a folder walk) on the thread pool and resumes the
/// awaiting coroutine with its answer.
template <typename T>
QCoro::Task<T> offMainThread(std::function<T()> work)
{
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)] {
        promise->addResult(work());
        promise->finish();
    });
    co_return co_await future;
}
