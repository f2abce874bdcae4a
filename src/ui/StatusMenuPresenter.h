#pragma once

#include "ui/KeyedListModel.h"
#include "ui/SettingsTab.h"
#include "usage/AgentUsage.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QVariantMap>

#include <functional>

class DisplayState;
class StatusMenuViewModel;
class UpdaterController;

/// What the status menu panel shows: the header's texts and pills, the usage section (skeleton,
/// empty state or one card per agent) and the action rows, from the status menu model and the
/// session model. The panel's QML only binds to it. Main thread only.
class StatusMenuPresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(bool showsLoadingPill READ showsLoadingPill NOTIFY changed)
    Q_PROPERTY(QString statusPillTitle READ statusPillTitle NOTIFY changed)
    Q_PROPERTY(bool statusPillNeutral READ statusPillNeutral NOTIFY changed)
    Q_PROPERTY(bool showsRefreshingPill READ showsRefreshingPill NOTIFY changed)
    Q_PROPERTY(QString usageState READ usageState NOTIFY changed)
    Q_PROPERTY(KeyedListModel* usageCards READ usageCards CONSTANT)
    Q_PROPERTY(bool showsIslandRow READ showsIslandRow NOTIFY changed)
    Q_PROPERTY(bool islandVisible READ islandVisible NOTIFY changed)
    Q_PROPERTY(bool showsUpdateRow READ showsUpdateRow CONSTANT)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates CONSTANT)
    Q_PROPERTY(bool showsBackendWarning READ showsBackendWarning CONSTANT)
    Q_PROPERTY(bool showsHooksWarning READ showsHooksWarning NOTIFY changed)

public:
    /// The panel's callbacks; an absent one falls back as the menu describes.
    struct Actions {
        std::function<void()> toggleIsland{};
        std::function<void()> openPairing{};
        std::function<void()> quit{};
        /// Opens the settings window on a tab.
        std::function<void(SettingsTab)> showSettings{};
    };

    StatusMenuPresenter(StatusMenuViewModel& menu, const DisplayState& island, Actions actions, bool backendConfigured,
                        const UpdaterController& updater, QObject* parent = nullptr);

    [[nodiscard]] QString subtitle() const;
    [[nodiscard]] bool showsLoadingPill() const { return isFirstLoad(); }
    [[nodiscard]] QString statusPillTitle() const;
    [[nodiscard]] bool statusPillNeutral() const;
    [[nodiscard]] bool showsRefreshingPill() const;
    /// "skeleton", "empty" or "cards".
    [[nodiscard]] QString usageState() const;
    [[nodiscard]] KeyedListModel* usageCards() const { return m_usageCards; }
    [[nodiscard]] bool showsIslandRow() const { return bool(m_actions.toggleIsland); }
    [[nodiscard]] bool islandVisible() const;
    [[nodiscard]] bool showsUpdateRow() const { return m_showsUpdateRow; }
    [[nodiscard]] bool canCheckForUpdates() const { return m_canCheckForUpdates; }
    [[nodiscard]] bool showsBackendWarning() const { return !m_backendConfigured; }
    /// Whether the hook socket listens; the panel warns while it does not.
    [[nodiscard]] bool showsHooksWarning() const { return !m_hooksReachable; }
    void setHooksReachable(bool reachable);

    /// The cards' usage: the menu's list with the island's Claude and Codex values over it, then
    /// Claude, Codex and Gemini first and every other agent by name.
    [[nodiscard]] static QList<AgentUsage> displayedAgentUsage(const QList<AgentUsage>& menuUsage,
                                                               const QMap<QString, AgentUsage>& islandUsage);
    /// One card of the usage section, as the panel draws it.
    [[nodiscard]] static QVariantMap usageCard(const AgentUsage& usage);

    // The panel's actions.
    /// Each time the panel is shown: reload the menu's usage (unless a load runs) and the island's.
    Q_INVOKABLE void refreshOnAppear();
    Q_INVOKABLE void toggleIsland();
    Q_INVOKABLE void openPairing();
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void quit();

signals:
    void changed();

private:
    [[nodiscard]] bool isFirstLoad() const;
    [[nodiscard]] QMap<QString, AgentUsage> islandUsage() const;
    void update();

    StatusMenuViewModel& m_menu;
    const DisplayState& m_island;
    Actions m_actions;
    bool m_backendConfigured;
    bool m_showsUpdateRow;
    bool m_canCheckForUpdates;
    bool m_hooksReachable = true;
    KeyedListModel* m_usageCards;
    QList<AgentUsage> m_cardUsage;  ///< what the cards show
};
