#pragma once

/// Software updates. Here the system's package manager updates the app, so the app has no
/// update channel of its own: no check can start from it and the status menu hides its entry.
class UpdaterController {
public:
    [[nodiscard]] static UpdaterController& shared()
    {
        static UpdaterController controller;
        return controller;
    }

    [[nodiscard]] bool hasUpdateChannel() const { return false; }
    [[nodiscard]] bool canCheckForUpdates() const { return hasUpdateChannel(); }
};
