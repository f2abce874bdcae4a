#include "session/IslandViewModel.h"

#include "platform/SoftAssert.h"
#include "services/AccessibilityManager.h"
#include "platform/AccessibilityTrust.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/SerialQueue.h"
#include "platform/TtyDevice.h"
#include "session/AgentStatusTable.h"
#include "session/SessionListModels.h"
#include "session/SessionStore.h"

IslandViewModel::IslandViewModel(QObject* parent) : IslandViewModel(AccessibilityTrust::system(), Clock::system(), parent)
{
}

IslandViewModel::IslandViewModel(std::shared_ptr<AccessibilityTrust> trust, std::shared_ptr<Clock> clock,
                                 QObject* parent)
    : QObject(parent),
      m_accessibility(new AccessibilityManager(std::move(trust), clock, this)),
      m_clock(clock ? std::move(clock) : Clock::system()),
      m_sources(SessionSources::standard(m_clock)),
      m_store(new SessionStore(this)),
      m_conversations(new ConversationListModel(this)),
      m_highlightQueue(new ConversationListModel(this)),
      m_pendingPermissions(new PermissionListModel(this)),
      m_ttyDevice(TtyDevice::system()),
      m_agentStatus(new AgentStatusTable(m_clock, this))
{
    m_startedAt = m_clock->now();
    connect(m_agentStatus, &AgentStatusTable::statusesChanged, this, &IslandViewModel::agentStatusesChanged);
    connect(m_agentStatus, &AgentStatusTable::environmentChanged, this, &IslandViewModel::agentEnvironmentChanged);
    for (auto signal : {&IslandViewModel::isWindowVisibleChanged, &IslandViewModel::displayModeChanged,
                        &IslandViewModel::characterStyleChanged, &IslandViewModel::pinnedProjectsChanged,
                        &IslandViewModel::mutedProjectsChanged, &IslandViewModel::conversationsChanged,
                        &IslandViewModel::agentStatusesChanged, &IslandViewModel::agentEnvironmentChanged})
        connect(this, signal, this, &IslandViewModel::changed);
    for (auto signal : {&IslandViewModel::hasCompletedInitialScanChanged, &IslandViewModel::highlightQueueChanged,
                        &IslandViewModel::pendingPermissionsChanged, &IslandViewModel::projectHistoryChanged,
                        &IslandViewModel::deviceProjectsChanged})
        connect(this, signal, this, &IslandViewModel::changed);
    m_accessibility->onGranted = [this] {
        m_askedForAccessibility = false;
        setHasCompletedInitialScan(false);
        refresh(true);
    };
    // The banner reads the manager's state through the model.
    connect(m_accessibility, &AccessibilityManager::needsAccessibilityChanged, this, &IslandViewModel::changed);
    connect(m_accessibility, &AccessibilityManager::hasRequestedAccessibilityChanged, this, &IslandViewModel::changed);
    restoreStoppedSessions();
    restorePersistedTerminalSessions();
}

IslandViewModel::~IslandViewModel() = default;

void IslandViewModel::hideIsland()
{
    if (!m_isWindowVisible)
        return;
    m_isWindowVisible = false;
    emit isWindowVisibleChanged();
}

void IslandViewModel::showIslandCompact()
{
    if (m_displayMode != DisplayMode::compact) {
        m_displayMode = DisplayMode::compact;
        emit displayModeChanged();
    }
    if (!m_isWindowVisible) {
        m_isWindowVisible = true;
        emit isWindowVisibleChanged();
    }
}

void IslandViewModel::setCharacterStyle(CharacterStyle style)
{
    if (m_characterStyle == style)
        return;
    m_characterStyle = style;
    emit characterStyleChanged();
}

void IslandViewModel::setPinnedProjects(const QSet<QString>& projects)
{
    if (m_pinnedProjects == projects)
        return;
    m_pinnedProjects = projects;
    emit pinnedProjectsChanged();
}

void IslandViewModel::setMutedProjects(const QSet<QString>& projects)
{
    if (m_mutedProjects == projects)
        return;
    m_mutedProjects = projects;
    emit mutedProjectsChanged();
}

bool IslandViewModel::refreshAccessibilityGate(bool prompt)
{
    Defaults::standard()->remove(QStringLiteral("accessibilityBannerDismissed"));
    m_accessibility->refreshAccessibilityState(true);
    m_accessibility->startAccessibilityPolling(true);
    if (!m_accessibility->needsAccessibility()) {
        m_askedForAccessibility = false;
    } else if (prompt && !m_askedForAccessibility) {
        m_askedForAccessibility = true;
        m_accessibility->requestAccessibility();
    }
    return true;
}

