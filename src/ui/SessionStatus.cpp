/*
 * Works out what a session list shows for a session by layering live facts over its stored state.
 * The constructor copies the session ids of open permission and question cards into two sets,
 * while the store and the subagent index are asked again on each call. `windowEffectiveState`
 * applies compaction and running sub-agents, `effectiveState` puts pending requests on top, and
 * rank, label and colour derive from that result. The functions in `SessionTexts` read nothing but
 * the session record or agent type they are given.
 */
#include "ui/SessionStatus.h"

#include "platform/DebugTrace.h"
#include "platform/Log.h"
#include "session/CodexRolloutMetas.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissions.h"
#include "session/PermissionBoard.h"
#include "session/QuestionCards.h"
#include "session/SessionStore.h"
#include "session/SubagentIndex.h"
#include "ui/SessionLabels.h"

#include <QStringList>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

SessionStatus::SessionStatus(const SessionListSources& sources) : m_sources(sources)
{
    // Several requests of one session collapse into a single entry, since only the presence of a
    // card matters later.
    for (const PermissionInfo& request : sources.board.cards().rows())
        m_permissionCards.insert(request.sessionId);
    for (const PermissionInfo& question : sources.board.questions().rows())
        m_questionCards.insert(question.sessionId);
}

// Either source is enough: the store can report a question that has no card, and a card counts
// without the store's flag.
bool SessionStatus::hasPendingQuestion(const ConversationInfo& c) const
{
    return m_sources.store.isAskingQuestion(c.sessionId) || m_questionCards.contains(c.sessionId);
}

bool SessionStatus::hasPendingPermission(const ConversationInfo& c) const
{
    return c.state == SessionState::permission || m_permissionCards.contains(c.sessionId);
}

bool SessionStatus::isInCompactingSet(const QString& sessionId) const
{
    return m_sources.store.isCompacting(sessionId);
}

// The two counts are added, but the transcript's own figure is only a lower bound. With 2 live
// children and 1 running Claude sub-agent the sum is 3: a reported 5 gives 5, a reported 2 gives
// 3.
qint64 SessionStatus::runningSubagentCount(const ConversationInfo& c) const
{
    const auto& children = m_sources.subagents.byParent();
    qint64 running = 0;
    // A session without children has no entry, which leaves the count at 0.
    if (const auto found = children.constFind(c.sessionId); found != children.cend())
        running = std::count_if(found->begin(), found->end(),
                                [](const ConversationInfo& child) { return ConversationReader::SessionStates::isLive(child.state); });
    running += std::count_if(c.claudeSubAgents.begin(), c.claudeSubAgents.end(), [](const auto& s) { return s.isRunning; });
    return std::max(running, c.runningSubagentCount);
}

// The compacting set is asked first and so outranks every stored state, permission included. Only
// a completed session is lifted by running sub-agents; an idle one with two of them stays idle.
SessionState SessionStatus::windowEffectiveState(const ConversationInfo& c) const
{
    if (isInCompactingSet(c.sessionId))
        return SessionState::compacting;
    if (c.state == SessionState::completed)
        return runningSubagentCount(c) >= 1 ? SessionState::active : SessionState::completed;
    return c.state;
}

// Pending requests are tested before compaction, so a session that waits on the user while in the
// compacting set is permission here but compacting in `windowEffectiveState`.
SessionState SessionStatus::effectiveState(const ConversationInfo& c) const
{
    if (hasPendingQuestion(c) || hasPendingPermission(c))
        return SessionState::permission;
    return windowEffectiveState(c);
}

bool SessionStatus::isBusy(const ConversationInfo& c) const
{
    return sortRank(effectiveState(c)) == 0;
}

// Active, compacting and permission share rank 0 through the default, and `isBusy` relies on that:
// a new state would count as busy until it gets its own case.
int SessionStatus::sortRank(SessionState state)
{
    switch (state) {
    case SessionState::completed:
        return 1;
    case SessionState::idle:
        return 2;
    default:
        return 0;
    }
}

QString SessionStatus::stateLabel(SessionState state, AgentType agent)
{
    switch (state) {
    case SessionState::active:
        return QStringLiteral("running");
    case SessionState::idle:
        return QStringLiteral("idle");
    case SessionState::completed:
        return QStringLiteral("done");
    case SessionState::permission:
        return QStringLiteral("permission");
    case SessionState::compacting:
        return agent == AgentType::gemini ? QStringLiteral("compressing") : QStringLiteral("compacting");
    }
    // Reached only by a value outside the enumeration. Without a default case, compilers can warn
    // when a new state has no label.
    return {};
}

QColor SessionStatus::stateColor(SessionState state)
{
    switch (state) {
    case SessionState::active:
        return QColor::fromRgb(ListColors::green);
    case SessionState::idle:
        return QColor::fromRgb(ListColors::idleGray);
    case SessionState::completed:
        return QColor::fromRgb(ListColors::sky);
    case SessionState::compacting:
        return QColor::fromRgb(ListColors::violet);
    case SessionState::permission:
        return QColor::fromRgb(ListColors::orange);
    }
    return {};
}

// The question has to be tested first, because `effectiveState` folds it into permission and the
// distinction would be lost.
QString SessionStatus::statusLabel(const ConversationInfo& c) const
{
    return hasPendingQuestion(c) ? QStringLiteral("question") : stateLabel(effectiveState(c), c.agentType);
}

// A question and a permission share orange, so only the label tells them apart.
QColor SessionStatus::statusColor(const ConversationInfo& c) const
{
    return hasPendingQuestion(c) ? QColor::fromRgb(ListColors::orange) : stateColor(effectiveState(c));
}

// Unlike `effectiveState`, this ignores pending requests: a session waiting for permission still
// answers true while it compacts.
bool SessionStatus::isCompacting(const ConversationInfo& c) const
{
    const bool inSet = isInCompactingSet(c.sessionId);
    const bool stateCompact = c.state == SessionState::compacting;
    if (!inSet && !stateCompact)
        return false;
    QStringList ids;
    for (const QString& id : m_sources.store.compactingSessionIds())
        ids << u'"' + id + u'"';
    // Sorted so that the same set of sessions gives the same trace text, whatever order the store
    // lists them in.
    ids.sort();
    debugLog(QStringLiteral("[Compacting] session=") + c.sessionId + QStringLiteral(" agent=") +
             SessionLabels::agentDisplayName(c.agentType) + QStringLiteral(" inSet=") + Log::boolText(inSet) +
             QStringLiteral(" stateCompact=") + Log::boolText(stateCompact) + QStringLiteral(" allIds=[") +
             ids.join(QStringLiteral(", ")) + u']');
    return true;
}

// Uses the same count that keeps a completed session active, so the two agree: 0 gives
// "thinking...", 3 gives "Running 3 agents...".
QString SessionStatus::workingStatusText(const ConversationInfo& c) const
{
    const qint64 running = runningSubagentCount(c);
    return running < 1 ? QStringLiteral("thinking...")
                       : QStringLiteral("Running ") + QString::number(running) + QStringLiteral(" agents...");
}

bool SessionStatus::isCodexSubagent(const ConversationInfo& c) const
{
    if (c.agentType != AgentType::codex)
        return false;
    // The index is asked first; the rollout metadata is consulted only for a session the index
    // does not list.
    return m_sources.subagents.codexSubagentIds().contains(c.sessionId) ||
           m_sources.codexMetas.parentOf(c).has_value();
}

namespace SessionTexts {

QString compactingStatusText(AgentType agent)
{
    return agent == AgentType::gemini ? QStringLiteral("compressing...") : QStringLiteral("compacting...");
}

std::optional<QString> assistantPreviewText(const ConversationInfo& c)
{
    // A missing message and one of nothing but whitespace both end up empty, and so absent.
    const QString text = c.lastAssistantMessage.value_or(QString()).trimmed();
    return text.isEmpty() ? std::nullopt : std::optional(text);
}

std::optional<QString> doneSummaryText(const ConversationInfo& c)
{
    if (auto preview = assistantPreviewText(c))
        return preview;
    const QString tool = trimmedTool(c);
    return tool.isEmpty() ? std::nullopt : std::optional(QStringLiteral("Finished: ") + tool);
}

QString trimmedTool(const ConversationInfo& c)
{
    return c.lastToolUse.value_or(QString()).trimmed();
}

QDateTime activityTime(const ConversationInfo& c)
{
    return c.lastUserMessageTime.value_or(c.lastModified);
}

// The three counts are summed as separate amounts: 1000 input, 20000 cache-read and 3000
// cache-creation tokens give 24000.
qint64 contextTokens(const ConversationInfo& c)
{
    return c.inputTokens + c.cacheReadTokens + c.cacheCreationTokens;
}

}  // namespace SessionTexts
