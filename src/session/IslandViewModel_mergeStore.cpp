#include "session/RefreshMerge.h"

#include "platform/DebugTrace.h"
#include "platform/TextUtil.h"
#include "session/ConversationPublication.h"
#include "session/ConversationRecords.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissions.h"
#include "session/SessionStore.h"

#include <limits>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using ConversationReader::SessionStates::isLive;
using namespace MergePredicates;

namespace {

constexpr int kTopLevelLimit = 20;
constexpr double kStaleRecordSecs = 600.0;

/// Forgets the sessions the pass took off the list that had ended or aged out; a live one whose
/// transcript is not written yet keeps its notes for the pass that finds it. True when a
/// forgotten session had a stop, whose saved copy must go too.
bool forgetDroppedSessions(SessionStore& store, const QList<ConversationInfo>& before,
                           const QList<ConversationInfo>& after, const QSet<QString>& agedOut)
{
    QSet<QString> listed;
    listed.reserve(after.size());
    for (const ConversationInfo& record : after)
        listed.insert(record.sessionId);
    bool stopForgotten = false;
    for (const ConversationInfo& record : before)
        if (!listed.contains(record.sessionId) && (!isLive(record.state) || agedOut.contains(record.sessionId)))
            stopForgotten |= store.forget(record.sessionId).stoppedAt.has_value();
    return stopForgotten;
}

bool sameVisibleFields(const ConversationInfo& a, const ConversationInfo& b)
{
    auto running = [](const ConversationInfo& c) {
        QList<bool> flags;
        for (const auto& sub : c.claudeSubAgents)
            flags << sub.isRunning;
        return flags;
    };
    return a.state == b.state && a.lastAssistantMessage == b.lastAssistantMessage &&
           a.lastUserMessage == b.lastUserMessage && a.lastMsgType == b.lastMsgType &&
           a.lastEntryIsUser == b.lastEntryIsUser && a.claudeSubAgents.size() == b.claudeSubAgents.size() &&
           running(a) == running(b) && a.inputTokens == b.inputTokens && a.outputTokens == b.outputTokens &&
           a.cacheReadTokens == b.cacheReadTokens && a.cacheCreationTokens == b.cacheCreationTokens &&
           a.modelName == b.modelName && a.contextWindowSize == b.contextWindowSize &&
           a.thinkingEffort == b.thinkingEffort;
}

// Newest first, equal times in their order; each date read once, invalid ones last.
void sortByLastModified(QList<qsizetype>& indices, const QList<qint64>& modifiedMs)
{
    std::stable_sort(indices.begin(), indices.end(),
                     [&](qsizetype a, qsizetype b) { return modifiedMs.at(a) > modifiedMs.at(b); });
}

// Positions in `list` of the top-level records kept: every non-Claude one of `top`, then the
// newest Claude sessions up to the limit, all newest first.
QList<qsizetype> limitedTopLevel(const QList<ConversationInfo>& list, const QList<qsizetype>& top)
{
    QList<qint64> modifiedMs;
    modifiedMs.reserve(list.size());
    for (const ConversationInfo& record : list)
        modifiedMs.append(record.lastModified.isValid() ? record.lastModified.toMSecsSinceEpoch()
                                                        : std::numeric_limits<qint64>::min());
    QList<qsizetype> limited;
    QList<qsizetype> claude;
    for (const qsizetype i : top)
        if (list.at(i).agentType != AgentType::claude)
            limited.append(i);
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list.at(i).agentType == AgentType::claude)
            claude.append(i);
    sortByLastModified(claude, modifiedMs);
    limited += claude.mid(0, std::max<qsizetype>(0, kTopLevelLimit - limited.size()));
    sortByLastModified(limited, modifiedMs);
    return limited;
}

QString firstOrNil(const std::optional<QString>& text)
{
    return text ? TextUtil::firstCharacters(*text, 30) : QStringLiteral("nil");
}

}  // namespace

void IslandViewModel::updateSubagentStructures(MergePass& pass)
{
    const QList<ConversationInfo>& list = pass.merged;
    QHash<QString, const ConversationInfo*> byId;
    byId.reserve(list.size());
    for (const ConversationInfo& record : list)
        byId.insert(record.sessionId, &record);
    const CodexParents::Candidates candidates(list);
    QSet<QString> subIds;
    QHash<QString, QList<ConversationInfo>> attached;
    for (const ConversationInfo& record : list) {
        const auto parent = pass.parents.parentOf(record, candidates);
        if (!parent)
            continue;
        subIds.insert(record.sessionId);
        const auto parentRecord = byId.constFind(*parent);
        if (parentRecord != byId.cend() && pass.parents.isChildOfParent(record, **parentRecord))
            attached[*parent].append(record);
    }
    setSubagentLinks(attached, subIds);
}

void IslandViewModel::setSubagentLinks(const QHash<QString, QList<ConversationInfo>>& byParent,
                                       const QSet<QString>& codexSubagentIds)
{
    m_codexSubagentSessionIds = codexSubagentIds;
    m_subAgentsByParent = byParent;
}

void IslandViewModel::publishMergedList(MergePass& pass)
{
    pass.merged = pass.gathered;
    updateSubagentStructures(pass);
    const QList<ConversationInfo>& gathered = pass.gathered;
    QList<qsizetype> top;
    QList<qsizetype> subs;
    for (qsizetype i = 0; i < gathered.size(); ++i)
        (m_codexSubagentSessionIds.contains(gathered.at(i).sessionId) ? subs : top).append(i);
    if (top.size() > kTopLevelLimit)
        top = limitedTopLevel(gathered, top);
    QList<ConversationInfo> published;
    published.reserve(top.size() + subs.size());
    for (const QList<qsizetype>& part : {top, subs})
        for (const qsizetype i : part)
            published.append(gathered.at(i));
    pass.gathered = published;
    pass.merged = publishConversations(pass.gathered, QStringLiteral("refresh-merged"));
}

void IslandViewModel::reconcilePublished(MergePass& pass)
{
    // Sessions are unique on both sides, so no step reads a record an earlier step rewrote:
    // the rewrites are published together at the end.
    QList<ConversationInfo> list = conversations();
    QHash<QString, qsizetype> indexById;
    indexById.reserve(list.size());
    for (qsizetype i = list.size() - 1; i >= 0; --i)
        indexById.insert(list.at(i).sessionId, i);
    bool rewritten = false;
    for (const ConversationInfo& fresh : pass.merged) {
        const QString sid = fresh.sessionId;
        const auto index = indexById.constFind(sid);
        if (index == indexById.cend())
            continue;
        const ConversationInfo previous = conversations().at(*index);
        if (shouldHoldCodexActivation(previous, fresh, *m_store, pass.now))
            continue;
        if ((fresh.state == SessionState::completed || fresh.lastMsgType == QLatin1String("done")) &&
            shouldHoldClaudeActivation(sid, previous, fresh, *m_store, pass.now)) {
            debugLog(QStringLiteral("claudeFromJSONL stale-incremental-done suppressed sid=") + sid);
            continue;
        }
        const auto activation = m_store->notes(sid).activatedAt;
        if (activation.has_value() && secondsBetween(*activation, pass.now) < 30.0 &&
            previous.state == SessionState::active && !m_store->notes(sid).stoppedAt.has_value() &&
            !(looksFinished(fresh) && fresh.lastModified >= *activation))
            continue;
        ConversationInfo working = fresh;
        if (!working.lastUserMessage && previous.lastUserMessage) {
            working = withMergeResets(working);
            working.lastUserMessage = previous.lastUserMessage;
        }
        if (const auto stale = m_store->notes(sid).preActivationAssistantMessage; stale.has_value()) {
            const bool match = fresh.lastAssistantMessage == *stale;
            debugLog(QStringLiteral("staleCheck sid=") + sid + QStringLiteral(" staleAsst=") +
                     TextUtil::firstCharacters(*stale, 30) + QStringLiteral(" curAsst=") +
                     firstOrNil(previous.lastAssistantMessage) + QStringLiteral(" newAsst=") +
                     firstOrNil(fresh.lastAssistantMessage) + QStringLiteral(" match=") +
                     (match ? QStringLiteral("true") : QStringLiteral("false")));
            if (match && (previous.state == SessionState::active || previous.state == SessionState::completed) &&
                !previous.lastAssistantMessage) {
                working = withMergeResets(fresh);
                working.lastAssistantMessage.reset();
                working.state = previous.state;
                working.lastMsgType = previous.lastMsgType;
                working.inputTokens = std::max(fresh.inputTokens, previous.inputTokens);
                working.outputTokens = std::max(fresh.outputTokens, previous.outputTokens);
                working.cacheReadTokens = std::max(fresh.cacheReadTokens, previous.cacheReadTokens);
                working.cacheCreationTokens = std::max(fresh.cacheCreationTokens, previous.cacheCreationTokens);
                working.contextWindowSize = std::max(fresh.contextWindowSize, previous.contextWindowSize);
            } else if (fresh.lastAssistantMessage && !match) {
                m_store->reset(sid, &SessionNotes::preActivationAssistantMessage);
            }
        }
        const bool freshlyActivated = activation.has_value() && secondsBetween(*activation, pass.now) < 30.0;
        if (previous.state == SessionState::active && previous.lastUserMessage &&
            (!working.lastUserMessage || freshlyActivated)) {
            const auto time = working.lastUserMessageTime ? working.lastUserMessageTime : previous.lastUserMessageTime;
            working = withMergeResets(working);
            working.lastUserMessage = previous.lastUserMessage;
            working.lastUserMessageTime = time;
        }
        if ((previous.state == SessionState::completed || previous.state == SessionState::idle) &&
            previous.lastAssistantMessage && !working.lastAssistantMessage) {
            working = withMergeResets(working);
            working.lastAssistantMessage = previous.lastAssistantMessage;
        }
        working = settleStateByCompletionTime(working, previous, pass.now);
        if (!sameVisibleFields(working, previous)) {
            list[*index] = working;
            rewritten = true;
        }
    }
    if (rewritten)
        setConversations(list);
}

void IslandViewModel::reapAndStore(MergePass& pass)
{
    QSet<QString> mergedIds;
    mergedIds.reserve(pass.merged.size());
    for (const ConversationInfo& record : pass.merged)
        mergedIds.insert(record.sessionId);
    std::optional<CodexParents::Candidates> publishedCandidates;
    QSet<QString> agedOut;
    for (const ConversationInfo& record : conversations()) {
        const bool candidate = record.state == SessionState::active ||
                               (record.state == SessionState::permission &&
                                (m_store->notes(record.sessionId).permissionShown ||
                                 containsPermissionForSession(pendingPermissions(), record.sessionId)));
        if (!candidate || m_store->notes(record.sessionId).stoppedAt.has_value() ||
            mergedIds.contains(record.sessionId))
            continue;
        if (!publishedCandidates)
            publishedCandidates.emplace(conversations());
        if (pass.parents.parentOf(record, *publishedCandidates))
            continue;
        const auto date = pass.snapshot.publishedFileDates.value(record.sessionFile);
        if (!date)
            continue;  // the file is gone: dropped without a line
        if (secondsBetween(*date, pass.now) < kStaleRecordSecs) {
            pass.merged.append(record);
            continue;
        }
        agedOut.insert(record.sessionId);
        debugLog(QStringLiteral("REAP-STALE-ACTIVE sid=") + record.sessionId +
                 QStringLiteral(" droppedFromList (file stale, aged out of scan)"));
    }
    pass.merged = publishConversations(pass.merged, QStringLiteral("refresh-preserved"));
    const QList<ConversationInfo> before = conversations();
    setConversations(storeRefreshedConversations(before, pass.merged));
    if (forgetDroppedSessions(*m_store, before, conversations(), agedOut))
        saveStoppedSessions();
    pass.merged = conversations();
    updateSubagentStructures(pass);
    QList<ConversationInfo> list = conversations();
    for (ConversationInfo& record : list) {
        const QList<ConversationInfo> attached = m_subAgentsByParent.value(record.sessionId);
        const auto runningClaude = std::count_if(record.claudeSubAgents.begin(), record.claudeSubAgents.end(),
                                                 [](const auto& sub) { return sub.isRunning; });
        const auto activeCodex = std::count_if(attached.begin(), attached.end(),
                                               [](const ConversationInfo& sub) { return isLive(sub.state); });
        record.subagentCount = record.claudeSubAgents.size() + attached.size();
        record.runningSubagentCount = runningClaude + activeCodex;
    }
    setConversations(list);
}

void IslandViewModel::releaseDeferredDone(MergePass& pass)
{
    QList<ConversationInfo> list = conversations();
    for (ConversationInfo& current : list) {
        const QString sid = current.sessionId;
        const auto parked = m_store->notes(sid).deferredDone;
        if (!parked || current.runningSubagentCount != 0 || current.state != SessionState::completed)
            continue;
        const ConversationInfo parkedRecord = *parked;
        m_store->reset(sid, &SessionNotes::deferredDone);
        ConversationInfo released = current;
        released.lastAssistantMessage = current.lastAssistantMessage ? current.lastAssistantMessage
                                                                     : parkedRecord.lastAssistantMessage;
        released.state = SessionState::completed;
        released.runningSubagentCount = 0;
        released.lastMsgType = QStringLiteral("done");
        released.lastEntryIsUser = false;
        released.permissionRequestId.reset();
        released.completedAt = current.completedAt ? current.completedAt
                                                   : parkedRecord.completedAt.value_or(pass.now);
        released.isProgrammaticallySpawned = false;
        current = released;
        setConversations(list);
        debugLog(QStringLiteral("deferredDone released sid=") + sid + QStringLiteral(" asst=") +
                 TextUtil::firstCharacters(released.lastAssistantMessage.value_or(QString()), 40));
        m_store->reset(sid, &SessionNotes::doneVerificationPending);
        const double age = secondsBetween(released.lastModified, pass.now);
        if (age <= kStaleRecordSecs) {
            setJustDone(released, 5.0);
            m_store->set(sid, &SessionNotes::notifiedDoneMessage, released.lastAssistantMessage.value_or(QString()));
            presentHighlight(released);
        } else {
            debugLog(QStringLiteral("deferredDone stale release suppressed sid=") + sid + QStringLiteral(" age=") +
                     QString::number(static_cast<qint64>(age)) + u's');
        }
        startMirrorTask([released](SessionMirror& mirror) { mirror.syncSessionImmediately(released); });
    }
}

void IslandViewModel::applyActivationBookkeeping(MergePass& pass)
{
    m_store->sweep([&](const QString& sid, SessionNotes& notes) {
        if (!notes.compactingSince || secondsBetween(*notes.compactingSince, pass.now) < 3.0)
            return;
        const auto index = firstIndexOfSession(pass.merged, sid);
        const bool endsByItself = index &&
                                  (pass.merged.at(*index).state == SessionState::active ||
                                   pass.merged.at(*index).state == SessionState::completed) &&
                                  notes.compactingDismissScheduled;
        if (!endsByItself)
            notes.compactingSince.reset();
    });
    const auto active = std::find_if(pass.merged.begin(), pass.merged.end(),
                                     [](const ConversationInfo& c) { return c.state == SessionState::active; });
    if (active != pass.merged.end())
        m_lifecycle->setLastActiveConv(*active);
    for (const QString& key : m_store->sessionIds()) {
        if (!m_store->notes(key).pendingActivation)
            continue;
        const PendingActivation entry = *m_store->notes(key).pendingActivation;
        const QString hint = entry.data.value(QStringLiteral("session_id")).toString();
        const auto index = indexOfActivationTarget(conversations(), key, hint);
        if (!index) {
            if (secondsBetween(entry.timestamp, pass.now) > 30.0)
                m_store->reset(key, &SessionNotes::pendingActivation);
            continue;
        }
        const ConversationInfo c = conversations().at(*index);
        m_store->reset(key, &SessionNotes::pendingActivation);
        if (looksFinished(c) && c.lastModified >= entry.timestamp) {
            m_store->update(c.sessionId, [](SessionNotes& notes) {
                notes.activatedAt.reset();
                notes.preActivationAssistantMessage.reset();
            });
            debugLog(QStringLiteral("pendingActivation skipped terminal sid=") + key + QStringLiteral(" -> ") +
                     c.sessionId + QStringLiteral(" state=") + ConversationReader::SessionStates::name(c.state) +
                     QStringLiteral(" lastMsg=") + c.lastMsgType);
            continue;
        }
        m_store->set(c.sessionId, &SessionNotes::activatedAt, entry.timestamp);
        ConversationInfo activated{.projectName = c.projectName, .projectPath = c.projectPath,
                                   .lastUserMessage = entry.prompt ? entry.prompt : c.lastUserMessage,
                                   .sessionFile = c.sessionFile, .sessionId = c.sessionId, .lastModified = pass.now,
                                   .isWorktree = c.isWorktree, .worktreeName = c.worktreeName,
                                   .branchName = c.branchName, .state = SessionState::active,
                                   .agentType = c.agentType, .lastMsgType = QStringLiteral("working"),
                                   .lastUserMessageTime = pass.now, .lastEntryIsUser = true,
                                   .originator = c.originator};
        QList<ConversationInfo> list = conversations();
        list[*index] = activated;
        setConversations(list);
        debugLog(QStringLiteral("pendingActivation applied sid=") + key + QStringLiteral(" -> ") + c.sessionId);
    }
    m_store->sweep([&](const QString&, SessionNotes& notes) {
        if (notes.activatedAt && secondsBetween(*notes.activatedAt, pass.now) >= 120.0)
            notes.activatedAt.reset();
    });
    for (const QString& sid : m_store->sessionIds()) {
        if (!m_store->notes(sid).preActivationAssistantMessage)
            continue;
        const auto index = firstIndexOfSession(conversations(), sid);
        const double limit = index && conversations().at(*index).lastEntryIsUser ? 600.0 : 120.0;
        if (!index || secondsBetween(conversations().at(*index).lastModified, pass.now) > limit)
            m_store->reset(sid, &SessionNotes::preActivationAssistantMessage);
    }
    QList<ConversationInfo> list = conversations();
    for (ConversationInfo& record : list)
        if (m_store->notes(record.sessionId).preActivationAssistantMessage.has_value() &&
            !record.lastAssistantMessage && !record.lastEntryIsUser) {
            record = withMergeResets(record);
            record.lastEntryIsUser = true;
            record.inputTokens = record.outputTokens = record.cacheReadTokens = record.cacheCreationTokens = 0;
        }
    setConversations(list);
}
