#pragma once

#include "session/DisplayMode.h"
#include "shared/CharacterStyle.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

class AccessibilityManager;
class AccessibilityTrust;
class Clock;
class SupabaseUploader;
class UsageDataProvider;

/// The island's observable session model. Main thread only.
class IslandViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isWindowVisible READ isWindowVisible NOTIFY isWindowVisibleChanged)

public:
    explicit IslandViewModel(QObject* parent = nullptr);
    /// With the trust layer and clock that its accessibility tracking uses.
    IslandViewModel(std::shared_ptr<AccessibilityTrust> trust, std::shared_ptr<Clock> clock, QObject* parent = nullptr);

    // Visibility and size of the island.
    [[nodiscard]] bool isWindowVisible() const { return m_isWindowVisible; }
    [[nodiscard]] DisplayMode displayMode() const { return m_displayMode; }
    void hideIsland();
    void showIslandCompact();

    // Settings that follow the backend.
    [[nodiscard]] CharacterStyle characterStyle() const { return m_characterStyle; }
    void setCharacterStyle(CharacterStyle style);
    [[nodiscard]] const QSet<QString>& pinnedProjects() const { return m_pinnedProjects; }
    void setPinnedProjects(const QSet<QString>& projects);
    [[nodiscard]] const QSet<QString>& mutedProjects() const { return m_mutedProjects; }
    void setMutedProjects(const QSet<QString>& projects);

    // Services the model holds.
    [[nodiscard]] SupabaseUploader* uploader() const { return m_uploader; }
    void setUploader(SupabaseUploader* uploader) { m_uploader = uploader; }
    [[nodiscard]] AccessibilityManager& accessibility() const { return *m_accessibility; }
    [[nodiscard]] UsageDataProvider& usageProvider() const { return *m_usageProvider; }

    /// Brings the banner back, re-checks the permission and keeps polling while it is missing;
    /// asks for it (when `prompt`) at most once until it has been seen granted. Always true.
    bool refreshAccessibilityGate(bool prompt);

signals:
    /// Any observable state of the model changed.
    void changed();
    void isWindowVisibleChanged();
    void displayModeChanged();
    void characterStyleChanged();
    void pinnedProjectsChanged();
    void mutedProjectsChanged();

private:
    bool m_isWindowVisible = false;
    DisplayMode m_displayMode = DisplayMode::compact;
    CharacterStyle m_characterStyle = CharacterStyle::cat;
    QSet<QString> m_pinnedProjects;
    QSet<QString> m_mutedProjects;
    SupabaseUploader* m_uploader = nullptr;
    AccessibilityManager* m_accessibility;
    UsageDataProvider* m_usageProvider;
    bool m_askedForAccessibility = false;
};
