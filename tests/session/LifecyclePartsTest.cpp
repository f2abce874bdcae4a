// The lifecycle's parts alone, each through its own interface: the holds that keep one
// session's hook steps in order, the compaction shown, the "/clear" successors and the checks
// that keep or roll back an activation, the waits that follow a stopped session's turn, and the
// lifecycle's Claude and Codex transcript turns with the rollouts' metadata they keep.

#include "SessionOwners.h"

#include "session/ActivationChecks.h"
#include "session/ClaudeTranscriptTurns.h"
#include "session/ClearedSessionLinks.h"
#include "session/CodexRolloutMetas.h"
#include "session/CodexTranscriptTurns.h"
#include "session/CompactionDisplay.h"
#include "session/ConversationRecords.h"
#include "session/PendingPermissionCards.h"
#include "session/SessionHolds.h"
#include "session/SessionStore.h"
#include "session/StopAnswerWaits.h"
#include "session/StopConfirmations.h"
#include "session/StoppedSessions.h"
#include "session/TranscriptNames.h"
#include "session/TranscriptReads.h"
#include "session/TurnActivity.h"
#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/TempHome.h"

#include <QSignalSpy>

#include <gmock/gmock.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Each test builds the part it needs over this clock, store and scripted host. The parts write
// their results to the store and make their requests through the host, so those two are where the
// tests look.
class LifecyclePartsTest : public TempHomeTest {
protected:
    // Adds an earlier answer to the listed record, so a test can tell whether a change dropped it
    // or brought it back. The path lies in the Claude folder for whichever agent is asked for, and
    // no file is written there.
    [[nodiscard]] ConversationInfo session(const QString& id, SessionState state,
                                           AgentType agent = AgentType::claude) const
    {
        ConversationInfo record = listedSession(
            id, state, agent, tempHome.path(QStringLiteral(".claude/projects/p/") + id + QStringLiteral(".jsonl")),
            clock->now());
        record.lastAssistantMessage = QStringLiteral("Earlier answer");
        return record;
    }
    // The index is used unchecked, so the id must be in the published list. Look the record up
    // again after each change to the store instead of keeping the reference, since the list behind
    // it may have been replaced.
    [[nodiscard]] const ConversationInfo& listed(const QString& id) const
    {
        return store.published().at(*firstIndexOfSession(store.published(), id));
    }
    // Whole milliseconds are passed on, so 2.9 becomes 2900. It can be const because only the
    // clock behind the pointer moves, not the pointer itself.
    void advance(double secs) const { clock->advance(std::chrono::milliseconds(qint64(secs * 1000))); }

    // Declared before the store because members are built in this order and the store takes the
    // clock. It starts at the real time so that modification dates of files written by the tests
    // are close to it.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    SessionStore store{clock};
    ScriptedLifecycleHost host;
};

// ── SessionHolds ────────────────────────────────────────────────────────────────────────────

TEST_F(LifecyclePartsTest, AHeldSessionsStepsRunInOrderAfterItsReadWhileOtherSessionsGoOn)
{
    SessionHolds holds;
    QStringList ran;
    // A hold's work comes in two parts: a function that reads, and the function it returns, which
    // applies what was read. The name is recorded only in the second, so `ran` shows the order in
    // which results are applied. `name` is captured by copy because both functions outlive this
    // call.
    const auto read = [&ran](const QString& name) {
        return [&ran, name]() -> std::function<void()> { return [&ran, name] { ran << name; }; };
    };
    holds.runHolding(QStringLiteral("a"), read(QStringLiteral("read 1")));
    // True means the step was taken and will run once the read before it has landed; false, as for
    // "b" below, means the session is not held and nothing has to wait.
    EXPECT_TRUE(holds.waitFor(QStringLiteral("a"), [&] { ran << QStringLiteral("step"); }));
    // This second read joins the queue behind the step instead of overtaking it, although both
    // were handed in while "read 1" held the session.
    holds.runHolding(QStringLiteral("a"), read(QStringLiteral("read 2")));
    EXPECT_FALSE(holds.waitFor(QStringLiteral("b"), [] {})) << "another session is not held";
    // An empty id counts as not held, even while "a" is.
    EXPECT_FALSE(holds.waitFor(QString(), [] {}));

    ASSERT_TRUE(waitUntil([&] { return ran.size() == 3; }));
    EXPECT_THAT(ran, ElementsAre("read 1", "step", "read 2"));
    EXPECT_FALSE(holds.waitFor(QStringLiteral("a"), [] {})) << "the last read released the session";
}

// ── CompactionDisplay ───────────────────────────────────────────────────────────────────────

struct CompactionStartCase {
    // Becomes the test's suffix, so it has to be unique and made of characters GoogleTest accepts
    // in a name.
    const char* name;
    QJsonObject payload;
    const char* event;
    bool stopped;        ///< the session "s" has a stop noted
    const char* starts;  ///< the session that shows a compaction, or ""
};

class CompactionStartTest : public LifecyclePartsTest, public ::testing::WithParamInterface<CompactionStartCase> {};

TEST_P(CompactionStartTest, TheHookStartsTheCompactionOfTheSessionItNamesOrOfTheOneInItsFolder)
{
    const CompactionStartCase& c = GetParam();
    CompactionDisplay compaction(clock, store, host);
    // Its folder is called "Tools" and its project "tools", while the hook names
    // "/somewhere/TOOLS": a match can rest neither on the full path nor on letter case. The
    // session is also completed, which does not keep the compaction from starting.
    ConversationInfo gemini = session(QStringLiteral("g"), SessionState::completed, AgentType::gemini);
    gemini.projectPath = QStringLiteral("/elsewhere/Tools");
    gemini.projectName = QStringLiteral("tools");
    ConversationInfo twin = session(QStringLiteral("twin"), SessionState::active, AgentType::gemini);
    twin.projectPath = QStringLiteral("/home/dev/twins");
    // A second Gemini session in the same folder. A hook that gives only the folder cannot tell
    // the two apart, so neither may be shown compacting.
    ConversationInfo other = twin;
    other.sessionId = QStringLiteral("twin2");
    store.setPublished({session(QStringLiteral("s"), SessionState::active), gemini, twin, other});
    if (c.stopped)
        store.set(QStringLiteral("s"), &StopNotes::at, clock->now());

    compaction.start(c.payload, QString::fromUtf8(c.event));

    const QString starts = QString::fromUtf8(c.starts);
    EXPECT_EQ(store.compactingSessionIds(), starts.isEmpty() ? QStringList{} : QStringList{starts});
    // Compares both ways: the expected session must be compacting and the rest must not. With an
    // empty `starts` no id matches, so the loop then demands that no session is compacting.
    for (const ConversationInfo& record : store.published())
        EXPECT_EQ(record.state == SessionState::compacting, record.sessionId == starts) << record.sessionId.toStdString();
    // The one session that started is sent to the mirror once; a hook that starts nothing sends
    // nothing.
    EXPECT_EQ(host.recordingMirror.count(QStringLiteral("syncSessionImmediately")), starts.isEmpty() ? 0 : 1);
}

// The event has to suit the agent as well as the id: "s" is a Claude session, so PreCompact starts
// it while PreCompress does not, even though the id matches. PreCompress is the event that starts
// the Gemini session.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompactionStartTest,
    ::testing::Values(
        CompactionStartCase{"byId", {{"session_id", "s"}}, "PreCompact", false, "s"},
        CompactionStartCase{"stoppedSession", {{"session_id", "s"}}, "PreCompact", true, ""},
        CompactionStartCase{"otherAgentsHook", {{"session_id", "s"}}, "PreCompress", false, ""},
        CompactionStartCase{"geminiByFolderName", {{"cwd", "/somewhere/TOOLS"}}, "PreCompress", false, "g"},
        CompactionStartCase{"twoSessionsInTheFolder", {{"cwd", "/home/dev/twins"}}, "PreCompress", false, ""},
        CompactionStartCase{"noSessionNorFolder", {}, "PreCompact", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifecyclePartsTest, ACompactionEndsOnLaterActivityOrAfterFiveSecondsAndSaysSo)
{
    CompactionDisplay compaction(clock, store, host);
    // Attached before the first start, so the counts below cover both compactions: 1 after the
    // first ends and 2 after the second.
    QSignalSpy ended(&compaction, &CompactionDisplay::ended);
    const QJsonObject hook{{QStringLiteral("session_id"), QStringLiteral("s")}};
    store.setPublished({session(QStringLiteral("s"), SessionState::active)});

    compaction.start(hook, QStringLiteral("PreCompact"));
    advance(2.9);
    compaction.endOnActivity(hook, false);
    EXPECT_TRUE(store.isCompacting(QStringLiteral("s"))) << "activity within 3 s is the compaction's own";
    EXPECT_EQ(ended.count(), 0);
    // 2.9 + 0.1 makes exactly 3 s, so the limit itself already counts as later activity.
    advance(0.1);
    compaction.endOnActivity(hook, false);
    EXPECT_FALSE(store.isCompacting(QStringLiteral("s")));
    EXPECT_EQ(listed(QStringLiteral("s")).state, SessionState::active);
    ASSERT_EQ(ended.count(), 1);
    EXPECT_EQ(ended.first().first().toString(), QStringLiteral("s"));

    // The first compaction began at 0 s and was ended at 3 s, when this one starts. A five-second
    // dismissal left from the first would fall due 2 s into this one, yet the session is still
    // compacting at 4.9 s, so an old dismissal must not end a newer compaction.
    compaction.start(hook, QStringLiteral("PreCompact"));
    advance(4.9);
    EXPECT_EQ(listed(QStringLiteral("s")).state, SessionState::compacting);
    // No activity is reported this time: reaching 5 s is enough to end it, and the session returns
    // to active.
    advance(0.1);
    EXPECT_EQ(listed(QStringLiteral("s")).state, SessionState::active);
    EXPECT_FALSE(store.notes(QStringLiteral("s")).compaction.dismissScheduled);
    EXPECT_EQ(ended.count(), 2);
    // The end has to reach the mirror too, or the last state it was sent would remain compacting.
    EXPECT_EQ(host.recordingMirror.syncedSessions.last().state, SessionState::active);
}

// ── ClearedSessionLinks ─────────────────────────────────────────────────────────────────────

TEST_F(LifecyclePartsTest, AClearedSessionIsShownCompletedAndLinkedToTheNextActiveSessionInItsFolder)
{
    ClearedSessionLinks links(clock, store, host);
    ConversationInfo cleared = session(QStringLiteral("old"), SessionState::active);
    // The trailing slash is there on purpose: the note keeps the folder without it, so that the
    // two spellings of one folder compare equal when a successor is looked for.
    cleared.projectPath = QStringLiteral("/home/dev/project/");
    ConversationInfo elsewhere = session(QStringLiteral("gone"), SessionState::active);
    elsewhere.projectPath = QStringLiteral("/home/dev/other");
    store.setPublished({cleared, elsewhere});

    links.noteCleared(cleared);
    links.noteCleared(elsewhere);
    // The records handed in are still active; it is the copies sent to the mirror that say
    // completed.
    ASSERT_EQ(host.recordingMirror.syncedSessions.size(), 2);
    EXPECT_EQ(host.recordingMirror.syncedSessions.first().state, SessionState::completed);
    EXPECT_EQ(store.notes(QStringLiteral("old")).cleared->cwd, QStringLiteral("/home/dev/project"));

    // Both cleared sessions are still listed as active in their own folders, which is just what a
    // successor looks like. Without a check on the id, each would be linked to itself.
    links.linkSuccessors();
    EXPECT_EQ(host.recordingMirror.count(QStringLiteral("markSessionReplaced")), 0) << "a session is not its own successor";
    // The successor is created 30 s after the clear, well inside the note's 60 s. The old session
    // stays in the list beside it and must still not be picked.
    advance(30);
    store.setPublished({cleared, elsewhere, session(QStringLiteral("new"), SessionState::active)});
    links.linkSuccessors();
    EXPECT_TRUE(host.recordingMirror.calls.contains(QStringLiteral("markSessionReplaced old new")));
    // Linking uses up the note, so the later pass cannot report the same replacement again; the
    // count at the end is still 1.
    EXPECT_FALSE(store.notes(QStringLiteral("old")).cleared.has_value());

    // 30 + 30.5 = 60.5 s since the clear. No session turned up in the other folder, so its note is
    // dropped without a link.
    advance(30.5);
    links.linkSuccessors();
    EXPECT_FALSE(store.notes(QStringLiteral("gone")).cleared.has_value()) << "the note waits 60 s at most";
    EXPECT_EQ(host.recordingMirror.count(QStringLiteral("markSessionReplaced")), 1);
}

// ── ActivationChecks ────────────────────────────────────────────────────────────────────────

struct CommitCase {
    const char* name;
    bool placeholder;     ///< the activation listed the session afresh
    bool laterHookEvent;  ///< the agent was heard from after the activation
};

// The members are declared in the order they depend on each other: the checks take the stops, the
// activity and the refresh coordinator, so those must be built first. The coordinator's passes are
// recorded by the host, and its throttle is one second.
class ActivationChecksTest : public LifecyclePartsTest {
protected:
    StoppedSessions stops{clock, store};
    TurnActivity activity{store};
    RefreshCoordinator refresh{clock, std::chrono::seconds(1), host.recordingRefresh()};
    ActivationChecks checks{clock, store, activity, stops, refresh, host};
};

class ActivationCommitTest : public ActivationChecksTest, public ::testing::WithParamInterface<CommitCase> {};

// The transcript never shows the prompt: 12 s on, the session goes back to what it was.
TEST_P(ActivationCommitTest, AnActivationTheAgentNeverTookIsRolledBackTwelveSecondsOn)
{
    const CommitCase& c = GetParam();
    const QString transcript = tempHome.write(QStringLiteral(".claude/projects/p/abc.jsonl"), "{}\n");
    // The same instant goes into the record, the notes and the scheduled check, which is how the
    // check can tell that the activation it was set for is still the current one.
    const QDateTime activation = clock->now();
    // `before` is what a rollback has to restore and `working` is the record as an activation
    // leaves it: active, the user's entry last, and the earlier answer taken away.
    ConversationInfo before = session(QStringLiteral("abc"), SessionState::completed);
    ConversationInfo working = before;
    working.state = SessionState::active;
    working.lastEntryIsUser = true;
    working.lastUserMessageTime = activation;
    working.lastAssistantMessage.reset();
    store.setPublished({working});
    // These are the notes an activation leaves behind. A rollback has to remove all three, as
    // checked at the end; an `answerBefore` left in place would go on guarding against an answer
    // that is valid again.
    store.update(QStringLiteral("abc"), [&](SessionNotes& notes) {
        notes.activation.at = activation;
        notes.activation.answerBefore = before.lastAssistantMessage;
        notes.tool.startedAt = activation;
    });
    // The transcript is not touched after this, so twelve seconds on its date still equals
    // `modifiedBefore` and the prompt is not in it. A placeholder has no `previous`, since there
    // was no listed record to go back to.
    checks.scheduleCommitCheck({.sessionId = QStringLiteral("abc"),
                                .activation = activation,
                                .sessionFile = transcript,
                                .prompt = QStringLiteral("fix the build"),
                                .modifiedBefore = fileModificationDate(transcript),
                                .previous = c.placeholder ? std::nullopt : std::optional(before)});
    // A hook event one second after the activation shows that the agent did take the prompt, so
    // the check must leave the session active although the transcript stays silent.
    if (c.laterHookEvent)
        store.set(QStringLiteral("abc"), &ActivationNotes::hookActivityAt, activation.addSecs(1));

    // 11.9 s is just short of the check; the next 0.1 s brings it to 12 s.
    advance(11.9);
    EXPECT_EQ(listed(QStringLiteral("abc")).state, SessionState::active);
    advance(0.1);
    // The rollback lands through the event loop, so it is waited for. Where none is expected the
    // wait runs to its end, which is why that case gets 300 ms instead of 5 s.
    const bool rolledBack = waitUntil([&] { return listed(QStringLiteral("abc")).state != SessionState::active; },
                                      std::chrono::milliseconds(c.laterHookEvent ? 300 : 5000));
    EXPECT_EQ(rolledBack, !c.laterHookEvent);
    if (!rolledBack)
        return;
    // With nothing to restore, the session stays listed but goes idle and loses its prompt text.
    if (c.placeholder) {
        EXPECT_EQ(listed(QStringLiteral("abc")).state, SessionState::idle);
        EXPECT_FALSE(listed(QStringLiteral("abc")).lastUserMessage.has_value()) << "as before any turn";
    } else {
        // The whole record is compared, so a field the rollback forgot, such as the earlier
        // answer, fails here.
        EXPECT_EQ(listed(QStringLiteral("abc")), before);
    }
    const SessionNotes& notes = store.notes(QStringLiteral("abc"));
    EXPECT_FALSE(notes.activation.at || notes.activation.answerBefore || notes.tool.startedAt);
    EXPECT_EQ(host.recordingMirror.syncedSessions.last(), listed(QStringLiteral("abc")));
}

INSTANTIATE_TEST_SUITE_P(Cases, ActivationCommitTest,
                         ::testing::Values(CommitCase{"listedSession", false, false},
                                           CommitCase{"placeholder", true, false},
                                           CommitCase{"laterHookEventKeepsIt", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ActivationChecksTest, TheAnswerBeforeTheActivationStopsGuardingOnceTheTranscriptStaysUnwritten)
{
    const QString transcript = tempHome.write(QStringLiteral(".claude/projects/p/abc.jsonl"), "{}\n");
    // The session is not in the published list at all; the guard check works from the session's
    // notes alone.
    store.set(QStringLiteral("abc"), &ActivationNotes::answerBefore, QStringLiteral("Earlier answer"));
    // Due 15 s on, at 14.9 + 0.1. The transcript's date is then still the one given here, so the
    // old answer may be shown again.
    checks.scheduleGuardCheck(QStringLiteral("abc"), transcript, fileModificationDate(transcript));
    advance(14.9);
    EXPECT_THAT(host.requests, IsEmpty());
    advance(0.1);
    ASSERT_TRUE(waitUntil([&] { return !host.requests.isEmpty(); }));
    // Dropping the guard changes what the list may show, so a refresh has to follow for the change
    // to be seen.
    EXPECT_THAT(host.requests, ElementsAre("refresh"));
    EXPECT_FALSE(store.notes(QStringLiteral("abc")).activation.answerBefore.has_value());
}

// ── StopConfirmations ───────────────────────────────────────────────────────────────────────

// The backend hears "complete" for a stopped session only while the stop it was asked about
// stands: a new prompt in between changes the stop, and nothing is written.
TEST_F(LifecyclePartsTest, AStoppedSessionIsConfirmedCompleteOnlyWhileItsStopStands)
{
    StoppedSessions stops(clock, store);
    StopConfirmations confirmations(clock, store, stops, host);
    // The status goes out before the mark, and both are compared in that order.
    const QStringList complete{"enqueueLiveStatus s complete", "markNoMatchDone s"};
    store.setPublished({session(QStringLiteral("s"), SessionState::completed)});
    const QDateTime stop = clock->now();
    stops.remember(QStringLiteral("s"), stop);

    // With no transcript path to wait on, the turns are synced with a delay of 0. The completion
    // itself still waits half a second, which leaves time for a new prompt to change the stop.
    confirmations.confirm(QStringLiteral("s"), stop, QString());
    EXPECT_THAT(host.recordingMirror.calls, ElementsAre("scheduleTurnsSync s 0")) << "no transcript: at once";
    advance(0.5);
    EXPECT_THAT(host.recordingMirror.calls, ElementsAre("scheduleTurnsSync s 0", complete[0], complete[1]));

    host.recordingMirror.calls.clear();
    confirmations.confirm(QStringLiteral("s"), stop, QString());
    // The stop's time is its identity: moving it by one second within the half-second wait is
    // enough to make the pending confirmation void. The turns sync had already gone out and is not
    // taken back.
    stops.remember(QStringLiteral("s"), stop.addSecs(1));
    advance(0.5);
    EXPECT_THAT(host.recordingMirror.calls, ElementsAre("scheduleTurnsSync s 0")) << "the stop changed";
}

// ── StopAnswerWaits ─────────────────────────────────────────────────────────────────────────

class StopAnswerWaitsTest : public LifecyclePartsTest {
protected:
    void SetUp() override
    {
        LifecyclePartsTest::SetUp();
        // Flattens each finished turn into "id type answer", so one string comparison shows both
        // that the turn ended and whose answer was used. A missing answer leaves the last part
        // empty.
        QObject::connect(&waits, &StopAnswerWaits::turnDone,
                         [this](const QString& sid, const QString&, const ClaudeTranscriptRead& read) {
                             done << sid + u' ' + read.parsed.lastMsgType + u' ' + read.parsed.assistant.value_or(QString());
                         });
        // A wait lasts only while its stop is the one remembered, so the stop has to be on record
        // before a test starts waiting.
        stops.remember(QStringLiteral("s"), stop);
    }
    /// Moves the clock on in the rereads' steps, letting each land, until `secs` past the stop.
    void runRereadsFor(double secs)
    {
        // The clock moves by one reread interval at a time, and up to 20 ms of real time follows
        // so that the background read can land before the next step. One big jump would not give
        // the rereads the chance to run one after another. The loop leaves at the first finished
        // turn, so the clock then shows how long the wait took.
        while (stop.msecsTo(clock->now()) < qint64(secs * 1000) && done.isEmpty()) {
            advance(0.1);
            waitUntil([&] { return !done.isEmpty(); }, std::chrono::milliseconds(20));
        }
    }

    StoppedSessions stops{clock, store};
    StopAnswerWaits waits{clock, stops};
    // Fixed when the fixture is built, so it stays the reference point while the clock moves on.
    const QDateTime stop = clock->now();
    /// A turn the user began and the agent has not answered.
    const QString transcript = tempHome.write(
        QStringLiteral(".claude/projects/p/s.jsonl"),
        R"({"type":"user","isSidechain":false,"timestamp":"2026-01-01T10:00:00.000Z",)"
        R"("message":{"role":"user","content":"fix the build"}})"
        "\n");
    QStringList done;
};

TEST_F(StopAnswerWaitsTest, ATurnTheTranscriptShowsDoneIsDoneAtOnce)
{
    ClaudeTranscriptRead finished;
    finished.parsed.lastMsgType = QStringLiteral("done");
    finished.parsed.assistant = QStringLiteral("From the transcript.");
    // The read handed in already shows the turn done, so no reread is needed and the signal
    // arrives before `wait` returns. The transcript's own answer wins over the one the stop
    // carried.
    waits.wait(QStringLiteral("s"), transcript, stop, QStringLiteral("From the stop."), finished);
    EXPECT_THAT(done, ElementsAre("s done From the transcript."));
}

TEST_F(StopAnswerWaitsTest, TheStopsAnswerStandsInAfterTwentyReadsOfATranscriptThatNeverShowsIt)
{
    // An empty read says nothing about the turn, so the wait goes on to reread the file, whose
    // only line is the user's prompt.
    waits.wait(QStringLiteral("s"), transcript, stop, QStringLiteral("From the stop."), {});
    runRereadsFor(10);
    EXPECT_THAT(done, ElementsAre("s done From the stop."));
    // The read passed to `wait` is the first of the twenty, and the nineteen that follow take 19 ×
    // 0.1 s = 1.9 s. Falling back sooner would cut off a transcript that was merely slow.
    EXPECT_GE(stop.msecsTo(clock->now()), 1900) << "nineteen rereads 0.1 s apart came first";
}

TEST_F(StopAnswerWaitsTest, ANewerStopEndsTheWait)
{
    waits.wait(QStringLiteral("s"), transcript, stop, QStringLiteral("From the stop."), {});
    // Replaces the stop before the first reread is due. Running 4 s goes well past the 1.9 s at
    // which the old stop's answer would have stood in, so an empty list means the wait was given
    // up, not that it was still going.
    stops.remember(QStringLiteral("s"), stop.addSecs(1));
    runRereadsFor(4);
    EXPECT_THAT(done, IsEmpty());
}

// ── The lifecycle and its transcript turns ───────────────────────────────────────────────────
// Over a scripted host and the real board: what they ask of the model around them at the seam
// (the refresh, the mirror) and what they announce to their siblings, in order, which the
// model's own tests only see through their effects.
class LifecycleHostTest
    : public SessionOwnersTest<&SessionOwners::lifecycle, &SessionOwners::activation, &SessionOwners::turnEnds> {
protected:
    // The rollout at this path does not exist. The turn tests hand over a read of their own, and
    // the path is there to tie that read to the listed session.
    [[nodiscard]] ConversationInfo codexSession(const QString& id, SessionState state) const
    {
        return listedSession(id, state, AgentType::codex,
                             tempHome.path(QStringLiteral(".codex/sessions/rollout-") + id + QStringLiteral(".jsonl")),
                             clock->now());
    }
    [[nodiscard]] ConversationInfo claudeSession(const QString& id, SessionState state) const
    {
        return listedSession(id, state, AgentType::claude,
                             tempHome.path(QStringLiteral(".claude/projects/p/") + id + QStringLiteral(".jsonl")),
                             clock->now());
    }
    // Publish a session before calling this: the prompt time is copied from the first one listed,
    // which marks the read as the same turn. The modification time is the fake clock's, so
    // advancing the clock first gives a newer read.
    [[nodiscard]] ClaudeTranscriptRead claudeRead(const QString& lastMsgType, const QString& answer) const
    {
        ClaudeTranscriptRead read;
        read.parsed.lastMsgType = lastMsgType;
        read.parsed.user = QStringLiteral("fix the build");
        read.parsed.assistant = answer;
        read.parsed.lastUserMessageTime = store.published().first().lastUserMessageTime;
        read.modified = clock->now();
        return read;
    }
    // Takes its prompt time from the first published session as well, so one must be listed.
    // Neither finished nor cancelled is set here; the test sets the one it needs.
    [[nodiscard]] CodexRolloutRead codexRead() const
    {
        CodexRolloutRead read;
        read.state.user = QStringLiteral("fix the build");
        read.state.lastUserMessageTime = store.published().first().lastUserMessageTime;
        read.modified = clock->now();
        return read;
    }
};

TEST_F(LifecycleHostTest, PromptForAnUnlistedSessionListsItAndRefreshesPastTheThrottle)
{
    const QString transcript = tempHome.write(QStringLiteral(".claude/projects/p/abc.jsonl"), "{}\n");
    const QJsonObject prompt{{QStringLiteral("session_id"), QStringLiteral("abc")},
                             {QStringLiteral("cwd"), QStringLiteral("/home/dev/project")},
                             {QStringLiteral("transcript_path"), transcript},
                             {QStringLiteral("prompt"), QStringLiteral("fix the build")}};
    // A pass just ran: an ordinary request would wait out the throttle.
    refresh.request(false);
    // The pass requested just above is recorded as well. Clearing it leaves only what the prompt
    // itself causes.
    lifecycleHost.requests.clear();
    std::optional<bool> activated;
    activation.markSessionsActive(prompt, [&](bool result) { activated = result; });
    ASSERT_TRUE(waitUntil([&] { return activated.has_value(); }));

    EXPECT_TRUE(*activated);
    ASSERT_EQ(store.published().size(), 1);
    EXPECT_EQ(store.published().first().state, SessionState::active);
    EXPECT_EQ(store.published().first().lastUserMessage, QStringLiteral("fix the build"));
    // The clock has not moved since the earlier pass, so this "refresh" ran inside the throttle's
    // window; a request that respected the throttle would be missing here.
    EXPECT_THAT(lifecycleHost.requests, ElementsAre("reactivated abc", "refresh"));
    EXPECT_TRUE(store.notes(QStringLiteral("abc")).activation.at.has_value());
}

TEST_F(LifecycleHostTest, FinishedCodexTurnHandsItsCardsBackAndAsksForItsDoneCard)
{
    store.setPublished({codexSession(QStringLiteral("c1"), SessionState::active)});
    CodexRolloutRead read = codexRead();
    read.state.isDone = true;
    // Spaces around the answer must not reach the list or the done card; both expectations below
    // have the trimmed text.
    read.state.assistant = QStringLiteral("  Fixed.  ");

    ASSERT_TRUE(lifecycle.codexTurns().applyFinished(QStringLiteral("c1"), store.published().first().sessionFile, read));

    EXPECT_EQ(store.published().first().state, SessionState::completed);
    EXPECT_EQ(store.published().first().lastAssistantMessage, QStringLiteral("Fixed."));
    // The order matters to the listeners: the wait is over and the cards are handed back by the
    // time the done card is asked for.
    EXPECT_THAT(lifecycleHost.requests, ElementsAre("wait ended c1", "requests outlived c1", "finished c1 Fixed."));
}

// The stop reads the transcript off the main thread; a session with a card pending is left
// working and the stop goes to the backend as one that matched no turn.
TEST_F(LifecycleHostTest, StopPassesTheTurnToTheDoneGateUnlessACardIsPending)
{
    for (const bool pendingCard : {false, true}) {
        SCOPED_TRACE(pendingCard ? "card pending" : "no card");
        lifecycleHost.requests.clear();
        lifecycleHost.recordingMirror.calls.clear();
        store.setPublished({codexSession(QStringLiteral("c2"), SessionState::active)});
        // Sets the board's rows directly, and replaces them with an empty list in the other round,
        // so no card carries over between rounds.
        board.cards().setRows(pendingCard ? QList{PermissionInfo{.sessionId = QStringLiteral("c2")}}
                                          : QList<PermissionInfo>{});

        turnEnds.markSessionsDone({{QStringLiteral("session_id"), QStringLiteral("c2")}});
        // One condition serves both rounds: a stop held up by a card makes no request of the host
        // and shows only in the mirror, while an ordinary stop shows in the requests.
        ASSERT_TRUE(waitUntil(
            [&] { return !lifecycleHost.requests.isEmpty() || !lifecycleHost.recordingMirror.calls.isEmpty(); }));

        if (pendingCard) {
            EXPECT_EQ(store.published().first().state, SessionState::active);
            EXPECT_THAT(lifecycleHost.requests, IsEmpty());
            EXPECT_THAT(lifecycleHost.recordingMirror.calls, ElementsAre("markNoMatchDone c2"));
        } else {
            // The session completes at once, but its answer is held back from the list until the
            // done card is ready.
            EXPECT_EQ(store.published().first().state, SessionState::completed);
            EXPECT_EQ(store.published().first().lastAssistantMessage, std::nullopt) << "the list waits for the card";
            ASSERT_EQ(lifecycleHost.requests.size(), 1);
            EXPECT_TRUE(lifecycleHost.requests.first().startsWith("stopped c2"))
                << lifecycleHost.requests.first().toStdString();
        }
    }
}

// Each Claude transition announces its turn in the order its siblings rely on: the wait ends
// before the done gate hears of the answer, and a refused tool call withdraws the card's
// request before the turn ends as interrupted.
TEST_F(LifecycleHostTest, ClaudeTurnsAnnounceWhatTheirReadDidInOrder)
{
    const QString sid = QStringLiteral("s1");
    store.setPublished({claudeSession(sid, SessionState::active)});
    // The read has the listed turn's prompt time and an answer, so it completes that turn.
    ASSERT_TRUE(lifecycle.claudeTurns().applyRead(sid, store.published().first().sessionFile,
                                                  claudeRead(QStringLiteral("done"), QStringLiteral("Fixed."))));
    EXPECT_EQ(store.published().first().state, SessionState::completed);
    EXPECT_THAT(lifecycleHost.requests, ElementsAre("wait ended s1", "finished s1 Fixed."));

    lifecycleHost.requests.clear();
    // Gives the next prompt a time 5 s after the finished one. That later time is what turns a
    // "working" read into a new turn and brings the completed session back to active.
    clock->advance(std::chrono::seconds(5));
    ClaudeTranscriptRead next = claudeRead(QStringLiteral("working"), QString());
    next.parsed.user = QStringLiteral("now the tests");
    next.parsed.lastUserMessageTime = clock->now();
    ASSERT_TRUE(lifecycle.claudeTurns().applyRead(sid, store.published().first().sessionFile, next));
    EXPECT_EQ(store.published().first().state, SessionState::active);
    EXPECT_THAT(lifecycleHost.requests, ElementsAre("reactivated s1"));

    lifecycleHost.requests.clear();
    // Three things together mark the refusal: a card was shown, the read ends at a cut tool call,
    // and there is no answer text. The session still ends as completed, but no "finished" is
    // announced, so no done card is asked for.
    store.set(sid, &PermissionCardNotes::shown, true);
    ClaudeTranscriptRead refused = claudeRead(QStringLiteral("done"), QString());
    refused.endsAtCutToolCall = true;
    ASSERT_TRUE(lifecycle.claudeTurns().applyRead(sid, store.published().first().sessionFile, refused));
    EXPECT_EQ(store.published().first().state, SessionState::completed);
    EXPECT_THAT(lifecycleHost.requests, ElementsAre("requests abandoned s1 terminal-refusal", "cancelled s1",
                                                    "refresh"));
}

// An aborted Codex turn withdraws its requests before the turn is cancelled, and the stop it
// amounts to holds back later working reads of the rollout.
TEST_F(LifecycleHostTest, AnAbortedCodexTurnWithdrawsItsRequestsAndEndsWithoutACard)
{
    const QString sid = QStringLiteral("c3");
    store.setPublished({codexSession(sid, SessionState::active)});
    CodexRolloutRead read = codexRead();
    read.state.wasCancelled = true;

    ASSERT_TRUE(lifecycle.codexTurns().applyCancelled(sid, store.published().first().sessionFile, read.state, false,
                                                      read.modified));

    EXPECT_EQ(store.published().first().state, SessionState::completed);
    EXPECT_EQ(store.published().first().lastMsgType, QStringLiteral("cancelled"));
    EXPECT_THAT(lifecycleHost.requests, ElementsAre("requests abandoned c3 codex-turn-aborted", "cancelled c3"));
    EXPECT_TRUE(store.notes(sid).stop.at.has_value());
    EXPECT_THAT(lifecycleHost.recordingMirror.calls, ElementsAre("syncSessionImmediately c3"));

    // Clears the flag but keeps the prompt time and the modification time, with the clock standing
    // still. The read therefore brings nothing later than the noted stop and must not set the
    // session working again.
    read.state.wasCancelled = false;
    EXPECT_FALSE(lifecycle.codexTurns().applyWorking(sid, store.published().first().sessionFile, read));
}

// The parent a finished rollout names is kept for the sessions' rows until the next pass
// brings its own metadata; only a Codex session has a Codex parent.
TEST_F(LifecycleHostTest, AFinishedRolloutsParentHoldsUntilTheNextPassAndOnlyForCodex)
{
    const QString sid = QStringLiteral("child");
    store.setPublished({codexSession(sid, SessionState::active)});
    // Copied before the turn is applied, so the record itself carries no parent. What parentOf
    // finds afterwards is the parent kept for this session id.
    const ConversationInfo child = store.published().first();
    CodexRolloutRead read = codexRead();
    read.state.isDone = true;
    read.meta.parentSessionId = QStringLiteral("parent");
    EXPECT_FALSE(codexMetas.parentOf(child));

    ASSERT_TRUE(lifecycle.codexTurns().applyFinished(sid, child.sessionFile, read));
    EXPECT_EQ(codexMetas.parentOf(child), QStringLiteral("parent"));
    EXPECT_EQ(&lifecycle.codexMetas(), &codexMetas);

    // Keeps the child's id and is given a link of its own, so both possible sources would name a
    // parent. The agent type alone makes the answer empty.
    ConversationInfo claude = child;
    claude.agentType = AgentType::claude;
    claude.codexParentSessionId = QStringLiteral("parent");
    EXPECT_FALSE(codexMetas.parentOf(claude));
    // Two parents compete here: "own" in the record and "parent" kept from the finished rollout.
    ConversationInfo named = child;
    named.codexParentSessionId = QStringLiteral("own");
    EXPECT_EQ(codexMetas.parentOf(named), QStringLiteral("own")) << "the record's own link comes first";

    // Taking a new pass's metadata discards what was kept in between, even when the pass brings
    // none.
    codexMetas.take({});
    EXPECT_FALSE(codexMetas.parentOf(child));
}

}  // namespace
