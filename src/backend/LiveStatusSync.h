#pragma once

#include "backend/LiveStatusSyncSequencer.h"
#include "backend/LiveStatusUpdate.h"
#include "backend/UploaderTypes.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QVariantMap>

#include <memory>
#include <optional>

class AccountLink;
class BackendClient;
class Clock;
class LiveActivityPublisher;
class LiveStatusLedger;
class SessionRowMirror;
struct BackendResponse;

/// The one `session_live_status` row of each session: the status writes, run after the
/// session's earlier writes and throttled against the last accepted one, and the terminal screen
/// state kept in its "tui_state". Main thread only.
class LiveStatusSync {
public:
    /// `client` is null without a backend, and nothing is written then. `ledger` is shared with
    /// the readers of the last accepted status; each write tells `liveActivity` how it went.
    LiveStatusSync(BackendClient* client, QString deviceId, Clock& clock, const AccountLink& account,
                   const SessionRowMirror& sessionRows, LiveStatusLedger& ledger, LiveActivityPublisher& liveActivity);
    ~LiveStatusSync();
    LiveStatusSync(const LiveStatusSync&) = delete;
    LiveStatusSync& operator=(const LiveStatusSync&) = delete;

    /// Runs the write after the session's earlier ones; finishes when it has run.
    QCoro::Task<> enqueue(LiveStatusUpdate update);

    /// The sessions the screen poll should scan: live sessions first, then the most recent, at
    /// most `limit`; finished ones older than `maxAgeSeconds` left out.
    [[nodiscard]] QList<TerminalTuiScanTarget> tuiScanTargets(const QDateTime& now, int limit,
                                                              double maxAgeSeconds) const;
    /// Writes the screen state (none clears it) unless a newer capture was already written;
    /// false when nothing reached the backend that should have.
    QCoro::Task<bool> syncTuiState(QString sessionId, std::optional<QVariantMap> tuiState,
                                   std::optional<QDateTime> capturedAt);
    /// A screen-state value as JSON; a type JSON lacks becomes its text.
    [[nodiscard]] static QJsonValue jsonValue(const QVariant& value);

private:
    QCoro::Task<> write(LiveStatusUpdate update);
    /// The account to write for when the write passes the question hold and the throttle.
    [[nodiscard]] std::optional<QString> admit(const LiveStatusUpdate& update, const QDateTime& now) const;
    /// The one way into `session_live_status`: an upsert of the given columns, the others kept.
    QCoro::Task<BackendResponse> upsertRow(QJsonObject columns);

    BackendClient* const m_client;
    const QString m_deviceId;
    Clock& m_clock;
    const AccountLink& m_account;
    const SessionRowMirror& m_sessionRows;
    LiveStatusLedger& m_ledger;
    LiveActivityPublisher& m_liveActivity;
    LiveStatusSyncSequencer m_sequencer;
    /// Lent out weakly: a write that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
