#pragma once

#include "backend/MirrorParts.h"
#include "transcripts/ConversationInfo.h"

#include <QCoroTask>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class AccountLink;
class BackendClient;
class Clock;
class SessionRowMirror;
struct ScannedSkill;

/// This device's projects and skill catalogue, for the phone. Main thread only: the mirror runs
/// both after a successful heartbeat or session pass, and their waits resume there.
class DeviceInventorySync {
public:
    /// `parts.client` may be null (no backend); `sessionRows` names the project folders whose skills
    /// are catalogued. The references must outlive this object.
    DeviceInventorySync(const MirrorParts& parts, const SessionRowMirror& sessionRows);
    ~DeviceInventorySync();

    /// Uploads the account's discovered projects and removes vanished ones, at most every 600 s
    /// (60 s after a failure; `force` skips that wait), one sync at a time; nothing without an
    /// account to write for. `includeInventory` counts the sessions on disk, else `conversations`.
    QCoro::Task<> syncDeviceProjects(QList<ConversationReader::ConversationInfo> conversations,
                                     bool includeInventory, bool force);
    /// Writes the skill catalogue of the committed rows' project folders when it differs from
    /// the last one written successfully; for the account too when there is one.
    QCoro::Task<> syncSkills();

    /// By agent type, then invocation prefix (plain ordering), then name (locale, ignoring case).
    static void sortScannedSkills(QList<ScannedSkill>& skills);

private:
    [[nodiscard]] bool beginDeviceProjectSync(bool force);
    void endDeviceProjectSync(bool succeeded);
    QCoro::Task<> pruneDeviceProjects(QString userId, QSet<QString> keeping);

    BackendClient* const m_client;
    const QString m_deviceId;
    Clock& m_clock;
    const AccountLink& m_account;
    const SessionRowMirror& m_sessionRows;
    std::optional<QDateTime> m_lastDeviceProjectSyncTime;
    bool m_deviceProjectSyncInFlight = false;
    std::optional<size_t> m_lastSyncedSkillHash;
    /// Lent out weakly: a wait that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
