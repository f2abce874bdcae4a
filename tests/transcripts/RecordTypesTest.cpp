/*
 * Checks the plain value types the transcript readers share, with no file or clock involved: agent
 * names and their way back to the enum, session state names and which states count as live, and
 * what a parse result holds before anything is read.
 */
#include "transcripts/ConversationInfo.h"
#include "transcripts/claude/ClaudeTranscripts.h"

#include <gtest/gtest.h>

using namespace ConversationReader;

TEST(RecordTypesTest, AgentTypeRawValuesAreExactDisplayNamesInFixedOrder)
{
    QStringList raw;
    for (AgentType type : AgentTypes::allCases) {
        raw << AgentTypes::rawValue(type);
        // Each name has to lead back to its own enum value, so two agents sharing a spelling would
        // fail here.
        EXPECT_EQ(AgentTypes::fromRawValue(AgentTypes::rawValue(type)), type);
    }
    EXPECT_EQ(raw.join(QLatin1Char(',')), QStringLiteral("Claude,Codex,Gemini,OpenCode,Copilot,Kiro,Droid"));

    // Matching is exact: other casing, a leading space, the empty string and an unlisted name all
    // give no value.
    for (const char* other : {"claude", "CLAUDE", "Opencode", " Claude", "", "Cursor"})
        EXPECT_FALSE(AgentTypes::fromRawValue(QString::fromLatin1(other))) << other;
}

TEST(RecordTypesTest, SessionStatesPrintTheirCaseNamesAndThreeAreLive)
{
    QStringList names;
    QStringList live;
    for (SessionState state : SessionStates::allCases) {
        names << SessionStates::name(state);
        if (SessionStates::isLive(state))
            live << SessionStates::name(state);
    }
    EXPECT_EQ(names.join(QLatin1Char(',')), QStringLiteral("active,idle,completed,compacting,permission"));
    EXPECT_EQ(live.join(QLatin1Char(',')), QStringLiteral("active,compacting,permission"));
}

TEST(RecordTypesTest, EmptyParseSaysWorkingWithNothingKnown)
{
    const ParsedMessages empty;
    EXPECT_EQ(empty.lastMsgType, QStringLiteral("working"));
    // These fields are tested for presence, not content, so one that started out holding an empty
    // string would fail.
    EXPECT_FALSE(empty.user || empty.assistant || empty.lastToolUse || empty.lastUserMessageTime
                 || empty.lastActivityTimestamp || empty.cwd || empty.modelName || empty.thinkingEffort
                 || empty.permissionTool || empty.permissionDescription || empty.permissionRequestId);
    EXPECT_EQ(empty.subagentCount + empty.inputTokens + empty.outputTokens + empty.cacheReadTokens
                  + empty.cacheCreationTokens,
              0);
    EXPECT_FALSE(empty.lastEntryIsUser || empty.isPeersMessage || empty.isAgentInvokedSkill
                 || empty.lastAssistantHadToolUse || empty.sawCompactedMarker || empty.claudeStopHookConfirmed);
}
