#pragma once

#include "backend/MirrorHost.h"
#include "backend/MirrorParts.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class AccountLink;
class BackendClient;
class Clock;
class PermissionPublisher;
class PermissionRows;
class QJsonObject;
class QTimer;
class RealtimeSubscriptions;
struct RealtimeChange;

/// The phone's decisions on the prompts that wait here: taken back by realtime change and by a
/// poll of the watched sessions, handed to the waiting agent at most once, and the row settled
/// after. It owns the watched sessions, the poll and the gates of the decisions delivered or
/// being delivered; what became of a request here it reads from the publisher.
/// Main thread only: the realtime channel, the poll and the delivery coroutines all run and
/// resume there; the blocking deliveries on pool threads touch none of it.
class PermissionDecisionIntake : public QObject {
    Q_OBJECT

public:
    /// What settling a decision needs from the rest of the mirror: the live activity and the
    /// commands held back behind the request.
    class Host {
    public:
        virtual ~Host() = default;
        /// Recomputes the phone's live activity.
        virtual QCoro::Task<> refreshLiveActivity(bool force) = 0;
        /// After the phone's decision settled the session's last request.
        virtual QCoro::Task<> showResolvedLiveActivity(QString sessionId) = 0;
        /// The phone's decision was delivered: commands held back behind it may run.
        virtual void permissionSettled(const QString& sessionId) = 0;
    };

    /// All references must outlive this object; `parts.client` is null without a backend (nothing is
    /// polled). `appHost` is read at each use: the app gives its host after start.
    PermissionDecisionIntake(const MirrorParts& parts, PermissionRows& rows, const PermissionPublisher& published,
                             const std::shared_ptr<MirrorHost>& appHost, Host& host,
                             std::chrono::milliseconds pollInterval, QObject* parent = nullptr);
    ~PermissionDecisionIntake() override;

    /// Joins the realtime channel of `permissions`; `realtime` must outlive this object.
    void subscribe(RealtimeSubscriptions& realtime);
    /// Watches the session's rows for the phone's decision until it is delivered or stopped.
    void startDecisionPolling(const QString& sessionId);
    void stopDecisionPolling(const QString& sessionId);
    /// Hands one decision to the agent that waits for it, at most once per 5 s.
    QCoro::Task<RemoteDecisionOutcome> deliverRemoteDecision(QString sessionId, QString decision, QString tool,
                                                             QString description);
    /// A new account's decisions are new: none was delivered yet.
    void forgetAccount();

signals:
    /// The phone's decision on the session's request of `tool` and `description` reached its agent.
    void decisionDelivered(const QString& sessionId, const QString& tool, const QString& description);

private:
    /// `delivered` lets the caller deliver; the other answers say why it may not.
    [[nodiscard]] RemoteDecisionOutcome openDecisionGate(const QString& key, const QDateTime& at);
    void closeDecisionGate(const QString& key, std::optional<QDateTime> deliveredAt);
    void handleChange(const RealtimeChange& change);
    QCoro::Task<> pollDecisions();
    /// Whether an answered row may be acted on: this account's and this device's, with a usable id.
    [[nodiscard]] bool acceptsDecisionRow(const QJsonObject& row, QString* reason) const;
    QCoro::Task<> takeDecision(QString source, QString sessionId, QString decision, QString tool,
                               QString description, std::optional<qint64> rowId, QString status);
    QCoro::Task<> settleDecision(RemoteDecisionOutcome outcome, QString sessionId, QString tool,
                                 QString description, std::optional<qint64> rowId, QString status);
    /// The phone's decision reached the agent: the row and the session's permission state follow.
    QCoro::Task<> settleDelivered(QString sessionId, QString tool, QString description,
                                  std::optional<qint64> rowId, QString status);

    BackendClient* const m_client;
    const QString m_deviceId;
    const AccountLink& m_account;
    PermissionRows& m_rows;
    const PermissionPublisher& m_published;
    const std::shared_ptr<MirrorHost>& m_appHost;
    Host& m_host;
    const Clock& m_clock;
    const std::chrono::milliseconds m_pollInterval;
    /// The channels, from the first subscription on; they are made once the mirror's work starts.
    RealtimeSubscriptions* m_realtime = nullptr;
    /// Lent out weakly: a coroutine that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);

    QHash<QString, QDateTime> m_deliveredAt;
    QSet<QString> m_deliveriesInFlight;
    QSet<QString> m_watchedSessions;
    std::unique_ptr<QTimer> m_pollTimer;
};
