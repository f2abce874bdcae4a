// How each way a Claude turn can end shows on the island, replayed from recorded runs.

#include "RecordedTurnsFixture.h"

// The user answers "No" to a tool's request in the terminal, or interrupts the running call: the
// agent writes the refusal and waits, and no Stop comes. The request's card goes and the session
// shows its turn ended, neither waiting nor running the call, and no done card.
struct CutToolCallCase {
    const char* name;
    const char* run;
    const char* sessionId;
    bool permission;
};

class CutToolCallTest : public TurnEndsTest, public ::testing::WithParamInterface<CutToolCallCase> {};

TEST_P(CutToolCallTest, TheTurnEndsWithoutItsCall)
{
    const QString sid = QLatin1String(GetParam().sessionId);
    RecordedRun run(QLatin1String(GetParam().run), sid, clock->now(), tempHome);
    runToToolCall(run, sid, GetParam().permission);

    run.writeRows(29, run.rowCount());
    cancelPermissionHooks();
    transcriptChanged(run, sid);
    expectEnded(sid, "once the transcript shows the refusal");
    EXPECT_FALSE(published(sid)->lastToolUse.has_value()) << "the refused call is not shown running";
    refreshForAMinute();
    expectEnded(sid, "a minute on");
    hook(QStringLiteral("SessionEnd"), run.hook(QStringLiteral("SessionEnd")));
    refresh();
    expectEnded(sid, "after the session's end");
}

INSTANTIATE_TEST_SUITE_P(Recorded, CutToolCallTest,
                         ::testing::Values(CutToolCallCase{"refusedInThePrompt", "claude-tui-deny",
                                                           "59e57e9a-de6a-4dad-85db-78adb8b75082", true},
                                           CutToolCallCase{"interruptedWhileRunning", "claude-interrupt",
                                                           "98051275-cd1d-4e04-b92e-ea4b20dc516b", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The agent quits in the middle of a turn (its SessionEnd comes, the transcript still ends in
// the call): the session ends at once, with the call's request withdrawn.
class QuitMidTurnTest : public TurnEndsTest, public ::testing::WithParamInterface<CutToolCallCase> {};

TEST_P(QuitMidTurnTest, TheSessionEndsAtItsSessionEnd)
{
    const QString sid = QLatin1String(GetParam().sessionId);
    RecordedRun run(QLatin1String(GetParam().run), sid, clock->now(), tempHome);
    runToToolCall(run, sid, GetParam().permission);

    hook(QStringLiteral("SessionEnd"), run.hook(QStringLiteral("SessionEnd")));
    expectEnded(sid, "at the session's end");
    EXPECT_FALSE(published(sid)->lastToolUse.has_value());
    refreshForAMinute();
    expectEnded(sid, "a minute on");
}

INSTANTIATE_TEST_SUITE_P(Recorded, QuitMidTurnTest,
                         ::testing::Values(CutToolCallCase{"whileItsRequestWaits", "claude-tui-deny",
                                                           "59e57e9a-de6a-4dad-85db-78adb8b75082", true},
                                           CutToolCallCase{"whileItsCallRuns", "claude-interrupt",
                                                           "98051275-cd1d-4e04-b92e-ea4b20dc516b", false}),
                         [](const auto& info) { return std::string(info.param.name); });
