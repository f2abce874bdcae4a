#pragma once

#include "backend/LiveStatusLedger.h"
#include "backend/LiveStatusSyncSequencer.h"
#include "backend/LiveStatusUpdate.h"
#include "backend/MirrorParts.h"
#include "backend/UploaderTypes.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QVariantMap>

#include <memory>
#include <optional>

class AccountLink;
class BackendClient;
class Clock;
class SessionRowMirror;
struct BackendResponse;

/// The one `session_live_status` row of each session: the status writes, run after the
/// session's earlier writes and throttled against the last accepted one, and the terminal screen
/// state kept in its "tui_state". It alone keeps the record of what was written. Main thread only.
class LiveStatusSync {
public:
    /// Who hears how each status write went: the phone's live activity, which shows it.
    class Reports {
    public:
        virtual ~Reports() = default;
        /// A status was accepted and recorded.
        virtual QCoro::Task<> statusWritten() = 0;
        /// The write of the session's `state` failed.
        virtual QCoro::Task<> statusFailed(QString sessionId, QString state) = 0;
    };

    /// `parts.client` is null without a backend, and nothing is written then. The references must
    /// outlive this object.
    LiveStatusSync(const MirrorParts& parts, const SessionRowMirror& sessionRows, Reports& reports);
    ~LiveStatusSync();
    Q_DISABLE_COPY_MOVE(LiveStatusSync)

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
    /// What the writes last stored per session.
    [[nodiscard]] const LiveStatusLedger& ledger() const { return m_ledger; }
    void forget(const QString& sessionId);
    /// Another account: nothing written so far is its.
    void forgetAccount();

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
    Reports& m_reports;
    LiveStatusLedger m_ledger;
    LiveStatusSyncSequencer m_sequencer;
    /// Lent out weakly: a write that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
