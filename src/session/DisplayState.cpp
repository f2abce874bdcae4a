/*
 * Keeps the display values and stores each new one before its signal goes out, so a slot reads the
 * new value. Visibility and mode are separate: hiding leaves the mode as it was, while showing
 * always sets compact.
 */
#include "session/DisplayState.h"

#include "platform/Log.h"
#include "session/SessionHelpers.h"

#include <algorithm>

void DisplayState::setMode(DisplayMode mode)
{
    // Tested before m_mode changes. Setting expanded twice must not record expanded as the mode to
    // return to, or toggledMode() could not leave it. Going from minimal to expanded makes the
    // next toggle give minimal.
    const bool entersExpanded = mode == DisplayMode::expanded && m_mode != DisplayMode::expanded;
    if (entersExpanded)
        m_modeBeforeExpand = m_mode;
    if (m_mode != mode) {
        m_mode = mode;
        emit modeChanged();
    }
}

// Only computes the mode; nothing changes until setMode() receives it.
DisplayMode DisplayState::toggledMode() const
{
    return m_mode == DisplayMode::expanded ? m_modeBeforeExpand : DisplayMode::expanded;
}

void DisplayState::hide()
{
    if (!m_isWindowVisible)
        return;
    m_isWindowVisible = false;
    emit windowVisibleChanged();
}

void DisplayState::showCompact()
{
    // The mode is settled before the window is announced, so a slot on windowVisibleChanged()
    // already reads compact.
    if (m_mode != DisplayMode::compact) {
        m_mode = DisplayMode::compact;
        emit modeChanged();
    }
    if (!m_isWindowVisible) {
        m_isWindowVisible = true;
        emit windowVisibleChanged();
    }
}

void DisplayState::setCharacterStyle(CharacterStyle style)
{
    if (m_characterStyle == style)
        return;
    m_characterStyle = style;
    emit characterStyleChanged();
}

void DisplayState::setPinnedProjects(const QSet<QString>& projects)
{
    if (m_pinnedProjects == projects)
        return;
    m_pinnedProjects = projects;
    emit pinnedProjectsChanged();
}

void DisplayState::setMutedProjects(const QSet<QString>& projects)
{
    if (m_mutedProjects == projects)
        return;
    m_mutedProjects = projects;
    emit mutedProjectsChanged();
}

bool DisplayState::checkProjectMuted(const QString& project) const
{
    if (!isProjectMuted(m_mutedProjects, project))
        return false;
    QStringList entries;
    for (const QString& entry : m_mutedProjects)
        entries << u'"' + entry + u'"';
    // The set's order can vary, so sorting gives equal sets the same log line.
    std::sort(entries.begin(), entries.end());
    Log::console(lcSession, "MuteCheck", u'\'' + project + QStringLiteral("' IS muted, set=[") + entries.join(QStringLiteral(", ")) +
                                  u']');
    return true;
}
