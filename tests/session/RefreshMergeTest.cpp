/*
 * Hands made-up refresh snapshots to a whole session model and checks what comes out: the
 * published list, the notes kept for each session, and the permission and done cards. A test sets
 * up records or notes, applies a snapshot through the refresh coordinator, then reads the list or
 * the store. State carries over within a test, so a later merge works on the list and notes the
 * earlier one left, and their order matters. Ages are given relative to the fixture's clock, which
 * lets a test pass a time limit without waiting.
 */
#include "SessionModelFixture.h"

#include "platform/TtyDevice.h"
#include "session/DoneCardQueue.h"
#include "session/DoneTurnGate.h"
#include "session/MergePredicates.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionStore.h"
#include "session/StoppedSessions.h"
#include "session/TranscriptNames.h"
#include "support/FakeSessionServices.h"
#include "support/FakeWorkspace.h"

#include <gtest/gtest.h>

// The merge as a pure step: a snapshot and the model's notes in, the published list out.

class RefreshMergeTest : public SessionModelTest {
protected:
    // Applies a snapshot directly, with no scan behind it. The file dates are keyed by transcript
    // path and matter for published sessions that the fresh list lacks; a key with no date stands
    // for a file that is gone.
    void merge(const QList<ConversationInfo>& fresh, QHash<QString, std::optional<QDateTime>> fileDates = {})
    {
        RefreshSnapshot snapshot{.conversations = fresh};
        snapshot.publishedFileDates = std::move(fileDates);
        model->refreshCoordinator().applyResults(snapshot);
    }
    // Returns a copy, or a default record if the session isn't listed, so expecting a value other
    // than the default also proves that the session is there.
    ConversationInfo published(const QString& sid) const
    {
        const auto& list = model->sessionStore().published();
        const auto found = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.sessionId == sid; });
        return found == list.end() ? ConversationInfo{} : *found;
    }
    QDateTime now() const { return clock->now(); }
};

// The two ages bracket the limit: a working turn untouched for 601 seconds is completed and given
// a stop, while one of 599 seconds stays active.
TEST_F(RefreshMergeTest, StaleWorkingTurnOfAnotherAgentIsForcedCompletedOnce)
{
    ConversationInfo gemini = sessionRecord(QStringLiteral("g1"), now().addSecs(-601));
    gemini.agentType = AgentType::gemini;
    gemini.lastMsgType = QStringLiteral("working");
    merge({gemini});
    EXPECT_EQ(published(QStringLiteral("g1")).state, SessionState::completed);
    EXPECT_TRUE(model->sessionStore().notes(QStringLiteral("g1")).stop.at.has_value());

    gemini.lastModified = now().addSecs(-599);  // younger than the limit: not forced
    // A new id, because g1 now carries a stop that could decide the outcome by itself; g2 starts
    // with no notes.
    gemini.sessionId = QStringLiteral("g2");
    merge({gemini});
    EXPECT_EQ(published(QStringLiteral("g2")).state, SessionState::active);
}

// Thousands of ended sessions must not leave thousands of records: one that leaves the list goes
// whole, its saved stop too, while a listed session keeps every note.
TEST_F(RefreshMergeTest, AnEndedSessionLeavingTheListLeavesNothingBehind)
{
    ConversationInfo ended = sessionRecord(QStringLiteral("ended"), now().addSecs(-700), SessionState::completed);
    ended.lastMsgType = QStringLiteral("done");
    const ConversationInfo live = sessionRecord(QStringLiteral("live"), now().addSecs(-1));
    merge({ended, live});
    ASSERT_EQ(published(ended.sessionId).state, SessionState::completed);
    // Both sessions take the same tool event, so the ended one has notes to lose and the live one
    // has notes to keep.
    for (const QString& sid : {ended.sessionId, live.sessionId})
        model->handleEvent(QStringLiteral("PostToolUse"),
                           QJsonObject{{QStringLiteral("session_id"), sid}, {QStringLiteral("tool_name"), "Read"}});
    model->stops().remember(ended.sessionId, now());
    ASSERT_TRUE(model->sessionStore().notes(ended.sessionId).tool.endedAt);
    const SessionNotes liveNotes = model->sessionStore().notes(live.sessionId);
    // Without these values the comparisons after the merge could pass on two empty dates.
    ASSERT_TRUE(liveNotes.activation.hookActivityAt && liveNotes.tool.endedAt);

    merge({live});
    EXPECT_FALSE(model->sessionStore().contains(ended.sessionId));
    EXPECT_EQ(model->sessionStore().notes(live.sessionId).activation.hookActivityAt, liveNotes.activation.hookActivityAt);
    EXPECT_EQ(model->sessionStore().notes(live.sessionId).tool.endedAt, liveNotes.tool.endedAt);
    // A second model plays the app's next start. Had the saved stop survived, loading it would
    // give the ended session a record again.
    const IslandViewModel restarted(trust, TtyDevice::system(), std::make_shared<FakeWorkspace>(), clock,
                                    SessionSources::standard(clock), services->provider, services->player);
    EXPECT_FALSE(restarted.sessionStore().contains(ended.sessionId)) << "the saved stop went with it";
}

// At 3000 seconds the turn is far older than the 601 at which the Gemini one is completed, yet it
// stays active because its transcript is listed as open. The snapshot is built here since merge()
// takes no open transcripts.
TEST_F(RefreshMergeTest, CodexTranscriptHeldOpenIsNeverForced)
{
    ConversationInfo codex = sessionRecord(QStringLiteral("c1"), now().addSecs(-3000));
    codex.agentType = AgentType::codex;
    codex.lastMsgType = QStringLiteral("working");
    RefreshSnapshot snapshot{.conversations = {codex}};
    snapshot.openCodexTranscripts = {codex.sessionFile};
    model->refreshCoordinator().applyResults(snapshot);
    EXPECT_EQ(published(QStringLiteral("c1")).state, SessionState::active);
}

// The stop lies 20 seconds back, the prompt 5 and the last write 1. With a prompt later than the
// stop and an assistant message beside it, the merge drops the stop and lets the session show as
// active.
TEST_F(RefreshMergeTest, StopIsClearedByANewPromptTheAgentAnswers)
{
    const QDateTime stop = now().addSecs(-20);
    model->sessionStore().set(QStringLiteral("s1"), &StopNotes::at, stop);
    ConversationInfo record = sessionRecord(QStringLiteral("s1"), now().addSecs(-1));
    record.lastMsgType = QStringLiteral("working");
    record.lastUserMessage = QStringLiteral("again");
    record.lastUserMessageTime = now().addSecs(-5);
    record.lastAssistantMessage = QStringLiteral("on it");
    merge({record});
    EXPECT_FALSE(model->sessionStore().notes(QStringLiteral("s1")).stop.at.has_value());
    EXPECT_EQ(published(QStringLiteral("s1")).state, SessionState::active);

    // A stopped session whose only news is the user's own prompt from before the stop stays finished.
    model->sessionStore().set(QStringLiteral("s2"), &StopNotes::at, now());
    // This transcript ends in the user's entry, with the prompt stamped 1.5 seconds after the
    // stop. That alone doesn't lift the stop, so the session is published as completed.
    ConversationInfo userOnly = sessionRecord(QStringLiteral("s2"), now());
    userOnly.lastEntryIsUser = true;
    userOnly.lastUserMessageTime = now().addMSecs(1500);
    merge({record, userOnly});
    EXPECT_EQ(published(QStringLiteral("s2")).state, SessionState::completed);
    EXPECT_EQ(published(QStringLiteral("s2")).completedAt, now());
}

// Three active sessions vanish from the second scan, and the file date decides each: written 300
// seconds ago, it is kept; 660 seconds ago, it goes; with no file, it goes as well.
TEST_F(RefreshMergeTest, ActiveSessionMissingFromTheScanIsKeptReapedOrDroppedByItsFile)
{
    const QList<ConversationInfo> first{sessionRecord(QStringLiteral("fresh"), now()),
                                        sessionRecord(QStringLiteral("stale"), now()),
                                        sessionRecord(QStringLiteral("gone"), now())};
    // The sessions must be published first, since the second merge can keep only what was already
    // listed.
    merge(first);
    ASSERT_EQ(model->sessionStore().published().size(), 3);
    merge({}, {{first[0].sessionFile, now().addSecs(-300)},
               {first[1].sessionFile, now().addSecs(-660)},
               {first[2].sessionFile, std::nullopt}});
    EXPECT_EQ(sessionIds(model->sessionStore().published()), QStringList{QStringLiteral("fresh")});
}

// A finished turn is parked in the notes while a sub-agent still runs. The first merge sees one
// running and leaves it parked; the second sees none, so it publishes the parked record, raises
// its done card and tells the mirror.
TEST_F(RefreshMergeTest, DeferredDoneIsReleasedOnceNoSubAgentRuns)
{
    RecordingSessionMirror mirror;
    model->setSessionMirror(&mirror);
    ConversationInfo done = sessionRecord(QStringLiteral("d1"), now().addSecs(-30), SessionState::completed);
    done.lastMsgType = QStringLiteral("done");
    // The added message marks the parked record: finding it in the published session shows that
    // the release used this copy and not the scanned one.
    ConversationInfo parked = done;
    parked.lastAssistantMessage = QStringLiteral("All tests pass");
    model->sessionStore().set(QStringLiteral("d1"), &DoneCardNotes::deferred, parked);

    ConversationInfo running = done;
    running.claudeSubAgents = {{.agentType = QStringLiteral("Explore"), .isRunning = true}};
    merge({running});
    EXPECT_TRUE(model->sessionStore().notes(QStringLiteral("d1")).done.deferred.has_value());

    merge({done});
    EXPECT_FALSE(model->sessionStore().notes(QStringLiteral("d1")).done.deferred.has_value());
    EXPECT_EQ(published(QStringLiteral("d1")).lastAssistantMessage, QStringLiteral("All tests pass"));
    ASSERT_TRUE(model->doneTurnGate().justDone());
    EXPECT_EQ(model->doneCards().cards().size(), 1);
    // Lets queued work run before the mirror's calls are counted.
    processEventsFor(std::chrono::milliseconds(5));
    EXPECT_EQ(mirror.count(QStringLiteral("syncSessionImmediately")), 1);
    // The mirror is local to this test while the model belongs to the fixture, so it is detached
    // before it goes out of scope.
    model->setSessionMirror(nullptr);
}

// Matching goes by the session id in the payload, not by the key the note is stored under. For the
// session abcd, zz-11-abcd is refused although it ends in that id, while 1111-abcd-2222, with the
// id as its middle part, is accepted.
TEST_F(RefreshMergeTest, PendingActivationMatchesWholeOrCompactIdsOnly)
{
    const QString sid = QStringLiteral("abcd");
    merge({sessionRecord(sid, now().addSecs(-5))});
    // A payload id that merely contains the session id never rewrites it.
    model->sessionStore().set(QStringLiteral("other"), &ActivationNotes::pending,
                              PendingActivation{.data = {{QStringLiteral("session_id"), QStringLiteral("zz-11-abcd")}},
                                                .prompt = QStringLiteral("hijack"),
                                                .timestamp = now()});
    merge({sessionRecord(sid, now().addSecs(-5))});
    EXPECT_NE(published(sid).lastUserMessage, QStringLiteral("hijack"));

    model->sessionStore().set(
        QStringLiteral("k"), &ActivationNotes::pending,
        PendingActivation{.data = {{QStringLiteral("session_id"), QStringLiteral("1111-abcd-2222")}},
                          .prompt = QStringLiteral("go"),
                          .timestamp = now()});
    merge({sessionRecord(sid, now().addSecs(-5))});
    // The merge itself lays the waiting prompt over the scanned record, which carried neither this
    // text nor a new turn.
    EXPECT_EQ(published(sid).lastUserMessage, QStringLiteral("go"));
    EXPECT_EQ(published(sid).lastMsgType, QStringLiteral("working"));
}

// No hook is sent here: the card comes from the transcript's permission state alone, and leaves
// once a later record shows the session active.
TEST_F(RefreshMergeTest, GeminiTranscriptPermissionBecomesACardAndResolvesWhenItMovesOn)
{
    ConversationInfo gemini = sessionRecord(QStringLiteral("gp"), now().addSecs(-10), SessionState::permission);
    gemini.agentType = AgentType::gemini;
    merge({gemini});
    ASSERT_EQ(model->permissionBoard().cards().rows().size(), 1);
    EXPECT_EQ(model->permissionBoard().cards().rows().first().tool, QStringLiteral("Bash"));
    EXPECT_EQ(model->permissionBoard().cards().rows().first().question, QStringLiteral("Allow Bash?"));
    EXPECT_EQ(published(QStringLiteral("gp")).state, SessionState::permission);

    // The clock moves before the new write is stamped, so the active record is later than the card
    // it has to resolve.
    clock->advance(std::chrono::seconds(2));
    gemini.state = SessionState::active;
    gemini.lastModified = now();
    merge({gemini});
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
    // The note must go along with the card, or the store would still claim that one is showing.
    EXPECT_FALSE(model->sessionStore().notes(QStringLiteral("gp")).card.shown);
}
