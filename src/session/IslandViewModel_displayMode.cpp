#include "session/IslandViewModelPrivate.h"

#include "platform/Clock.h"
#include "session/DisplayState.h"
#include "session/RefreshCoordinator.h"

bool IslandViewModel::isWindowVisible() const
{
    return d->m_display->isWindowVisible();
}

DisplayMode IslandViewModel::displayMode() const
{
    return d->m_display->mode();
}

QString IslandViewModel::displayModeName() const
{
    return DisplayModes::rawValue(d->m_display->mode());
}

DisplayMode IslandViewModel::modeBeforeExpand() const
{
    return d->m_display->modeBeforeExpand();
}

void IslandViewModel::hideIsland()
{
    d->m_display->hide();
}

void IslandViewModel::showIslandCompact()
{
    d->m_display->showCompact();
}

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

CharacterStyle IslandViewModel::characterStyle() const
{
    return d->m_display->characterStyle();
}

void IslandViewModel::setCharacterStyle(CharacterStyle style)
{
    d->m_display->setCharacterStyle(style);
}

const QSet<QString>& IslandViewModel::pinnedProjects() const
{
    return d->m_display->pinnedProjects();
}

void IslandViewModel::setPinnedProjects(const QSet<QString>& projects)
{
    d->m_display->setPinnedProjects(projects);
}

const QSet<QString>& IslandViewModel::mutedProjects() const
{
    return d->m_display->mutedProjects();
}

void IslandViewModel::setMutedProjects(const QSet<QString>& projects)
{
    d->m_display->setMutedProjects(projects);
}

bool IslandViewModel::checkProjectMuted(const QString& project) const
{
    return d->m_display->checkProjectMuted(project);
}
