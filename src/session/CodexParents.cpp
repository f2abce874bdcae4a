/*
 * Links a Codex session to the session that started it and tells whether it still belongs there. A
 * parent named by the record or the rollout metadata wins; otherwise parentOf picks among the
 * Claude sessions of the same folder whose last prompt lies near the child's start. Candidates
 * indexes one list by folder beforehand and keeps pointers into it, while rollout metadata is
 * looked up by the child's session file.
 */
#include "session/CodexParents.h"

#include "platform/Paths.h"
#include "session/TranscriptNames.h"

#include <limits>

using ConversationReader::SessionStates::isLive;

namespace {

constexpr qint64 kInvalidMs = std::numeric_limits<qint64>::min();

QDateTime promptTime(const ConversationInfo& conversation)
{
    return conversation.lastUserMessageTime.value_or(conversation.lastModified);
}

// Read once per record: each conversion of a local time consults the time zone. Invalid dates
// order before valid ones, as QDateTime has them.
qint64 msecsOf(const QDateTime& date)
{
    return date.isValid() ? date.toMSecsSinceEpoch() : kInvalidMs;
}

struct ChildFacts {
    QString path;
    qint64 referenceMs = kInvalidMs;
    bool named = false;
};

using Candidate = CodexParents::Candidates::Entry;

bool isParentCandidate(const Candidate& candidate, const ConversationInfo& child, const ChildFacts& facts)
{
    if (candidate.record->sessionId == child.sessionId)
        return false;
    // Like QDateTime::msecsTo, no distance at all when either date is invalid.
    const bool comparable = candidate.promptMs != kInvalidMs && facts.referenceMs != kInvalidMs;
    // Seconds from the candidate's prompt to the child's start: a prompt at 12:00:00 and a start
    // at 12:10:00 give 600, inside the window of -30 to 900, while a start at 12:16:00 gives 960
    // and is refused. An invalid date gives 0, which passes.
    const double d = comparable ? static_cast<double>(facts.referenceMs - candidate.promptMs) / 1000.0 : 0.0;
    if (d < -30 || d > 900)
        return false;
    // A nickname or role in the rollout is enough; otherwise the prompt has to mention Codex,
    // which a missing prompt can't.
    if (facts.named)
        return true;
    const QString prompt = candidate.record->lastUserMessage.value_or(QString()).toLower();
    return prompt.contains(QLatin1String("codex")) || prompt.contains(QStringLiteral("코덱스"));
}

bool candidatePrecedes(const Candidate& a, const Candidate& b)
{
    // Live sessions come first, then the latest prompt. The order is strict, so on a tie parentOf
    // keeps the one earlier in the list.
    if (a.live != b.live)
        return a.live;
    return a.promptMs > b.promptMs;
}

}  // namespace

CodexParents::Candidates::Candidates(const QList<ConversationInfo>& list)
{
    for (const ConversationInfo& record : list)
        if (record.agentType == AgentType::claude)
            m_byPath[Paths::standardized(record.projectPath)].append(
                Entry{.record = &record, .promptMs = msecsOf(promptTime(record)), .live = isLive(record.state)});
}

ConversationReader::CodexSessionMeta CodexParents::metaOf(const QString& path) const
{
    return m_metas.value(path);
}

std::optional<QString> CodexParents::namedParentOf(const ConversationInfo& conversation) const
{
    // A record another agent took over under the id keeps no Codex parent.
    if (conversation.agentType != AgentType::codex)
        return std::nullopt;
    if (conversation.codexParentSessionId && !conversation.codexParentSessionId->isEmpty())
        return conversation.codexParentSessionId;
    // An empty id counts as none, so parentOf goes on to infer one.
    const auto parent = metaOf(conversation.sessionFile).parentSessionId;
    return parent && !parent->isEmpty() ? parent : std::nullopt;
}

std::optional<QString> CodexParents::parentOf(const ConversationInfo& conversation,
                                              const Candidates& candidates) const
{
    if (const auto named = namedParentOf(conversation))
        return named;
    if (conversation.agentType != AgentType::codex)
        return std::nullopt;
    const auto meta = metaOf(conversation.sessionFile);
    const ChildFacts facts{
        .path = Paths::standardized(conversation.projectPath),
        .referenceMs = msecsOf(meta.startedAt.value_or(promptTime(conversation))),
        .named = meta.agentNickname.has_value() || meta.agentRole.has_value(),
    };
    if (facts.path.isEmpty())
        return std::nullopt;
    const auto sameFolder = candidates.m_byPath.constFind(facts.path);
    if (sameFolder == candidates.m_byPath.cend())
        return std::nullopt;
    const Candidate* best = nullptr;
    for (const Candidate& candidate : *sameFolder)
        if (isParentCandidate(candidate, conversation, facts) && (!best || candidatePrecedes(candidate, *best)))
            best = &candidate;
    return best ? std::optional(best->record->sessionId) : std::nullopt;
}

bool CodexParents::isChildOfParent(const ConversationInfo& child, const ConversationInfo& parent) const
{
    if (child.agentType != AgentType::codex)
        return false;
    // A live child stays, and so does one whose parent has no prompt time. Otherwise, with a
    // prompt at 12:00:00, a start from 11:59:58 on still counts.
    if (isLive(child.state) || !parent.lastUserMessageTime)
        return true;
    const QDateTime start = metaOf(child.sessionFile).startedAt.value_or(promptTime(child));
    return start >= parent.lastUserMessageTime->addMSecs(-2000);
}
