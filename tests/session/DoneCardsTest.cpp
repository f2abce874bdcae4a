/*
 * Checks how a finished agent turn becomes a done card, from the fingerprint that names the turn
 * to the countdown that takes the card away. The tests drive the model with a test clock:
 * presentHighlight puts a turn straight to the stale, mute and duplicate checks, while
 * showHighlight may first reread the transcript and then present what it found. Outcomes are read
 * from the card queue, the session notes and the trace lines. Rereads end asynchronously, so those
 * tests drain pending work and then advance the clock by the retry delay before they look.
 */
#include "LifecycleFixture.h"

#include "platform/Defaults.h"
#include "session/DisplayState.h"
#include "session/DoneCardQueue.h"
#include "session/DoneTurnGate.h"
#include "session/DoneTurns.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"
#include "transcripts/ClaudeTranscriptFixtures.h"
#include "transcripts/CodexRolloutFixtures.h"

#include <QFile>

#include <gtest/gtest.h>

using ConversationReader::ConversationTurnData;
using namespace std::chrono_literals;

namespace {

// Shared by the records that finished() builds, so two of them for one session differ by answer,
// tool line or prompt time unless a test sets another prompt.
const QString kUserPrompt = QStringLiteral("Fix the build");

class DoneCardsTest : public LifecycleTest {
protected:
    // Leaves lastUserMessageTime unset, so the turn is named by its texts until a test adds a
    // time. Passing std::nullopt for both answer and tool gives a turn with nothing to show.
    [[nodiscard]] ConversationInfo finished(const QString& id, const std::optional<QString>& answer,
                                            const std::optional<QString>& tool = std::nullopt) const
    {
        ConversationInfo c = sessionRecord(id, clock->now(), SessionState::completed);
        c.agentType = AgentType::claude;
        c.lastUserMessage = kUserPrompt;
        c.lastAssistantMessage = answer;
        c.lastToolUse = tool;
        c.completedAt = clock->now();
        return c;
    }

    /// "<id>:<answer>" of each queued card, "-" for a card without an answer.
    [[nodiscard]] QStringList queued() const
    {
        // Keeps the queue's own order, which the replacement test relies on to see that a card did
        // not move.
        QStringList cards;
        for (const ConversationInfo& c : model->doneCards().cards())
            cards << c.sessionId + u':' + c.lastAssistantMessage.value_or(QStringLiteral("-"));
        return cards;
    }

    // A session without a card reads as a default-constructed state, so check queued() as well
    // when the card's presence matters.
    [[nodiscard]] double remaining(const QString& id) const { return model->doneCards().states().value(id).remaining; }

    // Writes the stored setting that gives a card its seconds, so call it before the card is
    // presented.
    void setDuration(double seconds)
    {
        Defaults::suite(QStringLiteral("com.vestibrook.settings"))
            ->set(QStringLiteral("doneNotificationDuration"), seconds);
    }
};

// The three checks build on one record. Without a prompt time the name is agent, prompt, answer
// and tool line, each trimmed; with one it is agent, time and prompt, and the answer no longer
// counts.
TEST(DoneTurnFingerprint, PromptTimeOrTextsNameTheTurn)
{
    ConversationInfo c;
    c.lastUserMessage = QStringLiteral(" Fix the build\n");
    c.lastAssistantMessage = QStringLiteral("Fixed. ");
    c.lastToolUse = QStringLiteral("Bash: make");
    // The literals are split because a hex escape takes every hex digit that follows: "\x1fFix"
    // would read the F as part of the escape, and the same goes for the B of Bash and the digits
    // of the time.
    EXPECT_EQ(makeDoneTurnFingerprint(c), QStringLiteral("Claude\x1f" "Fix the build\x1f" "Fixed.\x1f" "Bash: make"));
    c.agentType = AgentType::codex;
    // The time goes into the name in full milliseconds, so two equal prompts sent within one
    // second still name two turns.
    c.lastUserMessageTime = QDateTime::fromMSecsSinceEpoch(1'780'000'000'123, Qt::UTC);
    EXPECT_EQ(makeDoneTurnFingerprint(c), QStringLiteral("Codex\x1f" "1780000000123\x1f" "Fix the build"));
    // An answer of blanks counts as no answer, and the prompt time alone does not make up for it.
    c.lastAssistantMessage = QStringLiteral("  ");
    c.lastToolUse.reset();
    EXPECT_EQ(makeDoneTurnFingerprint(c), std::nullopt) << "neither answer nor tool line: no turn to name";
}

// Three turns are dropped for three reasons: a blank answer, an age over the limit and a muted
// project. Each drop must also clear the marks set beforehand, or the session would go on looking
// as if a card were up.
TEST_F(DoneCardsTest, SuppressionRulesClearTheirMarks)
{
    SessionStore& store = model->sessionStore();
    for (const char* sid : {"e", "s", "m"})
        store.update(QString::fromLatin1(sid), [&](SessionNotes& notes) {
            notes.done.cardShown = true;
            // qstrcmp returns 0 for equal strings, so "e" starts without a pending verification
            // while "s" and "m" start with one.
            notes.done.verificationPending = qstrcmp(sid, "e") != 0;
        });

    model->doneTurnGate().presentHighlight(finished(QStringLiteral("e"), QStringLiteral(" \n")));
    ConversationInfo old = finished(QStringLiteral("s"), QStringLiteral("Done."));
    // One second over the limit: 601 s is stale, and the same turn at 600 s further down is not.
    old.lastModified = clock->now().addSecs(-601);
    model->doneTurnGate().presentHighlight(old);
    model->display().setMutedProjects({QStringLiteral("proj")});
    model->doneTurnGate().presentHighlight(finished(QStringLiteral("m"), QStringLiteral("Muted.")));
    EXPECT_TRUE(queued().isEmpty());
    for (const char* sid : {"e", "s", "m"}) {
        EXPECT_FALSE(store.notes(QString::fromLatin1(sid)).done.cardShown) << sid;
        EXPECT_FALSE(store.notes(QString::fromLatin1(sid)).done.verificationPending) << sid;
    }
    EXPECT_EQ(traceLines(QStringLiteral("presentHighlight: stale done candidate, skipping sid=s age=601s")), 1);
    EXPECT_EQ(traceLines(QStringLiteral("project muted, skipping done notification sid=m project=proj")), 1);

    // The mute has to go first, as it would otherwise drop the two turns below before their age or
    // tool line could count.
    model->display().setMutedProjects({});
    old.lastModified = clock->now().addSecs(-600);
    // Being dropped as stale does not record the turn as shown, so the same turn can still get its
    // card.
    model->doneTurnGate().presentHighlight(old);
    model->doneTurnGate().presentHighlight(finished(QStringLiteral("t"), std::nullopt, QStringLiteral("Bash: make")));
    EXPECT_EQ(queued(), (QStringList{"s:Done.", "t:-"})) << "600 s is not stale; a tool line alone is a card";
}

// Walks one turn through three separate duplicate checks, told apart by their trace lines: still
// queued, presented a short while ago, and remembered by fingerprint.
TEST_F(DoneCardsTest, OneTurnMakesOneCard)
{
    const ConversationInfo a = finished(QStringLiteral("a"), QStringLiteral("Fixed."));
    model->doneTurnGate().presentHighlight(a);
    model->doneTurnGate().presentHighlight(a);
    EXPECT_EQ(traceLines(QStringLiteral("duplicate queued done suppressed sid=a")), 1);
    // Empties the queue, so the next suppression cannot come from the check for queued cards.
    model->doneCards().dismiss(std::nullopt);
    model->doneTurnGate().presentHighlight(a);
    EXPECT_EQ(traceLines(QStringLiteral("recently presented duplicate suppressed sid=a")), 1);
    // After 60 s the recent-presentation check no longer answers and the remembered fingerprint
    // does. The record is then 60 s old, well under the 600 s at which it would be dropped for its
    // age instead.
    advance(60);
    model->doneTurnGate().presentHighlight(a);
    EXPECT_EQ(traceLines(QStringLiteral("doneTurnFingerprint: duplicate visible turn suppressed sid=a")), 1);
    EXPECT_TRUE(model->doneTurnGate().isDoneTurnAlreadyNotified(a));
    EXPECT_TRUE(queued().isEmpty());

    // Without a prompt time the texts name the turn: the same prompt with a new answer is a new turn.
    ConversationInfo next = a;
    next.lastAssistantMessage = QStringLiteral("Fixed again.");
    EXPECT_FALSE(model->doneTurnGate().isDoneTurnAlreadyNotified(next));
    model->doneTurnGate().presentHighlight(next);
    EXPECT_EQ(queued(), QStringList{"a:Fixed again."});
}

// A card without an answer is a placeholder that a later answer may fill. Once an answer is there,
// the same turn cannot change the card again.
TEST_F(DoneCardsTest, RealCardReplacesItsPlaceholderInPlaceWithAFreshCountdown)
{
    ConversationInfo placeholder = finished(QStringLiteral("a"), std::nullopt, QStringLiteral("Bash: make"));
    // With a prompt time the fingerprint leaves out the answer, so the placeholder, the real card
    // and the second answer all name one turn.
    placeholder.lastUserMessageTime = clock->now().addSecs(-30);
    model->doneTurnGate().presentHighlight(placeholder);
    // A second card behind the first makes the position visible: a removal followed by an append
    // would give b before a.
    model->doneTurnGate().presentHighlight(finished(QStringLiteral("b"), QStringLiteral("Other.")));
    advance(3);
    // The default of 8 seconds less three ticks.
    EXPECT_EQ(remaining(QStringLiteral("a")), 5);

    ConversationInfo real = placeholder;
    real.lastAssistantMessage = QStringLiteral("Built.");
    model->doneTurnGate().presentHighlight(real);
    EXPECT_EQ(queued(), (QStringList{"a:Built.", "b:Other."}));
    // Back to the full 8 seconds, not the 5 that the placeholder had left, so the answer gets its
    // whole reading time.
    EXPECT_EQ(remaining(QStringLiteral("a")), 8);

    real.lastAssistantMessage = QStringLiteral("Built, and tested.");
    model->doneTurnGate().presentHighlight(real);
    EXPECT_EQ(queued(), (QStringList{"a:Built.", "b:Other."})) << "a second answer of the same turn";
}

// Covers the life of the countdown: its length, what holds it, and the single timer that must run
// while cards count down and stop once the queue is empty.
TEST_F(DoneCardsTest, CountdownCountsTicksAndKeepsPinnedCards)
{
    // A stored duration of 0 falls back to 8 seconds; 3 is taken as it is.
    for (const auto& [setting, seconds] : {std::pair{0.0, 8}, std::pair{3.0, 3}}) {
        setDuration(setting);
        // The id differs in each round, so the second card is not mistaken for a repeat of the
        // first.
        const QString id = QString::number(seconds);
        model->doneTurnGate().presentHighlight(finished(id, QStringLiteral("Done in ") + id));
        ASSERT_TRUE(model->doneCards().isTimerRunning());
        // Stops one tick short to show that the card lasts its full time, then takes the last
        // tick.
        advance(seconds - 1);
        EXPECT_EQ(queued().size(), 1) << seconds;
        advance(1);
        EXPECT_TRUE(queued().isEmpty()) << seconds;
        EXPECT_FALSE(model->doneCards().isTimerRunning()) << "no card, no tick";
    }

    setDuration(3);
    model->doneTurnGate().presentHighlight(finished(QStringLiteral("p"), QStringLiteral("One.")));
    model->doneCards().togglePin(QStringLiteral("p"));
    // Far longer than the 3 seconds the card has, so it is still there only because it is pinned.
    advance(20);
    ConversationInfo newer = finished(QStringLiteral("p"), QStringLiteral("Two."));
    // A new prompt names a new turn, which replaces the card of the same session. The pin and the
    // pause carry over and the remaining time is set anew.
    newer.lastUserMessage = QStringLiteral("And the docs");
    model->doneTurnGate().presentHighlight(newer);
    EXPECT_EQ(model->doneCards().states().value(QStringLiteral("p")),
              (HighlightState{.remaining = 3, .pinned = true, .paused = true}));
    model->doneCards().togglePin(QStringLiteral("p"));
    // Unpinning would let the card count down, so the pause is what holds it through the next 5
    // seconds. After the release its 3 seconds run out in three ticks.
    model->doneCards().setPaused(QStringLiteral("p"), true);
    advance(5);
    model->doneCards().setPaused(QStringLiteral("p"), false);
    advance(3);
    EXPECT_TRUE(queued().isEmpty());

    // Dismissing with an empty queue must be harmless and leave the timer able to start for the
    // next card.
    model->doneCards().dismiss(std::nullopt);
    model->doneTurnGate().presentHighlight(finished(QStringLiteral("q"), QStringLiteral("Three.")));
    EXPECT_TRUE(model->doneCards().isTimerRunning());
    // Removing a card by session id has to stop the timer too, just as running out does.
    model->doneCards().remove(QStringLiteral("q"));
    EXPECT_FALSE(model->doneCards().isTimerRunning());
}

// The last turn of the list is compared with the reported prompt, first by text, then by time and
// by whether it is still active. Later checks reuse the same turn with one or two fields changed.
TEST(DoneTurnVerification, LatestClaudeTurnMatchesByPromptPrefixAndTime)
{
    ConversationInfo c;
    c.lastUserMessage = QStringLiteral("Fix the build");
    c.lastUserMessageTime = QDateTime::fromSecsSinceEpoch(1000, Qt::UTC);
    ConversationTurnData older{.turnNumber = 1, .userMessage = QStringLiteral("Earlier")};
    // The prompt is at 1000 s and the turn at 998 s. Two seconds early is still accepted, since
    // the two times need not agree exactly; 2100 ms early is not.
    ConversationTurnData turn{.turnNumber = 2,
                              .timestamp = c.lastUserMessageTime->addMSecs(-2000),
                              .userMessage = QStringLiteral("Fix the build please"),
                              .assistantPreview = QStringLiteral("Fixed.")};
    EXPECT_EQ(matchLatestClaudeTurn({older, turn}, c),
              (DoneTurnRereadResult{.userText = turn.userMessage, .assistantText = QStringLiteral("Fixed."),
                                    .verified = true}));
    turn.timestamp = c.lastUserMessageTime->addMSecs(-2100);
    EXPECT_EQ(matchLatestClaudeTurn({turn}, c), DoneTurnRereadResult{}) << "a turn started before the prompt";
    // Without a timestamp the time check has nothing to reject, which leaves the active flag as
    // the cause of the empty result.
    turn.timestamp.reset();
    turn.isActive = true;
    EXPECT_EQ(matchLatestClaudeTurn({turn}, c), DoneTurnRereadResult{}) << "still answering";
    // The turn is still active here, yet the result reports a new prompt: the text comparison
    // comes before the active check.
    turn.userMessage = QStringLiteral("Now the docs");
    EXPECT_EQ(matchLatestClaudeTurn({turn}, c), DoneTurnRereadResult{.cancelledOrNewUserMessage = true});
    // The turn still reads "Now the docs", which does not begin with F, so the prefix rule cannot
    // be what verifies it.
    c.lastUserMessage = QStringLiteral("F");
    turn.isActive = false;
    EXPECT_TRUE(matchLatestClaudeTurn({turn}, c).verified) << "a one-character prompt matches any turn";
}

class DoneVerificationTest : public DoneCardsTest {
protected:
    /// A Claude transcript of one prompt and its answer; the conversation that reports it.
    ConversationInfo claudeTurn(const QString& id, const QString& promptText, const QString& answer)
    {
        using namespace claude_fixture;
        // The tool line without an answer makes this a placeholder, and the missing answer is what
        // sends the gate to the transcript. The record keeps the shared prompt even when
        // promptText differs, which is how a test sets up a newer prompt.
        ConversationInfo c = finished(id, std::nullopt, QStringLiteral("Bash: make"));
        c.sessionFile = tempHome.write(id + QStringLiteral(".jsonl"), lines({prompt(promptText, 0), reply(answer, 5)}));
        // Same offset as the prompt line in the transcript, so the time check passes.
        c.lastUserMessageTime = time(0);
        return c;
    }

    // Retries come 0.3 s apart, so each step makes one more due. The first read is not among them,
    // as drain() lets that one land.
    void runRereads(int count)
    {
        for (int read = 0; read < count; ++read)
            advance(0.3);
    }
};

TEST_F(DoneVerificationTest, ClaudePlaceholderGivesWayToTheVerifiedAnswer)
{
    ConversationInfo done = claudeTurn(QStringLiteral("s1"), kUserPrompt, QStringLiteral("Fixed it."));
    // The session must be listed for the verified answer to be written back to it.
    model->sessionStore().setPublished({done});
    model->doneTurnGate().showHighlight(done, false);
    EXPECT_EQ(queued(), QStringList{"s1:-"}) << "the tool line shows while the answer is read";
    drain();
    EXPECT_EQ(queued(), QStringList{"s1:Fixed it."});
    EXPECT_EQ(published(QStringLiteral("s1")).lastAssistantMessage, QStringLiteral("Fixed it."));
    EXPECT_EQ(published(QStringLiteral("s1")).completedAt, done.completedAt);
    EXPECT_FALSE(model->sessionStore().notes(QStringLiteral("s1")).done.verificationPending);
    EXPECT_GE(mirror.count(QStringLiteral("syncSessionImmediately")), 1);
}

// The record says "Fix the build" but the transcript's last prompt is "Now the docs". Such a
// mismatch may be a transcript read too early, so it is retried before it counts.
TEST_F(DoneVerificationTest, ANewerPromptIsRetriedThenDropped)
{
    ConversationInfo done = claudeTurn(QStringLiteral("s2"), QStringLiteral("Now the docs"), QStringLiteral("Docs."));
    // Without a tool line no placeholder is queued, so the queue stays empty from start to end.
    done.lastToolUse.reset();
    model->doneTurnGate().showHighlight(done, false);
    drain();
    // The first read and eleven retries make twelve of the thirteen reads. The verdict is traced
    // at the last one, a step later.
    runRereads(11);
    EXPECT_EQ(traceLines(QStringLiteral("retryParse: cancelled/newUserMsg")), 0) << "one reread is left";
    runRereads(1);
    EXPECT_EQ(traceLines(QStringLiteral("retryParse: cancelled/newUserMsg, skipping notification sid=s2")), 1);
    // Steps past the last retry show that nothing more is scheduled.
    runRereads(3);
    EXPECT_TRUE(queued().isEmpty());
    EXPECT_FALSE(model->sessionStore().notes(QStringLiteral("s2")).done.verificationPending);
}

TEST_F(DoneVerificationTest, GeminiAnswerMustBeNewAndTheFileAtRest)
{
    // The report's answer is "Fixed." whatever the file holds, so the argument decides whether the
    // file's answer is new.
    const auto chat = [&](const QString& id, const QString& answer) {
        ConversationInfo c = finished(id, QStringLiteral("Fixed."));
        c.agentType = AgentType::gemini;
        c.sessionFile = tempHome.write(
            id + QStringLiteral(".json"),
            QStringLiteral(R"({"sessionId":"%1","messages":[{"type":"user","content":"Fix the build"},)"
                           R"({"type":"gemini","content":"%2"}]})")
                .arg(id, answer)
                .toUtf8());
        // Appends to the list, because setPublished replaces it and would drop the sessions of the
        // earlier steps.
        model->sessionStore().setPublished(model->sessionStore().published() + QList<ConversationInfo>{c});
        return c;
    };
    // The answer the report already had is not the turn's answer: reread until the retries end.
    const ConversationInfo same = chat(QStringLiteral("g1"), QStringLiteral("Fixed."));
    model->doneTurnGate().showHighlight(same, false);
    drain();
    // One step more than the twelve retries, so the verification has surely given up.
    runRereads(13);
    EXPECT_EQ(traceLines(QStringLiteral("retryParse: no assistant message, skipping notification sid=g1")), 1);
    EXPECT_EQ(published(QStringLiteral("g1")).state, SessionState::completed);
    // The reported "Fixed." is taken back too, since it belongs to an earlier turn.
    EXPECT_EQ(published(QStringLiteral("g1")).lastAssistantMessage, std::nullopt);

    // A new answer is shown once the file has rested half a second; a write meanwhile drops it.
    const ConversationInfo fresh = chat(QStringLiteral("g2"), QStringLiteral("Fixed for good."));
    model->doneTurnGate().showHighlight(fresh, false);
    drain();
    advance(0.5);
    EXPECT_EQ(queued(), QStringList{"g2:Fixed for good."});

    const ConversationInfo busy = chat(QStringLiteral("g3"), QStringLiteral("Still going."));
    model->doneTurnGate().showHighlight(busy, false);
    drain();
    QFile file(busy.sessionFile);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // Sets the file time by hand, one second past the test clock, because a real write would be
    // stamped with the system's time and could not be compared with it.
    ASSERT_TRUE(file.setFileTime(clock->now().addSecs(1), QFileDevice::FileModificationTime));
    file.close();
    advance(0.5);
    EXPECT_EQ(traceLines(QStringLiteral("retryParse: file modified during 3s verify, skipping done sid=g3")), 1);
    // Both marks are cleared, so the answer that does end the turn is not taken for a repeat.
    EXPECT_FALSE(model->sessionStore().notes(QStringLiteral("g3")).done.cardShown);
    EXPECT_FALSE(model->sessionStore().notes(QStringLiteral("g3")).done.notifiedMessage.has_value());
}

TEST_F(DoneVerificationTest, CancelledCodexTurnIsCompletedWithoutACard)
{
    using namespace rollout;
    // Neither answer nor tool line, so no placeholder can appear while the rollout is read.
    ConversationInfo done = finished(QStringLiteral("c1"), std::nullopt);
    done.agentType = AgentType::codex;
    done.sessionFile = tempHome.write(QStringLiteral("rollout-c1.jsonl"),
                                      taskStarted("t1") + userMessage("Run the tests") + turnAborted("t1"));
    ConversationInfo listed = done;
    // Listed as active although the report says completed, so the completed state seen below must
    // come from the write-back.
    listed.state = SessionState::active;
    model->sessionStore().setPublished({listed});
    model->doneTurnGate().showHighlight(done, false);
    drain();
    const ConversationInfo entry = published(QStringLiteral("c1"));
    EXPECT_EQ(entry.state, SessionState::completed);
    EXPECT_EQ(entry.lastMsgType, QStringLiteral("cancelled"));
    // The prompt comes from the rollout and replaces the "Fix the build" of the report.
    EXPECT_EQ(entry.lastUserMessage, QStringLiteral("Run the tests"));
    EXPECT_TRUE(queued().isEmpty());
    EXPECT_EQ(traceLines(QStringLiteral("retryParse: cancelled/newUserMsg, skipping notification sid=c1")), 1);
}

// The drops leave the queue empty, so the single card of "x" checked further down also proves that
// the child and the waiting session got none.
TEST_F(DoneVerificationTest, GateDropsWhatEarnsNoCard)
{
    ConversationInfo child = finished(QStringLiteral("child"), QStringLiteral("Sub-task done."));
    child.agentType = AgentType::codex;
    child.codexParentSessionId = QStringLiteral("parent");
    model->doneTurnGate().showHighlight(child, false);

    ConversationInfo waiting = finished(QStringLiteral("w"), QStringLiteral("Done."));
    // A permission card is up. The gate turns back before it touches the notes, unlike the
    // suppression rules of presentHighlight, which clear them.
    model->sessionStore().set(QStringLiteral("w"), &PermissionCardNotes::shown, true);
    model->sessionStore().set(QStringLiteral("w"), &DoneCardNotes::cardShown, true);
    model->doneTurnGate().showHighlight(waiting, false);
    EXPECT_TRUE(model->sessionStore().notes(QStringLiteral("w")).done.cardShown) << "left as it was";

    ConversationInfo codex = finished(QStringLiteral("x"), QStringLiteral("Ran it."));
    codex.agentType = AgentType::codex;
    model->doneTurnGate().showHighlight(codex, false);
    EXPECT_EQ(queued(), QStringList{"x:Ran it."}) << "a Codex answer is shown at once";

    // The member pointer picks the note to write. An answer equal to the one already notified is
    // stopped in showHighlight, before any card is considered.
    model->sessionStore().set(QStringLiteral("x"), &DoneCardNotes::notifiedMessage, QStringLiteral("Ran it."));
    model->doneTurnGate().showHighlight(codex, false);
    EXPECT_EQ(traceLines(QStringLiteral("showHighlight: duplicate done suppressed sid=x")), 1);
    drain();
    EXPECT_EQ(queued(), QStringList{"x:Ran it."});
}

// With true as its second argument showHighlight trusts the reported answer and looks once, after
// a delay, for a newer prompt in the transcript.
TEST_F(DoneVerificationTest, RefreshReportLooksOnceForANewPrompt)
{
    using namespace claude_fixture;
    ConversationInfo answered = claudeTurn(QStringLiteral("r1"), kUserPrompt, QStringLiteral("Fixed it."));
    answered.lastAssistantMessage = QStringLiteral("Fixed it.");
    ConversationInfo prompted = claudeTurn(QStringLiteral("r2"), kUserPrompt, QStringLiteral("Fixed it."));
    prompted.lastAssistantMessage = QStringLiteral("Fixed it.");
    // Adds a prompt at offset 9, after the reply at 5, so the session has gone on since the
    // reported answer. The file is closed before the gate reads it, which flushes the line.
    QFile file(prompted.sessionFile);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write(line(prompt(QStringLiteral("And now the docs"), 9)));
    file.close();
    // Marked as notified beforehand to show that finding a newer prompt clears the mark.
    model->sessionStore().set(QStringLiteral("r2"), &DoneCardNotes::notifiedMessage, QStringLiteral("Fixed it."));

    model->doneTurnGate().showHighlight(answered, true);
    model->doneTurnGate().showHighlight(prompted, true);
    EXPECT_TRUE(queued().isEmpty()) << "nothing before the look";
    // The delay of the single look. r1 gets its card and r2 is dropped in the same step.
    advance(0.3);
    EXPECT_EQ(queued(), QStringList{"r1:Fixed it."});
    EXPECT_EQ(traceLines(QStringLiteral("new user turn during verify, skipping done sid=r2")), 1);
    EXPECT_FALSE(model->sessionStore().notes(QStringLiteral("r2")).done.notifiedMessage.has_value());
}

}  // namespace
