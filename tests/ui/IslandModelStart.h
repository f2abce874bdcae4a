#pragma once

#include "session/IslandViewModel.h"
#include "ui/IslandWindowController.h"

#include <QObject>

/// As the app wires them: the model's passes and timers begin with the island's first show.
inline void startModelWithIsland(IslandWindowController& controller, IslandViewModel& model)
{
    QObject::connect(&controller, &IslandWindowController::windowsBuilt, &model, [&model] {
        model.refresh(false);
        model.startTimers();
    });
}
