#pragma once

#include "backend/MirrorParts.h"
#include "backend/UploaderTypes.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class AccountLink;
class BackendClient;
class Clock;
class FunctionsClient;
class LiveStatusLedger;
class PermissionPublisher;
class PreferencesSync;
class SessionRowMirror;

/// The phone's live activity, sent through the "update-live-activity" function: picks the session
/// it shows (a waiting permission first, then the most recent work; the idle state when nothing
/// works), pushes it unless it shows already, and remembers what it last showed: the signature of
/// each session's accepted push (or the idle state's), the throttle's stamps and the last
/// freshness refresh. Nothing is sent without a paired account. Main thread only: the pushes
/// start and resume there.
class LiveActivityPublisher {
public:
    /// Writes one line of the live activity's log.
    static void log(const QString& message);

    /// How long the phone shows a push before it reads as stale.
    static constexpr int staleAfterSeconds = 600;

    /// `parts.client` is null without a backend, and nothing is sent then; `liveStatus` is the live
    /// status writes' record, read for the tool each session last showed. The references must
    /// outlive this object.
    LiveActivityPublisher(const MirrorParts& parts, FunctionsClient& functions, const PreferencesSync& preferences,
                          PermissionPublisher& permissions, const SessionRowMirror& sessionRows,
                          const LiveStatusLedger& liveStatus);
    ~LiveActivityPublisher();
    Q_DISABLE_COPY_MOVE(LiveActivityPublisher)

    /// Pushes the most relevant live session, or the idle state when none is live.
    QCoro::Task<> pushActive(bool force);
    /// Pushes the session's committed row as active, else recomputes the live activity.
    QCoro::Task<> pushForSession(QString sessionId);
    /// After the phone's decision settled the session's last request: shows the working session
    /// that leads (the resolved one as working), at once and whatever showed before; the
    /// recomputed live activity when none works.
    QCoro::Task<> pushAfterPermissionResolved(QString sessionId);
    /// After a failed live-status write of a finished session: recomputes twice, 1 s apart.
    QCoro::Task<> pushAfterFailedFinish(QString sessionId, QString state);
    /// The forced refresh, when 90 s have passed since the last one.
    QCoro::Task<> refreshIfDue(QDateTime now);

    /// Waiting for a permission first, then the most recently updated.
    [[nodiscard]] static bool sessionRowPrecedes(const SessionRow& a, const SessionRow& b,
                                                 const QHash<QString, QDateTime>& resolved);

    /// The sessions with a push signature or a throttle stamp.
    [[nodiscard]] QSet<QString> sessionIds() const;
    void forget(const QString& sessionId);
    /// Another account: nothing shown so far is on its phone.
    void forgetShown();

private:
    /// Pushes the first of the rows (not empty) by `sessionRowPrecedes`, resolved ones as working.
    QCoro::Task<> pushLeading(QList<SessionRow> rows, QHash<QString, QDateTime> resolved, bool force);
    QCoro::Task<> pushSession(QString sessionId, SessionRow row, int runningCount, bool showAsActive, bool force);
    /// Shows the idle state under `sessionId` unless it shows already (`force` sends it anyway).
    QCoro::Task<> pushIdle(QString sessionId, QString characterStyle, bool force);
    /// One attempt for a push (throttled to one per session every 3 s unless `bypassThrottle`),
    /// two for the idle state; true on success.
    QCoro::Task<bool> send(QJsonObject body, QString sessionId, QString action, bool bypassThrottle);
    [[nodiscard]] bool admitPush(const QString& sessionId);
    [[nodiscard]] bool isShown(const QString& sessionId, const QString& signature) const;
    /// The session's push was accepted: the idle state shows no more, nor a presentation it replaced.
    void recordSessionPush(const QString& sessionId, const QString& state, const QString& signature);

    BackendClient* const m_client;
    FunctionsClient& m_functions;
    Clock& m_clock;
    const AccountLink& m_account;
    const PreferencesSync& m_preferences;
    PermissionPublisher& m_permissions;
    const SessionRowMirror& m_sessionRows;
    const LiveStatusLedger& m_liveStatus;
    QHash<QString, QString> m_shownSignatures;  ///< by session id, or the idle marker
    QHash<QString, QDateTime> m_lastPushAt;
    std::optional<QDateTime> m_lastFreshnessRefresh;
    /// Lent out weakly: a push that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
