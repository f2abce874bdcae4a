#pragma once

#include "backend/MirrorParts.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <memory>

class AccountLink;
class BackendClient;
class MirrorHost;
class RealtimeSubscriptions;
struct RealtimeChange;

/// The phone's remote mode, kept in this device's `paired_devices` row: the switch and its lapse
/// 6 h ahead written, restored at launch, and the row's changes heard on a realtime channel of its
/// own (the switch, or the row's deletion, which ends the pairing). Main thread only.
class RemoteModeSync : public QObject {
    Q_OBJECT

public:
    /// `parts.client` is null without a backend. `host` is the mirror's slot for its host, read at each
    /// use. The references must outlive this object.
    RemoteModeSync(const MirrorParts& parts, const std::shared_ptr<MirrorHost>& host);
    ~RemoteModeSync() override;

    /// Joins the channel once; a failed join is not retried in this run.
    void subscribe(RealtimeSubscriptions& realtime);
    /// An update of this device's row of the paired account tells the host the remote mode
    /// (anything but true reads as false); a delete of that row, or of a row without a readable
    /// key, the disconnection.
    void handlePairedDeviceChange(const RealtimeChange& change);

    /// At launch: keeps the computer awake again, or clears a switch that lapsed meanwhile.
    QCoro::Task<> checkOnStartup();
    QCoro::Task<> update(bool enabled);
    /// Moves the switch's lapse 6 h ahead, leaving the switch itself alone.
    QCoro::Task<> resetExpiry();

private:
    BackendClient* const m_client;
    const QString m_deviceId;
    AccountLink& m_account;
    const std::shared_ptr<MirrorHost>& m_host;
    /// Lent out weakly: a check that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
