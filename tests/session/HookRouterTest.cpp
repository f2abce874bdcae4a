// The hook router alone, over the real owners it hands events to: which session a payload
// names, the order of a held session's events, and which owner a tool, compaction or turn hook
// reaches. Payloads are the agents' recorded hooks where one exists.

#include "HookTestSupport.h"
#include "SessionOwners.h"

#include "services/SoundPlayer.h"
#include "session/ConversationRecords.h"
#include "session/DisplayState.h"
#include "session/DoneCardQueue.h"
#include "session/DoneTurnGate.h"
#include "session/HookRouter.h"
#include "session/HookSessionIds.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"
#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/FakeSessionServices.h"
#include "support/FakeSystemSounds.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Tells the done-turn gate that a session has no Codex parent and no sub-agents, so in these tests
// a turn end is judged for a session standing alone.
class RouterDoneTurnHost final : public DoneTurnHost {
public:
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { call(mirror); }
    std::optional<QString> codexParentSessionId(const ConversationInfo&) const override { return std::nullopt; }
    QList<ConversationInfo> subAgentsOf(const QString&) const override { return {}; }

    // A different recorder from RouterHost's, so calls the gate makes never show up in the list
    // that the tool hook test compares as a whole.
    RecordingSessionMirror mirror;
};

/// The model's side of the router: a recording mirror reached at once and a real sound player
/// over recorded system sounds.
class RouterHost final : public MirrorTasks {
public:
    // Runs the task before returning, so a test can read `mirror.calls` right after handleEvent
    // without turning the event loop.
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { call(mirror); }

    RecordingSessionMirror mirror;
    // Must stay above `player`, whose initializer reads it. The pointer is shared so that the test
    // can still read what was played.
    std::shared_ptr<FakeSystemSounds> sounds = std::make_shared<FakeSystemSounds>();
    SoundPlayer player{sounds, true};
};

// The bases are built before the members below, so the clock, store, board and other owners
// already exist when the gate, coordinator and router take them. TempHomeTest comes first in the
// list and so is built before the owners and destroyed after them.
class HookRouterTest : public TempHomeTest, protected SessionOwners {
protected:
    // The clock starts at the real present but then moves by `advance` alone, which is why the
    // tests can compare hook times for equality with `clock->now()`.
    HookRouterTest() : SessionOwners(std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc())) {}
    // An active record that moved just now. Its tool text "Read notes.md" serves as a marker:
    // while a test still finds it, no hook has rewritten the record. The transcript path is only
    // named here, no file is written.
    [[nodiscard]] ConversationInfo session(const QString& id, AgentType agent = AgentType::claude) const
    {
        return {.projectName = QStringLiteral("project"),
                .projectPath = QStringLiteral("/home/dev/project"),
                .lastUserMessage = QStringLiteral("fix the build"),
                .sessionFile = tempHome.path(QStringLiteral(".claude/projects/p/") + id + QStringLiteral(".jsonl")),
                .sessionId = id,
                .lastModified = clock->now(),
                .state = SessionState::active,
                .agentType = agent,
                .lastToolUse = QStringLiteral("Read notes.md")};
    }
    // The index is dereferenced unchecked, so `id` must have been published first.
    [[nodiscard]] const ConversationInfo& listed(const QString& id) const
    {
        return store.published().at(*firstIndexOfSession(store.published(), id));
    }
    [[nodiscard]] QStringList soundsPlayed() const
    {
        QStringList names;
        for (const auto& [name, volume] : routerHost.sounds->played)
            names << name;
        return names;
    }
    [[nodiscard]] static QString soundOf(SoundPlayer::Event event) { return SoundPlayer::soundName(event); }

    // Members are initialized in the order they are declared: the gate takes the queue, the
    // display state and its host, so these three have to stand above it.
    DoneCardQueue doneCards{clock};
    DisplayState display;
    RouterDoneTurnHost doneTurnHost;
    DoneTurnGate doneTurnGate{clock, store, doneCards, display, doneTurnHost, DoneTurnReads::standard()};
    int refreshRequests = 0;
    // Counts the requests but lists, gathers and merges nothing, so a stop hook's wish for a
    // refresh can be seen without a pass changing the published records. `afterWaitingEvents` runs
    // its step at once, as no queue stands behind it here.
    RefreshCoordinator refresh{clock, 1s,
                               RefreshCoordinator::Host{
                                   .onRequest = [this] { ++refreshRequests; },
                                   .onPassDue = [](const QDateTime&) {},
                                   .canListNewestFirst = [] { return false; },
                                   .gather = [](bool) {},
                                   .merge = [](const RefreshSnapshot&) {},
                                   .publishedCount = [this] { return store.published().size(); },
                                   .afterWaitingEvents = [](std::function<void()> step) { step(); },
                               }};
    RouterHost routerHost;
    // The board's own resolver, so it answers from the same store and cards that the tests fill.
    const HookSessionIds& hookIds = board.hookSessionIds();
    // Stands below the owners it is handed, so it is built after them and destroyed before them.
    HookRouter router{clock, store, activity, board, activation, lifecycle, turnEnds,
                      holds, compaction, bindings, doneTurnGate, display, refresh, routerHost, routerHost.player};

    // Reloaded from the recording for each test. `claudeId` is read out of it and therefore has to
    // follow it.
    const QJsonObject claudeToolStart = fixturePayload(QStringLiteral("claude"), QStringLiteral("PreToolUse"));
    const QString claudeId = claudeToolStart.value(QLatin1String("session_id")).toString();
};

// ── Which session a payload names ───────────────────────────────────────────────────────────

// A dashed id whose second piece is a listed Codex session's id is that session; a Claude
// session of the same id, or no session at all, leaves the id as sent.
TEST_F(HookRouterTest, APayloadNamesTheCompactIdOnlyOfAKnownCodexSession)
{
    // Split at its dashes this gives 019a, 7f3c2b1e and 4d5e; the second piece is the compact id
    // used below.
    const QJsonObject dashed{{"session_id", "019a-7f3c2b1e-4d5e"}};
    const QString compact = QStringLiteral("7f3c2b1e");
    EXPECT_EQ(hookIds.resolve(dashed), dashed.value("session_id").toString()) << "nothing listed";

    // The id matches here but the agent does not, which shows that a matching second piece is not
    // enough.
    store.setPublished({session(compact, AgentType::claude)});
    EXPECT_EQ(hookIds.resolve(dashed), dashed.value("session_id").toString()) << "a Claude session";

    store.setPublished({session(compact, AgentType::codex)});
    EXPECT_EQ(hookIds.resolve(dashed), compact) << "a listed Codex session";

    // The list is emptied first so that the card is the one thing left that can vouch for the
    // Codex session.
    store.setPublished({});
    PermissionInfo card;
    card.sessionId = compact;
    card.agentType = AgentType::codex;
    card.dedupKey = QStringLiteral("k");
    board.cards().setRows({card});
    EXPECT_EQ(hookIds.resolve(dashed), compact) << "a Codex session known only by its card";
}

// With nothing listed or carded, a recorded dashed id comes through whole, for Codex as for
// Claude. A missing id and one that is not a string both give an empty id.
TEST_F(HookRouterTest, RecordedPayloadsNameTheirSessionAndOneWithoutAnIdNamesNone)
{
    const QJsonObject codex = fixturePayload(QStringLiteral("codex"), QStringLiteral("PreToolUse"));
    EXPECT_EQ(hookIds.resolve(claudeToolStart), QStringLiteral("a6b917d7-b659-4af5-bb85-fb5f042820a3"));
    EXPECT_EQ(hookIds.resolve(codex), QStringLiteral("01a270a9-8552-78d3-b256-7ef9192900f8"));
    EXPECT_EQ(hookIds.resolve({{"cwd", "/home/dev/project"}}), QString());
    EXPECT_EQ(hookIds.resolve({{"session_id", 42}}), QString()) << "a number is no id";

    // An event that names no session touches no session's notes.
    router.handleEvent(QStringLiteral("PreToolUse"), {{"cwd", "/home/dev/project"}, {"tool_name", "Bash"}});
    EXPECT_TRUE(store.sessionIds().isEmpty());
}

// A hook is Codex's when its payload says so or names a rollout, or when its session is listed
// or carded as Codex; a Claude session's plain hook is not.
TEST_F(HookRouterTest, AHookIsCodexsByItsPayloadItsRecordOrItsCard)
{
    const QString sid = QStringLiteral("s1");
    const QJsonObject plain{{"session_id", sid}};
    EXPECT_FALSE(hookIds.isCodex(sid, plain));
    // No session is listed or carded yet, so this answer and the next rest on the payload alone:
    // first on its agent type, then on the rollout file it names.
    EXPECT_TRUE(hookIds.isCodex(sid, {{"session_id", sid}, {"agent_type", "Codex"}}));
    EXPECT_TRUE(hookIds.isCodex(
        sid, {{"session_id", sid},
              {"transcript_path", "/h/.codex/sessions/2026/12/13/rollout-2026-12-13T18-27-47-01a270a9-35ce-76c0-ac91-"
                                  "358373279a67.jsonl"}}));

    store.setPublished({session(sid, AgentType::claude)});
    EXPECT_FALSE(hookIds.isCodex(sid, plain));
    store.setPublished({session(sid, AgentType::codex)});
    EXPECT_TRUE(hookIds.isCodex(sid, plain)) << "a listed Codex session";

    store.setPublished({});
    board.cards().setRows({{.sessionId = sid, .agentType = AgentType::codex, .dedupKey = QStringLiteral("k")}});
    EXPECT_TRUE(hookIds.isCodex(sid, plain)) << "a Codex session known only by its card";
    // The card speaks for s1 only; another session with the same kind of payload stays undecided
    // and counts as not Codex.
    EXPECT_FALSE(hookIds.isCodex(QStringLiteral("s2"), plain));
}

// ── Held sessions ───────────────────────────────────────────────────────────────────────────

// While a transcript read holds the session its events wait, then run after the read's step and
// in the order they came; another session's events go on at once.
TEST_F(HookRouterTest, AHeldSessionsEventsWaitForTheHoldAndThenRunInOrder)
{
    const QString other = QStringLiteral("b0c1d2e3-0000-4000-8000-000000000001");
    store.setPublished({session(claudeId), session(other)});
    std::optional<QString> seenByRead;
    // The outer function is the read and the one it returns is the step run afterwards. The step
    // notes the tool text at that moment: had a held event run before it, it would see "Bash sleep
    // 20" or "Bash ls" in place of "Read notes.md".
    holds.runHolding(claudeId, [this, &seenByRead]() -> std::function<void()> {
        return [this, &seenByRead] { seenByRead = listed(claudeId).lastToolUse; };
    });

    // Differs from the first start in its command alone, so the final text tells the order: first
    // then second ends at "Bash ls", the reverse would end at "Bash sleep 20".
    QJsonObject second = claudeToolStart;
    second[QStringLiteral("tool_input")] = QJsonObject{{"command", "ls"}};
    router.handleEvent(QStringLiteral("PreToolUse"), claudeToolStart);
    router.handleEvent(QStringLiteral("PreToolUse"), second);
    QJsonObject otherStart = claudeToolStart;
    otherStart[QStringLiteral("session_id")] = other;
    router.handleEvent(QStringLiteral("PreToolUse"), otherStart);

    EXPECT_EQ(listed(claudeId).lastToolUse, QStringLiteral("Read notes.md")) << "held";
    EXPECT_EQ(listed(other).lastToolUse, QStringLiteral("Bash sleep 20"));
    ASSERT_TRUE(waitUntil([&] { return listed(claudeId).lastToolUse == QStringLiteral("Bash ls"); }));
    EXPECT_EQ(seenByRead, QStringLiteral("Read notes.md")) << "the read's step ran first";
    // Once the held events have run, the hold is gone as well: `waitFor` finds nothing to wait for
    // and answers false.
    EXPECT_FALSE(holds.waitFor(claudeId, [] {}));
}

// ── Owners of tool, compaction and turn hooks ───────────────────────────────────────────────

TEST_F(HookRouterTest, ToolStartAndEndReachTheNotesTheRecordAndTheMirror)
{
    // The two recordings come from different sessions, and the last check depends on that, so both
    // sessions are published.
    const QJsonObject end = fixturePayload(QStringLiteral("claude"), QStringLiteral("PostToolUse"));
    const QString endId = end.value(QLatin1String("session_id")).toString();
    store.setPublished({session(claudeId), session(endId)});

    router.handleEvent(QStringLiteral("PreToolUse"), claudeToolStart);
    EXPECT_EQ(store.notes(claudeId).tool.startedAt, clock->now());
    EXPECT_EQ(store.notes(claudeId).activation.hookActivityAt, clock->now());
    EXPECT_EQ(listed(claudeId).lastToolUse, QStringLiteral("Bash sleep 20"));
    // `session()` sets no window size, so this value can only have come in while the hook was
    // handled.
    EXPECT_EQ(listed(claudeId).contextWindowSize, 1000000);
    // A tool start sends the mirror nothing, so the exact list compared below holds the calls of
    // the tool end alone.
    EXPECT_TRUE(routerHost.mirror.calls.isEmpty());

    clock->advance(2s);
    router.handleEvent(QStringLiteral("PostToolUse"), end);
    EXPECT_EQ(store.notes(endId).tool.endedAt, clock->now());
    EXPECT_EQ(routerHost.mirror.calls,
              (QStringList{QStringLiteral("scheduleTurnsSync ") + endId + QStringLiteral(" 0"),
                           QStringLiteral("enqueueLiveStatus ") + endId + QStringLiteral(" active tokens")}));
    EXPECT_FALSE(store.notes(claudeId).tool.endedAt) << "only the session the hook names";
}

// A Codex approval on screen keeps its tool text while the agent's pre-tool hook arrives.
TEST_F(HookRouterTest, ACodexToolStartLeavesTheToolTextOfASessionWithAnOpenApproval)
{
    const QJsonObject start = fixturePayload(QStringLiteral("codex"), QStringLiteral("PreToolUse"));
    // Resolved the way the router does it, so the record and the card carry the id under which the
    // hook will be handled.
    const QString sid = hookIds.resolve(start);
    store.setPublished({session(sid, AgentType::codex)});
    PermissionInfo card;
    card.sessionId = sid;
    card.agentType = AgentType::codex;
    card.dedupKey = QStringLiteral("open");
    board.cards().setRows({card});

    router.handleEvent(QStringLiteral("PreToolUse"), start);
    EXPECT_EQ(listed(sid).lastToolUse, QStringLiteral("Read notes.md"));
    // The start is not noted either: with the approval open, neither the record's text nor the
    // tool notes move, and the card stays.
    EXPECT_FALSE(store.notes(sid).tool.startedAt);
    EXPECT_EQ(board.cards().rows().size(), 1);
}

// The compaction shows in two places, the store's notes and the published state, and sounds once.
// Three seconds is a wait that is long enough for the tool end to count; the test does not claim
// it is the shortest.
TEST_F(HookRouterTest, ACompactionHookShowsTheCompactionUntilAToolEndsThreeSecondsLater)
{
    store.setPublished({session(claudeId)});
    const QJsonObject compact{{"session_id", claudeId}, {"hook_event_name", "PreCompact"}, {"trigger", "auto"}};

    router.handleEvent(QStringLiteral("PreCompact"), compact);
    EXPECT_TRUE(store.isCompacting(claudeId));
    EXPECT_EQ(listed(claudeId).state, SessionState::compacting);
    EXPECT_EQ(soundsPlayed(), QStringList{soundOf(SoundPlayer::Event::contextLimit)});

    // The recorded tool end names another session, so its id is replaced; otherwise it would say
    // nothing about the one compacting.
    QJsonObject end = fixturePayload(QStringLiteral("claude"), QStringLiteral("PostToolUse"));
    end[QStringLiteral("session_id")] = claudeId;
    clock->advance(3s);
    router.handleEvent(QStringLiteral("PostToolUse"), end);
    EXPECT_FALSE(store.isCompacting(claudeId));
}

// A turn that moved lately sounds done once, however many stop hooks it sends, and never for a
// muted project; each stop asks for a forced refresh.
TEST_F(HookRouterTest, TurnEndsSoundDoneOncePerTurnAndAskForARefresh)
{
    const QJsonObject stop = fixturePayload(QStringLiteral("claude"), QStringLiteral("Stop"));
    const QString sid = stop.value(QLatin1String("session_id")).toString();
    const QString mutedId = QStringLiteral("c0ffee00-0000-4000-8000-000000000002");
    // Muting goes by project name, so this record differs from the other in its project as well as
    // its id.
    ConversationInfo muted = session(mutedId);
    muted.projectName = QStringLiteral("quiet");
    store.setPublished({session(sid), muted});
    display.setMutedProjects({QStringLiteral("quiet")});

    // The same stop twice stands for one turn: the first sets `donePlayed`, and the second must
    // stay silent.
    router.handleEvent(QStringLiteral("Stop"), stop);
    router.handleEvent(QStringLiteral("Stop"), stop);
    QJsonObject mutedStop = stop;
    mutedStop[QStringLiteral("session_id")] = mutedId;
    router.handleEvent(QStringLiteral("Stop"), mutedStop);

    EXPECT_EQ(soundsPlayed(), QStringList{soundOf(SoundPlayer::Event::taskComplete)});
    EXPECT_TRUE(store.notes(sid).sound.donePlayed);
    // Two stops of one turn and one of the muted project: silence does not spare the refresh.
    EXPECT_EQ(refreshRequests, 3);
}

}  // namespace
