#pragma once

#include "backend/MirrorHost.h"
#include "backend/UploaderTypes.h"
#include "transcripts/ConversationInfo.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AccountLink;
class BackendClient;
class Clock;
class FunctionsClient;
class PermissionRows;
class QTimer;
class RealtimeSubscriptions;
struct RealtimeChange;

/// The phone's side of the prompts that wait here: publishes each pending request (the session's
/// row, a pending `permissions` row and one "permission" push), takes the phone's decision back
/// by realtime change and by a poll of the watched sessions, hands it to the waiting agent and
/// settles the row. It remembers between publishing and answering: the requests answered here,
/// those being presented, those pushed, the decisions delivered or being delivered.
/// Main thread only: the model's calls, the realtime channel, the poll and the delivery
/// coroutines all run and resume there; the blocking deliveries on pool threads touch none of it.
class PermissionBridge {
public:
    /// What the bridge needs from the rest of the mirror: the session rows and the live activity.
    class Host {
    public:
        virtual ~Host() = default;
        /// The session's row as the mirror writes it for `userId`.
        [[nodiscard]] virtual SessionRow sessionRow(const ConversationReader::ConversationInfo& conversation,
                                                    const QString& userId) = 0;
        /// The row was written for the session: it is the committed one now.
        virtual void commitSessionRow(const SessionRow& row) = 0;
        /// Recomputes the phone's live activity.
        virtual QCoro::Task<> refreshLiveActivity(bool force) = 0;
        /// After the phone's decision settled the session's last request.
        virtual QCoro::Task<> showResolvedLiveActivity(QString sessionId) = 0;
        /// The phone's decision was delivered: commands held back behind it may run.
        virtual void permissionSettled(const QString& sessionId) = 0;
    };

    /// All references must outlive this object; `client` is null without a backend (nothing is
    /// published or polled). `appHost` is read at each use: the app gives its host after start.
    PermissionBridge(BackendClient* client, QString deviceId, const AccountLink& account, PermissionRows& rows,
                     FunctionsClient& functions, const std::shared_ptr<MirrorHost>& appHost, Host& host,
                     const Clock& clock, std::chrono::milliseconds pollInterval);
    ~PermissionBridge();

    /// Joins the realtime channel of `permissions`; `realtime` must outlive this object.
    void subscribe(RealtimeSubscriptions& realtime);

    // Publishing.
    /// Publishes one pending request: the session's row, a pending `permissions` row and, once per
    /// request, the "permission" push.
    QCoro::Task<> publish(ConversationReader::ConversationInfo conversation, PermissionPublication request);
    /// The request of `dedupKey`, which arrived at `receivedAt`, was answered here at `at` with
    /// `decision` ("allow" or "deny"; none when it went unanswered): the rows published for it,
    /// now or while its publication is still under way, end consumed with that answer, even when
    /// the phone answered them too. A later request of the same text keeps its own rows.
    QCoro::Task<> retireAnswered(QString sessionId, QString dedupKey, QString tool,
                                 std::optional<QString> description, QDateTime receivedAt, QDateTime at,
                                 std::optional<QString> decision);

    // Pushes to the phone through the "push-notification" function; logged, never retried.
    QCoro::Task<> pushQuestion(QString sessionId, std::optional<QString> projectName, QString agentType,
                               QString questionTitle, std::optional<QString> questionHeader);
    /// Also forgets that the request was pushed: it is over.
    QCoro::Task<> pushResolvedDismiss(QString sessionId, QString tool, std::optional<QString> description,
                                      std::optional<qint64> permissionId);

    // Intake of the phone's decisions.
    /// Watches the session's rows for the phone's decision until it is delivered or stopped.
    void startDecisionPolling(const QString& sessionId);
    void stopDecisionPolling(const QString& sessionId);
    [[nodiscard]] bool isPolling() const { return m_pollTimer != nullptr; }
    /// Hands one decision to the agent that waits for it, at most once per 5 s.
    QCoro::Task<RemoteDecisionOutcome> deliverRemoteDecision(QString sessionId, QString decision, QString tool,
                                                             QString description);

    // Requests answered or dismissed here.
    /// How a request left here: when, and the answer its agent was given (none when it went
    /// unanswered: dismissed, or seen running).
    struct Resolution {
        QDateTime at{};
        std::optional<QString> decision{};
    };
    void noteResolved(const QString& sessionId, const QDateTime& at);
    /// Also remembers the request by `dedupKey` (when given) and ends its presentation; a
    /// decision already noted for it stays unless another is given.
    void markResolved(const QString& sessionId, const QString& dedupKey, const QDateTime& at,
                      const std::optional<QString>& decision = std::nullopt);
    /// Whether the session's permission was resolved after `cutOff`; older entries go.
    [[nodiscard]] bool isResolvedSince(const QString& sessionId, const QDateTime& cutOff);
    /// The sessions resolved after `cutOff`, to when; older entries go.
    [[nodiscard]] QHash<QString, QDateTime> resolvedSince(const QDateTime& cutOff);
    /// Whether the request of `dedupKey` was answered lately (`now`), after it arrived at
    /// `receivedAt`: the same text asked again later is a request of its own.
    [[nodiscard]] bool wasKeyResolved(const QString& sessionId, const QString& dedupKey,
                                      const std::optional<QDateTime>& receivedAt, const QDateTime& now);
    /// The same, with how it was resolved.
    [[nodiscard]] std::optional<Resolution> keyResolution(const QString& sessionId, const QString& dedupKey,
                                                          const std::optional<QDateTime>& receivedAt,
                                                          const QDateTime& now);

    // The rows published for requests, and what became of them here.
    /// The row published for the request of `dedupKey` that arrived at `receivedAt`.
    void notePublishedRow(const QString& sessionId, const QString& dedupKey,
                          const std::optional<QDateTime>& receivedAt, qint64 rowId);
    /// The request answered at `resolution`: the rows published for its key by requests that
    /// arrived by then, forgotten as published and remembered as answered. A later request of
    /// the same text keeps its own rows.
    [[nodiscard]] QList<qint64> takeAnsweredRows(const QString& sessionId, const QString& dedupKey,
                                                 const Resolution& resolution);
    /// How the request of a row was resolved here; absent when it was not.
    [[nodiscard]] std::optional<Resolution> rowResolution(qint64 rowId) const;

    // Requests being presented to the phone.
    /// A new request of the session: no longer resolved, presented from `at`.
    void beginPresentation(const QString& sessionId, const QDateTime& at);
    void forgetPresentation(const QString& sessionId);
    [[nodiscard]] std::optional<QDateTime> presentedAt(const QString& sessionId) const;
    /// The sessions presented after `cutOff`, since when; older entries go.
    [[nodiscard]] QHash<QString, QDateTime> presentingSince(const QDateTime& cutOff);

    // "permission" pushes, by content signature.
    /// Notes the push; false when it went already.
    [[nodiscard]] bool claimPush(const QString& pushKey);
    void forgetPush(const QString& pushKey);

    // Decisions handed to the waiting agent, by decision key.
    /// `delivered` lets the caller deliver; the other answers say why it may not.
    [[nodiscard]] RemoteDecisionOutcome openDecisionGate(const QString& key, const QDateTime& at);
    void closeDecisionGate(const QString& key, std::optional<QDateTime> deliveredAt);

    /// A new account's phone hears of every waiting prompt again.
    void forgetAccount();

private:
    void forgetPresentation(const QString& sessionId, const std::optional<QString>& pushKey);
    /// The permission row just published, unless the request was answered meanwhile.
    QCoro::Task<> announcePublished(ConversationReader::ConversationInfo conversation, PermissionPublication request,
                                    std::optional<qint64> rowId, std::optional<QString> resolvableKey);
    QCoro::Task<> pushPublished(ConversationReader::ConversationInfo conversation, PermissionPublication request,
                                std::optional<qint64> rowId, QString pushKey);
    QCoro::Task<> push(QString type, QString sessionId, QJsonObject fields, QString successLine,
                       QString failurePrefix);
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
    FunctionsClient& m_functions;
    const std::shared_ptr<MirrorHost>& m_appHost;
    Host& m_host;
    const Clock& m_clock;
    const std::chrono::milliseconds m_pollInterval;
    RealtimeSubscriptions* m_realtime = nullptr;
    /// Lent out weakly: a coroutine that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);

    struct PublishedRow {
        qint64 id = 0;
        std::optional<QDateTime> receivedAt{};
    };

    QHash<QString, QDateTime> m_resolvedAt;
    /// "<session id>|<dedup key>" of requests resolved here.
    QHash<QString, Resolution> m_resolvedKeys;
    /// "<session id>|<dedup key>" to the rows published for it and not yet resolved.
    QHash<QString, QList<PublishedRow>> m_publishedRows;
    /// Rows whose request was resolved here, kept while the phone may still answer them late.
    QHash<qint64, Resolution> m_resolvedRows;
    QHash<QString, QDateTime> m_presentedAt;
    QSet<QString> m_pushesSent;  ///< content signatures of the requests pushed
    QHash<QString, QDateTime> m_deliveredAt;
    QSet<QString> m_deliveriesInFlight;
    QSet<QString> m_watchedSessions;
    std::unique_ptr<QTimer> m_pollTimer;
};
