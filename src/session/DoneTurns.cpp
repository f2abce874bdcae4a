/*
 * Decides what a finished turn's transcript says about its answer, and derives the key that
 * identifies the turn. rereadDoneTurn picks the parser by agent; the default branch passes the
 * parsed turns to matchLatestClaudeTurn, which compares the newest one with the report.
 * hasFreshAssistantReply then tells whether such a result holds an acceptable answer. Nothing is
 * kept between calls, so each reread parses the session file anew.
 */
#include "session/DoneTurns.h"

#include "platform/TextUtil.h"
#include "session/SessionInternal.h"
#include "session/TranscriptNames.h"
#include "transcripts/claude/ClaudeTranscripts.h"
#include "transcripts/claude/ClaudeTurns.h"
#include "transcripts/codex/CodexRollouts.h"
#include "transcripts/others/GeminiSessions.h"

#include <algorithm>

using ConversationReader::ConversationTurnData;

namespace {

using SessionInternal::trimmedText;

// Keeps neighbouring parts apart in the joined key: without it, "ab" with "c" and "a" with "bc"
// would give the same text.
constexpr QChar kUnitSeparator(0x1F);
constexpr qsizetype kTurnPrefixChars = 50;
constexpr qint64 kTurnEarlyToleranceMs = 2000;
constexpr int kLatestTurns = 2;

// Prompts are cut differently by the hooks and the transcript reader, so a prefix decides;
// one too short to tell counts as the same turn.
bool isSameTurnPrompt(const QString& reported, const QString& read)
{
    // "Fix login" and "Fix login page" match, since one begins with the other; "Fix login" and
    // "Fix logout" don't.
    return reported.size() < 2 || read.size() < 2 || reported.startsWith(read) || read.startsWith(reported);
}

}  // namespace

std::optional<QString> makeDoneTurnFingerprint(const ConversationInfo& c)
{
    const QString assistant = trimmedText(c.lastAssistantMessage);
    const QString tool = trimmedText(c.lastToolUse);
    if (assistant.isEmpty() && tool.isEmpty())
        return std::nullopt;
    const QString agent = ConversationReader::AgentTypes::rawValue(c.agentType);
    const QString user = trimmedText(c.lastUserMessage);
    QStringList parts{agent};
    // With a known prompt time the answer and tool line stay out of the key, so a turn reported
    // again with a longer answer keeps its fingerprint.
    if (c.lastUserMessageTime)
        parts << QString::number(c.lastUserMessageTime->toMSecsSinceEpoch()) << user;
    else
        parts << user << assistant << tool;
    return parts.join(kUnitSeparator);
}

bool turnTimeMatchesConversation(const ConversationTurnData& turn, const ConversationInfo& conversation)
{
    if (!turn.timestamp || !conversation.lastUserMessageTime)
        return true;
    // A turn stamped 2000 ms before the prompt still passes and one 2001 ms before fails; there is
    // no limit on how much later it may be.
    return conversation.lastUserMessageTime->msecsTo(*turn.timestamp) >= -kTurnEarlyToleranceMs;
}

bool hasFreshAssistantReply(AgentType agent, const DoneTurnRereadResult& result, const QString& expectedAssistantText)
{
    // For Claude the expected text isn't compared, so a verified answer equal to the reported one
    // still counts.
    if (agent == AgentType::claude)
        return result.verified;
    return result.assistantText && !result.assistantText->isEmpty() && *result.assistantText != expectedAssistantText;
}

DoneTurnRereadResult matchLatestClaudeTurn(const QList<ConversationTurnData>& turns, const ConversationInfo& conversation)
{
    DoneTurnRereadResult result;
    // Chosen by turn number, so the order of the list doesn't matter.
    const auto latest = std::max_element(turns.begin(), turns.end(), [](const auto& a, const auto& b) {
        return a.turnNumber < b.turnNumber;
    });
    // With no turns the result stays blank and unflagged, which takeReread treats as "not there
    // yet" and retries.
    if (latest == turns.end())
        return result;
    const QString reported =
        TextUtil::firstCharacters(conversation.lastUserMessage.value_or(QString()), kTurnPrefixChars);
    // Both prompts are cut to the same 50 characters, so a difference further on doesn't separate
    // them.
    const QString read = TextUtil::firstCharacters(latest->userMessage, kTurnPrefixChars);
    if (!isSameTurnPrompt(reported, read)) {
        // A new prompt has started a turn of its own.
        result.cancelledOrNewUserMessage = !reported.isEmpty();
        return result;
    }
    // A matching turn that is still active or has no answer text leaves the result blank, so the
    // caller can read again.
    const bool complete = !latest->isActive && latest->assistantPreview && !latest->assistantPreview->isEmpty();
    if (complete && turnTimeMatchesConversation(*latest, conversation)) {
        result.verified = true;
        result.userText = latest->userMessage;
        result.assistantText = latest->assistantPreview;
    }
    return result;
}

DoneTurnRereadResult rereadDoneTurn(const DoneVerificationRequest& request)
{
    const ConversationInfo& c = request.conversation;
    switch (c.agentType) {
    case AgentType::codex: {
        const auto codex = ConversationReader::parseCodexMessages(c.sessionFile);
        return {.userText = codex.user, .assistantText = codex.assistant,
                .cancelledOrNewUserMessage = codex.wasCancelled};
    }
    case AgentType::gemini: {
        const auto gemini = ConversationReader::readGeminiLastMessages(c.sessionFile);
        // Sets no cancelled flag, so a Gemini turn ends with a fresh answer or when its retries
        // run out.
        return {.userText = gemini.user, .assistantText = gemini.assistant};
    }
    default:
        return matchLatestClaudeTurn(ConversationReader::parseClaudeTurns(c.sessionFile, kLatestTurns), c);
    }
}

bool hasNewUserMessageSince(const ConversationInfo& conversation)
{
    if (conversation.agentType == AgentType::gemini)
        return false;
    // A finished turn ends with the agent's entry, so a user entry in last place means that
    // another prompt has followed.
    return ConversationReader::parseClaudeMessages(conversation.sessionFile, std::nullopt, 0, true).lastEntryIsUser;
}
