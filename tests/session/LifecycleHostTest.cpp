// The lifecycle alone, over a scripted host and scripted cards: what it asks of the model around
// it at the seam (the refresh) and what it announces to its siblings (the cards it hands back,
// the done-card gate), which the model's own tests only see through their effects.

#include "session/ClearedSessionLinks.h"
#include "session/CompactionDisplay.h"
#include "session/LifecycleSteps.h"
#include "session/PermissionBoard.h"
#include "session/PromptActivation.h"
#include "session/SessionHolds.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/TranscriptReads.h"
#include "session/TurnActivity.h"
#include "session/TurnEnds.h"
#include "ScriptedLifecycleHost.h"
#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/FakeSessionServices.h"
#include "support/TempHome.h"
#include "transcripts/ProjectIdentity.h"

#include <gmock/gmock.h>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class LifecycleHostTest : public TempHomeTest {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    SessionStore store;
    TurnActivity activity{store};
    StoppedSessions stops{clock, store};
    ScriptedCards cards;
    ScriptedLifecycleHost host;
    SessionHolds holds;
    CompactionDisplay compaction{clock, store, host};
    ClearedSessionLinks cleared{clock, store, host};
    PromptActivation activation{clock, store, activity, stops, holds, compaction, cleared, cards, host};
    SessionLifecycle lifecycle{clock, store, activity, stops, compaction, cards, host};
    TurnEnds turnEnds{clock, store, activity, stops, compaction, cards, host};

    void SetUp() override
    {
        TempHomeTest::SetUp();
        host.listen(lifecycle);
        host.listen(activation);
        host.listen(turnEnds);
    }

    [[nodiscard]] ConversationInfo codexSession(const QString& id, SessionState state) const
    {
        return {.projectName = QStringLiteral("project"),
                .projectPath = QStringLiteral("/home/dev/project"),
                .lastUserMessage = QStringLiteral("fix the build"),
                .sessionFile = tempHome.path(QStringLiteral(".codex/sessions/rollout-") + id + QStringLiteral(".jsonl")),
                .sessionId = id,
                .lastModified = clock->now(),
                .state = state,
                .agentType = AgentType::codex,
                .lastUserMessageTime = clock->now().addSecs(-30)};
    }
};

TEST_F(LifecycleHostTest, PromptForAnUnlistedSessionListsItAndRefreshesPastTheThrottle)
{
    const QString transcript = tempHome.write(QStringLiteral(".claude/projects/p/abc.jsonl"), "{}\n");
    const QJsonObject prompt{{QStringLiteral("session_id"), QStringLiteral("abc")},
                             {QStringLiteral("cwd"), QStringLiteral("/home/dev/project")},
                             {QStringLiteral("transcript_path"), transcript},
                             {QStringLiteral("prompt"), QStringLiteral("fix the build")}};
    std::optional<bool> activated;
    activation.markSessionsActive(prompt, [&](bool result) { activated = result; });
    ASSERT_TRUE(waitUntil([&] { return activated.has_value(); }));

    EXPECT_TRUE(*activated);
    ASSERT_EQ(store.published().size(), 1);
    EXPECT_EQ(store.published().first().state, SessionState::active);
    EXPECT_EQ(store.published().first().lastUserMessage, QStringLiteral("fix the build"));
    EXPECT_THAT(host.requests, ElementsAre("reactivated abc", "refresh past throttle"));
    EXPECT_TRUE(store.notes(QStringLiteral("abc")).activation.at.has_value());
}

TEST_F(LifecycleHostTest, FinishedCodexTurnHandsItsCardsBackAndAsksForItsDoneCard)
{
    store.setPublished({codexSession(QStringLiteral("c1"), SessionState::active)});
    CodexRolloutRead read;
    read.state.isDone = true;
    read.state.user = QStringLiteral("fix the build");
    read.state.assistant = QStringLiteral("  Fixed.  ");
    read.state.lastUserMessageTime = store.published().first().lastUserMessageTime;

    ASSERT_TRUE(lifecycle.codexCompletedFromJSONL(QStringLiteral("c1"), store.published().first().sessionFile, read));

    EXPECT_EQ(store.published().first().state, SessionState::completed);
    EXPECT_EQ(store.published().first().lastAssistantMessage, QStringLiteral("Fixed."));
    EXPECT_THAT(host.requests, ElementsAre("wait ended c1", "requests outlived c1", "finished c1 Fixed."));
}

// The stop reads the transcript off the main thread; a session with a card pending is left
// working and the stop goes to the backend as one that matched no turn.
TEST_F(LifecycleHostTest, StopPassesTheTurnToTheDoneGateUnlessACardIsPending)
{
    for (const bool pendingCard : {false, true}) {
        SCOPED_TRACE(pendingCard ? "card pending" : "no card");
        host.requests.clear();
        host.recordingMirror.calls.clear();
        store.setPublished({codexSession(QStringLiteral("c2"), SessionState::active)});
        cards.cards.clear();
        if (pendingCard)
            cards.cards << PermissionInfo{.sessionId = QStringLiteral("c2")};

        turnEnds.markSessionsDone({{QStringLiteral("session_id"), QStringLiteral("c2")}});
        ASSERT_TRUE(waitUntil([&] { return !host.requests.isEmpty() || !host.recordingMirror.calls.isEmpty(); }));

        if (pendingCard) {
            EXPECT_EQ(store.published().first().state, SessionState::active);
            EXPECT_THAT(host.requests, IsEmpty());
            EXPECT_THAT(host.recordingMirror.calls, ElementsAre("markNoMatchDone c2"));
        } else {
            EXPECT_EQ(store.published().first().state, SessionState::completed);
            EXPECT_EQ(store.published().first().lastAssistantMessage, std::nullopt) << "the list waits for the card";
            ASSERT_EQ(host.requests.size(), 1);
            EXPECT_TRUE(host.requests.first().startsWith("stopped c2")) << host.requests.first().toStdString();
        }
    }
}

}  // namespace
