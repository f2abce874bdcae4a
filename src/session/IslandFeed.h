#pragma once

#include "session/DisplayMode.h"
#include "session/SessionListSources.h"

#include <QObject>

#include <memory>

class Clock;
class DisplayState;

/// What the island's presenters follow besides the owners they read: one signal for any change
/// of what they show, the first scan, the model's time, and the display-mode switches, which on
/// the way into the expanded list also start a history pass and a refresh. The session model is
/// the one feed. Main thread only.
class IslandFeed : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasCompletedInitialScan READ hasCompletedInitialScan NOTIFY hasCompletedInitialScanChanged)

public:
    using QObject::QObject;

    /// The owners the lists read.
    [[nodiscard]] virtual SessionListSources listSources() const = 0;
    /// A first pass has been merged; cleared when Accessibility access is granted.
    [[nodiscard]] virtual bool hasCompletedInitialScan() const = 0;
    [[nodiscard]] virtual const std::shared_ptr<Clock>& clock() const = 0;
    [[nodiscard]] virtual DisplayState& display() const = 0;
    /// Entering the expanded list remembers the mode left and refreshes, so it opens on fresh data.
    virtual void setDisplayMode(DisplayMode mode) = 0;
    virtual void toggleExpanded() = 0;

signals:
    /// Any observable state of the model changed.
    void changed();
    void hasCompletedInitialScanChanged();
};
