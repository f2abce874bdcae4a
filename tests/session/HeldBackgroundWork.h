#pragma once

#include "session/ScreenScanTypes.h"

#include <QList>

#include <functional>

/// The screen scans' halves for a test: the background work runs where it is asked for, or is
/// kept back while `hold` is set so that a test can look at what happens meanwhile; the results
/// are posted straight back.
struct HeldBackgroundWork {
    bool hold = false;
    QList<std::function<void()>> held;

    [[nodiscard]] ScanDispatch dispatch()
    {
        return {[this](std::function<void()> work) {
                    if (hold)
                        held.append(std::move(work));
                    else
                        work();
                },
                [](std::function<void()> work) { work(); }};
    }

    /// Runs the work kept back, in the order it was asked for.
    void runHeld()
    {
        while (!held.isEmpty())
            held.takeFirst()();
    }
};
