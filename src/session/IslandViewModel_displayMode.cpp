#include "session/IslandViewModel.h"

#include "platform/Clock.h"

void IslandViewModel::setDisplayMode(DisplayMode mode)
{
    const bool entersExpanded = mode == DisplayMode::expanded && m_displayMode != DisplayMode::expanded;
    if (entersExpanded)
        m_modeBeforeExpand = m_displayMode;
    if (m_displayMode != mode) {
        m_displayMode = mode;
        emit displayModeChanged();
    }
    // After the change, so that the list opens on its history even while refreshes are throttled.
    if (mode == DisplayMode::expanded) {
        refreshProjectHistoryIfNeeded(m_clock->now());
        refresh(false);
    }
}

void IslandViewModel::toggleExpanded()
{
    setDisplayMode(m_displayMode == DisplayMode::expanded ? m_modeBeforeExpand : DisplayMode::expanded);
}
