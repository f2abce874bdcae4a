/*
 * Reduces a conversation list to one record per session id before it is published. Repeated
 * records are folded pairwise in list order: a chain of tie-breakers picks the preferred record,
 * which supplies the state, and the other fills its gaps. The result takes the place of the
 * session's first record, while records without an id pass through untouched. All functions work
 * on values and share no state.
 */
#include "session/ConversationPublication.h"

#include "platform/DebugTrace.h"
#include "session/TranscriptNames.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <limits>

using ConversationReader::SubAgentInfo;

namespace {

// Dates up to and including 2000 ms apart count as equal, so writes close together are decided by
// state and detail instead.
constexpr qint64 kClearlyNewerMs = 2000;
// An absent or unreadable date sorts before every real one.
constexpr qint64 kDistantPastMs = std::numeric_limits<qint64>::min() / 4;

// Dates become plain numbers so that they can be subtracted. A missing date is a quarter of the
// smallest 64-bit value, which leaves room to subtract present-day dates without overflow; two
// missing dates differ by 0.
qint64 msecs(const QDateTime& date)
{
    return date.isValid() ? date.toMSecsSinceEpoch() : kDistantPastMs;
}

qint64 msecs(const std::optional<QDateTime>& date)
{
    return date ? msecs(*date) : kDistantPastMs;
}

bool isEmptyText(const std::optional<QString>& text)
{
    return !text || text->isEmpty();
}

// A placeholder made from the user's prompt before the transcript said anything more.
bool isBarePrompt(const ConversationInfo& c)
{
    // One sign of progress is enough to fail this test, even a completion date. A record that has
    // been merged with a completed one therefore no longer counts as a bare prompt in the next
    // merge.
    return c.state == SessionState::active && c.lastEntryIsUser && isEmptyText(c.lastAssistantMessage) &&
           isEmptyText(c.lastToolUse) && !c.permissionTool && !c.permissionDescription && c.subagentCount == 0 &&
           c.runningSubagentCount == 0 && !c.completedAt;
}

// Whether `record`'s state outranks the bare prompt `bare`; none when its state says nothing.
std::optional<bool> otherBeatsBarePrompt(const ConversationInfo& record, const ConversationInfo& bare)
{
    switch (record.state) {
    case SessionState::compacting:
    case SessionState::permission:
        return true;
    case SessionState::active:
        return std::nullopt;
    // With a completion at 10:00:00, a prompt at 10:00:01 gives false and the bare prompt wins; a
    // prompt at exactly 10:00:00 gives true. If either date is missing, the completed record wins.
    case SessionState::completed:
        // A prompt typed after the completion is news the completed record lacks.
        if (record.completedAt && bare.lastUserMessageTime)
            return !(*bare.lastUserMessageTime > *record.completedAt);
        return true;
    // A cancelled Codex turn is idle yet does say something: the prompt has already been dealt
    // with. Other idle records leave the choice to the later tie-breakers.
    case SessionState::idle:
        if (record.agentType == AgentType::codex && record.lastMsgType == QLatin1String("cancelled"))
            return true;
        return std::nullopt;
    }
    return std::nullopt;
}

// True prefers `incoming`, false `existing`, none when neither is a bare prompt beaten or winning.
std::optional<bool> barePromptPreference(const ConversationInfo& existing, const ConversationInfo& incoming)
{
    if (isBarePrompt(existing))
        if (const auto verdict = otherBeatsBarePrompt(incoming, existing))
            return *verdict;
    // The verdict here speaks for the existing record, so it is negated to answer for the incoming
    // one. Two bare prompts are both active, give no verdict either way and fall through.
    if (isBarePrompt(incoming))
        if (const auto verdict = otherBeatsBarePrompt(existing, incoming))
            return !*verdict;
    return std::nullopt;
}

// Decides between records of nearly the same age: the state that asks most of the user's attention
// ranks highest, so a permission request is not hidden by an active duplicate.
int stateRank(SessionState state)
{
    switch (state) {
    case SessionState::idle: return 1;
    case SessionState::completed: return 2;
    case SessionState::active: return 3;
    case SessionState::compacting: return 4;
    case SessionState::permission: return 5;
    }
    return 0;
}

// Weighs how much a record can show, from 0 to 9. A prompt with an answer scores 2 + 2 = 4, and so
// does a prompt with a tool use whose last entry is the user's, 2 + 1 + 1, which leaves the tie to
// the caller.
int conversationDetailScore(const ConversationInfo& c)
{
    return (isEmptyText(c.lastUserMessage) ? 0 : 2) + (isEmptyText(c.lastAssistantMessage) ? 0 : 2) +
           (isEmptyText(c.lastToolUse) ? 0 : 1) + (c.lastEntryIsUser ? 1 : 0) + (c.subagentCount >= 1 ? 1 : 0) +
           (c.runningSubagentCount >= 1 ? 1 : 0) + (c.permissionTool ? 1 : 0);
}

// The later of two dates, `second` on a tie.
QDateTime laterDate(const QDateTime& first, const QDateTime& second)
{
    return msecs(first) > msecs(second) ? first : second;
}

qsizetype runningCount(const QList<SubAgentInfo>& agents)
{
    return std::count_if(agents.begin(), agents.end(), [](const SubAgentInfo& agent) { return agent.isRunning; });
}

// Tests presence alone: a primary that holds an empty string is kept, unlike in firstNonEmptyText.
template <typename T>
std::optional<T> presentOf(const std::optional<T>& primary, const std::optional<T>& secondary)
{
    return primary ? primary : secondary;
}

// The running merge of one session: the position of its first record, the result so far and the
// number of records folded in, which is used for the log.
struct DuplicateGroup {
    qsizetype firstIndex = 0;
    ConversationInfo merged;
    int count = 1;
};

// Most lists hold each session once; telling so by the ids alone copies no record.
bool hasRepeatedSessionId(const QList<ConversationInfo>& list)
{
    QSet<QString> seen;
    seen.reserve(list.size());
    for (const ConversationInfo& record : list) {
        if (record.sessionId.isEmpty())
            continue;
        const qsizetype before = seen.size();
        seen.insert(record.sessionId);
        // Inserting an id that is already there leaves the set's size unchanged, which reveals the
        // repeat with a single lookup.
        if (seen.size() == before)
            return true;
    }
    return false;
}

}  // namespace

std::optional<QString> firstNonEmptyText(const std::optional<QString>& primary, const std::optional<QString>& secondary)
{
    if (!isEmptyText(primary))
        return primary;
    if (!isEmptyText(secondary))
        return secondary;
    // Both texts are empty or missing here; an empty one that is present is preferred to none.
    return primary ? primary : secondary;
}

// Takes one list whole rather than joining them, so no agent appears twice. The longer list wins
// even when fewer of its agents run: three finished beat two running. At equal length more running
// agents win, and a tie keeps the primary.
QList<SubAgentInfo> mergeSubAgentLists(const QList<SubAgentInfo>& primary, const QList<SubAgentInfo>& secondary)
{
    if (primary.size() != secondary.size())
        return primary.size() > secondary.size() ? primary : secondary;
    return runningCount(secondary) > runningCount(primary) ? secondary : primary;
}

std::optional<QDateTime> laterOptionalDate(const std::optional<QDateTime>& first, const std::optional<QDateTime>& second)
{
    if (first && second)
        return laterDate(*first, *second);
    return first ? first : second;
}

// Each test decides only if the ones before it were level, so their order is the priority. The
// bare-prompt rule must come first, since a fresh prompt could otherwise win by its date over a
// record that has already moved on.
bool prefersIncomingConversation(const ConversationInfo& existing, const ConversationInfo& incoming)
{
    if (const auto verdict = barePromptPreference(existing, incoming))
        return *verdict;
    // An incoming record 1500 ms newer is passed on to the next test; one 2001 ms newer wins here.
    if (const qint64 d = msecs(incoming.lastModified) - msecs(existing.lastModified); std::abs(d) > kClearlyNewerMs)
        return d > 0;
    if (const qint64 d = msecs(incoming.lastUserMessageTime) - msecs(existing.lastUserMessageTime);
        std::abs(d) > kClearlyNewerMs)
        return d > 0;
    if (const int a = stateRank(existing.state), b = stateRank(incoming.state); a != b)
        return b > a;
    if (const int a = conversationDetailScore(existing), b = conversationDetailScore(incoming); a != b)
        return b > a;
    // At equal dates the incoming record wins, so among level duplicates the last in the list is
    // preferred.
    return !(msecs(incoming.lastModified) < msecs(existing.lastModified));
}

ConversationInfo mergeDuplicateConversations(const ConversationInfo& existing, const ConversationInfo& incoming)
{
    const bool incomingWins = prefersIncomingConversation(existing, incoming);
    const ConversationInfo& primary = incomingWins ? incoming : existing;
    const ConversationInfo& secondary = incomingWins ? existing : incoming;

    // Fields not named below, the state among them, come from the preferred record alone.
    ConversationInfo merged = primary;
    merged.lastUserMessage = firstNonEmptyText(primary.lastUserMessage, secondary.lastUserMessage);
    merged.lastAssistantMessage = firstNonEmptyText(primary.lastAssistantMessage, secondary.lastAssistantMessage);
    merged.lastToolUse = firstNonEmptyText(primary.lastToolUse, secondary.lastToolUse);
    merged.lastModified = laterDate(primary.lastModified, secondary.lastModified);
    merged.isWorktree = primary.isWorktree || secondary.isWorktree;
    merged.isPeersMessage = primary.isPeersMessage || secondary.isPeersMessage;
    merged.isAgentInvokedSkill = primary.isAgentInvokedSkill || secondary.isAgentInvokedSkill;
    // Each field is filled on its own, so the result can combine values from both records.
    for (auto field : {&ConversationInfo::worktreeName, &ConversationInfo::branchName, &ConversationInfo::originator,
                       &ConversationInfo::codexParentSessionId, &ConversationInfo::modelName,
                       &ConversationInfo::thinkingEffort, &ConversationInfo::permissionTool,
                       &ConversationInfo::permissionDescription, &ConversationInfo::permissionRequestId})
        merged.*field = presentOf(primary.*field, secondary.*field);
    // Both records describe the same session, so adding would count its tokens twice: 1200 and
    // 1500 give 1500. The maximum is taken per field, whichever record was preferred.
    for (auto field : {&ConversationInfo::subagentCount, &ConversationInfo::runningSubagentCount,
                       &ConversationInfo::inputTokens, &ConversationInfo::outputTokens,
                       &ConversationInfo::cacheReadTokens, &ConversationInfo::cacheCreationTokens,
                       &ConversationInfo::contextWindowSize})
        merged.*field = std::max(primary.*field, secondary.*field);
    if (merged.lastMsgType.isEmpty())
        merged.lastMsgType = secondary.lastMsgType;
    merged.lastUserMessageTime = laterOptionalDate(primary.lastUserMessageTime, secondary.lastUserMessageTime);
    // The later date is kept even if only the other record has one, so the result may carry a
    // completion date next to a state that is not completed.
    merged.completedAt = laterOptionalDate(primary.completedAt, secondary.completedAt);
    merged.claudeSubAgents = mergeSubAgentLists(primary.claudeSubAgents, secondary.claudeSubAgents);
    // Cleared whatever the two records said; a session listed once keeps its own value.
    merged.isProgrammaticallySpawned = false;
    return merged;
}

QList<ConversationInfo> publishConversations(const QList<ConversationInfo>& list, const QString& reason)
{
    // The usual case ends here with the list as it came, with nothing merged or logged.
    if (!hasRepeatedSessionId(list))
        return list;
    QHash<QString, DuplicateGroup> groups;
    groups.reserve(list.size());
    for (qsizetype i = 0; i < list.size(); ++i) {
        const ConversationInfo& record = list[i];
        if (record.sessionId.isEmpty())
            continue;
        const auto found = groups.find(record.sessionId);
        if (found == groups.end()) {
            groups.insert(record.sessionId, DuplicateGroup{i, record, 1});
            continue;
        }
        ++found->count;
        // Three records A, B and C become merge(merge(A, B), C), so each later record is weighed
        // against everything gathered so far.
        found->merged = mergeDuplicateConversations(found->merged, record);
    }

    QStringList repeated;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        if (it->count > 1)
            repeated << it.key();
    // A hash has no dependable order; sorting gives the log lines a stable one.
    repeated.sort();
    for (const QString& sessionId : repeated)
        debugLog(QStringLiteral("DUP-SID sid=%1 count=%2 reason=%3")
                     .arg(sessionId, QString::number(groups.value(sessionId).count), reason));

    QList<ConversationInfo> result;
    result.reserve(list.size());
    for (qsizetype i = 0; i < list.size(); ++i) {
        const ConversationInfo& record = list[i];
        // Ids a, b, none, a come out as merged a, b, none: the second a is dropped because its
        // index is not the group's first. The lookup cannot miss, as the first pass made a group
        // for every id that is not empty.
        if (record.sessionId.isEmpty())
            result.append(record);
        else if (const auto group = groups.constFind(record.sessionId); group->firstIndex == i)
            result.append(group->merged);
    }
    return result;
}
