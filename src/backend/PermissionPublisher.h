#pragma once

#include "backend/MirrorHost.h"
#include "backend/MirrorParts.h"
#include "backend/UploaderTypes.h"
#include "transcripts/ConversationInfo.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class AccountLink;
class BackendClient;
class Clock;
class FunctionsClient;
class PermissionRows;

/// The prompts that wait here as the phone sees them: publishes each pending request (the
/// session's row, a pending `permissions` row and one "permission" push) and keeps what became
/// of it here: the rows published, the requests being presented, those pushed, and those
/// answered or dismissed, by session, by request and by row.
/// Main thread only: the calls and the publishing coroutines all run and resume there.
class PermissionPublisher {
public:
    /// What publishing needs from the rest of the mirror: the session rows and the live activity.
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
    };

    /// How a request left here: when, and the answer its agent was given (none when it went
    /// unanswered: dismissed, or seen running).
    struct Resolution {
        QDateTime at{};
        std::optional<QString> decision{};
    };

    /// All references must outlive this object; `parts.client` is null without a backend (nothing is
    /// published). `appHost` is read at each use: the app gives its host after start.
    PermissionPublisher(const MirrorParts& parts, PermissionRows& rows, FunctionsClient& functions,
                        const std::shared_ptr<MirrorHost>& appHost, Host& host);
    ~PermissionPublisher();
    Q_DISABLE_COPY_MOVE(PermissionPublisher)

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

    /// The request was resolved here at `at`; also remembers it by `dedupKey` (when given) and
    /// ends its presentation. A decision already noted for it stays unless another is given.
    void markResolved(const QString& sessionId, const QString& dedupKey, const QDateTime& at,
                      const std::optional<QString>& decision = std::nullopt);
    /// The phone's decision on the session's request of `tool` and `description` reached its
    /// agent: the request is resolved now, no longer presented, and a new one of its text is
    /// pushed again.
    void noteDecisionDelivered(const QString& sessionId, const QString& tool, const QString& description);
    /// Whether the session's permission was resolved after `cutOff`; older entries go.
    [[nodiscard]] bool isResolvedSince(const QString& sessionId, const QDateTime& cutOff);
    /// The sessions resolved after `cutOff`, to when; older entries go.
    [[nodiscard]] QHash<QString, QDateTime> resolvedSince(const QDateTime& cutOff);
    /// How the request of a row was resolved here; absent when it was not.
    [[nodiscard]] std::optional<Resolution> rowResolution(qint64 rowId) const;

    void forgetPresentation(const QString& sessionId);
    [[nodiscard]] std::optional<QDateTime> presentedAt(const QString& sessionId) const;
    /// The sessions presented after `cutOff`, since when; older entries go.
    [[nodiscard]] QHash<QString, QDateTime> presentingSince(const QDateTime& cutOff);

    /// A new account's phone hears of every waiting prompt again.
    void forgetAccount();

private:
    struct PublishedRow {
        qint64 id = 0;
        std::optional<QDateTime> receivedAt{};
    };

    /// How the request of `dedupKey` was answered lately (`now`), after it arrived at
    /// `receivedAt`: the same text asked again later is a request of its own.
    [[nodiscard]] std::optional<Resolution> keyResolution(const QString& sessionId, const QString& dedupKey,
                                                          const std::optional<QDateTime>& receivedAt,
                                                          const QDateTime& now);
    /// The rows published for the key by requests that arrived by `resolution`, forgotten as
    /// published and remembered as answered.
    [[nodiscard]] QList<qint64> takeAnsweredRows(const QString& sessionId, const QString& dedupKey,
                                                 const Resolution& resolution);
    void forgetPresentation(const QString& sessionId, const std::optional<QString>& pushKey);
    /// The permission row just published, unless the request was answered meanwhile.
    QCoro::Task<> announcePublished(ConversationReader::ConversationInfo conversation, PermissionPublication request,
                                    std::optional<qint64> rowId, std::optional<QString> resolvableKey);
    QCoro::Task<> pushPublished(ConversationReader::ConversationInfo conversation, PermissionPublication request,
                                std::optional<qint64> rowId, QString pushKey);
    QCoro::Task<> push(QString type, QString sessionId, QJsonObject fields, QString successLine,
                       QString failurePrefix);

    BackendClient* const m_client;
    const AccountLink& m_account;
    PermissionRows& m_rows;
    FunctionsClient& m_functions;
    const std::shared_ptr<MirrorHost>& m_appHost;
    Host& m_host;
    const Clock& m_clock;
    /// Lent out weakly: a coroutine that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);

    QHash<QString, QDateTime> m_resolvedAt;
    /// "<session id>|<dedup key>" of requests resolved here.
    QHash<QString, Resolution> m_resolvedKeys;
    /// "<session id>|<dedup key>" to the rows published for it and not yet resolved.
    QHash<QString, QList<PublishedRow>> m_publishedRows;
    /// Rows whose request was resolved here, kept while the phone may still answer them late.
    QHash<qint64, Resolution> m_resolvedRows;
    QHash<QString, QDateTime> m_presentedAt;
    QSet<QString> m_pushesSent;  ///< content signatures of the requests pushed
};
