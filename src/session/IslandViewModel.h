#pragma once

#include "session/DisplayMode.h"
#include "shared/Agent.h"
#include "shared/CharacterStyle.h"
#include "transcripts/ConversationInfo.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

class AccessibilityManager;
class AccessibilityTrust;
class Clock;
class ClockTimer;
class EnvironmentMonitor;
class SupabaseUploader;
class UsageDataProvider;

/// The island's observable session model. Main thread only.
class IslandViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isWindowVisible READ isWindowVisible NOTIFY isWindowVisibleChanged)

public:
    /// Least time between two unforced refresh passes.
    static constexpr std::chrono::seconds refreshThrottle{2};

    explicit IslandViewModel(QObject* parent = nullptr);
    /// With the trust layer of its accessibility tracking and the clock of its times and timers.
    IslandViewModel(std::shared_ptr<AccessibilityTrust> trust, std::shared_ptr<Clock> clock, QObject* parent = nullptr);
    ~IslandViewModel() override;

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
    /// Whether the project is muted; a muted one is logged with the whole muted set.
    bool checkProjectMuted(const QString& project) const;

    // Services the model holds.
    [[nodiscard]] SupabaseUploader* uploader() const { return m_uploader; }
    void setUploader(SupabaseUploader* uploader) { m_uploader = uploader; }
    [[nodiscard]] AccessibilityManager& accessibility() const { return *m_accessibility; }
    [[nodiscard]] UsageDataProvider& usageProvider() const { return *m_usageProvider; }

    /// Brings the banner back, re-checks the permission and keeps polling while it is missing;
    /// asks for it (when `prompt`) at most once until it has been seen granted. Always true.
    bool refreshAccessibilityGate(bool prompt);

    // Sessions and their refresh.
    [[nodiscard]] const QList<ConversationReader::ConversationInfo>& conversations() const { return m_conversations; }
    void setConversations(QList<ConversationReader::ConversationInfo> conversations);
    /// Rereads every session; unforced requests closer than `refreshThrottle` to the last pass
    /// collapse into one deferred pass, and a request while a pass runs is dropped.
    void refresh(bool force);
    /// Start of the last pass; absent before the first.
    [[nodiscard]] const std::optional<QDateTime>& lastRefresh() const { return m_lastRefresh; }

    // Hook events.
    /// One event from the hook socket, with its whole payload.
    virtual void handleEvent(const QString& event, const QJsonObject& payload);

    // Agent programs: coarse status from their processes and logs, and where they run.
    [[nodiscard]] const std::map<Agent, AgentStatus>& statuses() const { return m_statuses; }
    [[nodiscard]] const std::map<Agent, QString>& detailsMap() const { return m_detailsMap; }
    [[nodiscard]] const std::map<Agent, QDateTime>& startTimes() const { return m_startTimes; }
    void applyStatusUpdate(const StatusUpdate& update);
    /// Application hosting each agent's process, and its latest log line, prompt and response.
    [[nodiscard]] const std::map<Agent, QString>& terminalApps() const { return m_terminalApps; }
    [[nodiscard]] const std::map<Agent, QString>& lastLogLines() const { return m_lastLogLines; }
    [[nodiscard]] const std::map<Agent, QString>& lastPrompts() const { return m_lastPrompts; }
    [[nodiscard]] const std::map<Agent, QString>& lastResponses() const { return m_lastResponses; }
    /// Finds the above; made on first use and kept for the model's life.
    [[nodiscard]] EnvironmentMonitor& environment();

signals:
    /// Any observable state of the model changed.
    void changed();
    void isWindowVisibleChanged();
    void displayModeChanged();
    void characterStyleChanged();
    void pinnedProjectsChanged();
    void mutedProjectsChanged();
    void conversationsChanged();
    void agentStatusesChanged();
    void agentEnvironmentChanged();

private:
    void startRefreshPass();
    void setAgentEntry(std::map<Agent, QString>& table, Agent agent, const QString& value);

    bool m_isWindowVisible = false;
    DisplayMode m_displayMode = DisplayMode::compact;
    CharacterStyle m_characterStyle = CharacterStyle::cat;
    QSet<QString> m_pinnedProjects;
    QSet<QString> m_mutedProjects;
    SupabaseUploader* m_uploader = nullptr;
    AccessibilityManager* m_accessibility;
    UsageDataProvider* m_usageProvider;
    bool m_askedForAccessibility = false;
    std::shared_ptr<Clock> m_clock;

    QList<ConversationReader::ConversationInfo> m_conversations;
    std::optional<QDateTime> m_lastRefresh;
    bool m_isRefreshing = false;
    std::unique_ptr<ClockTimer> m_pendingRefresh;

    std::map<Agent, AgentStatus> m_statuses;
    std::map<Agent, QString> m_detailsMap;
    std::map<Agent, QDateTime> m_startTimes;
    std::map<Agent, QString> m_terminalApps;
    std::map<Agent, QString> m_lastLogLines;
    std::map<Agent, QString> m_lastPrompts;
    std::map<Agent, QString> m_lastResponses;
    std::unique_ptr<EnvironmentMonitor> m_environment;
};
