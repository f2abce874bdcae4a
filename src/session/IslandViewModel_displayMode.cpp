#include "session/IslandViewModel.h"

#include "platform/Clock.h"
#include "session/DisplayState.h"

bool IslandViewModel::isWindowVisible() const
{
    return m_display->isWindowVisible();
}

DisplayMode IslandViewModel::displayMode() const
{
    return m_display->mode();
}

QString IslandViewModel::displayModeName() const
{
    return DisplayModes::rawValue(m_display->mode());
}

DisplayMode IslandViewModel::modeBeforeExpand() const
{
    return m_display->modeBeforeExpand();
}

void IslandViewModel::hideIsland()
{
    m_display->hide();
}

void IslandViewModel::showIslandCompact()
{
    m_display->showCompact();
}

void IslandViewModel::setDisplayMode(DisplayMode mode)
{
    m_display->setMode(mode);
    // After the change, so that the list opens on its history even while refreshes are throttled.
    if (mode == DisplayMode::expanded) {
        refreshProjectHistoryIfNeeded(m_clock->now());
        refresh(false);
    }
}

void IslandViewModel::toggleExpanded()
{
    setDisplayMode(m_display->toggledMode());
}

CharacterStyle IslandViewModel::characterStyle() const
{
    return m_display->characterStyle();
}

void IslandViewModel::setCharacterStyle(CharacterStyle style)
{
    m_display->setCharacterStyle(style);
}

const QSet<QString>& IslandViewModel::pinnedProjects() const
{
    return m_display->pinnedProjects();
}

void IslandViewModel::setPinnedProjects(const QSet<QString>& projects)
{
    m_display->setPinnedProjects(projects);
}

const QSet<QString>& IslandViewModel::mutedProjects() const
{
    return m_display->mutedProjects();
}

void IslandViewModel::setMutedProjects(const QSet<QString>& projects)
{
    m_display->setMutedProjects(projects);
}

bool IslandViewModel::checkProjectMuted(const QString& project) const
{
    return m_display->checkProjectMuted(project);
}
