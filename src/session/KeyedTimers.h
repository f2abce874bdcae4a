#pragma once

#include "platform/Clock.h"

#include <QHash>
#include <QString>

#include <functional>
#include <memory>

/// Starts the one-shot of `key`, replacing the one it had; it leaves `timers` when it fires.
inline void startKeyedTimer(Clock& clock, QHash<QString, std::shared_ptr<ClockTimer>>& timers, const QString& key,
                            double delaySecs, std::function<void()> work)
{
    const auto delay = std::chrono::milliseconds(static_cast<qint64>(delaySecs * 1000));
    timers.insert(key, clock.startTimer(delay, false, [&timers, key, work = std::move(work)] {
        timers.remove(key);
        work();
    }));
}
