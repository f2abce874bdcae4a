/*
 * Presents the settings store, the uploader and the window state to the settings view. Setters
 * write to those objects and never touch the rows; the change signals connected in the constructor
 * lead to `updateRows`, which rebuilds both lists from the current values and then emits
 * `rowsChanged`. The selected tab takes a separate path: it lives in the window state, whose
 * signal is passed straight on.
 */
#include "ui/SettingsViewModel.h"

#include "backend/BackendMirror.h"
#include "services/SettingsManager.h"
#include "shared/CharacterStyle.h"
#include "ui/KeyedListModel.h"
#include "ui/SettingsWindowState.h"
#include "ui/UsageFormat.h"

#include <QVariantMap>

#include <algorithm>

namespace {

QString symbolOf(SettingsTab tab)
{
    switch (tab) {
    case SettingsTab::general: return QStringLiteral("gear");
    case SettingsTab::pairing: return QStringLiteral("iphone");
    case SettingsTab::character: return QStringLiteral("person.fill");
    case SettingsTab::notifications: return QStringLiteral("bell");
    case SettingsTab::agents: return QStringLiteral("cpu");
    }
    return {};
}

// A missing entry counts as on.
bool isOn(const QVariantMap& map, const QString& key)
{
    return map.value(key, true).toBool();
}

// The map is taken by value, so the caller's copy stays as it was and the other agents' entries
// are carried over.
QVariantMap withEntry(QVariantMap map, const QString& key, bool value)
{
    map.insert(key, value);
    return map;
}

}  // namespace

SettingsViewModel::SettingsViewModel(SettingsManager& settings, BackendMirror& uploader,
                                     SettingsWindowState& windowState, QObject* parent)
    : QObject(parent),
      m_settings(settings),
      m_uploader(uploader),
      m_windowState(windowState),
      m_agentRows(new KeyedListModel(this)),
      m_characterCards(new KeyedListModel(this))
{
    connect(&windowState, &SettingsWindowState::selectionChanged, this, &SettingsViewModel::selectionChanged);
    // One loop can connect all four because the signals share a member pointer type. The duration
    // has no row of its own, but its label is announced through `rowsChanged`.
    for (auto signal : {&SettingsManager::agentEnabledChanged, &SettingsManager::agentSoundEnabledChanged,
                        &SettingsManager::soundEnabledChanged, &SettingsManager::doneNotificationDurationChanged})
        connect(&settings, signal, this, &SettingsViewModel::updateRows);
    connect(&uploader, &BackendMirror::characterStyleChanged, this, &SettingsViewModel::updateRows);
    // Fills both lists at once, since no change signal may come before the view first reads them.
    updateRows();
}

QString SettingsViewModel::selection() const
{
    return SettingsTabs::rawValue(m_windowState.selection());
}

// Text that names no tab is ignored and the current selection stays.
void SettingsViewModel::setSelection(const QString& raw)
{
    if (const auto tab = SettingsTabs::fromRawValue(raw))
        m_windowState.setSelection(*tab);
}

// Each tab is listed in `allCases`, so the search finds it and the distance from the start is a
// valid index.
int SettingsViewModel::selectionIndex() const
{
    const auto& tabs = SettingsTabs::allCases;
    return int(std::find(tabs.begin(), tabs.end(), m_windowState.selection()) - tabs.begin());
}

void SettingsViewModel::selectNeighbour(int step)
{
    const int last = int(SettingsTabs::allCases.size()) - 1;
    // Clamping stops at the ends without wrapping: from index 4 a step of 1 gives 5, held to 4,
    // and from 0 a step of -1 gives 0. The window state then sees the same tab and emits nothing.
    m_windowState.setSelection(SettingsTabs::allCases[size_t(std::clamp(selectionIndex() + step, 0, last))]);
}

// Built in the order of `allCases`, which is what lets `selectionIndex` point into this list.
QVariantList SettingsViewModel::tabs() const
{
    QVariantList tabs;
    for (SettingsTab tab : SettingsTabs::allCases) {
        const QString raw = SettingsTabs::rawValue(tab);
        tabs.append(QVariantMap{{QStringLiteral("id"), raw},
                                {QStringLiteral("title"), UsageFormat::capitalized(raw)},
                                {QStringLiteral("symbol"), symbolOf(tab)}});
    }
    return tabs;
}

QString SettingsViewModel::doneNotificationLabel() const
{
    // The cast cuts a fraction instead of rounding it, so 7.9 would read "7s".
    return QString::number(qint64(m_settings.doneNotificationDuration())) + u's';
}

QStringList SettingsViewModel::agentKeys()
{
    return {QStringLiteral("claude"), QStringLiteral("codex"), QStringLiteral("gemini"), QStringLiteral("cursor"),
            QStringLiteral("windsurf")};
}

// The store takes the whole map, so the current one is read, one entry replaced and the result
// handed back.
void SettingsViewModel::setAgentMonitor(const QString& agent, bool enabled)
{
    m_settings.setAgentEnabled(withEntry(m_settings.agentEnabled(), agent, enabled));
}

void SettingsViewModel::setAgentSound(const QString& agent, bool enabled)
{
    m_settings.setAgentSoundEnabled(withEntry(m_settings.agentSoundEnabled(), agent, enabled));
}

// Unknown styles are dropped before they reach the uploader. The selected mark is not moved here;
// `updateRows` sets it from the style the uploader reports.
void SettingsViewModel::chooseCharacter(const QString& style)
{
    if (CharacterStyles::fromRawValue(style))
        (void)m_uploader.syncCharacterStyle(style);
}

// Rebuilds every row whichever setting changed, so rows that depend on several settings cannot go
// stale.
void SettingsViewModel::updateRows()
{
    const QVariantMap monitor = m_settings.agentEnabled();
    const QVariantMap sound = m_settings.agentSoundEnabled();
    QList<QVariantMap> agents;
    for (const QString& key : agentKeys()) {
        // The sound switch is usable only while sound is on overall and the agent is monitored.
        // "sound" still carries the agent's own choice: with overall sound off and nothing stored,
        // it is true while the switch is disabled.
        agents.append({{QStringLiteral("id"), key},
                       {QStringLiteral("title"), UsageFormat::capitalized(key)},
                       {QStringLiteral("monitor"), isOn(monitor, key)},
                       {QStringLiteral("sound"), isOn(sound, key)},
                       {QStringLiteral("soundSwitchEnabled"), m_settings.soundEnabled() && isOn(monitor, key)}});
    }
    m_agentRows->setRows(agents);

    // A stored style that is none of the three shows the cat as chosen.
    const CharacterStyle chosen = CharacterStyles::fromRawValue(m_uploader.characterStyle()).value_or(CharacterStyle::cat);
    QList<QVariantMap> cards;
    for (CharacterStyle style : CharacterStyles::allCases) {
        const QString raw = CharacterStyles::rawValue(style);
        cards.append({{QStringLiteral("id"), raw},
                      {QStringLiteral("title"), UsageFormat::capitalized(raw)},
                      {QStringLiteral("selected"), style == chosen}});
    }
    m_characterCards->setRows(cards);
    // Emitted last, so a listener that reads the lists finds the new rows.
    emit rowsChanged();
}
