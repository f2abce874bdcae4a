#pragma once

#include "platform/Defaults.h"
#include "services/SettingsManager.h"
#include "services/SoundPlayer.h"
#include "support/FakeLoginItem.h"
#include "support/FakeSystemSounds.h"

#include <memory>

/// The user's settings over the current home's settings suite, with a recording login item and
/// a silent sound player: for what needs the settings without being about them.
struct TestSettings {
    SoundPlayer player{std::make_shared<FakeSystemSounds>(), false};
    SettingsManager manager{Defaults::suite(QStringLiteral("com.vestibrook.settings")), std::make_shared<FakeLoginItem>(),
                            player};
};
