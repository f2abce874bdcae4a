#pragma once

#include "backend/MirrorParts.h"

#include <QDateTime>
#include <QMap>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

class AccountLink;
class BackendClient;
class Clock;
struct AgentUsage;
struct StatusUpdate;

/// The local agents' own rows for the phone: each agent's status in `agent_status`, and its usage
/// in `agent_usage`, at most every 29 s. A failure is logged and dropped. Main thread only.
class AgentMirrorSync {
public:
    /// `parts.client` is null without a backend, and nothing is written then; the references must
    /// outlive this object.
    explicit AgentMirrorSync(const MirrorParts& parts);
    ~AgentMirrorSync();
    Q_DISABLE_COPY_MOVE(AgentMirrorSync)

    /// Upserts the agent's row of `agent_status`.
    QCoro::Task<> uploadStatus(StatusUpdate update);
    /// Uploads one `agent_usage` row per agent for this device.
    QCoro::Task<> syncUsage(QMap<QString, AgentUsage> usageByAgent);

private:
    BackendClient* const m_client;
    const QString m_deviceId;
    Clock& m_clock;
    const AccountLink& m_account;
    std::optional<QDateTime> m_lastUsageSync;
    /// Lent out weakly: a sync that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
