#pragma once

#include "backend/BackendQuery.h"
#include "backend/UploaderTypes.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class AccountLink;
class BackendClient;
class Clock;

/// The backend's table of permission requests and the status of a request still unanswered.
namespace PermissionTable {
inline const QString kPermissions = QStringLiteral("permissions");
inline const QString kPending = QStringLiteral("pending");
}  // namespace PermissionTable

/// The account's rows of `permissions` as publishing and the phone's decisions read and retire
/// them: the checks for pending rows, the consuming writes (each names the status it expects, so a row
/// another write retired first is left alone), the restore of an answer that could not be
/// delivered, and the clean-up of rows and "permission" sessions that stand for nothing. Keeps
/// no state; main thread only, where its requests are answered.
class PermissionRows {
public:
    /// Whether the island still shows that prompt; such a row is never stale.
    using LocalPromptCheck = std::function<bool(const QString& sessionId, const QString& tool,
                                                const std::optional<QString>& description)>;

    /// `account` must outlive this object.
    PermissionRows(const AccountLink& account, QString deviceId);
    ~PermissionRows();

    /// The backend the rows live in (it must outlive this object); until given, every operation
    /// answers as for no account.
    void attach(BackendClient* client, std::shared_ptr<Clock> clock, LocalPromptCheck isLocallyPending);

    // Checks.
    /// Whether the request's row (by id, else by session and tool) is still pending; yes when
    /// the backend cannot tell.
    QCoro::Task<bool> pendingPermissionRowExists(QString userId, QString sessionId, QString tool,
                                                 std::optional<qint64> rowId);
    QCoro::Task<bool> hasMatchingPendingPermissionRow(QString sessionId, QString tool,
                                                      std::optional<QString> description);
    /// True also when the backend cannot tell.
    QCoro::Task<bool> hasPendingPermissionRows(QString sessionId);
    QCoro::Task<QList<PendingPermissionRecord>> checkPendingPermissions();

    // Consuming writes.
    /// By session, tool and description (a missing description matches a null one).
    QCoro::Task<> markSinglePermissionConsumedByDedup(QString sessionId, QString tool,
                                                      std::optional<QString> description, QString status);
    QCoro::Task<> markSinglePermissionConsumed(qint64 rowId, QString status);
    /// The rows of a request answered here: consumed with the answer the agent was given (none:
    /// null), whether they wait or the phone answered them too.
    QCoro::Task<> consumeAnsweredRows(QList<qint64> rowIds, std::optional<QString> decision);
    /// The same for a request whose rows this run did not publish (kept from an earlier run): its
    /// rows by session, tool and description, created by `createdBy`. One request; a row written
    /// later belongs to a later request.
    QCoro::Task<> consumeAnsweredRequest(QString sessionId, QString tool, std::optional<QString> description,
                                         QDateTime createdBy, std::optional<QString> decision);
    QCoro::Task<> markPermissionsConsumedForSession(QString sessionId, QString status);
    /// Consumes the session's pending rows created more than `windowSecs` before its newest one.
    QCoro::Task<> consumeOlderPermissionBatchRows(QString sessionId, double windowSecs);
    /// Retires the pending rows of sessions that have ended (idle or completed).
    QCoro::Task<> consumeResolvedSessionPermissionRows(QSet<QString> sessionIds);
    /// A question is no permission: withdraws its rows and the session's permission state.
    QCoro::Task<> discardAskUserQuestionPermission(QString sessionId, std::optional<qint64> rowId,
                                                   std::optional<QString> description);
    /// Puts an answered row back to pending, so that the phone may answer again.
    QCoro::Task<> restorePermissionPending(qint64 rowId, QString expectedStatus);
    /// Takes a session whose prompt was answered out of the "permission" state.
    QCoro::Task<> clearResolvedPermissionSessionState(QString sessionId);

    /// Consumes pending rows and resets "permission" sessions older than `olderThanSecs` whose
    /// prompt is no longer shown here.
    QCoro::Task<> cleanupStalePermissions(qint64 olderThanSecs);

private:
    /// Whether the request filtered by `query` has at least one row; `onFailure` answers a failure.
    QCoro::Task<bool> anyPermissionRow(BackendQuery query, bool onFailure, QString failurePrefix);
    /// Consumes the rows `filters` picks, up to four tries 0.15, 0.3 and 0.5 s apart while none changes.
    QCoro::Task<> consumeWithRetries(BackendQuery filters, std::function<void(int attempt, const QString& error)> onFailure);
    /// The rows `query` selects; none once this is gone, or after a failure reported with `failurePrefix`.
    QCoro::Task<std::optional<QJsonArray>> selectRows(BackendQuery query, QString failurePrefix);
    /// Consumes the pending rows of `ids`; false on a failure, which it reports with `failurePrefix`.
    QCoro::Task<bool> consumePendingRows(QStringList ids, QString failurePrefix);
    [[nodiscard]] bool isLocallyPending(const QString& sessionId, const QString& tool,
                                        const std::optional<QString>& description) const;
    QCoro::Task<> cleanupStalePermissionRows(QString userId, QString cutOff, qint64 olderThanSecs);
    QCoro::Task<> cleanupStaleSessionPrompts(QString userId, QString cutOff, qint64 olderThanSecs);

    const AccountLink& m_account;
    const QString m_deviceId;
    BackendClient* m_client = nullptr;
    std::shared_ptr<Clock> m_clock;
    LocalPromptCheck m_isLocallyPending;
    /// Lent out weakly: a wait that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
