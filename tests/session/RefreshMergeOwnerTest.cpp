// The refresh merge over real owners and no model: what the app provides later is scripted.

#include "SessionOwners.h"

#include "platform/Defaults.h"
#include "session/AgentStatusTable.h"
#include "session/ConversationRecords.h"
#include "session/DisplayState.h"
#include "session/DoneCardQueue.h"
#include "session/DoneTurnGate.h"
#include "session/ProjectHistory.h"
#include "session/RefreshCoordinator.h"
#include "session/RefreshMerge.h"
#include "session/SubagentIndex.h"
#include "session/TranscriptNames.h"
#include "support/FakeSessionServices.h"
#include "support/FakeWorkspace.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

namespace {

// Runs each mirror call at once on the recorder instead of queueing it, so a test can read the
// calls as soon as pass() returns, with no event loop to run.
class RecordingMirrorTasks final : public MirrorTasks {
public:
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { call(mirror); }

    RecordingSessionMirror mirror;
};

// Stands in for what the done-turn gate asks of the app. Mirror work the gate starts is dropped,
// so it never reaches the recorder that the tests read, and no session has sub-agents that could
// hold back a done turn.
class ScriptedDoneTurnHost final : public DoneTurnHost {
public:
    void startMirrorTask(std::function<void(SessionMirror&)>) override {}
    std::optional<QString> codexParentSessionId(const ConversationInfo& c) const override
    {
        return c.codexParentSessionId;
    }
    QList<ConversationInfo> subAgentsOf(const QString&) const override { return {}; }
};

class RefreshMergeOwnerTest : public TempHomeTest {
protected:
    [[nodiscard]] ConversationInfo published(const QString& sid) const
    {
        // A session that isn't listed gives a default record rather than a failure, so the
        // caller's comparison is what notices it missing.
        const auto index = firstIndexOfSession(owners.store.published(), sid);
        return index ? owners.store.published().at(*index) : ConversationInfo{};
    }
    void pass(const RefreshSnapshot& snapshot)
    {
        // Facts go in before the conversations, so what the merge asks about processes or rollouts
        // is answered from this snapshot and not from the previous pass.
        merge.takeFacts(snapshot);
        merge.merge(snapshot);
    }

    // The order of these members matters: they are constructed from top to bottom, and the later
    // ones are given the earlier ones. The single clock is shared, so one advance moves time for
    // all the owners built on it.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    SessionOwners owners{clock};
    DoneCardQueue cards{clock};
    DisplayState display;
    ScriptedDoneTurnHost doneHost;
    DoneTurnGate doneGate{clock, owners.store, cards, display, doneHost, DoneTurnReads::standard()};
    AgentStatusTable agents{clock, std::make_shared<FakeWorkspace>()};
    // Every source answers with nothing, so no conversation can come from here: what a test sees
    // published starts from the snapshot it hands to pass().
    SessionSources sources{
        .recentConversations = [] { return QList<ConversationInfo>{}; },
        .projectHistory = [](int, const QDateTime&) { return ConversationReader::ProjectHistory{}; },
        .conversationsSince = [](const QDateTime&, int) { return QList<ConversationInfo>{}; },
        .deviceProjects = [](const QList<ConversationInfo>&) { return QList<LocalDeviceProjectInfo>{}; }};
    ProjectHistory history{sources};
    SubagentIndex subagents;
    // Present because RefreshMerge takes a coordinator. Its callbacks gather and merge nothing,
    // since pass() calls the merge directly.
    RefreshCoordinator refresh{clock, std::chrono::seconds(2),
                               {.onRequest = [] {}, .onPassDue = [](const QDateTime&) {},
                                .canListNewestFirst = [] { return false; }, .gather = [](bool) {},
                                .merge = [](const RefreshSnapshot&) {}, .publishedCount = [] { return qsizetype(0); },
                                .afterWaitingEvents = [](std::function<void()> step) { step(); }}};
    RecordingMirrorTasks host;
    RefreshMerge merge{clock, owners.store, owners.board, owners.codexMetas, doneGate, owners.stops, owners.compaction,
                       owners.activity, owners.cleared, agents, history, subagents, owners.liveness, refresh, host,
                       owners.codexChecks};
};

// Between passes a prompt's activation asks whether a transcript's agent still runs; each pass's facts
// replace the last one's.
TEST_F(RefreshMergeOwnerTest, EachPassReplacesTheProcessFactsAndTheRolloutMetadata)
{
    // The test never creates this file. The Codex answer below rests on the path being listed
    // among the open transcripts.
    const QString rollout = QStringLiteral("/home/dev/.codex/rollout-a.jsonl");
    pass({.openCodexTranscripts = {rollout},
          .codexMetas = {{rollout, {.parentSessionId = QStringLiteral("parent")}}},
          .recentlyRunningAgents = {AgentType::gemini}});
    EXPECT_TRUE(owners.liveness.isRecentlyActive(rollout, AgentType::codex));
    // Codex was reported by path, Gemini by agent type, so an unrelated path still counts as
    // active for Gemini. Claude, which the snapshot doesn't name, gets no for the same path.
    EXPECT_TRUE(owners.liveness.isRecentlyActive(QStringLiteral("/elsewhere.jsonl"), AgentType::gemini));
    EXPECT_FALSE(owners.liveness.isRecentlyActive(QStringLiteral("/elsewhere.jsonl"), AgentType::claude));
    EXPECT_EQ(owners.codexMetas.meta(rollout).parentSessionId, QStringLiteral("parent"));

    // An empty snapshot means nothing runs now. Facts that were merged into the old ones instead
    // of replacing them would fail the three checks below.
    pass({});
    EXPECT_FALSE(owners.liveness.isRecentlyActive(rollout, AgentType::codex));
    EXPECT_FALSE(owners.liveness.isRecentlyActive(QStringLiteral("/elsewhere.jsonl"), AgentType::gemini));
    EXPECT_FALSE(owners.codexMetas.meta(rollout).parentSessionId.has_value());
}

// A turn left working with no hook (the user pressed Esc) is published completed by the pass that
// finds it; its stop is kept for the session without a save, and the mirror and the Codex checks
// hear of the pass once.
TEST_F(RefreshMergeOwnerTest, AStaleWorkingTurnIsCompletedWithAnUnsavedStop)
{
    FakeCodexPermissionChecks checks;
    owners.codexChecks.set(&checks);
    // Still working by its own account, but last written 601 seconds ago. RefreshMergeTest leaves
    // a like record of 599 seconds active, so the limit lies between the two.
    const ConversationInfo gemini{.projectName = QStringLiteral("proj"),
                                  .projectPath = QStringLiteral("/work/proj"),
                                  .sessionFile = QStringLiteral("/work/proj/g1.jsonl"),
                                  .sessionId = QStringLiteral("g1"),
                                  .lastModified = clock->now().addSecs(-601),
                                  .state = SessionState::active,
                                  .agentType = AgentType::gemini,
                                  .lastMsgType = QStringLiteral("working")};
    pass({.conversations = {gemini}});

    EXPECT_EQ(published(QStringLiteral("g1")).state, SessionState::completed);
    EXPECT_TRUE(owners.stops.isStoppedAt(QStringLiteral("g1"), clock->now()));
    // Time moves on before the defaults are read, so a save that was merely delayed by up to a
    // second would be caught too.
    clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(Defaults::standard()->contains(QStringLiteral("Vestibrook.StoppedSessions.v1")));
    // The whole list is compared, so a second sync or any other mirror call in the pass would fail
    // here. The scans below are checked the same way.
    EXPECT_EQ(host.mirror.calls, QStringList{QStringLiteral("syncSessions 1")});
    EXPECT_EQ(checks.scans, QStringList{QStringLiteral("refresh")});
}

}  // namespace
