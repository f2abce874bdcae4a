#include "session/CodexParents.h"

#include <QDir>

#include <algorithm>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionStates::isLive;

namespace {

QString standardizedPath(const QString& path)
{
    if (path.isEmpty())
        return {};
    QString expanded = path;
    if (expanded == QLatin1String("~") || expanded.startsWith(QLatin1String("~/")))
        expanded.replace(0, 1, QDir::homePath());
    return QDir::cleanPath(expanded);
}

QDateTime promptTime(const ConversationInfo& conversation)
{
    return conversation.lastUserMessageTime.value_or(conversation.lastModified);
}

struct ChildFacts {
    QString path;
    QDateTime reference;
    bool named = false;
};

bool isParentCandidate(const ConversationInfo& candidate, const ConversationInfo& child, const ChildFacts& facts)
{
    if (candidate.agentType != AgentType::claude || candidate.sessionId == child.sessionId ||
        standardizedPath(candidate.projectPath) != facts.path)
        return false;
    const double d = static_cast<double>(promptTime(candidate).msecsTo(facts.reference)) / 1000.0;
    if (d < -30 || d > 900)
        return false;
    if (facts.named)
        return true;
    const QString prompt = candidate.lastUserMessage.value_or(QString()).toLower();
    return prompt.contains(QLatin1String("codex")) || prompt.contains(QStringLiteral("코덱스"));
}

bool candidatePrecedes(const ConversationInfo& a, const ConversationInfo& b)
{
    if (isLive(a.state) != isLive(b.state))
        return isLive(a.state);
    return promptTime(a) > promptTime(b);
}

}  // namespace

ConversationReader::CodexSessionMeta CodexParents::metaOf(const QString& path) const
{
    return m_metas.value(path);
}

std::optional<QString> CodexParents::parentOf(const ConversationInfo& conversation,
                                              const QList<ConversationInfo>& candidates) const
{
    if (conversation.codexParentSessionId && !conversation.codexParentSessionId->isEmpty())
        return conversation.codexParentSessionId;
    if (conversation.agentType != AgentType::codex)
        return std::nullopt;
    const auto meta = metaOf(conversation.sessionFile);
    if (meta.parentSessionId && !meta.parentSessionId->isEmpty())
        return meta.parentSessionId;
    const ChildFacts facts{
        .path = standardizedPath(conversation.projectPath),
        .reference = meta.startedAt.value_or(promptTime(conversation)),
        .named = meta.agentNickname.has_value() || meta.agentRole.has_value(),
    };
    if (facts.path.isEmpty())
        return std::nullopt;
    QList<ConversationInfo> parents;
    for (const ConversationInfo& candidate : candidates)
        if (isParentCandidate(candidate, conversation, facts))
            parents.append(candidate);
    if (parents.isEmpty())
        return std::nullopt;
    std::stable_sort(parents.begin(), parents.end(), candidatePrecedes);
    return parents.constFirst().sessionId;
}

bool CodexParents::isChildOfParent(const ConversationInfo& child, const ConversationInfo& parent) const
{
    if (child.agentType != AgentType::codex)
        return false;
    if (isLive(child.state) || !parent.lastUserMessageTime)
        return true;
    const QDateTime start = metaOf(child.sessionFile).startedAt.value_or(promptTime(child));
    return start >= parent.lastUserMessageTime->addMSecs(-2000);
}
