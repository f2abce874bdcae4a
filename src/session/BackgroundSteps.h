#pragma once

#include "platform/SerialQueue.h"

#include <QPointer>
#include <QThreadPool>

#include <functional>

/// Runs `work` on the thread pool; each step it posts runs on the main thread, handed `owner`,
/// while `owner` lives.
template <class Owner>
void runInBackgroundFor(Owner* owner,
                        std::function<void(const std::function<void(std::function<void(Owner&)>)>& post)> work)
{
    QThreadPool::globalInstance()->start([self = QPointer<Owner>(owner), work = std::move(work)] {
        work([self](std::function<void(Owner&)> step) {
            MainQueue::post([self, step = std::move(step)] {
                if (self)
                    step(*self);
            });
        });
    });
}
