/*
 * Finds the terminal of a session by trying cheap evidence first and stopping at the first stage
 * that gives one clear answer. Remote prompts and plain session lookups enter through separate
 * methods, then share the same path: stored records, the pending-question search, and finally the
 * conversation stage. Both screen searches supply a scoring function to one common picker, which
 * refuses ties. All stages read the same model copy and reach the outside world through the
 * probes, so an empty result means that no stage could decide.
 */
#include "session/SessionTerminalLookup.h"

#include "session/SessionQueries.h"
#include "session/TranscriptNames.h"
#include "shared/SessionIds.h"
#include "terminal/ScreenMatching.h"

#include <QSet>

#include <algorithm>

namespace {

using SessionIds::logId;

// A missing or blank path becomes nullopt, meaning "folder unknown". Callers decide what that
// means: the pending-question search lets an unknown folder pass, while the conversation search
// rejects a terminal without one if the session's folder is known.
std::optional<QString> normalizedFolder(const std::optional<QString>& path)
{
    const QString trimmed = path.value_or(QString()).trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional(ScreenMatching::standardisedPath(trimmed));
}

bool isInside(const QString& inner, const QString& outer)
{
    // The added slash keeps the match on whole path components: "/work/app/src" is inside
    // "/work/app", but "/work/app2" is not.
    return inner.startsWith(outer + u'/');
}

bool equalOrInside(const QString& path, const QString& folder)
{
    return path == folder || isInside(path, folder);
}

std::optional<AgentType> agentOfName(const QString& name)
{
    return ScreenMatching::parseAgentType(name);
}

}  // namespace

SessionTerminalLookup::SessionTerminalLookup(ModelView view, Probes probes) : m_view(std::move(view)), m_probes(std::move(probes)) {}

// The returned pointer refers into m_view, so it must not outlive this object or a change to the
// view.
const TerminalSessionInfo* SessionTerminalLookup::record(const QString& key) const
{
    const auto it = m_view.terminals.constFind(key);
    if (it == m_view.terminals.cend() || it->tty.isEmpty())
        return nullptr;
    // The limit of 43200 seconds is 12 hours, and a record exactly that old is already refused. A
    // record without a valid time is refused too, since its age can't be judged.
    const bool fresh = it->lastSeen.isValid() && it->lastSeen.secsTo(m_view.now) < recordAgeLimitSeconds;
    return fresh ? &*it : nullptr;
}

// Returns a terminal only when its score is strictly the highest. Scores 5 and 4 pick the first;
// 5, 5 and 3 pick none, because a guess could send input to the wrong session. A scorer returns
// nullopt to exclude a terminal altogether.
std::optional<QString> SessionTerminalLookup::bestScoredTerminal(const Scorer& score, const QString& what, const QString& sessionId) const
{
    if (m_probes.isMainThread())
        return std::nullopt;  // screens are never captured there
    QList<TtyCandidate> scored;
    for (const SweptTerminal& terminal : m_probes.runningTerminals())
        if (const auto value = score(terminal))
            scored << TtyCandidate{terminal.tty, *value};
    ScreenMatching::sortTTYCandidatesByScore(scored);
    if (scored.isEmpty())
        return std::nullopt;
    // Comparing only the first two entries is enough because the list is sorted, and this relies
    // on the best score coming first.
    if (scored.size() == 1 || scored[1].score < scored[0].score) {
        m_probes.log(QStringLiteral("[Vestibrook] %1 tty matched sid=%2 tty=%3 score=%4").arg(what, logId(sessionId), scored[0].tty).arg(scored[0].score));
        return scored[0].tty;
    }
    QStringList matches;
    for (const TtyCandidate& candidate : scored)
        matches << candidate.tty + u':' + QString::number(candidate.score);
    m_probes.log(QStringLiteral("[Vestibrook] %1 tty match ambiguous sid=%2 matches=%3").arg(what, logId(sessionId), matches.join(u',')));
    return std::nullopt;
}

// Gives up at once unless one of the session's keys has a pending question. After that it tries
// stored bindings, then the direct lookup for each key, and only then compares screens.
std::optional<QString> SessionTerminalLookup::findTTYForPendingQuestion(const QString& sessionId, const std::optional<QString>& folder,
                                                                        const std::optional<QString>& agentName) const
{
    const QStringList keys = SessionQueries::sessionKeyCandidates(sessionId);
    const auto question = std::find_if(m_view.pendingQuestions.cbegin(), m_view.pendingQuestions.cend(),
                                       [&](const PermissionInfo& q) { return keys.contains(q.sessionId); });
    if (question == m_view.pendingQuestions.cend())
        return std::nullopt;
    for (const QString& key : keys) {
        // This reads the bindings directly rather than through record(), so the 12-hour age limit
        // does not apply here.
        if (const auto it = m_view.terminals.constFind(key); it != m_view.terminals.cend() && !it->tty.isEmpty()) {
            m_probes.log(QStringLiteral("[Vestibrook] pending question tty fast-path sid=%1 tty=%2").arg(logId(sessionId), it->tty));
            return it->tty;
        }
    }
    for (const QString& key : keys) {
        if (const auto tty = m_probes.findTTYDirect({key, folder, agentName, std::nullopt, false})) {
            m_probes.log(QStringLiteral("[Vestibrook] pending question tty ps-fast-path sid=%1 tty=%2").arg(logId(sessionId), *tty));
            return tty;
        }
    }
    const auto agent = agentOfName(agentName.value_or(QString()));
    const auto wanted = normalizedFolder(folder);
    QStringList labels;
    for (const auto& option : question->options)
        labels << option.label;
    const PermissionInfo pending = *question;
    return bestScoredTerminal([&](const SweptTerminal& terminal) -> std::optional<int> {
        const auto terminalAgent = agentOfName(terminal.agentName);
        // Agents rule a terminal out only when both are known and differ; an unrecognised name on
        // either side leaves the decision to the screen score.
        if (agent && terminalAgent && terminalAgent != agent)
            return std::nullopt;
        const auto cwd = normalizedFolder(terminal.cwd);
        // Folders may nest either way. For a session in "/work/app", terminals in "/work/app/src"
        // and in "/work" both stay, while "/work/other" is dropped.
        if (wanted && cwd && !equalOrInside(*cwd, *wanted) && !isInside(*wanted, *cwd))
            return std::nullopt;
        // Capturing comes after the agent and folder checks, so screens are read only for
        // terminals still in the running. A failed capture scores 0 and falls below the threshold
        // of 2.
        const auto screen = m_probes.captureScreen(terminal.tty);
        const int score = screen ? ScreenMatching::scoreScreenForPendingQuestion(pending.question, labels, pending.allowsFreeText, *screen) : 0;
        return score >= 2 ? std::optional(score) : std::nullopt;
    }, QStringLiteral("pending question"), sessionId);
}

// Stricter than the pending-question search, as there is no open question to recognise: the agent
// must be known and equal, and the score must reach 4 instead of 2.
std::optional<QString> SessionTerminalLookup::findTTYForConversation(const ConversationInfo& conversation) const
{
    const auto folder = normalizedFolder(conversation.projectPath);
    return bestScoredTerminal([&](const SweptTerminal& terminal) -> std::optional<int> {
        if (agentOfName(terminal.agentName) != conversation.agentType)
            return std::nullopt;
        const auto cwd = normalizedFolder(terminal.cwd);
        // Only the session's folder or one below it counts here. A terminal in "/work" is rejected
        // for a session in "/work/app", though the pending-question search would accept it.
        if (folder && (!cwd || !equalOrInside(*cwd, *folder)))
            return std::nullopt;
        const auto screen = m_probes.captureScreen(terminal.tty);
        const int score = screen ? ScreenMatching::scoreScreenForConversation(conversation, *screen) : 0;
        return score >= 4 ? std::optional(score) : std::nullopt;
    }, QStringLiteral("conversation"), conversation.sessionId);
}

std::optional<QString> SessionTerminalLookup::conversationStage(const ConversationInfo& conversation) const
{
    if (const auto tty = findTTYForConversation(conversation))
        return tty;
    // Reached when the screens gave no match or a tie; the transcript path is passed along as
    // extra evidence.
    return m_probes.findTTYDirect({conversation.sessionId, conversation.projectPath,
                                   ConversationReader::AgentTypes::rawValue(conversation.agentType), conversation.sessionFile, true});
}

std::optional<QString> SessionTerminalLookup::findTTYForRemotePrompt(const QString& sessionId, const std::optional<QString>& folder,
                                                                     const std::optional<QString>& agentName) const
{
    const auto agent = agentOfName(agentName.value_or(QString()));
    const auto wanted = normalizedFolder(folder);
    // Dereferences wanted without a check, so each use must first make sure that a folder was
    // given.
    const auto inFolder = [&](const TerminalSessionInfo& info) {
        const auto cwd = normalizedFolder(info.cwd);
        return cwd && equalOrInside(*cwd, *wanted);
    };
    // A record under the session's own id is trusted even if its agent is unknown, and needs no
    // folder match when the caller named no folder.
    if (const TerminalSessionInfo* direct = record(sessionId);
        direct && (!agent || !direct->agentType || direct->agentType == agent) && (!wanted || inFolder(*direct)))
        return direct->tty;
    const QStringList keys = SessionQueries::sessionKeyCandidates(sessionId);
    QSet<QString> aliasTTYs;
    // Records under the other keys are weaker evidence, so they count only with a known folder
    // that matches and, if an agent was requested, exactly that agent.
    for (const QString& key : keys.mid(1)) {
        const TerminalSessionInfo* alias = record(key);
        if (alias && (!agent || alias->agentType == agent) && wanted && inFolder(*alias))
            aliasTTYs.insert(alias->tty);
    }
    // The set merges aliases that share a terminal: two records on one tty still give an answer,
    // but records on two different ttys are ambiguous and fall through to the next stage.
    if (aliasTTYs.size() == 1)
        return *aliasTTYs.cbegin();
    if (const auto tty = findTTYForPendingQuestion(sessionId, folder, agentName))
        return tty;
    if (m_probes.isMainThread())
        return std::nullopt;
    const auto conversation = std::find_if(m_view.conversations.cbegin(), m_view.conversations.cend(), [&](const ConversationInfo& c) {
        // Folders must be equal here, not nested, so a conversation in a subfolder of the
        // requested one is not taken.
        return c.sessionId == sessionId && (!agent || c.agentType == agent) && (!wanted || normalizedFolder(c.projectPath) == wanted);
    });
    return conversation == m_view.conversations.cend() ? std::nullopt : conversationStage(*conversation);
}

std::optional<QString> SessionTerminalLookup::findTTYForSession(const QString& sessionId) const
{
    const QStringList keys = SessionQueries::sessionKeyCandidates(sessionId);
    for (const QString& key : keys)
        if (const auto it = m_view.terminals.constFind(key); it != m_view.terminals.cend() && !it->tty.isEmpty())
            return it->tty;
    const auto conversation = std::find_if(m_view.conversations.cbegin(), m_view.conversations.cend(),
                                           [&](const ConversationInfo& c) { return keys.contains(c.sessionId); });
    const bool known = conversation != m_view.conversations.cend();
    // Agent and folder come from the conversation, as the caller has neither. Without a known
    // conversation the question search runs unfiltered.
    if (const auto tty = findTTYForPendingQuestion(sessionId, known ? std::optional(conversation->projectPath) : std::nullopt,
                                                   known ? std::optional(ConversationReader::AgentTypes::rawValue(conversation->agentType))
                                                         : std::nullopt))
        return tty;
    if (!known || m_probes.isMainThread())
        return std::nullopt;
    return conversationStage(*conversation);
}
