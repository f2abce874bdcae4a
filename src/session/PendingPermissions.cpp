/*
 * Builds the keys that identify permission requests and picks cards out of a list by key, session,
 * tool or text. Every key goes through toolInputKey, so a change to its format changes them all
 * together. The match builders return predicates that withoutPermissions applies, giving a new
 * list and leaving its input as it was. Nothing here keeps state, so calls need no order.
 */
#include "session/PendingPermissions.h"

#include "platform/SortedJson.h"
#include "session/PermissionOptions.h"
#include "session/ScreenText.h"
#include "session/SessionHelpers.h"
#include "session/TranscriptNames.h"

QString toolInputKey(const QString& tool, const QJsonObject& input)
{
    // Tool "Bash" with {"description": "ls"} gives Bash|{"description":"ls"}.
    return tool + u'|' + QString::fromUtf8(SortedJson::compact(input));
}

QJsonObject descriptionRequestIdInput(const QString& description, const std::optional<QString>& requestId)
{
    QJsonObject input{{QStringLiteral("description"), description}};
    // An empty id is treated like a missing one, so both lead to the same key.
    if (requestId && !requestId->isEmpty())
        input.insert(QStringLiteral("request_id"), *requestId);
    return input;
}

QString descriptionKey(const QString& tool, const QString& description)
{
    // No request id goes in, so for a request that has one this key differs from its
    // jsonlPermissionKey.
    return toolInputKey(tool, descriptionRequestIdInput(description, {}));
}

QString jsonlPermissionKey(const ConversationInfo& conversation)
{
    return toolInputKey(conversation.permissionTool.value_or(QStringLiteral("Bash")),
                        descriptionRequestIdInput(conversation.permissionDescription.value_or(QString()),
                                                  conversation.permissionRequestId));
}

QHash<QString, QSet<QString>> jsonlPermissionKeysBySession(const QList<ConversationInfo>& conversations)
{
    QHash<QString, QSet<QString>> keys;
    // A session with nothing to list gets no entry at all, and several records of one session
    // share one set.
    for (const ConversationInfo& conversation : conversations)
        if (conversation.state == SessionState::permission && conversation.agentType != AgentType::claude)
            keys[conversation.sessionId].insert(jsonlPermissionKey(conversation));
    return keys;
}

PermissionMatch matchingSessionPermissions(const QString& sessionId, const QString& dedupKey, const QString& tool,
                                           const QString& description)
{
    // Captured by value, so the predicate may outlive the arguments. The second test also takes a
    // card whose key differs, for instance by a request id, but whose tool and text agree.
    return [=](const PermissionInfo& card) {
        return card.sessionId == sessionId &&
               (card.dedupKey == dedupKey || (card.tool == tool && card.description == description));
    };
}

PermissionMatch unlistedCodexPermissions(const QString& sessionId, const QSet<QString>& listedKeys,
                                         std::function<bool(const PermissionInfo&)> keepInGrace)
{
    return [=, keepInGrace = std::move(keepInGrace)](const PermissionInfo& card) {
        // The grace check comes last, so it is asked only about cards that would otherwise go. It
        // must hold a callable, since calling an empty std::function throws.
        return card.sessionId == sessionId && card.agentType == AgentType::codex &&
               !listedKeys.contains(card.dedupKey) && !keepInGrace(card);
    };
}

QList<PermissionInfo> withoutPermissions(const QList<PermissionInfo>& cards, const PermissionMatch& match)
{
    QList<PermissionInfo> kept;
    kept.reserve(cards.size());
    for (const PermissionInfo& card : cards)
        if (!match(card))
            kept.append(card);
    return kept;
}

QString normalizedPromptText(const QString& text)
{
    // "\r\n" has to go first: replacing lone "\r" first would turn "a\r\nb" into "a\n\nb".
    return text.trimmed().replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
}

std::optional<PermissionInfo> chooseRemoteDecisionTarget(const QList<PermissionInfo>& cards,
                                                         const QStringList& sessionKeys, const QString& tool,
                                                         const QString& description)
{
    const QString wantedTool = normalizedPromptText(tool);
    const QString wantedDescription = normalizedPromptText(description);
    QList<PermissionInfo> sessionMatches;
    QList<PermissionInfo> toolMatches;
    for (const PermissionInfo& card : cards) {
        if (!sessionKeys.contains(card.sessionId))
            continue;
        const bool sameTool = normalizedPromptText(card.tool) == wantedTool;
        // An exact match ends the search, so the first of several equal cards wins.
        if (sameTool && normalizedPromptText(card.description) == wantedDescription)
            return card;
        sessionMatches.append(card);
        if (sameTool)
            toolMatches.append(card);
    }
    if (toolMatches.size() == 1)
        return toolMatches.first();
    // Two cards of the tool are also two of the session, so this succeeds only when no card has
    // the tool. With cards Bash "ls" and Bash "pwd", a decision for Bash "make" finds none; with
    // "ls" alone it finds that one.
    if (sessionMatches.size() == 1)
        return sessionMatches.first();
    return std::nullopt;
}

bool containsPermissionForSession(const QList<PermissionInfo>& cards, const QString& sessionId)
{
    return std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) { return card.sessionId == sessionId; });
}

bool isCodexTranscriptResidue(const PermissionInfo& card)
{
    return card.agentType == AgentType::codex && card.tool == QLatin1String("Bash") &&
           isCodexTranscriptArtifactText(card.description);
}

bool isCodexTranscriptResidue(const ConversationInfo& conversation)
{
    // A missing tool does not equal "Bash", so the default that jsonlPermissionKey applies does
    // not hold here.
    return conversation.agentType == AgentType::codex && conversation.permissionTool == QLatin1String("Bash") &&
           isCodexTranscriptArtifactText(conversation.permissionDescription.value_or(QString()));
}

bool containsSessionPermissionKey(const QList<PermissionInfo>& cards, const QString& sessionId, const QString& dedupKey)
{
    return std::any_of(cards.begin(), cards.end(), [&](const PermissionInfo& card) {
        return card.sessionId == sessionId && card.dedupKey == dedupKey;
    });
}

QList<PermissionInfo> filterPermissionsBySession(const QList<PermissionInfo>& cards, const QString& sessionId)
{
    // The test is inverted because withoutPermissions drops what matches.
    return withoutPermissions(cards, [&](const PermissionInfo& card) { return card.sessionId != sessionId; });
}

bool isCodexApprovalTool(const QString& tool, const QString& description)
{
    // Any dot in the tool name is enough, whatever the description says.
    return tool == QLatin1String("Codex.apply_patch") || tool.contains(u'.') || tool.startsWith(QLatin1String("MCP:")) ||
           description.contains(QLatin1String("MCP server"), Qt::CaseInsensitive) ||
           description.contains(QLatin1String("Codex edit approval"));
}

bool needsCodexScreenVerification(const ConversationInfo& conversation, const QString& tool,
                                  const QString& description)
{
    return conversation.agentType == AgentType::codex && !isDesktopPermissionSource(conversation.originator) &&
           (!normalizedPermissionCommand(description).isEmpty() || isCodexApprovalTool(tool, description));
}

QString codexFirstSeenKeyPrefix(const QString& sessionId, const QString& dedupKey)
{
    // The closing colon keeps key "k1" from also matching the entries of "k12".
    return sessionId + u':' + dedupKey + u':';
}

QString codexFirstSeenKey(const QString& sessionId, const QString& dedupKey, const QDateTime& rolloutDate)
{
    // Dividing by 1000.0 keeps the milliseconds: 1700000000500 becomes 1700000000.5, so two writes
    // within one second still get different keys.
    return codexFirstSeenKeyPrefix(sessionId, dedupKey) + decimalText(double(rolloutDate.toMSecsSinceEpoch()) / 1000.0);
}

bool isSamePermissionRequest(const PermissionInfo& a, const PermissionInfo& b)
{
    return a.sessionId == b.sessionId && a.dedupKey == b.dedupKey;
}

PermissionInfo transcriptPermissionCard(const ConversationInfo& record, const QString& tool,
                                        const QString& description, const QString& question, const QString& dedupKey,
                                        const QDateTime& now)
{
    // Designated initializers must follow the declaration order of PermissionInfo, and fields not
    // named here keep their defaults.
    return {.tool = tool, .description = description, .sessionId = record.sessionId, .project = record.projectName,
            .receivedAt = now, .agentType = record.agentType, .isWorktree = record.isWorktree,
            .worktreeName = record.worktreeName, .branchName = record.branchName, .question = question,
            .options = PermissionOptions::yesNo(), .dedupKey = dedupKey};
}
