#pragma once

#include "backend/ClockDelays.h"
#include "backend/MirrorParts.h"
#include "backend/TurnRows.h"
#include "backend/TurnSyncMemory.h"
#include "backend/TurnsMirrorLedger.h"
#include "backend/UploaderTypes.h"
#include "transcripts/ConversationInfo.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

class AccountLink;
class BackendClient;
class Clock;
class SessionRowMirror;
namespace ConversationReader {
struct ConversationTurnData;
}

/// Mirrors the recent turns of each session into `conversation_turns`: reads each transcript not
/// read in that state before (and not being read by another run), reconciles its turns with
/// earlier uploads and the backend's own copy, writes them in one request and deletes the
/// backend's turns above a session's newest. Runs start and resume on the main thread; the
/// ledger they share is locked, since the scheduler asks it from its own thread.
class TurnsSync {
public:
    /// What a turns sync asks of the rest of the mirror.
    class Host {
    public:
        virtual ~Host() = default;
        /// Takes the phone command whose prompt produced `prompt`'s turn, if one did.
        [[nodiscard]] virtual std::optional<QString> takeDispatchedCommand(const QString& sessionId,
                                                                           const QString& prompt) = 0;
    };

    /// `parts.client` is null without a backend, and every run then ends at once.
    TurnsSync(const MirrorParts& parts, std::chrono::milliseconds parseWaitTimeout, const SessionRowMirror& sessionRows,
              Host& host);
    ~TurnsSync();
    Q_DISABLE_COPY_MOVE(TurnsSync)

    /// One run over `conversations`. A `retry` run first lets another run finish with the
    /// session; `useStoredTurnLimit` takes the stored turn count over `maxTurns`.
    QCoro::Task<> sync(QList<ConversationReader::ConversationInfo> conversations, bool retry, int maxTurns,
                       bool useStoredTurnLimit);
    /// One run per conversation, smallest transcript first.
    QCoro::Task<> syncEach(QList<ConversationReader::ConversationInfo> conversations, bool retry, int maxTurns,
                           bool useStoredTurnLimit);
    /// The periodic pass: the recent conversations, when 15 s have passed since the last pass.
    QCoro::Task<> syncRecentIfDue(QList<ConversationReader::ConversationInfo> conversations);
    /// Lets the next periodic pass run whenever the last one ran.
    void forceNextPass();

private:
    using TurnData = ConversationReader::ConversationTurnData;
    /// The transcript states and sessions one run is parsing, released when it ends.
    struct ParseClaims {
        QStringList signatures{};
        QStringList sessionIds{};
    };
    /// What one run gathers before it uploads.
    struct Run {
        QString userId;
        bool retry = false;
        int turnLimit = 0;
        QList<ConversationTurnRow> rows{};
        TurnSyncMemory::Signatures pending{};
        int skipped = 0;
        ParseClaims claims{};
        TurnRows::Seed seed{};
    };

    QCoro::Task<> syncOne(ConversationReader::ConversationInfo conversation, Run& run);
    QCoro::Task<> upload(Run& run);
    /// Deletes the rows above each session's newest turn where they may be stale.
    QCoro::Task<> deleteStaleTurns(QList<ConversationTurnRow> rows, Run& run, QString summary);
    void finishEmptyRun(const QList<ConversationReader::ConversationInfo>& conversations, const Run& run,
                        int maxTurns, bool useStoredTurnLimit);
    [[nodiscard]] ConversationTurnRow buildRow(const ConversationReader::ConversationInfo& conversation,
                                               const TurnData& turn, qint64 latest, const Run& run);
    [[nodiscard]] ConversationTurnRow rawRow(const ConversationReader::ConversationInfo& conversation,
                                             const TurnData& turn, const QString& userId);
    /// A skip reason ("unchanged", "inflight", "session-inflight"), or none after claiming the parse.
    [[nodiscard]] std::optional<QString> beginParse(const QString& sessionId, const TranscriptSignature& signature,
                                                    const QString& parseSignature, ParseClaims& claims);
    void releaseParses(const ParseClaims& claims);
    QCoro::Task<> waitForParse(QString sessionId);
    /// Syncs the session once more after the run that holds it ends; one such retry at a time.
    void deferRetry(const ConversationReader::ConversationInfo& conversation);
    QCoro::Task<QList<ExistingConversationTurnSnapshot>> fetchRemoteSeed(QString sessionId, QString userId,
                                                                         int limit);

    BackendClient* const m_client;
    const QString m_deviceId;
    Clock& m_clock;
    const std::chrono::milliseconds m_parseWaitTimeout;
    const AccountLink& m_account;
    const SessionRowMirror& m_sessionRows;
    Host& m_host;
    TurnsMirrorLedger m_ledger;
    ClockDelays m_delays{m_clock};  // after the ledger: its retries end first
    /// Lent out weakly: a run that resumes after this object is gone ends there.
    const std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
