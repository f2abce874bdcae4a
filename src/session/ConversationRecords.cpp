/*
 * Finds, removes, sorts and rewrites session records in lists the caller passes in, keeping no
 * state of its own. Lookups build on one another: the exact match gives an index, which serves the
 * copying lookup and comes first in the search by shortened id. Direct completion and settling by
 * time finish a record through the same helper. Storing a refresh takes the set of sessions from
 * the merged list but the values from the published one, then folds repeats through
 * publishConversations. The token and answer functions ask HookPayloads::isSameUserTurn what a new
 * parse may inherit from the stored record.
 */
#include "session/ConversationRecords.h"

#include "session/ConversationPublication.h"
#include "session/HookPayloads.h"
#include "session/TranscriptNames.h"
#include "shared/SessionIds.h"
#include "transcripts/ProjectIdentity.h"

#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace {

// Compared with a strict less-than: a completion 599,999 ms old is still held, one exactly 600,000
// ms old is not.
constexpr qint64 kCompletionHoldMs = 600'000;

ConversationInfo settledCopy(ConversationInfo conversation, SessionState state, const QDateTime& completedAt)
{
    conversation.state = state;
    // "cancelled" survives settling, so an aborted turn can still be told from a finished one by
    // its message type.
    if (conversation.lastMsgType != QLatin1String("cancelled"))
        conversation.lastMsgType = QStringLiteral("done");
    conversation.completedAt = completedAt;
    conversation.isProgrammaticallySpawned = false;
    return conversation;
}

}  // namespace

std::optional<qsizetype> firstIndexOfSession(const QList<ConversationInfo>& list, const QString& sessionId)
{
    const auto found = std::find_if(list.begin(), list.end(), [&](const ConversationInfo& conversation) {
        return conversation.sessionId == sessionId;
    });
    if (found == list.end())
        return std::nullopt;
    return found - list.begin();
}

std::optional<ConversationInfo> firstRecordOfSession(const QList<ConversationInfo>& list, const QString& sessionId)
{
    const auto index = firstIndexOfSession(list, sessionId);
    return index ? std::optional(list.at(*index)) : std::nullopt;
}

std::optional<qsizetype> indexOfSessionByAnyId(const QList<ConversationInfo>& list, const QString& sessionId)
{
    // The exact pass covers the whole list before shortened forms are tried; in one combined loop
    // an earlier record whose short form equals the id would win over the exact one.
    if (const auto exact = firstIndexOfSession(list, sessionId))
        return exact;
    for (qsizetype i = 0; i < list.size(); ++i)
        if (SessionIds::shortSessionId(list[i].sessionId) == sessionId ||
            SessionIds::compactSessionId(list[i].sessionId) == sessionId)
            return i;
    return std::nullopt;
}

qsizetype removeConversationsForSessionPartition(QList<ConversationInfo>& list, const QString& sessionId,
                                                 const QString& sessionFile)
{
    // Either match is enough, so one transcript listed under two ids loses both records in the
    // same pass.
    return list.removeIf(
        [&](const ConversationInfo& c) { return c.sessionId == sessionId || c.sessionFile == sessionFile; });
}

QHash<QString, ConversationInfo> conversationsBySessionId(const QList<ConversationInfo>& list)
{
    QHash<QString, ConversationInfo> index;
    index.reserve(list.size());
    // Insert replaces the value, so the last repeat wins here, whereas firstIndexOfSession returns
    // the earliest.
    for (const ConversationInfo& conversation : list)
        index.insert(conversation.sessionId, conversation);
    return index;
}

void sortByLastModified(QList<ConversationInfo>& list)
{
    std::stable_sort(list.begin(), list.end(), [](const ConversationInfo& a, const ConversationInfo& b) {
        // The comparison must stay strict: with >= two equal dates would each sort before the
        // other, which std::stable_sort does not allow.
        return a.lastModified > b.lastModified;
    });
}

// The state becomes active whatever it was before. The completion time and the other fields stay,
// unlike in withMergeResets.
ConversationInfo conversationWithoutPermission(ConversationInfo conversation)
{
    conversation.state = SessionState::active;
    conversation.permissionTool.reset();
    conversation.permissionDescription.reset();
    conversation.permissionRequestId.reset();
    return conversation;
}

ConversationInfo completedConversationCopy(ConversationInfo conversation, SessionState state,
                                           const QDateTime& completedAt, bool keepAssistantText)
{
    if (!keepAssistantText)
        conversation.lastAssistantMessage.reset();
    return settledCopy(std::move(conversation), state, completedAt);
}

ConversationInfo settleStateByCompletionTime(const ConversationInfo& fresh, const ConversationInfo& previous,
                                             const QDateTime& now)
{
    if (!previous.completedAt)
        return fresh;
    const QDateTime& completed = *previous.completedAt;
    // A completion dated after `now` gives a negative difference and so counts as held.
    const bool withinHold = completed.msecsTo(now) < kCompletionHoldMs;
    switch (fresh.state) {
    // Compacting and waiting on a permission pass through even within the hold; settling them
    // would hide a request that still needs an answer.
    case SessionState::compacting:
    case SessionState::permission:
        return fresh;
    case SessionState::completed:
        // The earlier completion time is carried over in both outcomes, so the next refresh
        // measures from the same moment instead of starting the hold again.
        return settledCopy(fresh, withinHold ? SessionState::completed : SessionState::idle, completed);
    case SessionState::idle:
        return withinHold ? settledCopy(fresh, SessionState::completed, completed) : fresh;
    case SessionState::active: {
        // A prompt stamped exactly at the completion, or one without a time, does not count as
        // newer, so the record stays completed until the hold ends.
        const bool promptedSince = fresh.lastUserMessageTime && *fresh.lastUserMessageTime > completed;
        return withinHold && !promptedSince ? settledCopy(fresh, SessionState::completed, completed) : fresh;
    }
    }
    return fresh;
}

QList<ConversationInfo> withRefreshedRecords(QList<ConversationInfo> published, const QList<ConversationInfo>& merged)
{
    QHash<QString, qsizetype> firstIndex;
    firstIndex.reserve(published.size());
    // Walking backwards makes the lowest index the last one inserted: for ids A, B, A the entry
    // for A is first 2, then 0.
    for (qsizetype i = published.size() - 1; i >= 0; --i)
        firstIndex.insert(published[i].sessionId, i);
    for (const ConversationInfo& record : merged) {
        const auto at = firstIndex.constFind(record.sessionId);
        // Merged records without a published counterpart are skipped here;
        // storeRefreshedConversations is what appends them.
        if (at != firstIndex.cend() && published[*at] != record)
            published[*at] = record;
    }
    return published;
}

QList<ConversationInfo> storeRefreshedConversations(const QList<ConversationInfo>& published,
                                                    const QList<ConversationInfo>& merged)
{
    QSet<QString> mergedIds;
    mergedIds.reserve(merged.size());
    for (const ConversationInfo& record : merged)
        mergedIds.insert(record.sessionId);
    QSet<QString> publishedIds;
    publishedIds.reserve(published.size());
    QList<ConversationInfo> stored;
    stored.reserve(merged.size());
    // Published values are kept even where the merged record differs: published [A, B] with merged
    // [B', C] gives [B, C], holding the old B.
    for (const ConversationInfo& record : published) {
        publishedIds.insert(record.sessionId);
        if (mergedIds.contains(record.sessionId))
            stored.append(record);
    }
    for (const ConversationInfo& record : merged)
        if (!publishedIds.contains(record.sessionId)) {
            // Marking the id at once keeps a second merged record of the same new session out.
            // Repeats already in `published` do get through and are left to the fold below.
            publishedIds.insert(record.sessionId);
            stored.append(record);
        }
    return publishConversations(stored, QStringLiteral("refresh-store"));
}

QString shownProjectName(const std::optional<ConversationInfo>& conversation, const QString& path,
                         const QString& fallback)
{
    if (conversation && !conversation->projectName.isEmpty())
        return conversation->projectName;
    const QString name = ConversationReader::plainProjectPathAndName(path, std::nullopt).name;
    // "Unknown" is taken as the parser's word for no name, so the caller's fallback replaces it.
    return name == QLatin1String("Unknown") ? fallback : name;
}

QString displayedProjectName(const std::optional<ConversationInfo>& conversation, const QString& path,
                             const QString& fallback)
{
    if (conversation && !conversation->projectName.isEmpty()) {
        const QString name = ConversationReader::projectDisplayName(conversation->projectName);
        // Here the record's raw project text stands in for "Unknown"; `fallback` is used when
        // there is no project text at all.
        return name == QLatin1String("Unknown") ? conversation->projectName : name;
    }
    const QString name = ConversationReader::projectDisplayName(path);
    return name == QLatin1String("Unknown") ? fallback : name;
}

QDateTime fileModificationDate(const QString& path)
{
    const QFileInfo info(path);
    // The epoch lets callers compare dates without a null case, with a missing file ranking as
    // very old.
    return info.exists() ? info.lastModified() : QDateTime::fromSecsSinceEpoch(0);
}

TokenCounts mergeTokenCountsForSameTurn(const std::optional<ConversationInfo>& record, const std::optional<QString>& user,
                                        const std::optional<QDateTime>& userTime, const TokenCounts& parsed)
{
    // The dereferences below rely on this check being false for an absent record.
    if (!HookPayloads::isSameUserTurn(record, user, userTime))
        return parsed;
    // Each figure is compared separately, so the result may mix both sources: parsed output 120
    // against a recorded 150 gives 150, while a larger parsed input still stands.
    return {.input = std::max(parsed.input, record->inputTokens),
            .output = std::max(parsed.output, record->outputTokens),
            .cacheRead = std::max(parsed.cacheRead, record->cacheReadTokens),
            .cacheCreation = std::max(parsed.cacheCreation, record->cacheCreationTokens),
            .contextWindow = std::max(parsed.contextWindow, record->contextWindowSize)};
}

std::optional<QString> carriedAssistantMessage(const std::optional<ConversationInfo>& record,
                                               const std::optional<QString>& user,
                                               const std::optional<QDateTime>& userTime,
                                               const std::optional<QString>& assistant)
{
    // An answer of blanks alone counts as none and falls through to the record's.
    if (assistant && !assistant->trimmed().isEmpty())
        return assistant->trimmed();
    if (record && !record->lastEntryIsUser && HookPayloads::isSameUserTurn(record, user, userTime))
        return record->lastAssistantMessage;
    return std::nullopt;
}
