// The lifecycle alone, over a scripted host and the real board: what it asks of the model around
// it at the seam (the refresh, the mirror) and what its transcript turns announce to their
// siblings, in order, which the model's own tests only see through their effects.

#include "SessionOwners.h"

#include "session/ClaudeTranscriptTurns.h"
#include "session/CodexRolloutMetas.h"
#include "session/CodexTranscriptTurns.h"
#include "session/TranscriptReads.h"
#include "support/EventLoop.h"
#include "support/TempHome.h"

#include <gmock/gmock.h>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// TempHomeTest is listed first, so it is constructed before the session owners and destroyed after
// them.
class LifecycleHostTest : public TempHomeTest, protected SessionOwners {
protected:
    // The fake clock starts at the real time because files the tests write carry real modification
    // times, which would otherwise be far from what the code takes as now.
    LifecycleHostTest() : SessionOwners(std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc())) {}

    void SetUp() override
    {
        TempHomeTest::SetUp();
        // All three owners report into the one `requests` list, which is what lets a test check
        // the order of announcements made by different owners.
        lifecycleHost.listen(lifecycle);
        lifecycleHost.listen(activation);
        lifecycleHost.listen(turnEnds);
    }

    // Only names a rollout path; nothing is written there. The tests that apply a read build it by
    // hand, so the path serves to match the read to the session.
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
    // Needs a session published first, since it takes the prompt time from the first one. Sharing
    // that time makes the read belong to the turn already listed; a test that wants a new turn
    // sets a later time itself.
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
    // Also needs a published session. The caller sets `isDone` or `wasCancelled` to pick the
    // outcome; left alone, the read stands for a turn still at work.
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
    // The transcript holds an empty object, so the message text expected below can only have come
    // from the hook's payload.
    const QString transcript = tempHome.write(QStringLiteral(".claude/projects/p/abc.jsonl"), "{}\n");
    const QJsonObject prompt{{QStringLiteral("session_id"), QStringLiteral("abc")},
                             {QStringLiteral("cwd"), QStringLiteral("/home/dev/project")},
                             {QStringLiteral("transcript_path"), transcript},
                             {QStringLiteral("prompt"), QStringLiteral("fix the build")}};
    std::optional<bool> activated;
    activation.markSessionsActive(prompt, [&](bool result) { activated = result; });
    // The answer arrives through the event loop, not before markSessionsActive returns, hence the
    // wait before anything is checked.
    ASSERT_TRUE(waitUntil([&] { return activated.has_value(); }));

    EXPECT_TRUE(*activated);
    ASSERT_EQ(store.published().size(), 1);
    EXPECT_EQ(store.published().first().state, SessionState::active);
    EXPECT_EQ(store.published().first().lastUserMessage, QStringLiteral("fix the build"));
    // The turn is announced before the refresh is asked for, and the refresh is the kind that does
    // not wait for the throttle.
    EXPECT_THAT(lifecycleHost.requests, ElementsAre("reactivated abc", "refresh past throttle"));
    EXPECT_TRUE(store.notes(QStringLiteral("abc")).activation.at.has_value());
}

TEST_F(LifecycleHostTest, FinishedCodexTurnHandsItsCardsBackAndAsksForItsDoneCard)
{
    store.setPublished({codexSession(QStringLiteral("c1"), SessionState::active)});
    CodexRolloutRead read = codexRead();
    read.state.isDone = true;
    // The padding shows that the answer is trimmed: both the listed message and the announcement
    // below carry "Fixed." without the spaces.
    read.state.assistant = QStringLiteral("  Fixed.  ");

    ASSERT_TRUE(lifecycle.codexTurns().applyFinished(QStringLiteral("c1"), store.published().first().sessionFile, read));

    EXPECT_EQ(store.published().first().state, SessionState::completed);
    EXPECT_EQ(store.published().first().lastAssistantMessage, QStringLiteral("Fixed."));
    // The wait ends and the outlived requests are handed back before the finish is announced;
    // ElementsAre fails on a changed order as well as on an extra entry.
    EXPECT_THAT(lifecycleHost.requests, ElementsAre("wait ended c1", "requests outlived c1", "finished c1 Fixed."));
}

// The stop reads the transcript off the main thread; a session with a card pending is left
// working and the stop goes to the backend as one that matched no turn.
TEST_F(LifecycleHostTest, StopPassesTheTurnToTheDoneGateUnlessACardIsPending)
{
    // Both rounds share one fixture, so the records are cleared and the session is put back to
    // active before each stop.
    for (const bool pendingCard : {false, true}) {
        SCOPED_TRACE(pendingCard ? "card pending" : "no card");
        lifecycleHost.requests.clear();
        lifecycleHost.recordingMirror.calls.clear();
        store.setPublished({codexSession(QStringLiteral("c2"), SessionState::active)});
        // The session id is the one field filled in, and it is enough to tie the pending card to
        // the session being stopped.
        board.setPendingPermissions(pendingCard ? QList{PermissionInfo{.sessionId = QStringLiteral("c2")}}
                                                : QList<PermissionInfo>{});

        turnEnds.markSessionsDone({{QStringLiteral("session_id"), QStringLiteral("c2")}});
        // Waits on either record because the two outcomes leave different traces: the pending card
        // shows up in the mirror's calls, the ordinary stop in the host's requests.
        ASSERT_TRUE(waitUntil(
            [&] { return !lifecycleHost.requests.isEmpty() || !lifecycleHost.recordingMirror.calls.isEmpty(); }));

        if (pendingCard) {
            EXPECT_EQ(store.published().first().state, SessionState::active);
            EXPECT_THAT(lifecycleHost.requests, IsEmpty());
            EXPECT_THAT(lifecycleHost.recordingMirror.calls, ElementsAre("markNoMatchDone c2"));
        } else {
            EXPECT_EQ(store.published().first().state, SessionState::completed);
            EXPECT_EQ(store.published().first().lastAssistantMessage, std::nullopt) << "the list waits for the card";
            ASSERT_EQ(lifecycleHost.requests.size(), 1);
            // Only the start is compared, as the entry goes on after the session id.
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
    ASSERT_TRUE(lifecycle.claudeTurns().applyRead(sid, store.published().first().sessionFile,
                                                  claudeRead(QStringLiteral("done"), QStringLiteral("Fixed."))));
    EXPECT_EQ(store.published().first().state, SessionState::completed);
    EXPECT_THAT(lifecycleHost.requests, ElementsAre("wait ended s1", "finished s1 Fixed."));

    lifecycleHost.requests.clear();
    // The new prompt has to be later than the finished turn's. With a time 5 s on, a "working"
    // read reopens the completed session instead of counting as the old turn.
    clock->advance(std::chrono::seconds(5));
    ClaudeTranscriptRead next = claudeRead(QStringLiteral("working"), QString());
    next.parsed.user = QStringLiteral("now the tests");
    next.parsed.lastUserMessageTime = clock->now();
    ASSERT_TRUE(lifecycle.claudeTurns().applyRead(sid, store.published().first().sessionFile, next));
    EXPECT_EQ(store.published().first().state, SessionState::active);
    EXPECT_THAT(lifecycleHost.requests, ElementsAre("reactivated s1"));

    lifecycleHost.requests.clear();
    store.set(sid, &PermissionCardNotes::shown, true);
    // `assistant` is set here to a null string, not left unset. With no answer text, a card shown
    // and the transcript ending at a cut tool call, a "done" read is taken as a refusal: the
    // session completes but is announced as cancelled, not finished.
    ClaudeTranscriptRead refused = claudeRead(QStringLiteral("done"), QString());
    refused.endsAtCutToolCall = true;
    ASSERT_TRUE(lifecycle.claudeTurns().applyRead(sid, store.published().first().sessionFile, refused));
    EXPECT_EQ(store.published().first().state, SessionState::completed);
    EXPECT_THAT(lifecycleHost.requests, ElementsAre("requests abandoned s1 terminal-refusal", "cancelled s1",
                                                    "throttled refresh"));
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

    // The same rollout without its cancelled flag would pass for a working turn. The clock has not
    // moved, so nothing in it is later than the stop noted above, and the read is turned down.
    read.state.wasCancelled = false;
    EXPECT_FALSE(lifecycle.codexTurns().applyWorking(sid, store.published().first().sessionFile, read));
}

// The parent a finished rollout names is kept for the sessions' rows until the next pass
// brings its own metadata; only a Codex session has a Codex parent.
TEST_F(LifecycleHostTest, AFinishedRolloutsParentHoldsUntilTheNextPassAndOnlyForCodex)
{
    const QString sid = QStringLiteral("child");
    store.setPublished({codexSession(sid, SessionState::active)});
    // A copy taken before the turn finishes. Since this record has no parent of its own, the
    // parent found for it below must come from the metadata kept by session id.
    const ConversationInfo child = store.published().first();
    CodexRolloutRead read = codexRead();
    read.state.isDone = true;
    read.meta.parentSessionId = QStringLiteral("parent");
    EXPECT_FALSE(codexMetas.parentOf(child));

    ASSERT_TRUE(lifecycle.codexTurns().applyFinished(sid, child.sessionFile, read));
    EXPECT_EQ(codexMetas.parentOf(child), QStringLiteral("parent"));
    EXPECT_EQ(&lifecycle.codexMetas(), &codexMetas);

    // Same id as the child, so both a kept parent and a link in the record are on offer, and still
    // none is given: the agent type rules out both.
    ConversationInfo claude = child;
    claude.agentType = AgentType::claude;
    claude.codexParentSessionId = QStringLiteral("parent");
    EXPECT_FALSE(codexMetas.parentOf(claude));
    ConversationInfo named = child;
    named.codexParentSessionId = QStringLiteral("own");
    EXPECT_EQ(codexMetas.parentOf(named), QStringLiteral("own")) << "the record's own link comes first";

    // A pass without metadata replaces what was kept, so the parent the finished rollout named is
    // gone.
    codexMetas.take({});
    EXPECT_FALSE(codexMetas.parentOf(child));
}

}  // namespace
