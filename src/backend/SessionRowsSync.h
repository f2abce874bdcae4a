#pragma once

#include "backend/MirrorParts.h"
#include "backend/UploaderTypes.h"
#include "transcripts/ConversationInfo.h"

#include <QCoroTask>
#include <QDateTime>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class AccountLink;
class BackendClient;
class Clock;
class DonePushNotifier;
class LiveActivityPublisher;
class LiveStatusSync;
class MirrorHost;
class PermissionPublisher;
class PermissionRows;
class SessionRowMirror;
class TurnsSync;
struct BackendResponse;

/// Writes the account's `sessions` and `sub_agents` rows for the sessions the model lists: one
/// session at once or every changed one in a single request, each write followed by the turns,
/// live status and done push it owes; retires rows the model no longer lists and forgets the
/// records of sessions that ended. Nothing is written without a client, a device id and a paired
/// account. Main thread only.
class SessionRowsSync {
public:
    /// What a sessions pass asks of the rest of the mirror.
    class Host {
    public:
        virtual ~Host() = default;
        /// Uploads the projects of the listed sessions after a written pass.
        virtual QCoro::Task<> syncDeviceProjects(QList<ConversationReader::ConversationInfo> conversations) = 0;
    };

    /// What the rows' writes reach besides the rows; every reference must outlive this object.
    struct Writers {
        TurnsSync& turns;
        LiveStatusSync& liveStatus;
        LiveActivityPublisher& liveActivity;
        DonePushNotifier& donePushes;
        PermissionPublisher& permissions;
        PermissionRows& permissionRows;
    };

    /// `parts.client` is null without a backend. `appHost` is read at each use: the app gives its host
    /// after the mirror is made.
    SessionRowsSync(const MirrorParts& parts, SessionRowMirror& rows, Writers writers,
                    const std::shared_ptr<MirrorHost>& appHost, Host& host);
    ~SessionRowsSync();
    Q_DISABLE_COPY_MOVE(SessionRowsSync)

    /// Writes the session's row unless that content is stored or on its way, then its live status.
    QCoro::Task<> syncNow(ConversationReader::ConversationInfo conversation);
    /// Writes every changed row in one request, at most once a second, then the finished rows'
    /// live status, the sub-agents, the done pushes and the periodic turns.
    QCoro::Task<> syncAll(QList<ConversationReader::ConversationInfo> conversations);
    /// Marks a session the model does not list completed; with `liveStatus`, then its live status.
    QCoro::Task<> markNoMatchDone(QString sessionId, bool liveStatus);
    /// A "/clear" moved the old session on to the new one: its row is completed and points there.
    QCoro::Task<> markReplaced(QString oldSessionId, QString newSessionId);
    /// Writes the sub-agents of the listed sessions, closing those that finished or vanished.
    QCoro::Task<> syncSubAgents(QList<ConversationReader::ConversationInfo> conversations);

    /// The session's row as the mirror writes it for `userId`.
    [[nodiscard]] SessionRow buildRow(const ConversationReader::ConversationInfo& conversation, const QString& userId,
                                      const std::optional<CodexSubagentCounts>& codexChildren);
    /// Fills the missing messages of a finished session's row from its committed row.
    void carryForwardLastMessages(ConversationReader::SessionState state, SessionRow& row) const;
    /// Commits written rows in order, each deciding its done push and live status.
    QList<SessionUploadCommit> commit(const QList<SessionRow>& rows);

    // Remote prompts.
    /// A resumed run that carried a phone prompt exited cleanly: the session reads completed,
    /// its finished copy (or a done mark) is uploaded, then the host hears that the prompt completed.
    QCoro::Task<> markInlineRemotePromptCompleted(QString sessionId, std::optional<QString> projectPath,
                                                  std::optional<ConversationReader::ConversationInfo> conversation);
    /// Stores the folder a session was found working in on its row, unless the row has it.
    QCoro::Task<> persistProjectPath(QString sessionId, std::optional<QString> path, std::optional<QString> agentType);
    /// The conversation as finished at `now`: completed, done (an aborted turn stays
    /// "cancelled"), no running sub-agents.
    [[nodiscard]] static ConversationReader::ConversationInfo completedCopy(
        ConversationReader::ConversationInfo conversation, const QDateTime& now);

    /// The sessions the mirror keeps a row, a live status, a screen capture or a push of.
    [[nodiscard]] QSet<QString> rememberedSessionIds() const;

private:
    [[nodiscard]] ConversationReader::ConversationInfo applyInlineRemotePromptCompletion(
        ConversationReader::ConversationInfo conversation);
    [[nodiscard]] bool isRecentlyResolvedPermission(const QString& sessionId) const;
    /// Drops every record of the sessions the pass no longer lists whose row and live status
    /// are final and have not changed for ten minutes.
    void forgetEndedSessions(const QSet<QString>& listedIds);
    QCoro::Task<> enqueueLiveStatusForRow(SessionRow row);
    /// The pass's follow-up turns syncs: the sessions it wrote finished, then, every 15 s, the recent ones.
    QCoro::Task<> syncTurnsOfFinishedRows(QList<SessionRow> rows,
                                          QHash<QString, ConversationReader::ConversationInfo> byId);
    /// Sets idle the sessions written working that the local list has missed in three passes.
    QCoro::Task<> markOrphansIdle(QSet<QString> localSessionIds);
    /// Sets the state of one of `userId`'s session rows, as the clean-ups do.
    QCoro::Task<BackendResponse> updateState(QString userId, QString sessionId, QString state);
    /// The forced live status a clean-up writes after its row, run after the session's earlier writes.
    QCoro::Task<> enqueueCleanupLiveStatus(QString sessionId, QString state);

    BackendClient* const m_client;
    const QString m_deviceId;
    Clock& m_clock;
    const AccountLink& m_account;
    SessionRowMirror& m_rows;
    const Writers m_writers;
    const std::shared_ptr<MirrorHost>& m_appHost;
    Host& m_host;
    /// Lent out weakly: a pass that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
