#pragma once

#include "services/SoundPlayer.h"
#include "support/FakeSystemSounds.h"
#include "support/FakeUsageSnapshot.h"
#include "usage/UsageDataProvider.h"

#include <memory>

/// What a session model is made with besides its sources, as fakes: a usage provider over a
/// snapshot that answers `usage.usage` (nothing unless a test sets it), and a sound player,
/// silent unless a test switches it on, whose sounds are recorded. Outlives the models made
/// over it.
struct IslandModelServices {
    explicit IslandModelServices(std::shared_ptr<Clock> clock = Clock::system()) : usage({}, std::move(clock)) {}
    Q_DISABLE_COPY_MOVE(IslandModelServices)

    FakeUsageSnapshot usage;
    UsageDataProvider provider{usage.coordinator};
    std::shared_ptr<FakeSystemSounds> sounds = std::make_shared<FakeSystemSounds>();
    SoundPlayer player{sounds, false};
};
