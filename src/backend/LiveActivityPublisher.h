#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class BackendClient;
class Clock;

/// Sends the phone's live activity through the "update-live-activity" function and remembers
/// what it last showed: the signature of each session's accepted push (or the idle state's),
/// the throttle's stamps and the last freshness refresh. Main thread only: the live-activity
/// pushes start and resume there.
class LiveActivityPublisher {
public:
    /// Writes one line of the live activity's log.
    static void log(const QString& message);

    /// Until attached to a client (which must outlive this object) nothing is sent.
    void attach(BackendClient* client, std::shared_ptr<Clock> clock);

    /// How long the phone shows a push before it reads as stale.
    static constexpr int staleAfterSeconds = 600;

    /// Shows the idle state under `sessionId` unless it shows already (`force` sends it anyway);
    /// nothing without an account.
    QCoro::Task<> pushIdle(QString sessionId, QString characterStyle, QString userId, bool force);
    /// One attempt for a push (throttled to one per session every 3 s unless `bypassThrottle`),
    /// two for the idle state; true on success.
    QCoro::Task<bool> send(QJsonObject body, QString sessionId, QString action, bool bypassThrottle);

    /// Whether the session's last accepted push showed `signature`.
    [[nodiscard]] bool isShown(const QString& sessionId, const QString& signature) const;
    /// The session's push was accepted: the idle state shows no more.
    void recordSessionPush(const QString& sessionId, const QString& signature);
    [[nodiscard]] bool isIdleShown(const QString& signature) const;
    /// Every session signature is forgotten: the next session push goes out whatever it shows.
    void recordIdle(const QString& signature);
    /// Claims the forced refresh when 90 s have passed since the last one.
    [[nodiscard]] bool claimFreshnessRefresh(const QDateTime& now);

    /// The sessions with a push signature or a throttle stamp.
    [[nodiscard]] QSet<QString> sessionIds() const;
    void forget(const QString& sessionId);
    /// Another account: nothing shown so far is on its phone.
    void forgetShown();

private:
    [[nodiscard]] bool admitPush(const QString& sessionId);

    BackendClient* m_client = nullptr;
    std::shared_ptr<Clock> m_clock;
    QHash<QString, QString> m_shownSignatures;  ///< by session id, or the idle marker
    QHash<QString, QDateTime> m_lastPushAt;
    std::optional<QDateTime> m_lastFreshnessRefresh;
    /// Lent out weakly: a wait that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
