#pragma once

#include "session/DisplayMode.h"
#include "shared/CharacterStyle.h"

#include <QObject>
#include <QSet>
#include <QString>

/// How the island shows: whether its window is up, its mode (and the one the expanded list
/// returns to), the character style, and the pinned and muted projects that follow the
/// backend. Each setter announces a real change only. Main thread only.
class DisplayState : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    [[nodiscard]] bool isWindowVisible() const { return m_isWindowVisible; }
    [[nodiscard]] DisplayMode mode() const { return m_mode; }
    /// The mode the expanded list returns to.
    [[nodiscard]] DisplayMode modeBeforeExpand() const { return m_modeBeforeExpand; }
    /// Entering the expanded list remembers the mode left.
    void setMode(DisplayMode mode);
    /// The expanded list, or from it the mode it was entered from.
    [[nodiscard]] DisplayMode toggledMode() const;
    void hide();
    /// Shows the window in the compact mode.
    void showCompact();

    [[nodiscard]] CharacterStyle characterStyle() const { return m_characterStyle; }
    void setCharacterStyle(CharacterStyle style);
    [[nodiscard]] const QSet<QString>& pinnedProjects() const { return m_pinnedProjects; }
    void setPinnedProjects(const QSet<QString>& projects);
    [[nodiscard]] const QSet<QString>& mutedProjects() const { return m_mutedProjects; }
    void setMutedProjects(const QSet<QString>& projects);
    /// Whether the project is muted; a muted one is logged with the whole muted set.
    bool checkProjectMuted(const QString& project) const;

signals:
    void windowVisibleChanged();
    void modeChanged();
    void characterStyleChanged();
    void pinnedProjectsChanged();
    void mutedProjectsChanged();

private:
    bool m_isWindowVisible = true;
    DisplayMode m_mode = DisplayMode::compact;
    DisplayMode m_modeBeforeExpand = DisplayMode::compact;
    CharacterStyle m_characterStyle = CharacterStyle::cat;
    QSet<QString> m_pinnedProjects;
    QSet<QString> m_mutedProjects;
};
