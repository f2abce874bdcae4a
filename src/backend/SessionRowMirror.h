#pragma once

#include "backend/BackendRows.h"
#include "backend/UploaderTypes.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>
#include <utility>

/// What this run knows of the `sessions` and `sub_agents` rows it wrote for the account: the
/// committed rows, the rows on their way, the project folders of every committed row, how often
/// the local list missed a row written working, the sub-agents last written running, the time
/// of the last pass and the sessions a remote prompt finished in lately. The session passes run
/// and resume on the main thread; the committed rows alone are locked, since the blocking
/// permission deliveries to Codex (desktop app, hidden resume terminal) read them on pool threads.
class SessionRowMirror {
public:
    /// Claims the row's upload unless that content is committed or on its way.
    [[nodiscard]] bool begin(const SessionRow& row);
    /// Lets rows whose write failed be written again, unless newer content took their place.
    void release(const QList<SessionRow>& rows);
    /// Claims a pass when a second has gone by since the last one.
    [[nodiscard]] bool claimUploadSlot(const QDateTime& now);
    /// Stores a written row as committed and returns the row committed before it.
    std::optional<SessionRow> commit(const SessionRow& row);

    [[nodiscard]] std::optional<SessionRow> committed(const QString& sessionId) const;
    [[nodiscard]] QList<SessionRow> committedRows() const;
    [[nodiscard]] QStringList committedIds() const;
    [[nodiscard]] qsizetype committedCount() const;
    void forgetCommitted(const QString& sessionId);
    /// Whether the session's committed row is working ("active", "permission" or "compacting").
    [[nodiscard]] bool isCommittedBusy(const QString& sessionId) const;
    /// The session's committed row and the number of live sessions (at least 1).
    [[nodiscard]] std::pair<std::optional<SessionRow>, int> committedWithLiveCount(const QString& sessionId) const;
    /// The distinct project folders of every row committed for the account.
    [[nodiscard]] QStringList projectPaths() const;

    /// Whether nothing of a session the pass no longer lists is on its way, and its committed
    /// row (if any) is finished and unchanged since `cutOff`.
    [[nodiscard]] bool isSettled(const QString& sessionId, const QDateTime& cutOff) const;
    /// Counts a miss for each working row `listedIds` lacks and returns the rows missed three
    /// passes running, whose count starts again.
    [[nodiscard]] QList<SessionRow> takeOrphans(const QSet<QString>& listedIds);

    /// What a sub-agent pass writes: the listed rows, those written running that are no longer
    /// listed as completed at `finishedAt`, and each renamed row with its old description.
    struct SubAgentPass {
        QList<SubAgentRow> rows;
        QList<std::pair<SubAgentRow, QString>> renames;
    };
    [[nodiscard]] SubAgentPass planSubAgentPass(QList<SubAgentRow> listed, const QString& finishedAt) const;
    /// The pass's rows were written: its running ones are the running sub-agents now.
    void noteSubAgentsWritten(const QList<SubAgentRow>& rows);

    /// A remote prompt finished in the session at `at`.
    void noteInlinePromptCompleted(const QString& sessionId, const QDateTime& at);
    /// Whether the session's rows read completed: a remote prompt finished there within 180 s
    /// and the user has not written since (which ends it).
    [[nodiscard]] bool readsInlinePromptCompleted(const QString& sessionId,
                                                  const std::optional<QDateTime>& lastUserMessageTime,
                                                  const QDateTime& now);

    /// The sessions with a committed row, a row on its way or a missed count.
    [[nodiscard]] QSet<QString> sessionIds() const;
    /// Drops the session's committed row and missed count, as an ended session's.
    void forget(const QString& sessionId);
    /// Another account: the committed rows and their folders say nothing of its rows.
    void forgetAccountRows();
    /// A new pairing: also the rows on their way and the last pass time.
    void resetForAccount();

private:
    mutable std::mutex m_committedLock;
    QHash<QString, SessionRow> m_committed;  // under m_committedLock
    QHash<QString, SessionRow> m_inFlight;
    QSet<QString> m_projectPaths;
    QHash<QString, int> m_orphanMisses;
    /// By parent, type and start: closed once they are gone.
    QHash<QString, SubAgentRow> m_runningSubAgents;
    std::optional<QDateTime> m_lastUploadTime;
    QHash<QString, QDateTime> m_inlinePromptCompletions;
};
