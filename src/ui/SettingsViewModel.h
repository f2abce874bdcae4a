#pragma once

#include "services/SettingsManager.h"
#include "ui/KeyedListModel.h"
#include "ui/SettingsTab.h"

#include <QObject>
#include <QString>
#include <QVariantList>

class SettingsWindowState;
class BackendMirror;

/// The settings window's content: the selected tab, the settings of each tab with their ranges,
/// the per-agent switches and the character cards. Every change is stored at once by the
/// settings store or the uploader; the view keeps nothing. Main thread only.
class SettingsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString selection READ selection WRITE setSelection NOTIFY selectionChanged)
    Q_PROPERTY(int selectionIndex READ selectionIndex NOTIFY selectionChanged)
    Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
    Q_PROPERTY(SettingsManager* settings READ settings CONSTANT)
    Q_PROPERTY(QString doneNotificationLabel READ doneNotificationLabel NOTIFY rowsChanged)
    Q_PROPERTY(KeyedListModel* agentRows READ agentRows CONSTANT)
    Q_PROPERTY(KeyedListModel* characterCards READ characterCards CONSTANT)

public:
    SettingsViewModel(SettingsManager& settings, BackendMirror& uploader, SettingsWindowState& windowState,
                      QObject* parent = nullptr);

    /// The selected tab's raw value.
    [[nodiscard]] QString selection() const;
    void setSelection(const QString& raw);
    /// The selected tab's place in `tabs`.
    [[nodiscard]] int selectionIndex() const;
    /// Selects the tab `step` places after the selected one (before it when negative), stopping
    /// at the first and the last.
    Q_INVOKABLE void selectNeighbour(int step);
    /// One entry per tab: its raw value as "id", its "title" and "symbol".
    [[nodiscard]] QVariantList tabs() const;
    [[nodiscard]] SettingsManager* settings() const { return &m_settings; }
    /// Whole seconds and "s": "8s".
    [[nodiscard]] QString doneNotificationLabel() const;
    /// One row per agent key: "title", "monitor", "sound" and whether the sound switch is enabled.
    [[nodiscard]] KeyedListModel* agentRows() const { return m_agentRows; }
    /// One card per mascot style: "title" and whether it is "selected".
    [[nodiscard]] KeyedListModel* characterCards() const { return m_characterCards; }

    Q_INVOKABLE void setAgentMonitor(const QString& agent, bool enabled);
    Q_INVOKABLE void setAgentSound(const QString& agent, bool enabled);
    /// Clicking a card chooses its style, also when it is the chosen one.
    Q_INVOKABLE void chooseCharacter(const QString& style);

    /// "claude", "codex", "gemini", "cursor", "windsurf".
    [[nodiscard]] static QStringList agentKeys();

signals:
    void selectionChanged();
    void rowsChanged();

private:
    void updateRows();

    SettingsManager& m_settings;
    BackendMirror& m_uploader;
    SettingsWindowState& m_windowState;
    KeyedListModel* m_agentRows;
    KeyedListModel* m_characterCards;
};
