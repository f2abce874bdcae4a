#pragma once

#include "transcripts/ConversationReader.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

// Pure operations on session records and lists of them, shared by the refresh merge and the
// session lifecycle. None touches the model.

/// Index of the first record of `sessionId`; none when absent.
[[nodiscard]] std::optional<qsizetype> firstIndexOfSession(const QList<ConversationReader::ConversationInfo>& list,
                                                           const QString& sessionId);

/// A copy of the first record of `sessionId`; none when absent.
[[nodiscard]] std::optional<ConversationReader::ConversationInfo> firstRecordOfSession(
    const QList<ConversationReader::ConversationInfo>& list, const QString& sessionId);

/// Index of the session's record by its exact id anywhere in the list first, then by the short
/// or compact form the phone and hooks send; none when absent.
[[nodiscard]] std::optional<qsizetype> indexOfSessionByAnyId(const QList<ConversationReader::ConversationInfo>& list,
                                                             const QString& sessionId);

/// Session id → record; a later record of the same id replaces an earlier one.
[[nodiscard]] QHash<QString, ConversationReader::ConversationInfo> conversationsBySessionId(
    const QList<ConversationReader::ConversationInfo>& list);

/// Newest `lastModified` first; records with equal times keep their order.
void sortByLastModified(QList<ConversationReader::ConversationInfo>& list);

/// The record as active, without its permission tool, description and request id.
[[nodiscard]] ConversationReader::ConversationInfo conversationWithoutPermission(
    ConversationReader::ConversationInfo conversation);

/// Removes the session's records and every record of its transcript under another id; how many went.
qsizetype removeConversationsForSessionPartition(QList<ConversationReader::ConversationInfo>& list,
                                                 const QString& sessionId, const QString& sessionFile);

/// The name shown until the folder is read: the record's project, else the folder's last
/// component, else `fallback`. Reads nothing.
[[nodiscard]] QString shownProjectName(const std::optional<ConversationReader::ConversationInfo>& conversation,
                                       const QString& path, const QString& fallback);

/// The name a session or permission is shown under once its folder is known: its record's
/// project, else the folder's, else `fallback` (the agent's name).
[[nodiscard]] QString displayedProjectName(const std::optional<ConversationReader::ConversationInfo>& conversation,
                                           const QString& path, const QString& fallback);

/// The file's modification date; the distant past (the epoch) when it cannot be read.
[[nodiscard]] QDateTime fileModificationDate(const QString& path);

/// The record with the fields every rebuild of a turn starts afresh: no running sub-agents,
/// parent link, permission or completion.
[[nodiscard]] inline ConversationReader::ConversationInfo withMergeResets(ConversationReader::ConversationInfo record)
{
    record.runningSubagentCount = 0;
    record.codexParentSessionId.reset();
    record.permissionTool.reset();
    record.permissionDescription.reset();
    record.permissionRequestId.reset();
    record.completedAt.reset();
    record.isProgrammaticallySpawned = false;
    return record;
}

/// The record waiting on a permission for `tool`: the turn's resets, then in the permission
/// state with this tool and description.
[[nodiscard]] inline ConversationReader::ConversationInfo awaitingPermissionRecord(
    ConversationReader::ConversationInfo record, const QString& tool, const std::optional<QString>& description)
{
    record = withMergeResets(std::move(record));
    record.state = ConversationReader::SessionState::permission;
    record.permissionTool = tool;
    record.permissionDescription = description;
    return record;
}

// ── Completion-state copies ────────────────────────────────────────────────────────────────

/// The record finished at `completedAt`: in `state`, its message type "done" (an aborted turn
/// stays "cancelled"), its assistant text dropped unless `keepAssistantText`.
[[nodiscard]] ConversationReader::ConversationInfo completedConversationCopy(
    ConversationReader::ConversationInfo conversation, ConversationReader::SessionState state,
    const QDateTime& completedAt, bool keepAssistantText);

/// A freshly read record settled by how long ago the published one finished: within 600 s of
/// that completion a completed, idle or (unprompted since) active record reads completed, after
/// it a completed one reads idle. Only the previous record's completion time is read.
[[nodiscard]] ConversationReader::ConversationInfo settleStateByCompletionTime(
    const ConversationReader::ConversationInfo& fresh, const ConversationReader::ConversationInfo& previous,
    const QDateTime& now);

// ── Storing a refreshed list ───────────────────────────────────────────────────────────────

/// `published` with each record of `merged` written over the first published record of its
/// session wherever the two differ; positions are kept.
[[nodiscard]] QList<ConversationReader::ConversationInfo> withRefreshedRecords(
    QList<ConversationReader::ConversationInfo> published, const QList<ConversationReader::ConversationInfo>& merged);

/// The published list brought to the sessions of `merged`: new sessions appended in merged
/// order, sessions `merged` lacks removed, the rest left in place with their published values;
/// a session listed twice is then folded ("refresh-store").
[[nodiscard]] QList<ConversationReader::ConversationInfo> storeRefreshedConversations(
    const QList<ConversationReader::ConversationInfo>& published,
    const QList<ConversationReader::ConversationInfo>& merged);

// ── A transcript's turn laid over the record of the session ───────────────────────────────

/// The token figures of a session record.
struct TokenCounts {
    qint64 input = 0;
    qint64 output = 0;
    qint64 cacheRead = 0;
    qint64 cacheCreation = 0;
    qint64 contextWindow = 0;

    bool operator==(const TokenCounts&) const = default;
};

/// `parsed` as it stands, or, when the parse is the record's own user turn, each figure at least
/// the record's: a turn's counts never shrink while it runs.
[[nodiscard]] TokenCounts mergeTokenCountsForSameTurn(const std::optional<ConversationReader::ConversationInfo>& record,
                                                      const std::optional<QString>& user,
                                                      const std::optional<QDateTime>& userTime,
                                                      const TokenCounts& parsed);

/// The parse's answer trimmed; without one, the record's answer while the parse is still the
/// record's user turn and the record did not end on the user's entry.
[[nodiscard]] std::optional<QString> carriedAssistantMessage(
    const std::optional<ConversationReader::ConversationInfo>& record, const std::optional<QString>& user,
    const std::optional<QDateTime>& userTime, const std::optional<QString>& assistant);
