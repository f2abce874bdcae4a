// Recorded hook runs played against the session model on the fake clock: what prompts, tools,
// stops, interrupts, compactions and sub-agents do to the published sessions.

#include "LifecycleFixture.h"

#include "session/CompactionDisplay.h"
#include "session/DoneCardQueue.h"
#include "session/DoneTurnGate.h"
#include "session/SessionLifecycle.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"
#include "session/TurnEnds.h"
#include "transcripts/codex/CodexRollouts.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The id doubles as the transcript's file name, so SetUp builds both the recording path and the
// copy's path from it.
const QString kClaudeTuiSession = QStringLiteral("22924636-fa97-44e6-a966-4436db9fafe9");
const QString kCodexInterruptSession = QStringLiteral("01a27197-0328-7461-8e1c-af648120e3f9");
const QString kSubagentSession = QStringLiteral("8afa5a2a-a067-42f6-86d9-b08a30ee876e");

/// The payload with its transcript path moved to `transcript`.
QJsonObject withTranscript(QJsonObject payload, const QString& transcript)
{
    // insert() overwrites the recorded path. The payload is taken by value, so the caller's object
    // keeps its own path and can be reused.
    payload.insert(QStringLiteral("transcript_path"), transcript);
    return payload;
}

}  // namespace

// Starts each test with one idle Claude session that already has an answer and points at a private
// copy of the recorded transcript. Tests may therefore truncate, append to or restamp the file.
class ClaudeRunTest : public LifecycleTest {
protected:
    // The base fixture is set up first, because the lines after it work through its clock, model
    // and file copies.
    void SetUp() override
    {
        LifecycleTest::SetUp();
        transcript = copyRecording(QStringLiteral("claude-tui/transcripts/-home-dev-project/") + kClaudeTuiSession +
                                       QStringLiteral(".jsonl"),
                                   QStringLiteral(".claude/projects/-home-dev-project/") + kClaudeTuiSession +
                                       QStringLiteral(".jsonl"));
        // The record is dated 30 s before the fake now, so a prompt sent by a test is newer than
        // anything the session has.
        ConversationInfo listed = sessionRecord(kClaudeTuiSession, clock->now().addSecs(-30), SessionState::idle);
        listed.projectPath = QStringLiteral("/home/dev/project");
        listed.sessionFile = transcript;
        listed.agentType = AgentType::claude;
        // A known text to follow: activation moves it into the answerBefore note, and a rollback
        // must put it back on the published record.
        listed.lastAssistantMessage = QStringLiteral("Earlier answer");
        model->sessionStore().setPublished({listed});
    }

    QString transcript;
};

// Plays the recorded hooks in order, one fake second apart. Hooks outside the three branches still
// count as activity and still move the clock.
TEST_F(ClaudeRunTest, PromptToolPermissionAndStopFromTheRecordedRun)
{
    for (const RecordedHook& hook : recordedHooks(QStringLiteral("claude-tui"))) {
        const QJsonObject payload = withTranscript(hook.payload, transcript);
        // As the dispatcher does before it hands an event on.
        model->sessionStore().set(kClaudeTuiSession, &ActivationNotes::hookActivityAt, clock->now());
        if (hook.event == QLatin1String("UserPromptSubmit")) {
            EXPECT_TRUE(activate(payload));
            const ConversationInfo active = published(kClaudeTuiSession);
            EXPECT_EQ(active.state, SessionState::active);
            EXPECT_EQ(active.lastUserMessage, QStringLiteral("Create hello.txt and notes.md"));
            // The old answer leaves the published record as soon as the new prompt activates, so
            // the session never shows it as the reply to that prompt. The note checked next keeps
            // it for a rollback.
            EXPECT_FALSE(active.lastAssistantMessage);
            EXPECT_EQ(active.lastMsgType, QStringLiteral("working"));
            // value_or() turns a missing note into an empty string, which fails the comparison
            // instead of reading an empty optional.
            EXPECT_EQ(model->sessionStore().notes(kClaudeTuiSession).activation.answerBefore.value_or(QString()),
                      QStringLiteral("Earlier answer"));
            // This equality relies on the fake clock standing still between the activation and the
            // check.
            EXPECT_EQ(model->sessionStore().notes(kClaudeTuiSession).activation.promptSubmittedAt.value_or(QDateTime()),
                      clock->now());
        } else if (hook.event == QLatin1String("PostToolUse")) {
            // The flag tells whether the activity is a stop. With false, a compaction ends only
            // once it is three seconds old; with true it ends at once, as CompactionTest shows.
            model->compaction().endOnActivity(payload, false);
        } else if (hook.event == QLatin1String("Stop")) {
            // Any compaction is ended before the turn is marked done, so the session is no longer
            // compacting when its turn completes.
            model->compaction().endOnActivity(payload, true);
            model->turnEnds().markSessionsDone(payload);
        }
        advance(1);
    }
    // The stop carries the answer the transcript shows: the turn completes with its card at once.
    ASSERT_TRUE(waitUntil([&] { return model->sessionStore().notes(kClaudeTuiSession).stop.at.has_value(); }));
    EXPECT_EQ(published(kClaudeTuiSession).state, SessionState::completed);
    // This has to be an assertion that leaves the test, because first() on an empty list is not
    // allowed.
    ASSERT_EQ(model->doneCards().cards().size(), 1);
    EXPECT_EQ(model->doneCards().cards().first().lastAssistantMessage, QStringLiteral("Created hello.txt and notes.md."));
}

// Checks that shortening a long prompt does not cut through a character made of several code
// units.
TEST_F(ClaudeRunTest, AHugePromptKeepsOnlyWhatIsShownOfItWholeCharactersIncluded)
{
    // Both code points lie outside the basic plane and take two UTF-16 units each, so the text is
    // 199 + 4 = 203 units long. A cut at 200, 201 or 202 units would split the cluster; the test
    // expects all 203 to stay and none of the b's to follow.
    const QString shown = QString(199, u'a') + QStringLiteral("\U0001F44D\U0001F3FD");  // a cluster of four units
    QJsonObject prompt =
        withTranscript(recordedHook(QStringLiteral("claude-tui"), QStringLiteral("UserPromptSubmit")).payload, transcript);
    // Adds about two million units after the shown part. The outer QString() makes a real string
    // of the concatenation before it becomes a JSON value.
    prompt.insert(QStringLiteral("prompt"), QString(shown + QString(2 * 1024 * 1024, u'b')));
    // This goes in through handleEvent(), not the activate() helper, so there is no result to look
    // at and the test waits for the published state instead.
    model->handleEvent(QStringLiteral("UserPromptSubmit"), prompt);
    ASSERT_TRUE(waitUntil([&] { return published(kClaudeTuiSession).state == SessionState::active; }));
    EXPECT_EQ(published(kClaudeTuiSession).lastUserMessage, shown);
}

// A stop stamped earlier than the prompt belongs to a previous turn. It must neither close the new
// turn nor be reported as a stop without a session.
TEST_F(ClaudeRunTest, StopThatPredatesTheLatestPromptIsIgnored)
{
    const QJsonObject prompt = withTranscript(recordedHook(QStringLiteral("claude-tui"), QStringLiteral("UserPromptSubmit")).payload, transcript);
    QJsonObject stop = withTranscript(recordedHook(QStringLiteral("claude-tui"), QStringLiteral("Stop")).payload, transcript);
    ASSERT_TRUE(activate(prompt));
    // The stamp is in seconds with a fraction, five seconds before the prompt: a clock at
    // 1,000,000 ms gives 995.0.
    stop.insert(QStringLiteral("ts"), double(clock->now().toMSecsSinceEpoch()) / 1000.0 - 5);
    model->turnEnds().markSessionsDone(stop);
    // Waits for the trace of the refusal first. Without it, the missing stop note below could just
    // mean that the stop had not been handled yet.
    ASSERT_TRUE(waitUntil([&] { return traceLines(QStringLiteral("suppress stale Stop hook sid=")) == 1; }));
    EXPECT_FALSE(model->sessionStore().notes(kClaudeTuiSession).stop.at.has_value());
    EXPECT_EQ(mirror.count(QStringLiteral("markNoMatchDone")), 0);
}

// Claude runs its Stop hook before its last answer reaches the transcript: the stop carries the
// answer, and the turn completes with its card within a second of the answer, turn after turn. An
// answer that never reaches the transcript completes the turn from the stop after the rereads.
enum class AnswerRow { beforeStop, fiftyMsAfterStop, never };

// One timing of the answer's transcript rows against the stop, with the time the card may take.
struct StopBeforeAnswerCase {
    const char* name;
    AnswerRow row;
    // Fake-clock milliseconds, counted from the moment the rows are in the file, or from the
    // handled stop when they are held back.
    int cardWithinMs;
};

// Adds a writer for the transcript copy, so a test can let it grow in steps as a live session
// would.
class ClaudeRunStopBeforeAnswerTest : public ClaudeRunTest, public ::testing::WithParamInterface<StopBeforeAnswerCase> {
protected:
    // A failed ASSERT in here marks the test as failed but returns only from this helper; the
    // caller goes on.
    void appendRows(const QByteArray& rows)
    {
        // The file is closed, and with that flushed, when it goes out of scope, so the rows are on
        // disk before the caller's next step.
        QFile file(transcript);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(rows);
    }
};

// Takes the recording apart into rows and writes it back turn by turn, placing the answer before
// the stop, just after it, or only after the checks. Three turns in a row show that nothing left
// over from one turn holds up or stands in for the next.
TEST_P(ClaudeRunStopBeforeAnswerTest, EveryTurnCompletesWithItsCardInTime)
{
    // The recording's rows: the session's opening, one turn up to its last tool result, the
    // answer, and the rows after it.
    QFile recorded(transcript);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = recorded.readAll().split('\n');
    recorded.close();
    // The highest row read below is index 50, so at least 51 entries are needed.
    ASSERT_GE(rows.size(), 51);
    // Joins the half-open range [from, to) and puts back the newline that split() removed from
    // each row.
    const auto joined = [&](qsizetype from, qsizetype to) {
        QByteArray out;
        for (qsizetype i = from; i < to; ++i)
            out += rows.at(i) + '\n';
        return out;
    };
    // Pins the layout the fixed indexes depend on: row 44 must be the one that ends the turn. With
    // another recording the slices would no longer separate the tool results from the answer.
    ASSERT_TRUE(rows.at(44).contains("\"end_turn\""));
    // The copy is emptied only after its rows are in memory. Rows 0 to 4, the opening, are then
    // written once and not repeated per turn.
    ASSERT_TRUE(QFile::resize(transcript, 0));
    appendRows(joined(0, 5));

    const QJsonObject promptHook =
        withTranscript(recordedHook(QStringLiteral("claude-tui"), QStringLiteral("UserPromptSubmit")).payload, transcript);
    const QJsonObject stopHook =
        withTranscript(recordedHook(QStringLiteral("claude-tui"), QStringLiteral("Stop")).payload, transcript);
    const QByteArray recordedPrompt = "Create hello.txt and notes.md";
    const QByteArray recordedAnswer = "Created hello.txt and notes.md.";
    // Each turn gets its own texts. Turn 2 sends "Create hello.txt and notes.md (turn 2)" and
    // expects "Turn 2: Created hello.txt and notes.md.", so a card from turn 1 cannot pass for it.
    for (int turn = 1; turn <= 3; ++turn) {
        SCOPED_TRACE(turn);
        const QByteArray prompt = recordedPrompt + " (turn " + QByteArray::number(turn) + ")";
        const QByteArray answer = "Turn " + QByteArray::number(turn) + ": " + recordedAnswer;
        // Rows 5 to 43 carry the turn up to its last tool result, which leaves the transcript
        // exactly one answer short when the stop arrives.
        appendRows(joined(5, 44).replace(recordedPrompt, prompt));
        QJsonObject submit = promptHook;
        submit.insert(QStringLiteral("prompt"), QString::fromUtf8(prompt));
        ASSERT_TRUE(activate(submit));
        advance(1);

        const QByteArray answerRows = joined(44, 51).replace(recordedAnswer, answer);
        if (GetParam().row == AnswerRow::beforeStop)
            appendRows(answerRows);
        QJsonObject stop = stopHook;
        // The stop hook itself carries the answer. In the case where the rows are held back, this
        // is the only place the new text can come from.
        stop.insert(QStringLiteral("last_assistant_message"), QString::fromUtf8(answer));
        model->turnEnds().markSessionsDone(stop);
        // Lets the stop be worked on while the late answer is still missing; appending the rows
        // first would turn this case into the beforeStop one.
        drain();
        if (GetParam().row == AnswerRow::fiftyMsAfterStop) {
            clock->advance(std::chrono::milliseconds(50));
            appendRows(answerRows);
        }
        const QDateTime answered = clock->now();
        // Matches on id and exact text, not on the number of cards, because cards of earlier turns
        // may still be in the queue.
        const auto cardShown = [&] {
            const auto& cards = model->doneCards().cards();
            return std::any_of(cards.begin(), cards.end(), [&](const ConversationInfo& card) {
                return card.sessionId == kClaudeTuiSession && card.lastAssistantMessage == QString::fromUtf8(answer);
            });
        };
        // Moves on in steps of 50 ms until the card shows or the time is used up: about 20 steps
        // for 1000 ms and 50 for 2500 ms.
        while (!cardShown() && answered.msecsTo(clock->now()) < GetParam().cardWithinMs)
            advance(0.05);
        EXPECT_TRUE(cardShown()) << "no card " << answered.msecsTo(clock->now()) << " ms after the answer";
        const ConversationInfo done = published(kClaudeTuiSession);
        EXPECT_EQ(done.state, SessionState::completed);
        EXPECT_EQ(done.lastAssistantMessage, QString::fromUtf8(answer));
        advance(10);
        // The held-back rows are added once this turn has been judged, so the next turn builds on
        // a complete transcript.
        if (GetParam().row == AnswerRow::never)
            appendRows(answerRows);
    }
}

// A card from a transcript that has the answer gets 1000 ms; one that must fall back on the stop
// gets 2500 ms, to leave room for the rereads. GoogleTest allows no spaces or dashes in the
// generated names, hence the camel case.
INSTANTIATE_TEST_SUITE_P(Cases, ClaudeRunStopBeforeAnswerTest,
                         ::testing::Values(
                             StopBeforeAnswerCase{"answerLands50msAfterTheStop", AnswerRow::fiftyMsAfterStop, 1000},
                             StopBeforeAnswerCase{"answerWrittenBeforeTheStop", AnswerRow::beforeStop, 1000},
                             StopBeforeAnswerCase{"answerNeverWritten", AnswerRow::never, 2500}),
                         [](const auto& info) { return std::string(info.param.name); });

// An Esc right after the prompt: the transcript never shows it, so 12 s later the session goes
// back to what it was. Only a later hook event or a transcript that took the prompt keeps it.
struct RapidEscCase {
    const char* name;
    const char* prompt;
    // Stamps a hook event one second after the prompt.
    bool laterHookEvent;
    // Gives the transcript a newer modification time; its content stays as recorded.
    bool transcriptWritten;
    // Whether the activation is still there after the 12 s check.
    bool keeps;
};

class RapidEscTest : public ClaudeRunTest, public ::testing::WithParamInterface<RapidEscCase> {};

TEST_P(RapidEscTest, ActivationIsCommittedOrRolledBack)
{
    const RapidEscCase& c = GetParam();
    QJsonObject prompt = withTranscript(recordedHook(QStringLiteral("claude-tui"), QStringLiteral("UserPromptSubmit")).payload, transcript);
    // The transcript copy holds the recorded run, so the case's prompt text decides whether the
    // file can be seen to have taken this prompt.
    prompt.insert(QStringLiteral("prompt"), QString::fromUtf8(c.prompt));
    ASSERT_TRUE(activate(prompt));
    advance(1);
    if (c.laterHookEvent)
        model->sessionStore().set(kClaudeTuiSession, &ActivationNotes::hookActivityAt, clock->now());
    if (c.transcriptWritten) {
        QFile file(transcript);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // setFileTime() works only on an open file. The stamp lies two seconds after the fake now
        // and so clearly after the prompt.
        ASSERT_TRUE(file.setFileTime(clock->now().addSecs(2), QFileDevice::FileModificationTime));
    }
    // Together with the second above this makes 12.5 s, just past the 12 s check.
    advance(11.5);
    // Waits up to two real seconds for the worker threads; drain() then lets their results take
    // effect before the session is read.
    QThreadPool::globalInstance()->waitForDone(2000);
    drain();
    const ConversationInfo after = published(kClaudeTuiSession);
    if (c.keeps) {
        EXPECT_EQ(after.state, SessionState::active);
        EXPECT_TRUE(model->sessionStore().notes(kClaudeTuiSession).activation.at.has_value());
    } else {
        EXPECT_EQ(after.lastAssistantMessage, QStringLiteral("Earlier answer"));
        EXPECT_FALSE(model->sessionStore().notes(kClaudeTuiSession).activation.at.has_value());
        EXPECT_FALSE(model->sessionStore().notes(kClaudeTuiSession).activation.answerBefore.has_value());
        // The rollback has to reach the mirror too: the last record synced there must be idle
        // again, not the active one from the prompt.
        EXPECT_EQ(mirror.syncedSessions.last().state, SessionState::idle);
    }
}

// A newer file alone does not keep the activation (otherPromptInTranscript), and neither does the
// recorded prompt without a newer file (escBeforeTranscript). Both are needed, or else a later
// hook event.
INSTANTIATE_TEST_SUITE_P(
    Cases, RapidEscTest,
    ::testing::Values(RapidEscCase{"escBeforeTranscript", "Create hello.txt and notes.md", false, false, false},
                      RapidEscCase{"otherPromptInTranscript", "Something else entirely", false, true, false},
                      RapidEscCase{"laterHookEvent", "Create hello.txt and notes.md", true, false, true},
                      RapidEscCase{"transcriptTookPrompt", "Create hello.txt and notes.md", false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows the periodic look at the transcript after an activation: it goes on while the file gets
// newer and ends when the file stands still.
TEST_F(ClaudeRunTest, GuardChainFollowsWritesThenStopsAndOneActivationReplacesTheOther)
{
    const QJsonObject prompt = withTranscript(recordedHook(QStringLiteral("claude-tui"), QStringLiteral("UserPromptSubmit")).payload, transcript);
    ASSERT_TRUE(activate(prompt));
    ASSERT_TRUE(activate(prompt));  // a second prompt: still one chain
    // The handle stays open through the test, so the second restamp further down can use it as
    // well.
    QFile file(transcript);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(clock->now().addSecs(3), QFileDevice::FileModificationTime));
    advance(15);
    // Two chains would have left two lines here, one per prompt.
    EXPECT_EQ(traceLines(QStringLiteral("preActivation: JSONL active sid=")), 1);
    ASSERT_TRUE(file.setFileTime(clock->now().addSecs(4), QFileDevice::FileModificationTime));
    advance(15);
    // The count covers the whole test, so 2 means one further line since the first restamp.
    EXPECT_EQ(traceLines(QStringLiteral("preActivation: JSONL active sid=")), 2);
    advance(60);  // the transcript stands still: the chain ends, the guard stays for the handlers
    EXPECT_EQ(traceLines(QStringLiteral("preActivation: JSONL active sid=")), 2);
    EXPECT_TRUE(model->sessionStore().notes(kClaudeTuiSession).activation.answerBefore.has_value());
}

// The counterpart of the test above: with a transcript that never moves after the prompt, the
// guard is dropped instead of kept.
TEST_F(ClaudeRunTest, GuardIsClearedWhenTheTranscriptWasNeverWritten)
{
    ASSERT_TRUE(activate(
        withTranscript(recordedHook(QStringLiteral("claude-tui"), QStringLiteral("UserPromptSubmit")).payload, transcript)));
    // A hook event later than the prompt prevents the 12 s rollback, as in RapidEscTest. Otherwise
    // the rollback would clear answerBefore itself and hide what is tested here.
    model->sessionStore().set(kClaudeTuiSession, &ActivationNotes::hookActivityAt,
                              clock->now().addSecs(1));  // keep the activation
    advance(15);
    EXPECT_EQ(traceLines(QStringLiteral("clearing guard")), 1);
    EXPECT_FALSE(model->sessionStore().notes(kClaudeTuiSession).activation.answerBefore.has_value());
}

// Built-in commands start no turn, so the session must stay as it was, while /clear leaves a note
// of the folder it was used in.
TEST_F(ClaudeRunTest, BuiltinCommandsActivateNothingAndClearRecordsTheFolder)
{
    QJsonObject prompt = withTranscript(recordedHook(QStringLiteral("claude-tui"), QStringLiteral("UserPromptSubmit")).payload, transcript);
    // The first has an argument after the command and the second an underscore in its name; both
    // must still be recognised.
    for (const char* text : {"/clear now", "/pr_comments"}) {
        prompt.insert(QStringLiteral("prompt"), QString::fromUtf8(text));
        EXPECT_FALSE(activate(prompt)) << text;
    }
    EXPECT_EQ(published(kClaudeTuiSession).state, SessionState::idle);
    EXPECT_EQ(model->sessionStore().notes(kClaudeTuiSession).cleared.value_or(ClearedSession{}).cwd,
              QStringLiteral("/home/dev/project"));
    drain();
    // Two commands were refused but only one record was synced. It says completed, although the
    // published session is still idle.
    ASSERT_EQ(mirror.syncedSessions.size(), 1);
    EXPECT_EQ(mirror.syncedSessions.first().state, SessionState::completed);
    // The match is case-sensitive: "/Clear" counts as an ordinary prompt and activates the
    // session.
    prompt.insert(QStringLiteral("prompt"), QStringLiteral("/Clear"));
    EXPECT_TRUE(activate(prompt));
}

// A prompt for a session that is not in the list still activates. With a transcript path it gets a
// placeholder record; without one the activation is kept as pending.
TEST_F(LifecycleTest, UnlistedSessionsBecomePlaceholdersOrPendingActivations)
{
    // The recording is copied under a new file name, and the placeholder is later looked up by the
    // id in that name.
    const QString rollout = copyRecording(
        QStringLiteral("codex-tui/sessions/2026/12/13/") +
            QDir(agentRecording(QStringLiteral("codex-tui/sessions/2026/12/13"))).entryList({QStringLiteral("*.jsonl")}).first(),
        QStringLiteral(".codex/sessions/2026/12/13/rollout-2026-12-13T22-46-00-01a27196-0000-7000-8000-000000000001.jsonl"));
    QJsonObject prompt = recordedHook(QStringLiteral("codex-tui"), QStringLiteral("UserPromptSubmit")).payload;
    prompt.insert(QStringLiteral("transcript_path"), rollout);
    ASSERT_TRUE(activate(prompt));
    const ConversationInfo placeholder = published(QStringLiteral("01a27196-0000-7000-8000-000000000001"));
    EXPECT_EQ(placeholder.agentType, AgentType::codex);
    EXPECT_EQ(placeholder.state, SessionState::active);
    EXPECT_EQ(placeholder.projectPath, QStringLiteral("/home/dev/project"));

    // This payload has neither transcript nor folder, so it offers nothing to fill a placeholder
    // with.
    const QJsonObject phone{{QStringLiteral("session_id"), QStringLiteral("phone-session")},
                            {QStringLiteral("prompt"), QStringLiteral("hello")}};
    EXPECT_TRUE(activate(phone));
    EXPECT_TRUE(model->sessionStore().notes(QStringLiteral("phone-session")).activation.pending.has_value());
}

// Publishes two active sessions in the same folder: a Codex one whose recorded turn was
// interrupted, and a Gemini one without a transcript. A stop that names only the folder therefore
// concerns both.
class CodexRunTest : public LifecycleTest {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        const QString dir = QStringLiteral("codex-interrupt/sessions/2026/12/13/");
        const QString name = QStringLiteral("rollout-2026-12-13T22-47-31-") + kCodexInterruptSession + QStringLiteral(".jsonl");
        rollout = copyRecording(dir + name, QStringLiteral(".codex/sessions/2026/12/13/") + name);
        ConversationInfo codex = sessionRecord(kCodexInterruptSession, clock->now().addSecs(-60), SessionState::active);
        codex.projectPath = QStringLiteral("/home/dev/project");
        codex.sessionFile = rollout;
        codex.agentType = AgentType::codex;
        ConversationInfo gemini = sessionRecord(QStringLiteral("gemini-1"), clock->now().addSecs(-20), SessionState::active);
        gemini.projectPath = QStringLiteral("/home/dev/project");
        // Without a file there is no answer to read, which is why this session's done card is held
        // back below.
        gemini.sessionFile = QString();
        gemini.agentType = AgentType::gemini;
        model->sessionStore().setPublished({codex, gemini});
    }

    QString rollout;
};

// The rollout already shows the turn as aborted when the prompt hook is handled, so the prompt
// must not bring the session back to active.
TEST_F(CodexRunTest, AbortedPromptIsNotActivatedAndClosesTheTurnAsCancelled)
{
    const QJsonObject prompt = withTranscript(
        recordedHook(QStringLiteral("codex-interrupt"), QStringLiteral("UserPromptSubmit")).payload, rollout);
    EXPECT_FALSE(activate(prompt));
    const ConversationInfo closed = published(kCodexInterruptSession);
    EXPECT_EQ(closed.state, SessionState::completed);
    EXPECT_EQ(closed.lastMsgType, QStringLiteral("cancelled"));
    // The stop time is noted although no stop hook was sent; the aborted rollout was enough to
    // close the turn.
    EXPECT_TRUE(model->sessionStore().notes(kCodexInterruptSession).stop.at.has_value());
}

TEST_F(CodexRunTest, StopByFolderAbortsOneSessionAndStillCompletesTheOther)
{
    // There is no session_id, so the sessions have to be found through the folder.
    const QJsonObject stop{{QStringLiteral("event"), QStringLiteral("Stop")},
                           {QStringLiteral("cwd"), QStringLiteral("/home/dev/project")}};
    model->turnEnds().markSessionsDone(stop);
    // Waits for the Gemini session, since the point is that the abort of the Codex one does not
    // end the handling of the stop early.
    ASSERT_TRUE(waitUntil([&] { return published(QStringLiteral("gemini-1")).state == SessionState::completed; }));
    const ConversationInfo codex = published(kCodexInterruptSession);
    EXPECT_EQ(codex.state, SessionState::completed);
    EXPECT_EQ(codex.lastMsgType, QStringLiteral("cancelled"));
    const ConversationInfo gemini = published(QStringLiteral("gemini-1"));
    EXPECT_EQ(gemini.lastMsgType, QStringLiteral("done"));
    EXPECT_EQ(traceLines(QStringLiteral("hold empty done card sid=gemini-1")), 1);
    // The turn counts as done, but with no answer to show its card waits for verification and
    // justDone() stays empty.
    EXPECT_TRUE(model->sessionStore().notes(QStringLiteral("gemini-1")).done.verificationPending);
    EXPECT_FALSE(model->doneTurnGate().justDone());
    drain();
    // One sync per finished turn, the cancelled one included.
    EXPECT_EQ(mirror.count(QStringLiteral("syncFinishedTurn")), 2);
    EXPECT_EQ(mirror.count(QStringLiteral("markNoMatchDone")), 0);
}

// A stop that fits no session is passed on to the backend once, and its time is still noted under
// the unknown id.
TEST_F(CodexRunTest, StopForAnUnknownSessionTellsTheBackend)
{
    model->sessionStore().setPublished({});
    QJsonObject stop = recordedHook(QStringLiteral("codex-interrupt"), QStringLiteral("SessionEnd")).payload;
    stop.insert(QStringLiteral("session_id"), QStringLiteral("01a27197-ffff-7461-8e1c-af648120e3f9"));
    model->turnEnds().markSessionsDone(stop);
    drain();
    EXPECT_EQ(mirror.count(QStringLiteral("markNoMatchDone")), 1);
    EXPECT_TRUE(
        model->sessionStore().notes(QStringLiteral("01a27197-ffff-7461-8e1c-af648120e3f9")).stop.at.has_value());
}

// Follows a Codex turn that ended normally from its stop to the end of the five seconds for which
// it counts as just done.
TEST_F(LifecycleTest, FinishedCodexTurnShowsItsDoneCardForFiveSeconds)
{
    const QString dir = QStringLiteral("codex-tui/sessions/2026/12/13/");
    const QString name = QDir(agentRecording(dir)).entryList({QStringLiteral("*.jsonl")}).first();
    const QString rollout = copyRecording(dir + name, QStringLiteral(".codex/sessions/2026/12/13/") + name);
    const QJsonObject stop = recordedHook(QStringLiteral("codex-tui"), QStringLiteral("Stop")).payload;
    const QString sid = stop.value(QLatin1String("session_id")).toString();
    ConversationInfo codex = sessionRecord(sid, clock->now().addSecs(-5), SessionState::active);
    codex.projectPath = QStringLiteral("/home/dev/project");
    codex.sessionFile = rollout;
    codex.agentType = AgentType::codex;
    model->sessionStore().setPublished({codex});
    // A precondition: a rollout read as cancelled would take the path of CodexRunTest, and no
    // answer card would be due.
    ASSERT_FALSE(ConversationReader::parseCodexMessages(rollout).wasCancelled);
    model->turnEnds().markSessionsDone(withTranscript(stop, rollout));
    ASSERT_TRUE(waitUntil([&] { return model->doneTurnGate().justDone().has_value(); }));
    // The just-done copy carries the answer while the published record does not, so read the text
    // from the gate and not from the store.
    EXPECT_TRUE(model->doneTurnGate().justDone()->lastAssistantMessage);
    EXPECT_FALSE(published(sid).lastAssistantMessage);
    EXPECT_EQ(published(sid).state, SessionState::completed);
    EXPECT_EQ(model->doneCards().cards().size(), 1);
    // The two steps enclose the limit: still there at 4.9 s, gone at 4.9 + 0.2 = 5.1 s.
    advance(4.9);
    EXPECT_TRUE(model->doneTurnGate().justDone());
    advance(0.2);
    EXPECT_FALSE(model->doneTurnGate().justDone());
}

// A parent that stops while its sub-agents are still running must not be announced as done yet;
// its card is put aside in the deferred note.
TEST_F(LifecycleTest, ParentWithRunningSubagentsDefersItsDoneCard)
{
    ConversationInfo parent = sessionRecord(QStringLiteral("parent"), clock->now(), SessionState::active);
    parent.agentType = AgentType::gemini;
    parent.sessionFile = QString();
    // Both entries are running, which is where the 2 in the expected trace line comes from.
    parent.claudeSubAgents = {{.isRunning = true}, {.isRunning = true}};
    model->sessionStore().setPublished({parent});
    model->turnEnds().markSessionsDone({{QStringLiteral("session_id"), QStringLiteral("parent")}});
    ASSERT_TRUE(
        waitUntil([&] { return model->sessionStore().notes(QStringLiteral("parent")).done.deferred.has_value(); }));
    EXPECT_EQ(traceLines(QStringLiteral("defer parent done sid=parent runningSubagents=2")), 1);
    EXPECT_FALSE(model->doneTurnGate().justDone());
}

struct CompactionCase {
    const char* name;
    double after;         ///< seconds from the start to the event
    const char* event;    ///< "tool", "stop" or "none"
    bool stillCompacting;
};

class CompactionTest : public ClaudeRunTest, public ::testing::WithParamInterface<CompactionCase> {};

// Starts a compaction, lets time pass, sends at most one event and checks whether the compaction
// is still on.
TEST_P(CompactionTest, EndsOnActivityAfterThreeSecondsOnStopAtOnceOrByItsTimer)
{
    const CompactionCase& c = GetParam();
    // The recorded tool hook serves for the start as well, because start() gets the event name as
    // a separate argument.
    QJsonObject payload = recordedHook(QStringLiteral("claude-tui"), QStringLiteral("PostToolUse")).payload;
    // Republishes a copy of the record as active, since a compaction does not start on the idle
    // session that SetUp leaves.
    model->sessionStore().setPublished({[&] {
        ConversationInfo active = published(kClaudeTuiSession);
        active.state = SessionState::active;
        return active;
    }()});
    model->compaction().start(payload, QStringLiteral("PreCompact"));
    ASSERT_EQ(published(kClaudeTuiSession).state, SessionState::compacting);
    advance(c.after);
    const QString event = QString::fromUtf8(c.event);
    if (event == QLatin1String("tool"))
        model->compaction().endOnActivity(payload, false);
    else if (event == QLatin1String("stop"))
        model->compaction().endOnActivity(payload, true);
    // The store's own flag and the published state must agree, whichever way the compaction ended.
    EXPECT_EQ(model->sessionStore().isCompacting(kClaudeTuiSession), c.stillCompacting);
    EXPECT_EQ(published(kClaudeTuiSession).state == SessionState::compacting, c.stillCompacting);
    // The start time stays on record after the compaction is over.
    EXPECT_TRUE(model->sessionStore().notes(kClaudeTuiSession).compaction.lastStartedAt.has_value());
}

// The cases sit on both sides of each limit. Tool activity at 2.9 s changes nothing and at 3.0 s
// ends the compaction; the timer has not fired at 4.9 s and has at 5.0 s. A stop ends it after
// just 1 s.
INSTANTIATE_TEST_SUITE_P(Cases, CompactionTest,
                         ::testing::Values(CompactionCase{"toolEarly", 2.9, "tool", true},
                                           CompactionCase{"toolAtThree", 3.0, "tool", false},
                                           CompactionCase{"stopEarly", 1.0, "stop", false},
                                           CompactionCase{"timerAtFive", 5.0, "none", false},
                                           CompactionCase{"beforeTimer", 4.9, "none", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClaudeRunTest, CompactionIsNotStartedTwiceNorForAStoppedOrIdleSession)
{
    const QJsonObject payload = recordedHook(QStringLiteral("claude-tui"), QStringLiteral("PostToolUse")).payload;
    model->compaction().start(payload, QStringLiteral("PreCompact"));  // idle: nothing
    EXPECT_FALSE(model->sessionStore().isCompacting(kClaudeTuiSession));
    model->sessionStore().setPublished({[&] {
        ConversationInfo active = published(kClaudeTuiSession);
        active.state = SessionState::active;
        return active;
    }()});
    model->compaction().start(payload, QStringLiteral("PreCompress"));  // wrong agent
    EXPECT_FALSE(model->sessionStore().isCompacting(kClaudeTuiSession));
    model->compaction().start(payload, QStringLiteral("PreCompact"));
    advance(3);
    model->compaction().start(payload, QStringLiteral("PreCompact"));  // repeat keeps the first timer
    // The clock is now at 3 + 2.1 = 5.1 s. The first timer ended the compaction at 5 s; one
    // restarted by the repeat would have run until 8 s.
    advance(2.1);
    EXPECT_EQ(published(kClaudeTuiSession).state, SessionState::active);
}

TEST_F(LifecycleTest, SubagentHooksRefreshTheParentsSubagentList)
{
    const QString folder = QStringLiteral("claude-subagent/transcripts/-home-dev-project/") + kSubagentSession;
    const QString target = QStringLiteral(".claude/projects/-home-dev-project/") + kSubagentSession;
    const QString transcript = copyRecording(folder + QStringLiteral(".jsonl"), target + QStringLiteral(".jsonl"));
    // The sub-agents' transcripts go into a folder named after the parent session, next to the
    // parent's own file, as in the recording.
    for (const QString& file : QDir(agentRecording(folder + QStringLiteral("/subagents"))).entryList(QDir::Files))
        copyRecording(folder + QStringLiteral("/subagents/") + file, target + QStringLiteral("/subagents/") + file);
    ConversationInfo parent = sessionRecord(kSubagentSession, clock->now(), SessionState::active);
    parent.sessionFile = transcript;
    model->sessionStore().setPublished({parent});
    const auto hooks = recordedHooks(QStringLiteral("claude-subagent"));
    // Only the start hooks are used, so the list has to fill without any stop of a sub-agent.
    for (const RecordedHook& hook : hooks)
        if (hook.event == QLatin1String("SubagentStart"))
            model->lifecycle().refreshParentSubAgents(hook.payload);
    ASSERT_TRUE(waitUntil([&] { return published(kSubagentSession).claudeSubAgents.size() == 1; }));
    EXPECT_EQ(published(kSubagentSession).state, SessionState::active);

    // An unknown parent id must not add a record; drain() gives a wrong one time to appear before
    // the count is taken.
    model->lifecycle().refreshParentSubAgents({{QStringLiteral("session_id"), QStringLiteral("nobody")}});
    drain();
    EXPECT_EQ(model->sessionStore().published().size(), 1);
}

struct InterruptCase {
    const char* name;
    const char* sessionId;
    const char* cwd;  ///< empty for none
    // How many active sessions are published; they are named live-0, live-1 and so on.
    int liveInFolder;
    bool matched;
};

class InterruptTest : public LifecycleTest, public ::testing::WithParamInterface<InterruptCase> {};

// An interrupt finds its session by id or, failing that, by folder if just one live session is
// there. Otherwise nothing is completed and the backend is told.
TEST_P(InterruptTest, CompletesTheNamedOrOnlyLiveSession)
{
    const InterruptCase& c = GetParam();
    QList<ConversationInfo> list;
    for (int i = 0; i < c.liveInFolder; ++i) {
        ConversationInfo live = sessionRecord(QStringLiteral("live-%1").arg(i), clock->now(), SessionState::active);
        // Only live-0 is a Codex session, and it is the one the matching cases expect to be
        // completed.
        live.agentType = i == 0 ? AgentType::codex : AgentType::claude;
        list << live;
    }
    model->sessionStore().setPublished(list);
    const QString cwd = QString::fromUtf8(c.cwd);
    // An empty folder in the table is passed as "no folder", not as an empty path.
    const bool matched = model->lifecycle().markSessionInterrupted(QString::fromUtf8(c.sessionId),
                                                       cwd.isEmpty() ? std::nullopt : std::optional(cwd));
    EXPECT_EQ(matched, c.matched);
    drain();
    if (c.matched) {
        const ConversationInfo done = published(QStringLiteral("live-0"));
        EXPECT_EQ(done.state, SessionState::completed);
        EXPECT_EQ(done.lastMsgType, QStringLiteral("cancelled"));
        // Holds because the fake clock does not move between the interrupt and this check.
        EXPECT_EQ(done.completedAt, clock->now());
    } else {
        EXPECT_EQ(mirror.count(QStringLiteral("markNoMatchDone+liveStatus")), 1);
    }
}

// The id wins even with two live sessions. The trailing slash in "/work/proj/" does not prevent a
// folder match. Two candidates are ambiguous, so neither is touched, and without a folder an
// unknown id finds nothing even if a single session is live.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptTest,
    ::testing::Values(InterruptCase{"byId", "live-0", "", 2, true},
                      InterruptCase{"onlyLiveInFolder", "session-2026-01-01T10-00-abcd1234", "/work/proj/", 1, true},
                      InterruptCase{"twoLiveInFolder", "abcd1234", "/work/proj", 2, false},
                      InterruptCase{"noCwd", "abcd1234", "", 1, false}),
    [](const auto& info) { return std::string(info.param.name); });
