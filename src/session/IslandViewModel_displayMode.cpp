#include "session/IslandViewModelPrivate.h"

#include "platform/Clock.h"
#include "session/DisplayState.h"
#include "session/RefreshCoordinator.h"

void IslandViewModel::setDisplayMode(DisplayMode mode)
{
    d->m_display->setMode(mode);
    // After the change, so that the list opens on its history even while refreshes are throttled.
    if (mode == DisplayMode::expanded) {
        d->refreshProjectHistoryIfNeeded(d->m_clock->now());
        d->m_refresh->request(false);
    }
}

void IslandViewModel::toggleExpanded()
{
    setDisplayMode(d->m_display->toggledMode());
}
