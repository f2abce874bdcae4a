#pragma once

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <QCoroTask>

#include "shared/Agent.h"
#include "usage/UsageDataProvider.h"

#include <functional>
#include <memory>
#include <optional>

/// The one object through which the app talks to the hosted backend. Without a backend
/// configuration it runs without a backend: every operation that needs one returns at once.
class SupabaseUploader : public QObject {
    Q_OBJECT

public:
    explicit SupabaseUploader(QObject* parent = nullptr);

    // Settings the backend shares with the phone, published for the controller and the views.
    [[nodiscard]] const QString& characterStyle() const { return m_characterStyle; }
    void setCharacterStyle(const QString& style);
    [[nodiscard]] const QSet<QString>& pinnedProjects() const { return m_pinnedProjects; }
    void setPinnedProjects(const QSet<QString>& projects);
    [[nodiscard]] const QSet<QString>& mutedProjects() const { return m_mutedProjects; }
    void setMutedProjects(const QSet<QString>& projects);

    // Account.
    /// Adopts the paired user id; `verifyDeviceRow` asks for the device row check.
    void setUserId(const QString& userId, bool verifyDeviceRow);
    void clearUserId();
    [[nodiscard]] const std::optional<QString>& cachedUserId() const { return m_cachedUserId; }

    /// Checks at launch that this device's paired row still exists; a missing row unpairs this computer.
    QCoro::Task<> checkHeartbeatRowOnStartup();

    // Mirror of the local agents.
    // later: the uploads themselves, a failure logged and dropped.
    /// Upserts the agent's row of `agent_status`.
    virtual QCoro::Task<> uploadAgentStatus(StatusUpdate update);
    /// Uploads one `agent_usage` row per agent for this device.
    virtual QCoro::Task<> syncUsage(QMap<QString, AgentUsage> usageByAgent);
    /// Touches this device's heartbeat, with the number of live sessions, when 30 s have passed since the last one.
    virtual QCoro::Task<> sendHeartbeatIfDue(int activeSessionCount);

    // Project roots, as the device's project list names them.
    /// The project root of a path: the project a Claude transcript folder encodes, then the nearest
    /// enclosing checkout (for a linked worktree, its main repository); the path itself outside any.
    [[nodiscard]] static QString gitWorktreeInfo(const QString& path);
    /// gitWorktreeInfo while this uploader lives, nothing once it is gone; safe to call from any thread.
    [[nodiscard]] std::function<std::optional<QString>(const QString& path)> projectRootNormaliser() const;

    // Callbacks filled by the controller; empty after construction.
    std::function<void()> onDisconnectedByRemote;
    std::function<void(bool enabled)> onRemoteModeChanged;
    std::function<void(const QString& sessionId, const QString& tool, const QString& description,
                       const QString& decision)>
        onRemotePermissionDecision;
    std::function<void(const QString& sessionId, const QString& prompt, const std::optional<QString>& folder)>
        onRemotePromptDispatched;
    std::function<void(const QString& sessionId, const std::optional<QString>& folder)> onRemotePromptCompleted;
    std::function<void(const QString& sessionId, const std::optional<QString>& folder)> onRemoteInterrupt;
    std::function<std::optional<QString>(const QString& sessionId)> onFindTTYForSession;
    std::function<std::optional<QString>(const QString& sessionId, const std::optional<QString>& folder,
                                         const std::optional<QString>& agentName)>
        onFindTTYForRemotePrompt;
    std::function<std::optional<QString>(const QString& sessionId, const std::optional<QString>& folder,
                                         const std::optional<QString>& agentName)>
        onFindTTYForPendingQuestion;
    std::function<std::optional<QVariantMap>(const QString& sessionId)> onResolvePendingQuestionTuiState;
    std::function<std::optional<QString>(const QString& sessionId, const QString& answer)> onResolveQuestionAnswerText;
    std::function<bool(const QString& sessionId)> onIsSessionQuestionPending;
    std::function<std::optional<int>(const QString& sessionId, const QString& tool, const QString& description)>
        onFindTerminalProcessGroupForPermission;
    std::function<bool(const QString& sessionId, const QString& tool, const std::optional<QString>& description)>
        onHasPendingPermissionPrompt;
    std::function<void(const QString& sessionId, const QString& tty, const QString& screenText,
                       const QDateTime& capturedAt)>
        onCodexResumePTYOutput;

signals:
    void characterStyleChanged();
    void pinnedProjectsChanged();
    void mutedProjectsChanged();

private:
    QString m_characterStyle;
    QSet<QString> m_pinnedProjects;
    QSet<QString> m_mutedProjects;
    std::optional<QString> m_cachedUserId;
    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);  // lent out weakly
};
