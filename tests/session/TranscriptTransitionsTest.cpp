// Transcript changes played against the session model on the fake clock: what a Claude
// transcript's finished or working turn and a Codex rollout's do to the published sessions, and
// the one decision every other written file goes through.

#include "LifecycleFixture.h"

#include "session/CompactionDisplay.h"
#include "session/DoneCardQueue.h"
#include "session/RefreshCoordinator.h"
#include "session/ClaudeTranscriptTurns.h"
#include "session/CodexTranscriptTurns.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/TranscriptNames.h"
#include "session/TranscriptReads.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using ConversationReader::ParsedMessages;

namespace {

const QString kClaudeSession = QStringLiteral("22924636-fa97-44e6-a966-4436db9fafe9");
const QString kCodexSession = QStringLiteral("01a270a9-35ce-76c0-ac91-358373279a67");
// The name ends in kCodexSession, and the session id is taken from the file name, so the two
// constants have to change together.
const QString kCodexRollout = QStringLiteral("rollout-2026-12-13T18-27-47-01a270a9-35ce-76c0-ac91-358373279a67.jsonl");

// Builds the least a read can hold. The prompt's time, the last tool and the token counts stay
// unset, so a test that depends on one of them has to set it itself.
ParsedMessages claudeParse(const QString& type, const QString& user, const std::optional<QString>& assistant)
{
    ParsedMessages parsed;
    parsed.lastMsgType = type;
    parsed.user = user;
    parsed.assistant = assistant;
    parsed.cwd = QStringLiteral("/work/proj");
    return parsed;
}

}  // namespace

// Shared ground for the Claude and Codex tests: records for the list, reads built by hand or taken
// from recordings, and a way to publish a starting state. Tests pass a read straight to the
// lifecycle, so no file watcher takes part and the fake clock alone decides what is fresh.
class TranscriptTransitionsTest : public LifecycleTest {
protected:
    /// A Claude record of `id` for "/work/proj", modified a moment ago.
    ConversationInfo claudeRecord(const QString& id, SessionState state) const
    {
        ConversationInfo c = sessionRecord(id, clock->now().addSecs(-1), state);
        c.agentType = AgentType::claude;
        c.lastUserMessage = QStringLiteral("Fix the build");
        c.lastUserMessageTime = clock->now().addSecs(-20);
        return c;
    }

    /// The recorded Claude TUI transcript, copied to its place under the temporary home.
    QString copyClaudeRecording()
    {
        // The copy keeps the session id as its file name, since the id of a Claude transcript is
        // its name without the extension.
        return copyRecording(
            QStringLiteral("claude-tui/transcripts/-home-dev-project/") + kClaudeSession + QStringLiteral(".jsonl"),
            QStringLiteral(".claude/projects/-home-dev-project/") + kClaudeSession + QStringLiteral(".jsonl"));
    }

    /// A read of the transcript as the file-activity pass makes it, the file written `age` seconds ago.
    ClaudeTranscriptRead claudeRead(const ParsedMessages& parsed, double age = 1, bool alive = false) const
    {
        // The age is turned into whole milliseconds before it is taken off the clock, so 121
        // becomes 121000 ms and fractions of a second work too.
        return {.parsed = parsed,
                .endsInterrupted = false,
                .modified = clock->now().addMSecs(-qint64(age * 1000)),
                .agentRecentlyRunning = alive};
    }

    // Publishing can itself cause mirror calls. They are drained and cleared here so that a test's
    // later counts cover only what it does itself. The separate lists, such as liveStatusStarts,
    // are not cleared.
    void publish(const QList<ConversationInfo>& list)
    {
        model->sessionStore().setPublished(list);
        drain();
        mirror.calls.clear();
    }
};

// ---- Claude: the recorded runs ----------------------------------------------------------------

TEST_F(TranscriptTransitionsTest, RecordedClaudeTurnCompletesItsSessionOnceWithItsCard)
{
    const QString transcript = copyClaudeRecording();
    ConversationInfo listed = claudeRecord(kClaudeSession, SessionState::active);
    listed.sessionFile = transcript;
    publish({listed});

    ClaudeTranscriptRead read = TranscriptReads::readClaudeTranscript(transcript);
    ASSERT_EQ(read.parsed.lastMsgType, QStringLiteral("done"));
    // Set by hand so that the result does not depend on a running agent: with one, a finished turn
    // may be held back until its stop is recorded, as the long think test shows.
    read.agentRecentlyRunning = false;
    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(kClaudeSession, transcript, read));
    drain();

    const ConversationInfo done = published(kClaudeSession);
    EXPECT_EQ(done.state, SessionState::completed);
    EXPECT_EQ(done.lastMsgType, QStringLiteral("done"));
    // The record started with the prompt "Fix the build", so this also shows that the transcript's
    // prompt replaces the listed one.
    EXPECT_EQ(done.lastUserMessage, QStringLiteral("Create hello.txt and notes.md"));
    EXPECT_EQ(done.lastAssistantMessage, QStringLiteral("Created hello.txt and notes.md."));
    EXPECT_EQ(done.completedAt, clock->now());
    ASSERT_EQ(model->doneCards().cards().size(), 1);
    // The answer is noted as already announced, which ties the card to this text.
    EXPECT_EQ(model->sessionStore().notes(kClaudeSession).done.notifiedMessage.value_or(QString()),
              QStringLiteral("Created hello.txt and notes.md."));
    EXPECT_EQ(mirror.count(QStringLiteral("scheduleTurnsSync")), 1);
    EXPECT_EQ(mirror.syncedSessions, QList<ConversationInfo>{done});

    // Read again: the turn is on record, so nothing more happens.
    mirror.calls.clear();
    // A true result means the read was dealt with, not that something changed. The repeat is still
    // accepted, but it causes no mirror call and no second card.
    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(kClaudeSession, transcript, read));
    drain();
    EXPECT_TRUE(mirror.calls.isEmpty());
    EXPECT_EQ(model->doneCards().cards().size(), 1);
}

// A turn recorded as completed is only read again, stopped or not: the path that completed it
// (here, a stop's refresh) raised its card.
TEST_F(TranscriptTransitionsTest, ACompletedTurnReadAgainRaisesNoCard)
{
    const QString transcript = copyClaudeRecording();
    ConversationInfo completed = claudeRecord(kClaudeSession, SessionState::completed);
    completed.sessionFile = transcript;
    completed.lastMsgType = QStringLiteral("done");
    completed.lastAssistantMessage = QStringLiteral("Created hello.txt and notes.md.");
    completed.completedAt = clock->now();
    publish({completed});
    const ClaudeTranscriptRead read = TranscriptReads::readClaudeTranscript(transcript);
    // The test rests on the record already holding the transcript's answer. If the recording said
    // something else, the read would bring a new answer and the checks below would prove nothing.
    ASSERT_EQ(read.parsed.assistant, completed.lastAssistantMessage);

    // The second round repeats the read after a stop has been remembered, on the same record.
    // Neither round may raise a card or alter any field of the record.
    for (const bool stopped : {false, true}) {
        if (stopped)
            model->stops().remember(kClaudeSession, clock->now());
        EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(kClaudeSession, transcript, read));
        drain();
        EXPECT_TRUE(model->doneCards().cards().isEmpty()) << "stopped=" << stopped;
        EXPECT_EQ(published(kClaudeSession), completed);
    }
}

TEST_F(TranscriptTransitionsTest, InterruptCompletesTheSessionAsInterruptedWhileTheAgentLives)
{
    ConversationInfo listed = claudeRecord(QStringLiteral("s1"), SessionState::active);
    listed.lastAssistantMessage = QStringLiteral("Running a long command.");
    publish({listed});
    // The turn still reads as working and its agent is alive, so by those two facts alone the
    // session would stay active. The interrupt flag set below has to outweigh both.
    ClaudeTranscriptRead read = claudeRead(
        claudeParse(QStringLiteral("working"), QStringLiteral("Fix the build"), QStringLiteral("Running a long command.")),
        1, true);
    read.parsed.lastToolUse = QStringLiteral("Bash sleep 20");
    read.endsInterrupted = true;
    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(QStringLiteral("s1"), QStringLiteral("/t/s1.jsonl"), read));

    const ConversationInfo done = published(QStringLiteral("s1"));
    EXPECT_EQ(done.state, SessionState::completed);
    EXPECT_EQ(done.lastMsgType, QStringLiteral("done"));
    // The interrupt marker takes the place of the prompt, and the partial answer and the tool are
    // dropped, so the finished record shows no unfinished work as its result.
    EXPECT_EQ(done.lastUserMessage, QStringLiteral("[Request interrupted by user]"));
    EXPECT_FALSE(done.lastAssistantMessage);
    EXPECT_FALSE(done.lastToolUse);
    EXPECT_TRUE(done.lastEntryIsUser);
    // The card waits for an answer the interrupted turn never gives.
    EXPECT_TRUE(model->sessionStore().notes(QStringLiteral("s1")).done.verificationPending);
}

// ---- Claude: what a change declines, holds or suppresses -------------------------------------

TEST_F(TranscriptTransitionsTest, ClaudeChangesThatAreNotActedOn)
{
    publish({claudeRecord(QStringLiteral("s1"), SessionState::active)});
    const ConversationInfo before = published(QStringLiteral("s1"));
    const auto read = claudeRead(claudeParse(QStringLiteral("done"), QStringLiteral("Fix the build"), QStringLiteral("Fixed.")));

    // A read without a session id is declined with false, and so is one whose last message is of
    // type "permission". Declining leaves the record alone and tells the caller that the change
    // was not taken.
    EXPECT_FALSE(model->lifecycle().claudeTurns().applyRead(QString(), QStringLiteral("/t/x.jsonl"), read));
    EXPECT_FALSE(model->lifecycle().claudeTurns().applyRead(
        QStringLiteral("s1"), QStringLiteral("/t/s1.jsonl"),
        claudeRead(claudeParse(QStringLiteral("permission"), QStringLiteral("Fix the build"), std::nullopt))));

    // With a permission card showing, the finished turn is taken but held: the call returns true
    // and the record stays exactly as it was. Completing it now would remove a question that the
    // user has not answered.
    model->sessionStore().set(QStringLiteral("s1"), &PermissionCardNotes::shown, true);
    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(QStringLiteral("s1"), QStringLiteral("/t/s1.jsonl"), read));
    EXPECT_EQ(published(QStringLiteral("s1")), before);

    // Once its permission is answered, the turn goes on to completion.
    model->sessionStore().set(QStringLiteral("s1"), &ResolutionNotes::sinceLastCard, true);
    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(QStringLiteral("s1"), QStringLiteral("/t/s1.jsonl"), read));
    EXPECT_EQ(published(QStringLiteral("s1")).state, SessionState::completed);
    // Completion also takes down the card's note, otherwise later changes to the session would go
    // on being held.
    EXPECT_FALSE(model->sessionStore().notes(QStringLiteral("s1")).card.shown);
}

TEST_F(TranscriptTransitionsTest, ObserverSessionIsPurgedEverywhere)
{
    ConversationInfo observer = claudeRecord(QStringLiteral("obs"), SessionState::completed);
    observer.lastAssistantMessage = QStringLiteral("noted");
    publish({observer, claudeRecord(QStringLiteral("other"), SessionState::active)});
    model->doneCards().setCards({observer});
    // The events give both sessions notes of their own. Without them the purge would have little
    // to remove, and the comparison of the other session's notes would show nothing.
    for (const char* sid : {"obs", "other"})
        model->handleEvent(QStringLiteral("PostToolUse"), QJsonObject{{"session_id", sid}, {"tool_name", "Read"}});
    model->sessionStore().set(QStringLiteral("obs"), &DoneCardNotes::verificationPending, true);
    const SessionNotes otherNotes = model->sessionStore().notes(QStringLiteral("other"));

    ParsedMessages parsed = claudeParse(QStringLiteral("done"), QStringLiteral("watch"), QStringLiteral("noted"));
    // It is the folder in the read that marks the observer session. The listed record still says
    // /work/proj, so the purge cannot rest on what the list knew beforehand.
    parsed.cwd = QStringLiteral("/home/dev/.claude-mem/observer-sessions");
    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(QStringLiteral("obs"), QStringLiteral("/t/obs.jsonl"), claudeRead(parsed)));
    EXPECT_EQ(sessionIds(model->sessionStore().published()), QStringList{QStringLiteral("other")});
    EXPECT_TRUE(model->doneCards().cards().isEmpty());
    // Removing it from the list and the cards is not enough, since leftover notes would be found
    // again if the same id came back.
    EXPECT_FALSE(model->sessionStore().contains(QStringLiteral("obs"))) << "nothing of the session stays";
    EXPECT_EQ(model->sessionStore().notes(QStringLiteral("other")), otherNotes);
}

TEST_F(TranscriptTransitionsTest, UnlistedDoneIsListedOnlyWhileItsTranscriptIsFresh)
{
    const auto parsed = claudeParse(QStringLiteral("done"), QStringLiteral("Hi"), QStringLiteral("Hello."));
    // The limit for listing an unknown session is 120 s and includes that value: 121 s is too old,
    // 120 s is still listed. Both calls return true, because ignoring an old transcript is also a
    // way of dealing with it.
    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(QStringLiteral("old"), QStringLiteral("/t/old.jsonl"), claudeRead(parsed, 121)));
    EXPECT_TRUE(model->sessionStore().published().isEmpty());
    EXPECT_EQ(traceLines(QStringLiteral("claudeFromJSONL stale-no-local suppressed sid=old")), 1);

    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(QStringLiteral("new"), QStringLiteral("/t/new.jsonl"), claudeRead(parsed, 120)));
    const ConversationInfo listed = published(QStringLiteral("new"));
    EXPECT_EQ(listed.state, SessionState::completed);
    EXPECT_EQ(listed.projectPath, QStringLiteral("/work/proj"));
    // No user time to judge it by: a fresh unlisted turn earns its card.
    EXPECT_EQ(model->doneCards().cards().size(), 1);
}

TEST_F(TranscriptTransitionsTest, TranscriptWithoutAWorkingFolderListsTheProjectItsFolderNames)
{
    auto parsed = claudeParse(QStringLiteral("done"), QStringLiteral("Hi"), QStringLiteral("Hello."));
    parsed.cwd.reset();
    // With no folder in the transcript, the project comes from the name of the directory holding
    // it: -home-dev-project is read as /home/dev/project, each dash standing for a slash.
    const QString transcript =
        QStringLiteral("/home/dev/.claude/projects/-home-dev-project/") + kClaudeSession + QStringLiteral(".jsonl");
    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(kClaudeSession, transcript, claudeRead(parsed)));
    drain();
    EXPECT_EQ(published(kClaudeSession).projectPath, QStringLiteral("/home/dev/project"));

    // A record that knows its folder keeps it when a later read has none.
    ConversationInfo known = claudeRecord(QStringLiteral("s1"), SessionState::active);
    // The folder name alone is ambiguous. Reading each dash of -work-my-app as a slash would give
    // /work/my/app, so the path already on record has to win over the derived one.
    known.projectPath = QStringLiteral("/work/my-app");
    publish({known});
    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(QStringLiteral("s1"), QStringLiteral("/home/dev/.claude/projects/-work-my-app/s1.jsonl"),
                                       claudeRead(parsed)));
    drain();
    EXPECT_EQ(published(QStringLiteral("s1")).projectPath, QStringLiteral("/work/my-app"));
}

TEST_F(TranscriptTransitionsTest, LongThinkHoldsADoneUntilTheStopIsRecorded)
{
    publish({claudeRecord(QStringLiteral("s1"), SessionState::active)});
    // The file has been quiet for 10 s while its agent still runs. The text may then be a pause
    // between steps and not the final answer, so the turn is not yet believed to be finished.
    const auto read = claudeRead(claudeParse(QStringLiteral("done"), QStringLiteral("Fix the build"), QStringLiteral("Let me think.")),
                                 10, true);
    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(QStringLiteral("s1"), QStringLiteral("/t/s1.jsonl"), read));
    EXPECT_EQ(published(QStringLiteral("s1")).state, SessionState::active);
    // Holding the turn also renews the activation time, which marks the session as recently active
    // while it waits.
    EXPECT_EQ(model->sessionStore().notes(QStringLiteral("s1")).activation.at.value_or(QDateTime()), clock->now());

    // The read is the same as before; only the recorded stop is new. It is what confirms the end,
    // so the held turn completes and the activation time is cleared.
    model->stops().remember(QStringLiteral("s1"), clock->now());
    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(QStringLiteral("s1"), QStringLiteral("/t/s1.jsonl"), read));
    EXPECT_EQ(published(QStringLiteral("s1")).state, SessionState::completed);
    EXPECT_FALSE(model->sessionStore().notes(QStringLiteral("s1")).activation.at.has_value());
}

TEST_F(TranscriptTransitionsTest, DoneOfAnotherAgentsRecordCompletesItAsClaudeWithoutTheHold)
{
    ConversationInfo gemini = claudeRecord(QStringLiteral("s1"), SessionState::active);
    gemini.agentType = AgentType::gemini;
    publish({gemini});
    // The same quiet file and running agent would hold a Claude record back. The hold looks at the
    // agent on record, which is Gemini here, so the turn completes at once and the record becomes
    // a Claude one.
    const auto read = claudeRead(claudeParse(QStringLiteral("done"), QStringLiteral("Fix the build"), QStringLiteral("Fixed.")),
                                 10, true);
    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(QStringLiteral("s1"), QStringLiteral("/t/s1.jsonl"), read));
    EXPECT_EQ(published(QStringLiteral("s1")).state, SessionState::completed);
    EXPECT_EQ(published(QStringLiteral("s1")).agentType, AgentType::claude);
}

// ---- Claude: the working direction ------------------------------------------------------------

TEST_F(TranscriptTransitionsTest, CompletedTurnReadAgainStaysCompletedUntilAHookShowsActivity)
{
    ConversationInfo completed = claudeRecord(QStringLiteral("s1"), SessionState::completed);
    completed.completedAt = clock->now().addSecs(-5);
    completed.lastAssistantMessage = QStringLiteral("Fixed.");
    completed.lastMsgType = QStringLiteral("done");
    publish({completed});
    ParsedMessages parsed = claudeParse(QStringLiteral("working"), QStringLiteral("Fix the build"), QStringLiteral("Fixed."));
    // The prompt has the same time as the one on record, so the read cannot pass for a new turn.
    // Only then does the outcome depend on hook activity.
    parsed.lastUserMessageTime = completed.lastUserMessageTime;

    // The file was written 10 s ago and the turn completed 5 s ago, so this "working" is older
    // than the completion and must not reopen the session.
    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(QStringLiteral("s1"), QStringLiteral("/t/s1.jsonl"), claudeRead(parsed, 10)));
    EXPECT_EQ(published(QStringLiteral("s1")).state, SessionState::completed);
    EXPECT_EQ(traceLines(QStringLiteral("claudeFromJSONL completed-session working suppressed sid=s1")), 1);

    // The hook activity lies 2 s after the completion. That is evidence of new work, and the very
    // read that was suppressed a moment ago now makes the session active.
    model->sessionStore().set(QStringLiteral("s1"), &ActivationNotes::hookActivityAt, completed.completedAt->addSecs(2));
    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(QStringLiteral("s1"), QStringLiteral("/t/s1.jsonl"), claudeRead(parsed, 10)));
    const ConversationInfo active = published(QStringLiteral("s1"));
    EXPECT_EQ(active.state, SessionState::active);
    EXPECT_EQ(active.lastMsgType, QStringLiteral("working"));
    EXPECT_FALSE(active.completedAt);
    // The finished answer is remembered when the session becomes active again, so that it can be
    // told apart from the answer the new work will bring.
    EXPECT_EQ(model->sessionStore().notes(QStringLiteral("s1")).activation.answerBefore.value_or(QString()),
              QStringLiteral("Fixed."));
}

TEST_F(TranscriptTransitionsTest, WorkingTurnIsWrittenOnceAndMirroredWithItsLiveStatus)
{
    publish({claudeRecord(QStringLiteral("s1"), SessionState::idle)});
    ParsedMessages parsed = claudeParse(QStringLiteral("working"), QStringLiteral("Add tests"), std::nullopt);
    parsed.lastUserMessageTime = clock->now().addSecs(-2);
    parsed.lastToolUse = QStringLiteral("Bash make");
    parsed.outputTokens = 40;

    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(QStringLiteral("s1"), QStringLiteral("/t/s1.jsonl"), claudeRead(parsed)));
    drain();
    EXPECT_EQ(published(QStringLiteral("s1")).lastUserMessage, QStringLiteral("Add tests"));
    // The live status counts from the prompt, 2 s before now, and not from the moment the
    // transcript was read; otherwise the time shown would start late.
    ASSERT_EQ(mirror.liveStatusStarts, QList<QDateTime>{*parsed.lastUserMessageTime});
    EXPECT_EQ(mirror.count(QStringLiteral("scheduleTurnsSync")), 1);

    // The same turn read again only points at the session; one more token writes it again.
    mirror.calls.clear();
    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(QStringLiteral("s1"), QStringLiteral("/t/s1.jsonl"), claudeRead(parsed)));
    drain();
    EXPECT_TRUE(mirror.calls.isEmpty());
    // A single extra output token, 41 instead of 40, makes the read differ from what is on record,
    // which is enough for another write and another sync.
    parsed.outputTokens = 41;
    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(QStringLiteral("s1"), QStringLiteral("/t/s1.jsonl"), claudeRead(parsed)));
    drain();
    EXPECT_EQ(mirror.count(QStringLiteral("syncActiveSession")), 1);
    EXPECT_EQ(published(QStringLiteral("s1")).outputTokens, 41);
}

TEST_F(TranscriptTransitionsTest, OlderParseKeepsThePromptOnRecordAndAPendingQuestionKeepsItsLiveStatus)
{
    ConversationInfo active = claudeRecord(QStringLiteral("s1"), SessionState::active);
    active.lastMsgType = QStringLiteral("working");
    publish({active});
    model->sessionStore().set(QStringLiteral("s1"), &QuestionNotes::askedAt, model->clock()->now());
    ParsedMessages parsed = claudeParse(QStringLiteral("working"), QStringLiteral("Earlier prompt"), std::nullopt);
    // The parsed prompt is 600 ms older than the one on record, so it must not replace it. The
    // tool from the same read is still taken over: prompt and progress are judged separately.
    parsed.lastUserMessageTime = active.lastUserMessageTime->addMSecs(-600);
    parsed.lastToolUse = QStringLiteral("Read a.txt");

    EXPECT_TRUE(model->lifecycle().claudeTurns().applyRead(QStringLiteral("s1"), QStringLiteral("/t/s1.jsonl"), claudeRead(parsed)));
    drain();
    EXPECT_EQ(published(QStringLiteral("s1")).lastUserMessage, QStringLiteral("Fix the build"));
    EXPECT_EQ(published(QStringLiteral("s1")).lastToolUse, QStringLiteral("Read a.txt"));
    // A session with an unanswered question is mirrored as it stands, without the sync that would
    // start a running status over the question.
    EXPECT_EQ(mirror.count(QStringLiteral("syncActiveSession")), 0);
    EXPECT_EQ(mirror.count(QStringLiteral("syncSessionImmediately")), 1);
    EXPECT_EQ(traceLines(QStringLiteral("claudeFromJSONL sid=s1 -> active hasPendingQuestion=true")), 1);
}

// ---- Codex: finished turns ----------------------------------------------------------------------

class CodexTranscriptTest : public TranscriptTransitionsTest {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, since copying the recording and reading it use the
        // temporary home and the clock.
        TranscriptTransitionsTest::SetUp();
        rollout = copyRecording(QStringLiteral("codex-tui/sessions/2026/12/13/") + kCodexRollout,
                                QStringLiteral(".codex/sessions/2026/12/13/") + kCodexRollout);
        // Read once from the real recording and then varied by the tests, so each variant differs
        // from a true rollout only in the fields a test changes.
        recorded = TranscriptReads::readCodexRollout(rollout, false, clock->now());
    }

    ConversationInfo codexRecord(SessionState state) const
    {
        ConversationInfo c = sessionRecord(kCodexSession, clock->now().addSecs(-5), state);
        c.agentType = AgentType::codex;
        c.sessionFile = rollout;
        c.lastUserMessage = QStringLiteral("Create hello.txt");
        // The record carries the rollout's own prompt time, so by default a finished read belongs
        // to the listed turn. Tests that need a newer turn move this time forward.
        c.lastUserMessageTime = recorded.state.lastUserMessageTime;
        return c;
    }

    /// The recorded rollout read as a turn still running, with a new prompt.
    CodexRolloutRead workingRead(const QString& user) const
    {
        // Works on a copy, so `recorded` stays finished for later use in the same test. The
        // prompt's time becomes now, which makes it newer than any completion set in the past.
        CodexRolloutRead read = recorded;
        read.state.isDone = false;
        read.state.user = user;
        read.state.assistant.reset();
        read.state.lastUserMessageTime = clock->now();
        return read;
    }

    QString rollout;
    CodexRolloutRead recorded;
};

TEST_F(CodexTranscriptTest, RecordedFinishedTurnCompletesTheListedSession)
{
    ASSERT_TRUE(recorded.state.isDone);
    ConversationInfo listed = codexRecord(SessionState::active);
    // The list holds 5000 more input tokens than the rollout reports, so that taking over the
    // smaller number would show.
    listed.inputTokens = recorded.state.inputTokens + 5000;
    publish({listed});
    model->sessionStore().set(kCodexSession, &ActivationNotes::at, clock->now());

    EXPECT_TRUE(model->lifecycle().codexTurns().applyFinished(kCodexSession, rollout, recorded));
    drain();
    const ConversationInfo done = published(kCodexSession);
    EXPECT_EQ(done.state, SessionState::completed);
    EXPECT_EQ(done.lastMsgType, QStringLiteral("done"));
    EXPECT_EQ(done.lastAssistantMessage, QStringLiteral("Created hello.txt containing hello."));
    // The same turn's counts never shrink.
    EXPECT_EQ(done.inputTokens, listed.inputTokens);
    EXPECT_FALSE(model->sessionStore().notes(kCodexSession).activation.at.has_value());
    EXPECT_EQ(model->doneCards().cards().size(), 1);
    EXPECT_EQ(mirror.finishedTurns, QList<ConversationInfo>{done});

    // Already completed: nothing changes, whatever the rollout says.
    mirror.calls.clear();
    EXPECT_TRUE(model->lifecycle().codexTurns().applyFinished(kCodexSession, rollout, recorded));
    drain();
    EXPECT_TRUE(mirror.calls.isEmpty());
}

TEST_F(CodexTranscriptTest, FinishedTurnsThatAreDeclined)
{
    ConversationInfo claude = codexRecord(SessionState::active);
    claude.agentType = AgentType::claude;
    publish({claude});
    // Three reads are turned away: one whose turn is not done, one that was cancelled, and the
    // plain finished one, which elsewhere completes a Codex record but is refused here because the
    // record belongs to Claude.
    EXPECT_FALSE(model->lifecycle().codexTurns().applyFinished(kCodexSession, rollout, workingRead(QStringLiteral("x"))));
    CodexRolloutRead cancelled = recorded;
    cancelled.state.wasCancelled = true;
    EXPECT_FALSE(model->lifecycle().codexTurns().applyFinished(kCodexSession, rollout, cancelled));
    EXPECT_FALSE(model->lifecycle().codexTurns().applyFinished(kCodexSession, rollout, recorded));
    EXPECT_EQ(published(kCodexSession), claude);

    // A "done" of an earlier, different turn while a newer one runs.
    ConversationInfo newer = codexRecord(SessionState::active);
    newer.lastUserMessage = QStringLiteral("Now delete it");
    // Both the text and the time differ: the listed prompt is 5 s later than the rollout's.
    // Accepting the older finish would end the turn that is running now.
    newer.lastUserMessageTime = recorded.state.lastUserMessageTime->addSecs(5);
    publish({newer});
    EXPECT_FALSE(model->lifecycle().codexTurns().applyFinished(kCodexSession, rollout, recorded));
    EXPECT_EQ(published(kCodexSession).state, SessionState::active);
}

TEST_F(CodexTranscriptTest, UnlistedFinishedTurnIsListedWhileFreshAndAnIdleOneRaisesNoCard)
{
    CodexRolloutRead stale = recorded;
    // At 121 s the unknown session is not listed, although the call still returns true. The read
    // that follows is 119 s old and does get listed.
    stale.modified = clock->now().addSecs(-121);
    EXPECT_TRUE(model->lifecycle().codexTurns().applyFinished(kCodexSession, rollout, stale));
    EXPECT_TRUE(model->sessionStore().published().isEmpty());

    CodexRolloutRead fresh = recorded;
    fresh.modified = clock->now().addSecs(-119);
    fresh.state.lastUserMessageTime = clock->now().addSecs(-100);
    // The folder can come from the turn or from the rollout's header. Both are removed to reach
    // the last resort, the directory that holds the rollout itself.
    fresh.state.cwd.reset();
    fresh.meta.cwd.reset();
    EXPECT_TRUE(model->lifecycle().codexTurns().applyFinished(kCodexSession, rollout, fresh));
    const ConversationInfo placeholder = published(kCodexSession);
    EXPECT_EQ(placeholder.state, SessionState::completed);
    EXPECT_EQ(placeholder.projectPath, QFileInfo(rollout).path());
    EXPECT_EQ(model->doneCards().cards().size(), 1) << "a Codex answer needs no reread";
    // Claude's interrupted turn leaves this note set to wait for an answer. A Codex rollout brings
    // its answer with it, so nothing remains to be verified.
    EXPECT_FALSE(model->sessionStore().notes(kCodexSession).done.verificationPending);

    // Listed but idle, not recently activated: completed without a card.
    ConversationInfo idle = codexRecord(SessionState::idle);
    publish({idle});
    // The fresh turn above left notes and a card for the same session id. They are cleared so that
    // the empty card list at the end can only mean the idle turn raised none.
    model->sessionStore().reset(kCodexSession, &DoneCardNotes::verificationPending);
    model->doneCards().setCards({});
    EXPECT_TRUE(model->lifecycle().codexTurns().applyFinished(kCodexSession, rollout, recorded));
    EXPECT_EQ(published(kCodexSession).state, SessionState::completed);
    EXPECT_TRUE(model->doneCards().cards().isEmpty());
    EXPECT_EQ(traceLines(QStringLiteral("codexCompletedFromJSONL idle transition suppressed sid=") + kCodexSession), 1);
}

// ---- Codex: working turns -----------------------------------------------------------------------

TEST_F(CodexTranscriptTest, WorkingTurnsThatDoNotActivate)
{
    publish({codexRecord(SessionState::idle)});
    const ConversationInfo before = published(kCodexSession);
    CodexRolloutRead escalation = workingRead(QStringLiteral("Run it"));
    escalation.state.pendingPermission = ConversationReader::CodexPermissionPending{.callId = QStringLiteral("c1")};
    // None of these starts a turn: the first is already finished, the second has only white space
    // as its prompt, and the third waits for a permission, which is not work in progress.
    for (const CodexRolloutRead& read : {recorded, workingRead(QStringLiteral("  \n")), escalation})
        EXPECT_FALSE(model->lifecycle().codexTurns().applyWorking(kCodexSession, rollout, read));
    // A remembered stop blocks activation even though it is 500 s old and the prompt's time is
    // now. The age of the stop does not lift it here.
    model->stops().remember(kCodexSession, clock->now().addSecs(-500));
    EXPECT_FALSE(model->lifecycle().codexTurns().applyWorking(kCodexSession, rollout, workingRead(QStringLiteral("Run it"))));
    EXPECT_EQ(published(kCodexSession), before);
}

TEST_F(CodexTranscriptTest, NewUserTurnActivatesOnceAndARepeatOnlyPointsAtIt)
{
    ConversationInfo completed = codexRecord(SessionState::completed);
    completed.completedAt = clock->now().addSecs(-30);
    completed.lastAssistantMessage = QStringLiteral("Created hello.txt containing hello.");
    publish({completed});
    model->sessionStore().set(kCodexSession, &DoneCardNotes::verificationPending, true);

    // The prompt is 30 s later than the completion, so this is clearly a new turn and may reopen
    // the finished session.
    const CodexRolloutRead read = workingRead(QStringLiteral("Now delete it"));
    EXPECT_TRUE(model->lifecycle().codexTurns().applyWorking(kCodexSession, rollout, read));
    drain();
    const ConversationInfo active = published(kCodexSession);
    EXPECT_EQ(active.state, SessionState::active);
    EXPECT_EQ(active.lastUserMessage, QStringLiteral("Now delete it"));
    EXPECT_FALSE(active.lastAssistantMessage);
    EXPECT_TRUE(active.lastEntryIsUser);
    // The check of the previous answer is called off, as it would otherwise be made against a
    // session that has moved on to another turn.
    EXPECT_FALSE(model->sessionStore().notes(kCodexSession).done.verificationPending);
    EXPECT_EQ(model->sessionStore().notes(kCodexSession).activation.answerBefore.value_or(QString()),
              QStringLiteral("Created hello.txt containing hello."));
    EXPECT_EQ(mirror.liveStatusStarts, QList<QDateTime>{*read.state.lastUserMessageTime});
    EXPECT_EQ(mirror.count(QStringLiteral("scheduleTurnsSync")), 1);

    mirror.calls.clear();
    // Repeats of the same turn are spaced out in time. After 1 s the read is accepted without a
    // mirror call; at 2.5 s after the activation the session is synced again.
    advance(1);
    EXPECT_TRUE(model->lifecycle().codexTurns().applyWorking(kCodexSession, rollout, read));
    drain();
    EXPECT_TRUE(mirror.calls.isEmpty());
    advance(1.5);
    EXPECT_TRUE(model->lifecycle().codexTurns().applyWorking(kCodexSession, rollout, read));
    drain();
    EXPECT_EQ(mirror.count(QStringLiteral("syncActiveSession")), 1);
}

TEST_F(CodexTranscriptTest, CompletionThatFollowsTheUserMessageKeepsTheSessionCompleted)
{
    ConversationInfo completed = codexRecord(SessionState::completed);
    completed.completedAt = clock->now();
    publish({completed});
    CodexRolloutRead read = workingRead(QStringLiteral("Now delete it"));
    // The prompt is dated one second after the completion, yet the session stays completed. A gap
    // this small does not count as a new turn, while the 30 s of the activation test does.
    read.state.lastUserMessageTime = clock->now().addMSecs(1000);
    EXPECT_TRUE(model->lifecycle().codexTurns().applyWorking(kCodexSession, rollout, read));
    EXPECT_EQ(published(kCodexSession).state, SessionState::completed);
    EXPECT_EQ(traceLines(QStringLiteral("codexActiveFromJSONL completed-session suppressed sid=") + kCodexSession), 1);
}

// ---- Every written file: the one decision --------------------------------------------------------

TEST_F(TranscriptTransitionsTest, FileNamesGiveTheirSessionIds)
{
    // A rollout is known by the UUID in its name, with anything after it dropped, and without a
    // UUID the whole name is used. A Gemini .json chat gives only its last part, ab12cd34, but the
    // same name with .jsonl is not treated that way and stays whole.
    const struct {
        const char* path;
        const char* sessionId;
    } cases[] = {
        {"/h/.codex/sessions/rollout-2026-12-13T18-27-47-01a270a9-35ce-76c0-ac91-358373279a67.jsonl",
         "01a270a9-35ce-76c0-ac91-358373279a67"},
        {"/h/.codex/sessions/rollout-2026-12-13T18-27-47-01a270a9-35ce-76c0-ac91-358373279a67-extra.jsonl",
         "01a270a9-35ce-76c0-ac91-358373279a67"},
        {"/h/rollout-word.jsonl", "rollout-word"},
        {"/h/.gemini/tmp/x/chats/session-2026-12-13T18-27-ab12cd34.json", "ab12cd34"},
        {"/h/chats/session-2026-12-13T18-27-ab12cd34.jsonl", "session-2026-12-13T18-27-ab12cd34"},
        {"/h/.claude/projects/-p/s/subagents/agent-a1.jsonl", "agent-a1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TranscriptFileFacts::fromPath(QLatin1String(c.path)).sessionId, QLatin1String(c.sessionId)) << c.path;
    // These two checks pick rows by position, so adding a row to the table before them or
    // reordering it would silently test other paths. A subagent's file still counts as a Claude
    // transcript.
    EXPECT_TRUE(TranscriptFileFacts::fromPath(QLatin1String(cases[5].path)).isClaudeTranscript());
    EXPECT_FALSE(TranscriptFileFacts::fromPath(QLatin1String(cases[4].path)).isClaudeTranscript());
}

TEST_F(TranscriptTransitionsTest, OtherAgentsFileOfAnUnlistedOrStoppedSession)
{
    const auto file = TranscriptFileFacts::fromPath(QStringLiteral("/h/.copilot/session-state/s9.jsonl"));
    // No rollout read is passed, since only Codex files have one. For an unlisted session there is
    // no record to update, so the change is answered with a refresh and a false result.
    EXPECT_FALSE(model->lifecycle().applySessionFileParse(file, nullptr, false));
    EXPECT_TRUE(model->refreshCoordinator().lastRefresh());

    publish({claudeRecord(QStringLiteral("s9"), SessionState::active)});
    model->stops().remember(QStringLiteral("s9"), clock->now());
    EXPECT_TRUE(model->lifecycle().applySessionFileParse(file, nullptr, false));
    // The list is compared whole, so one delayed sync is the only mirror call a stopped session's
    // file may cause. The record is not made active by late writes.
    EXPECT_EQ(mirror.calls, QStringList{QStringLiteral("scheduleTurnsSync s9 200")});
}

TEST_F(TranscriptTransitionsTest, PermissionStateSessionWorksAgainWhenItsFileGrows)
{
    ConversationInfo waiting = claudeRecord(QStringLiteral("s1"), SessionState::permission);
    waiting.permissionTool = QStringLiteral("Bash");
    waiting.lastAssistantMessage = QStringLiteral("May I?");
    publish({waiting});
    const auto file = TranscriptFileFacts::fromPath(QStringLiteral("/h/.factory/sessions/s1.jsonl"));

    // Not in the permission bookkeeping: rebuilt as working, once within 2 s.
    EXPECT_FALSE(model->lifecycle().applySessionFileParse(file, nullptr, false));
    // A session waiting for permission whose file grows has evidently gone on. As no notes back
    // the waiting state, the record is rebuilt, and the old question and the tool it asked about
    // are dropped.
    const ConversationInfo working = published(QStringLiteral("s1"));
    EXPECT_EQ(working.state, SessionState::active);
    EXPECT_EQ(working.lastMsgType, QStringLiteral("working"));
    EXPECT_FALSE(working.lastAssistantMessage);
    EXPECT_FALSE(working.permissionTool);

    // In it and answered with no card left: active at once, and mirrored at once.
    publish({waiting});
    // Both notes are needed for this route: a card was shown, and it has been answered since. The
    // record then only changes state, which is why its last message survives here but not in the
    // rebuild.
    model->sessionStore().set(QStringLiteral("s1"), &PermissionCardNotes::shown, true);
    model->sessionStore().set(QStringLiteral("s1"), &ResolutionNotes::sinceLastCard, true);
    EXPECT_FALSE(model->lifecycle().applySessionFileParse(file, nullptr, false));
    drain();
    EXPECT_EQ(published(QStringLiteral("s1")).state, SessionState::active);
    EXPECT_EQ(published(QStringLiteral("s1")).lastAssistantMessage, QStringLiteral("May I?"));
    EXPECT_FALSE(model->sessionStore().notes(QStringLiteral("s1")).card.shown);
    EXPECT_EQ(mirror.count(QStringLiteral("syncSessionImmediately")), 1);
}

TEST_F(TranscriptTransitionsTest, CompactingDisplayEndsOnFileActivityAfterThreeSeconds)
{
    publish({claudeRecord(QStringLiteral("s1"), SessionState::active)});
    model->compaction().start({{QStringLiteral("session_id"), QStringLiteral("s1")}}, QStringLiteral("PreCompact"));
    const auto file = TranscriptFileFacts::fromPath(QStringLiteral("/h/.factory/sessions/s1.jsonl"));
    // File activity ends the display only from 3 s after its start. At 2900 ms the write is
    // ignored, and 100 ms later, at exactly 3000 ms, it counts. The first write does not restart
    // the wait, or the second would come too early.
    clock->advance(std::chrono::milliseconds(2900));
    model->lifecycle().applySessionFileParse(file, nullptr, false);
    EXPECT_TRUE(model->sessionStore().isCompacting(QStringLiteral("s1")));
    clock->advance(std::chrono::milliseconds(100));
    model->lifecycle().applySessionFileParse(file, nullptr, false);
    EXPECT_FALSE(model->sessionStore().isCompacting(QStringLiteral("s1")));
}

TEST_F(CodexTranscriptTest, RolloutRouteStopsAtTheFirstHandlerThatTakesIt)
{
    const auto file = TranscriptFileFacts::fromPath(rollout);
    publish({codexRecord(SessionState::active)});
    CodexRolloutRead escalation = workingRead(QStringLiteral("Run it"));
    escalation.state.pendingPermission = ConversationReader::CodexPermissionPending{.callId = QStringLiteral("c1")};
    codexChecks.takesFileWatch.insert(kCodexSession);
    EXPECT_TRUE(model->lifecycle().applySessionFileParse(file, &escalation, false));
    EXPECT_EQ(codexChecks.fileWatchCalls, QStringList{kCodexSession});

    // Not taken by the permission detection and nothing to activate: still the rollout's alone.
    codexChecks.takesFileWatch.clear();
    codexChecks.fileWatchCalls.clear();
    // These two flags say that the scan for MCP calls ran and that the end of the file shows one
    // resolved. They add the second entry to the log, after the permission check has passed the
    // change on.
    escalation.mcpScanRan = true;
    escalation.tailShowsMcpResolution = true;
    // The result is true even though no handler took the change. A rollout never falls through to
    // the handling of other agents' files, which might make the session active for growing.
    EXPECT_TRUE(model->lifecycle().applySessionFileParse(file, &escalation, false));
    EXPECT_EQ(codexChecks.fileWatchCalls,
              (QStringList{kCodexSession, QStringLiteral("mcp-resolve ") + kCodexSession}));
    // The pending permission neither completes the session nor changes its state through the
    // working route.
    EXPECT_EQ(published(kCodexSession).state, SessionState::active);
}

// ---- Codex: a turn the user interrupts ----------------------------------------------------------

namespace {

const QString kInterruptedSession = QStringLiteral("01a283dd-231a-7082-8972-39cf9c437fd5");
const QString kInterruptedRollout =
    QStringLiteral("rollout-2026-12-17T11-57-17-01a283dd-231a-7082-8972-39cf9c437fd5.jsonl");

}  // namespace

/// The recorded rollout of a turn interrupted during a shell command, written row by row into
/// the temporary home with its times moved to the fake clock, each write handled as the
/// transcript watcher hands it over.
class CodexInterruptTest : public TranscriptTransitionsTest {
protected:
    void SetUp() override
    {
        TranscriptTransitionsTest::SetUp();
        QFile file(agentRecording(QStringLiteral("codex-tui-interrupt/") + kInterruptedRollout));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Splitting keeps the rows without their line ends, and each is given one again when
        // written. The tests address rows by their index here, so the recording's row order
        // matters.
        rows = file.readAll().split('\n');
        rollout = tempHome.write(QStringLiteral(".codex/sessions/2026/12/17/") + kInterruptedRollout, {});
        // Needs the rows loaded just before. Together with the clock's starting time it forms the
        // fixed pair from which each moved time is worked out.
        recordedStart = rowTime(0);
        clockStart = clock->now();
    }

    [[nodiscard]] QDateTime rowTime(qsizetype index) const
    {
        // The stamp is looked for only at the very start of the row, so a time nested deeper
        // cannot be picked up by mistake. A row without one, or an index past the end, gives an
        // invalid time.
        static const QRegularExpression stamp(QStringLiteral("^\\{\"timestamp\":\"([^\"]+)\""));
        const auto match = stamp.match(QString::fromUtf8(rows.value(index)));
        return QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
    }

    /// Moves the clock to the recorded time of row `to - 1`, appends rows [from, to) and hands
    /// the change over.
    void writeRows(qsizetype from, qsizetype to)
    {
        // A row recorded 4 s after the first belongs at 4 s after the clock's start, and the clock
        // is moved by whatever is missing. The lower limit of 0 matters because each write ends
        // with a small advance, which can already have carried the clock past the next row's time.
        clock->advance(std::chrono::milliseconds(
            std::max<qint64>(0, clock->now().msecsTo(clockStart.addMSecs(recordedStart.msecsTo(rowTime(to - 1)))))));
        QFile file(rollout);
        ASSERT_TRUE(file.open(QIODevice::Append));
        for (qsizetype i = from; i < to; ++i) {
            const QDateTime moved = clockStart.addMSecs(recordedStart.msecsTo(rowTime(i)));
            // The row is copied before its time is replaced, so `rows` keeps the recorded times
            // and rowTime still works for later calls. The replacement covers each occurrence of
            // that exact time in the row.
            QByteArray row = rows.at(i);
            row.replace(rowTime(i).toUTC().toString(Qt::ISODateWithMs).toUtf8(),
                        moved.toUTC().toString(Qt::ISODateWithMs).toUtf8());
            file.write(row + '\n');
        }
        // Closing puts the appended rows on disk. The read below opens the rollout by its path and
        // could otherwise miss the last of them.
        file.close();
        advance(0.1);
        // The whole rollout is read afresh after each write, so the state always comes from all
        // rows so far and not just from the ones added.
        const CodexRolloutRead read = TranscriptReads::readCodexRollout(rollout, false, clock->now());
        model->lifecycle().applySessionFileParse(TranscriptFileFacts::fromPath(rollout), &read, false);
        drain();
    }

    QList<QByteArray> rows;
    QString rollout;
    QDateTime recordedStart;
    QDateTime clockStart;
};

TEST_F(CodexInterruptTest, InterruptedShellCommandEndsTheTurnAtItsAbort)
{
    // The row ranges below are tied to this recording. Checking row 16 first makes a changed
    // recording fail here, with a clear cause, and not in a later state check.
    ASSERT_TRUE(rows.value(16).contains("\"type\":\"turn_aborted\""));
    writeRows(0, 13);  // the prompt, the answer's first words and the shell command
    ASSERT_EQ(published(kInterruptedSession).state, SessionState::active);
    // The aborted output and the note about it are not yet the end of the turn. The session stays
    // active until the rollout itself says that the turn was aborted.
    writeRows(13, 16);  // the command's "aborted by user" output and the harness's note of it
    ASSERT_EQ(published(kInterruptedSession).state, SessionState::active);

    writeRows(16, 17);  // turn_aborted
    const ConversationInfo cancelled = published(kInterruptedSession);
    EXPECT_EQ(cancelled.state, SessionState::completed);
    // An interrupted Codex turn is marked "cancelled", while an interrupted Claude turn reads
    // "done" with the interrupt marker as its prompt. Code that looks for interrupted turns has to
    // know both forms.
    EXPECT_EQ(cancelled.lastMsgType, QStringLiteral("cancelled"));
    EXPECT_FALSE(cancelled.lastToolUse);
    EXPECT_TRUE(model->doneCards().cards().isEmpty()) << "an interrupted turn raises no done card";

    // The aborted command's late report starts no new turn.
    writeRows(17, 18);
    EXPECT_EQ(published(kInterruptedSession).state, SessionState::completed);
}
