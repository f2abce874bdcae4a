#pragma once

#include "transcripts/ConversationInfo.h"

#include <QCoroTask>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class BackendClient;
class Clock;
struct ScannedSkill;

/// This device's projects and skill catalogue, for the phone. Main thread only: the mirror runs
/// both after a successful heartbeat or session pass, and their waits resume there.
class DeviceInventorySync {
public:
    /// `client` may be null (no backend); it must outlive this object.
    DeviceInventorySync(BackendClient* client, QString deviceId, std::shared_ptr<Clock> clock);
    ~DeviceInventorySync();

    /// Uploads `userId`'s discovered projects and removes vanished ones, at most every 600 s (60 s
    /// after a failure; `force` skips that wait), one sync at a time. `includeInventory` counts
    /// the sessions on disk, else `conversations`.
    QCoro::Task<> syncDeviceProjects(QString userId, QList<ConversationReader::ConversationInfo> conversations,
                                     bool includeInventory, bool force);
    /// Writes the skill catalogue of `projectPaths` when it differs from the last one written
    /// successfully; for the account too when there is one.
    QCoro::Task<> syncSkills(std::optional<QString> userId, QStringList projectPaths);

    /// By agent type, then invocation prefix (plain ordering), then name (locale, ignoring case).
    static void sortScannedSkills(QList<ScannedSkill>& skills);

private:
    [[nodiscard]] bool beginDeviceProjectSync(bool force);
    void endDeviceProjectSync(bool succeeded);
    QCoro::Task<> pruneDeviceProjects(QString userId, QSet<QString> keeping);

    BackendClient* const m_client;
    const QString m_deviceId;
    const std::shared_ptr<Clock> m_clock;
    std::optional<QDateTime> m_lastDeviceProjectSyncTime;
    bool m_deviceProjectSyncInFlight = false;
    std::optional<size_t> m_lastSyncedSkillHash;
    /// Lent out weakly: a wait that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
