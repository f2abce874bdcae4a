// What a stop does, through the turn ends alone: an agent gone mid-turn, and a Codex stop whose
// rollout shows the turn aborted.

#include "SessionOwners.h"
#include "session/TranscriptNames.h"

#include "support/EventLoop.h"
#include "support/TempHome.h"
#include "transcripts/CodexRolloutFixtures.h"

#include <gmock/gmock.h>

using ::testing::ElementsAre;

namespace {

const QString kEndingSession = QStringLiteral("c1");

class TurnEndsAloneTest : public SessionOwnersTest<&SessionOwners::turnEnds> {
protected:
    [[nodiscard]] ConversationInfo working(AgentType agent, const QString& sessionFile) const
    {
        return {.projectName = QStringLiteral("project"),
                .projectPath = QStringLiteral("/home/dev/project"),
                .lastUserMessage = QStringLiteral("now the tests"),
                .sessionFile = sessionFile,
                .sessionId = kEndingSession,
                .lastModified = clock->now(),
                .state = SessionState::active,
                .agentType = agent,
                .lastUserMessageTime = clock->now().addSecs(-30)};
    }
};

// Its requests go first, then its transcript (and with it its question), and only then does the
// turn end as interrupted, so that nothing of it is left waiting for the user.
TEST_F(TurnEndsAloneTest, AnAgentGoneMidTurnLetsGoOfItsRequestsAndTranscriptBeforeItsTurnEnds)
{
    store.setPublished({working(AgentType::claude, QStringLiteral("/home/dev/.claude/projects/p/c1.jsonl"))});

    EXPECT_TRUE(turnEnds.endQuitSession(store.published().first()));

    EXPECT_THAT(lifecycleHost.requests, ElementsAre("requests abandoned c1 session-end", "left c1", "quit mid-turn c1",
                                           "refresh"));
}

// The stop's read of the rollout finds the turn aborted: the turn ends cancelled, without a
// card, and the prompt no longer dates later stops.
TEST_F(TurnEndsAloneTest, ACodexStopWhoseRolloutShowsTheTurnAbortedEndsItCancelled)
{
    const QString rolloutFile = tempHome.write(
        QStringLiteral(".codex/sessions/rollout-2026-01-01T00-00-00-c1.jsonl"),
        rollout::sessionMeta(QStringLiteral("/home/dev/project"), QStringLiteral("codex_cli_rs")) +
            rollout::userMessage(QStringLiteral("now the tests")) + rollout::turnAborted(std::nullopt));
    store.setPublished({working(AgentType::codex, rolloutFile)});
    activity.setPromptSubmitted(kEndingSession, clock->now().addSecs(-30));

    turnEnds.markSessionsDone(
        {{QStringLiteral("session_id"), kEndingSession}, {QStringLiteral("event"), QStringLiteral("Stop")}});
    ASSERT_TRUE(waitUntil([&] { return lifecycleHost.requests.contains("cancelled c1"); }));

    const ConversationInfo& ended = store.published().first();
    EXPECT_EQ(ended.state, SessionState::completed);
    EXPECT_EQ(ended.lastMsgType, QStringLiteral("cancelled"));
    EXPECT_TRUE(store.notes(kEndingSession).stop.at.has_value());
    EXPECT_FALSE(store.notes(kEndingSession).activation.promptSubmittedAt.has_value());
    EXPECT_EQ(lifecycleHost.recordingMirror.count(QStringLiteral("syncFinishedTurn")), 1);
}

}  // namespace
