#pragma once

#include "backend/MirrorParts.h"

#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <optional>

class AccountLink;
class BackendClient;
class Clock;

/// The writes of a phone command's `remote_commands` row (claimed, the route that took it, its
/// end) and of the session row a terminal's confirmation changes. Nothing is written without a
/// backend. Main thread.
class RemoteCommandRows {
public:
    /// `parts.client` is null without a backend.
    explicit RemoteCommandRows(const MirrorParts& parts);

    /// Claims a pending row; false when another device or a cancellation took it first.
    QCoro::Task<bool> markRunning(QString commandId);
    QCoro::Task<> complete(QString commandId, QString result, std::optional<qint64> durationMs);
    QCoro::Task<> fail(QString commandId, QString error, std::optional<qint64> durationMs);
    /// Names the route that took a prompt.
    QCoro::Task<> recordExecutionMode(QString commandId, QString mode);
    /// Ends a row the phone cancelled, with what became of its interrupt.
    QCoro::Task<> finishCancellation(QString commandId, QString result);
    /// Writes the model or effort a terminal confirmation line names into the session's row.
    QCoro::Task<> updateSessionModel(QString sessionId, std::optional<QString> confirmation);

private:
    /// The final status of a row, with its result or error text.
    QCoro::Task<> finish(QString commandId, QString status, QString textColumn, QString text,
                         std::optional<qint64> durationMs);

    QPointer<BackendClient> m_client;
    const AccountLink& m_account;
    const Clock& m_clock;
};
