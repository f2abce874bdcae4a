// What a prompt does to a listed session, through the prompt activation alone: which marks a
// working turn takes, the agent's own commands that only clear marks, and a Codex turn its
// rollout shows aborted already.

#include "SessionOwners.h"
#include "session/TranscriptNames.h"

#include "support/EventLoop.h"
#include "support/TempHome.h"
#include "transcripts/CodexRolloutFixtures.h"

#include <gmock/gmock.h>

using ::testing::Contains;
using ::testing::Not;

namespace {

const QString kPromptedSession = QStringLiteral("abc");

class PromptActivationTest : public SessionOwnersTest<&SessionOwners::activation> {
protected:
    /// A finished turn of `agent` in `sessionFile`, stopped a minute ago.
    void listFinishedSession(AgentType agent, const QString& sessionFile)
    {
        store.setPublished({{.projectName = QStringLiteral("project"),
                             .projectPath = QStringLiteral("/home/dev/project"),
                             .lastUserMessage = QStringLiteral("fix the build"),
                             .lastAssistantMessage = QStringLiteral("Earlier answer"),
                             .sessionFile = sessionFile,
                             .sessionId = kPromptedSession,
                             .lastModified = clock->now().addSecs(-60),
                             .state = SessionState::completed,
                             .agentType = agent,
                             .lastUserMessageTime = clock->now().addSecs(-90)}});
        stops.remember(kPromptedSession, clock->now().addSecs(-60));
    }

    /// Sends the prompt and waits for its outcome.
    bool prompt(const QString& text)
    {
        std::optional<bool> activated;
        activation.markSessionsActive(
            {{QStringLiteral("session_id"), kPromptedSession}, {QStringLiteral("prompt"), text}},
            [&](bool result) { activated = result; });
        EXPECT_TRUE(waitUntil([&] { return activated.has_value(); }));
        return activated.value_or(false);
    }
};

struct ListedCase {
    const char* name;
    AgentType agent;
    const char* transcript;
    /// Only a Claude prompt dates the stops that follow it.
    bool datesStops;
};

class ListedPromptTest : public PromptActivationTest, public ::testing::WithParamInterface<ListedCase> {};

TEST_P(ListedPromptTest, APromptShowsTheListedSessionWorkingOnItAndNotesItsTurn)
{
    const ListedCase& c = GetParam();
    listFinishedSession(c.agent, tempHome.write(QLatin1String(c.transcript), "{}\n"));

    EXPECT_TRUE(prompt(QStringLiteral("now the tests")));

    const ConversationInfo& record = store.published().first();
    EXPECT_EQ(record.state, SessionState::active);
    EXPECT_EQ(record.lastUserMessage, QStringLiteral("now the tests"));
    EXPECT_FALSE(record.lastAssistantMessage.has_value());
    const SessionNotes& notes = store.notes(kPromptedSession);
    EXPECT_EQ(notes.activation.at, clock->now());
    EXPECT_EQ(notes.activation.hookActivityAt, clock->now());
    EXPECT_EQ(notes.activation.promptSubmittedAt.has_value(), c.datesStops);
    EXPECT_EQ(notes.activation.answerBefore, QStringLiteral("Earlier answer")) << "guards against a stale reread";
    EXPECT_FALSE(notes.stop.at.has_value());
    EXPECT_THAT(lifecycleHost.requests, Contains("reactivated abc keeping its card"));
    EXPECT_EQ(lifecycleHost.recordingMirror.syncedSessions.last(), record);
}

INSTANTIATE_TEST_SUITE_P(Agents, ListedPromptTest,
                         ::testing::Values(
                             ListedCase{"claude", AgentType::claude, ".claude/projects/p/abc.jsonl", true},
                             ListedCase{"codex", AgentType::codex, ".codex/sessions/abc.jsonl", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// "/clear" is the agent's own command: the stop goes and the session is noted cleared, for its
// successor, but no turn starts.
TEST_F(PromptActivationTest, AnAgentCommandClearsTheStopWithoutStartingATurn)
{
    listFinishedSession(AgentType::claude, tempHome.write(QStringLiteral(".claude/projects/p/abc.jsonl"), "{}\n"));
    const ConversationInfo before = store.published().first();

    EXPECT_FALSE(prompt(QStringLiteral("/clear")));

    EXPECT_EQ(store.published().first(), before);
    EXPECT_FALSE(store.notes(kPromptedSession).stop.at.has_value());
    EXPECT_TRUE(store.notes(kPromptedSession).cleared.has_value());
    EXPECT_FALSE(store.notes(kPromptedSession).activation.at.has_value());
    EXPECT_THAT(lifecycleHost.requests, Not(Contains("reactivated abc keeping its card")));
}

// The rollout, read off the main thread, already ends the prompt's turn aborted: the session is
// not shown working, and the aborted turn is handed on to be ended as cancelled.
TEST_F(PromptActivationTest, ACodexTurnItsRolloutShowsAbortedIsHandedOnInsteadOfActivated)
{
    const QString rolloutFile = tempHome.write(
        QStringLiteral(".codex/sessions/rollout-2026-01-01T00-00-00-abc.jsonl"),
        rollout::sessionMeta(QStringLiteral("/home/dev/project"), QStringLiteral("codex_cli_rs")) +
            rollout::userMessage(QStringLiteral("now the tests")) + rollout::turnAborted(std::nullopt));
    listFinishedSession(AgentType::codex, rolloutFile);
    const ConversationInfo before = store.published().first();

    EXPECT_FALSE(prompt(QStringLiteral("now the tests")));

    EXPECT_EQ(store.published().first(), before);
    EXPECT_FALSE(store.notes(kPromptedSession).activation.at.has_value());
    EXPECT_THAT(lifecycleHost.requests, Contains("aborted turn abc"));
    EXPECT_THAT(lifecycleHost.requests, Not(Contains("reactivated abc keeping its card")));
}

}  // namespace
