// The turn activity through its own steps: which of a session's activation and tool marks each
// step keeps together, and the ageing that does not count as a note.

#include "session/SessionStore.h"
#include "session/TurnActivity.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Checks TurnActivity by its effect on the notes kept in a SessionStore. The parameterized test
// seeds one session with filled marks, runs a single step on it and compares the stored activation
// and tool notes with a fresh copy edited by that case. The plain tests cover what the table
// cannot: steps on a session with no record, and lapsing, which depends on the clock and on the
// store's forgetting. Activity and store share the same records, so each test sets up its notes
// before the step it examines.
const QString kNotedSession = QStringLiteral("abc");
// A fixed UTC instant keeps the comparisons independent of the machine's clock and time zone.
const QDateTime kNotedAt = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
const QDateTime kLater = kNotedAt.addSecs(30);

/// A session with every mark of its turn noted at `kNotedAt`.
SessionNotes fullyNoted()
{
    SessionNotes notes;
    // A mark left empty here would be empty on both sides of the comparison, so a step that
    // wrongly cleared it would still pass. Fill in new marks too.
    notes.activation = {.at = kNotedAt,
                        .pending = PendingActivation{.data = {}, .prompt = QStringLiteral("go"), .timestamp = kNotedAt},
                        .answerBefore = QStringLiteral("Earlier answer"),
                        .promptSubmittedAt = kNotedAt,
                        .hookActivityAt = kNotedAt};
    notes.tool = {.startedAt = kNotedAt, .endedAt = kNotedAt, .approvedRunAt = kNotedAt};
    return notes;
}

// `name` becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. `expectedChange` edits a fully noted copy, so whatever it leaves alone is asserted
// to survive the step.
struct StepCase {
    const char* name;
    std::function<void(TurnActivity&)> step;
    std::function<void(SessionNotes&)> expectedChange;
};

class TurnActivityStepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(TurnActivityStepTest, EachStepChangesItsOwnMarksAndNoOthers)
{
    SessionStore store(std::make_shared<FakeClock>(kNotedAt));
    TurnActivity activity(store);
    store.update(kNotedSession, [](SessionNotes& notes) { notes = fullyNoted(); });

    GetParam().step(activity);

    SessionNotes expected = fullyNoted();
    GetParam().expectedChange(expected);
    EXPECT_EQ(store.notes(kNotedSession).activation, expected.activation);
    EXPECT_EQ(store.notes(kNotedSession).tool, expected.tool);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TurnActivityStepTest,
    ::testing::Values(
        StepCase{"endActivation", [](TurnActivity& a) { a.endActivation(kNotedSession); },
                 [](SessionNotes& n) {
                     // The prompt and hook times stay, as they are not reset here.
                     n.activation.at.reset();
                     n.activation.pending.reset();
                     n.activation.answerBefore.reset();
                 }},
        StepCase{"skipActivationKeepsAnAwaitedListing", [](TurnActivity& a) { a.skipActivation(kNotedSession); },
                 [](SessionNotes& n) {
                     n.activation.at.reset();
                     n.activation.answerBefore.reset();
                 }},
        StepCase{"interruptKeepsTheHookAndTheApproval", [](TurnActivity& a) { a.interrupt(kNotedSession); },
                 [](SessionNotes& n) {
                     // Clears the whole group first, then restores the one survivor, so the
                     // pending activation and the prompt time must go as well.
                     n.activation = ActivationNotes{};
                     n.activation.hookActivityAt = kNotedAt;
                     n.tool = ToolRunNotes{};
                     n.tool.approvedRunAt = kNotedAt;
                 }},
        StepCase{"promptOfAnAgentWhoseStopsItDoesNotDate",
                 [](TurnActivity& a) { a.activateByPrompt(kNotedSession, kLater, false); },
                 [](SessionNotes& n) {
                     // With `false` the old prompt time is cleared, not left at `kNotedAt`, while
                     // the other two times move to the new prompt.
                     n.activation.at = n.activation.hookActivityAt = kLater;
                     n.activation.promptSubmittedAt.reset();
                 }},
        StepCase{"promptThatDatesStops", [](TurnActivity& a) { a.activateByPrompt(kNotedSession, kLater, true); },
                 [](SessionNotes& n) {
                     n.activation.at = n.activation.hookActivityAt = n.activation.promptSubmittedAt = kLater;
                 }},
        StepCase{"olderHookActivityIsIgnored",
                 [](TurnActivity& a) { a.noteHookActivity(kNotedSession, kNotedAt.addSecs(-5)); }, [](SessionNotes&) {}},
        StepCase{"newerHookActivity", [](TurnActivity& a) { a.noteHookActivity(kNotedSession, kLater); },
                 [](SessionNotes& n) { n.activation.hookActivityAt = kLater; }},
        StepCase{"toolEndDropsItsApproval", [](TurnActivity& a) { a.toolEnded(kNotedSession, kLater); },
                 [](SessionNotes& n) {
                     // The start time stays, so the finished run keeps both its ends.
                     n.tool.endedAt = kLater;
                     n.tool.approvedRunAt.reset();
                 }},
        StepCase{"endToolRun", [](TurnActivity& a) { a.endToolRun(kNotedSession); },
                 [](SessionNotes& n) { n.tool = {}; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Ending what was never noted leaves no empty record behind for the store to age.
TEST(TurnActivityTest, EndingTheTurnOfAnUnnotedSessionNotesNothing)
{
    SessionStore store(std::make_shared<FakeClock>(kNotedAt));
    TurnActivity activity(store);
    activity.endActivation(kNotedSession);
    activity.interrupt(kNotedSession);
    activity.endToolRun(kNotedSession);
    activity.dropAnswerBefore(kNotedSession);
    // One check at the end covers all four calls, since a record created by an earlier one would
    // show here.
    EXPECT_FALSE(store.contains(kNotedSession));
}

// An activation lapses after two minutes, and lapsing it is ageing, not a note: the session is
// still forgotten as of its last real note.
TEST(TurnActivityTest, ActivationsLapseAfterTwoMinutesWithoutDatingTheSessionAfresh)
{
    auto clock = std::make_shared<FakeClock>(kNotedAt);
    SessionStore store(clock);
    TurnActivity activity(store);
    activity.activate(QStringLiteral("old"), kNotedAt);
    activity.toolStarted(QStringLiteral("old"), kNotedAt);
    activity.activate(QStringLiteral("recent"), kNotedAt.addSecs(1));

    // Moves the clock well past the cutoff used below: if lapsing dated the record by the clock,
    // it would read 600 seconds on and outlive the forgetting.
    clock->advance(std::chrono::minutes(10));
    // The limit is inclusive: "old" is exactly 120 seconds old and lapses, while "recent" is 119
    // and stays.
    activity.lapseActivations(kNotedAt.addSecs(120));
    EXPECT_FALSE(store.notes(QStringLiteral("old")).activation.at);
    EXPECT_EQ(store.notes(QStringLiteral("old")).tool.startedAt, kNotedAt);
    EXPECT_EQ(store.notes(QStringLiteral("recent")).activation.at, kNotedAt.addSecs(1));

    // The last real note of "old" is at `kNotedAt`, 60 seconds before this cutoff.
    store.forgetNotedBefore(kNotedAt.addSecs(60), [](const QString&) { return false; });
    EXPECT_FALSE(store.contains(QStringLiteral("old")));
}

}  // namespace
