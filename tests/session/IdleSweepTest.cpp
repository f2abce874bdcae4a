/*
 * Checks the periodic housekeeping of sessions: reporting finished ones idle, dropping stale or
 * junk permission cards, forgetting old notes and linking cleared sessions to their successors.
 * The tests seed the session store with records and notes and the board with cards, then run the
 * whole sweep or one of the steps directly. They read the outcome back from the store, the cards,
 * the recorded mirror calls and the trace lines. Mirror calls are looked at after `drain()`, since
 * they do not have to be made within the step itself. Time comes from a fake clock, so ages can
 * sit exactly on a limit.
 */
#include "LifecycleFixture.h"
#include "session/ClearedSessionLinks.h"
#include "session/IdleSweep.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissionPublisher.h"
#include "session/PermissionBoard.h"
#include "session/SessionStore.h"
#include "session/TranscriptNames.h"
#include "support/FakeUsageSnapshot.h"
#include "usage/UsageDataProvider.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Ages are given in seconds and counted back from the fake clock, which lets a test put one card
// at 600 s and its neighbour at 599 s.
class IdleSweepTest : public LifecycleTest {
protected:
    // Moves back `completedAt` alone and leaves the record's own time at now, so a session
    // reported idle was judged by when it finished.
    [[nodiscard]] ConversationInfo finishedAgo(const QString& id, int secondsAgo) const
    {
        ConversationInfo c = sessionRecord(id, clock->now(), SessionState::completed);
        c.completedAt = clock->now().addSecs(-secondsAgo);
        return c;
    }

    // Tool and description are the same for all cards, so what sets them apart is session, key,
    // agent and age, unless a test overrides a field.
    [[nodiscard]] PermissionInfo card(const QString& sessionId, const QString& key, AgentType agent,
                                      int receivedSecondsAgo) const
    {
        return {.tool = QStringLiteral("Bash"),
                .description = QStringLiteral("npm test"),
                .sessionId = sessionId,
                .receivedAt = clock->now().addSecs(-receivedSecondsAgo),
                .agentType = agent,
                .dedupKey = key};
    }

    // Puts the session's notes in the state of one waiting for an answer. `keys` replaces the
    // noted set, and should match the dedup keys of the cards on the board, because pruning takes
    // keys out one by one and the session waits while one is left.
    void awaitPermission(const QString& sessionId, const QStringList& keys)
    {
        model->sessionStore().update(sessionId, [&](SessionNotes& notes) {
            notes.card.shown = true;
            notes.card.setAt = clock->now();
            notes.requests.permissionRequestKeys = QSet<QString>(keys.begin(), keys.end());
        });
    }

    // Keys read as session, colon, dedup key, for example "cl:k". They stay in board order, so the
    // expected lists depend on the order in which cards were appended.
    [[nodiscard]] QStringList pendingKeys() const
    {
        QStringList keys;
        for (const PermissionInfo& p : model->permissionBoard().cards().rows())
            keys << p.permissionKey();
        return keys;
    }
};

TEST_F(IdleSweepTest, EachCompletionIsReportedIdleOnceAfterTenMinutes)
{
    // 600 s is already idle and 599 s is not yet. The third session has not finished at all, so
    // its age of an hour does not matter.
    model->sessionStore().setPublished({finishedAgo(QStringLiteral("old"), 600), finishedAgo(QStringLiteral("young"), 599),
                             sessionRecord(QStringLiteral("open"), clock->now().addSecs(-3600))});
    model->idleSweep().sweep();
    // The second sweep finds the same completion and must not report it again.
    model->idleSweep().sweep();
    drain();
    EXPECT_EQ(mirror.count(QStringLiteral("reportSessionIdle")), 1);
    EXPECT_TRUE(mirror.calls.contains(QStringLiteral("reportSessionIdle old")));

    // Active again and finished again: the new completion is reported in its turn.
    ConversationInfo again = finishedAgo(QStringLiteral("old"), 0);
    // Same id but a new `completedAt`, equal to now; after 600 s it is exactly old enough.
    // Remembering the id alone as reported would lose this second report.
    model->sessionStore().setPublished({again});
    advance(600);
    model->idleSweep().sweep();
    drain();
    EXPECT_EQ(mirror.count(QStringLiteral("reportSessionIdle")), 2);
    // The timers were not started in this test, so the three cleanups are the three sweeps called
    // by hand.
    EXPECT_EQ(mirror.count(QStringLiteral("cleanupStalePermissions")), 3) << "the backend cleanup runs every sweep";
    EXPECT_TRUE(mirror.calls.contains(QStringLiteral("cleanupStalePermissions 600")));
}

TEST_F(IdleSweepTest, TimersStartOnceAndDriveThePollAndTheSweep)
{
    model->sessionStore().setPublished({finishedAgo(QStringLiteral("s"), 590)});
    model->startTimers();
    // The second call must not add timers; doubled ones would show below as two polls or two
    // sweeps.
    model->startTimers();
    EXPECT_TRUE(model->areTimersRunning());
    // Taken after the start, so a scan made before this point does not count towards the poll.
    const int before = scans;
    holdScans = false;
    advance(10);
    ASSERT_TRUE(settle());
    EXPECT_EQ(scans, before + 1) << "one poll, not two";
    // 10 s and 20 s make the 30 s at which the first sweep is due.
    advance(20);
    EXPECT_EQ(mirror.count(QStringLiteral("cleanupStalePermissions")), 1) << "one sweep at 30 s";
    model.reset();
    clock->advance(60s);  // timers of a model that is gone never fire
}

TEST_F(IdleSweepTest, UsageIsRefreshedOnceAtStartAndThenEveryMinute)
{
    FakeUsageSnapshot& usage = services->usage;
    usage.usage = {{QStringLiteral("claude"), AgentUsage{.agent = QStringLiteral("claude"), .sessionPct = 10}}};
    const UsageDataProvider& provider = services->provider;
    int refreshes = 0;
    QObject::connect(&provider, &UsageDataProvider::usageByAgentChanged, [&] { ++refreshes; });

    model->startTimers();
    model->startTimers();
    // The result arrives through the event loop, so the test waits for the provider's signal
    // before it counts the gatherings.
    ASSERT_TRUE(waitUntil([&] { return refreshes == 1; }));
    EXPECT_EQ(usage.gatherings, 1) << "one fetch at start, not two";
    EXPECT_EQ(provider.usageByAgent().value(QStringLiteral("claude")).sessionPct, 10);

    // Swapping the snapshot makes the second fetch visible: a provider still showing old data
    // would have no codex entry.
    usage.usage = {{QStringLiteral("codex"), AgentUsage{.agent = QStringLiteral("codex"), .sessionPct = 40}}};
    // 59.9 s must not be enough, and the 0.1 s that follows completes the minute.
    advance(59.9);
    EXPECT_EQ(refreshes, 1);
    advance(0.1);
    ASSERT_TRUE(waitUntil([&] { return refreshes == 2; }));
    EXPECT_EQ(usage.gatherings, 2);
    EXPECT_EQ(provider.usageByAgent().value(QStringLiteral("codex")).sessionPct, 40);
    // Ends the model's timers while `refreshes`, which the connected lambda changes by reference,
    // is still in scope.
    model.reset();
}

TEST_F(IdleSweepTest, StaleNonBlockingCardsArePrunedAndTheirSessionCompleted)
{
    // Carries a tool and a description so that the completion further down can be seen to clear
    // the tool.
    ConversationInfo waiting = sessionRecord(QStringLiteral("cx"), clock->now(), SessionState::permission);
    waiting.permissionTool = QStringLiteral("Bash");
    waiting.permissionDescription = QStringLiteral("npm test");
    // Last moved 600 s ago, so the session itself counts as quiet and its card goes although it is
    // just 10 s old.
    ConversationInfo resting = sessionRecord(QStringLiteral("quiet"), clock->now().addSecs(-600), SessionState::active);
    model->sessionStore().setPublished({waiting, resting});
    for (const PermissionInfo& p :
         {card(QStringLiteral("cl"), QStringLiteral("k"), AgentType::claude, 3600),
          card(QStringLiteral("cx"), QStringLiteral("k1"), AgentType::codex, 600),
          card(QStringLiteral("cx"), QStringLiteral("k2"), AgentType::codex, 599),
          card(QStringLiteral("quiet"), QStringLiteral("k3"), AgentType::gemini, 10),
          card(QStringLiteral("mixed"), QStringLiteral("old1"), AgentType::codex, 700),
          card(QStringLiteral("mixed"), QStringLiteral("old2"), AgentType::codex, 650),
          card(QStringLiteral("mixed"), QStringLiteral("new"), AgentType::codex, 5)})
        model->permissionBoard().cards().append(p);
    // Both keys are noted, so cx goes on waiting after k1 is pruned.
    awaitPermission(QStringLiteral("cx"), {QStringLiteral("k1"), QStringLiteral("k2")});
    awaitPermission(QStringLiteral("mixed"), {QStringLiteral("old1"), QStringLiteral("old2"), QStringLiteral("new")});

    model->permissionBoard().pruneStaleNonblockingPermissions(clock->now(), 600);
    drain();
    EXPECT_EQ(pendingKeys(), (QStringList{"cl:k", "cx:k2", "mixed:new"}))
        << "Claude waits on its hook; 599 s is young while its session moved; a quiet session's card goes";
    const SessionStore& store = model->sessionStore();
    // A pruned card is remembered as resolved under its dedup key, also for mixed, which has notes
    // but no published record.
    for (const auto& [sid, key] :
         {std::pair{"cx", "k1"}, std::pair{"quiet", "k3"}, std::pair{"mixed", "old1"}, std::pair{"mixed", "old2"}})
        EXPECT_TRUE(store.notes(QString::fromUtf8(sid)).resolution.resolvedPermissions.contains(QString::fromUtf8(key))) << key;
    EXPECT_EQ(store.notes(QStringLiteral("mixed")).requests.permissionRequestKeys, QSet<QString>{QStringLiteral("new")});
    EXPECT_TRUE(store.notes(QStringLiteral("mixed")).card.shown);
    // mixed lost two cards but still holds `new`, and gets no line; quiet lost its last card and
    // gets one.
    EXPECT_EQ(traceLines(QStringLiteral("PERM-PRUNE-STALE-NONBLOCKING sid=mixed")), 0);
    EXPECT_EQ(traceLines(QStringLiteral("PERM-PRUNE-STALE-NONBLOCKING sid=quiet")), 1) << "once per session";
    EXPECT_EQ(published(QStringLiteral("quiet")).state, SessionState::active) << "only a waiting session completes";
    // One call for each pruned card: k1, k3, old1 and old2.
    EXPECT_EQ(mirror.count(QStringLiteral("markSinglePermissionConsumedByDedup")), 4);

    // cx still holds k2, so it keeps waiting until that card is stale too.
    EXPECT_EQ(published(QStringLiteral("cx")).state, SessionState::permission);
    // k2 was 599 s old, so one more second brings it to the limit, while mixed's `new` is only 6 s
    // old.
    clock->advance(1s);
    model->permissionBoard().pruneStaleNonblockingPermissions(clock->now(), 600);
    drain();
    const ConversationInfo done = published(QStringLiteral("cx"));
    EXPECT_EQ(done.state, SessionState::completed);
    EXPECT_EQ(done.lastMsgType, QStringLiteral("done"));
    EXPECT_EQ(done.permissionTool, std::nullopt);
    EXPECT_EQ(done.completedAt, clock->now());
    EXPECT_FALSE(store.notes(QStringLiteral("cx")).card.shown);
    EXPECT_TRUE(store.notes(QStringLiteral("cx")).requests.permissionRequestKeys.isEmpty());
    EXPECT_TRUE(mirror.calls.contains(QStringLiteral("stopDecisionPolling cx")));
    EXPECT_TRUE(mirror.calls.contains(QStringLiteral("syncSessionImmediately cx")));

    const QStringList callsBefore = mirror.calls;
    model->permissionBoard().pruneStaleNonblockingPermissions(clock->now(), 600);
    drain();
    // The whole list of calls is compared, so an extra call of whatever kind would show.
    EXPECT_EQ(mirror.calls, callsBefore) << "nothing stale: nothing happens";
}

TEST_F(IdleSweepTest, CodexTranscriptResidueIsWithdrawnWhereverItSpread)
{
    // This text is what makes a card residue here; the same text on a Claude session has to be
    // left alone.
    const QString residue = QStringLiteral("Working (3s) ctrl + t to view transcript");
    const auto waitingOnResidue = [&](const QString& sid, AgentType agent) {
        ConversationInfo c = sessionRecord(sid, clock->now(), SessionState::permission);
        c.agentType = agent;
        c.permissionTool = QStringLiteral("Bash");
        c.permissionDescription = residue;
        // Given so that the test can see the request id withdrawn along with the tool.
        c.permissionRequestId = QStringLiteral("r1");
        return c;
    };
    const auto residueCard = [&](const QString& sid, AgentType agent) {
        PermissionInfo p = card(sid, QStringLiteral("junk"), agent, 5);
        p.description = residue;
        return p;
    };
    // "mixed" has a genuine shell card beside the residue; "ghost" shows residue with no card left;
    // "lone" has a residue card and no record; Claude's text is never Codex residue.
    model->sessionStore().setPublished({waitingOnResidue(QStringLiteral("mixed"), AgentType::codex),
                             waitingOnResidue(QStringLiteral("ghost"), AgentType::codex),
                             waitingOnResidue(QStringLiteral("cl"), AgentType::claude)});
    for (const PermissionInfo& p :
         {residueCard(QStringLiteral("mixed"), AgentType::codex), card(QStringLiteral("mixed"), QStringLiteral("real"), AgentType::codex, 5),
          residueCard(QStringLiteral("lone"), AgentType::codex), residueCard(QStringLiteral("cl"), AgentType::claude)})
        model->permissionBoard().cards().append(p);
    awaitPermission(QStringLiteral("mixed"), {QStringLiteral("junk"), QStringLiteral("real")});
    awaitPermission(QStringLiteral("lone"), {QStringLiteral("junk")});
    // Leaves a delayed publication pending for mixed's residue card, which is the first row
    // because it was appended first. The sweep has to cancel it, or the withdrawn text could still
    // go out later; the PERM-SYNC-CANCEL line below proves the cancelling.
    model->permissionBoard().publisher().defer(published(QStringLiteral("mixed")),
                                               model->permissionBoard().cards().rows().first(), 5.0);

    model->idleSweep().sweep();
    drain();
    EXPECT_EQ(pendingKeys(), (QStringList{"mixed:real", "cl:junk"}));
    const SessionStore& store = model->sessionStore();
    // ghost is absent from this loop because it had no card that could be resolved.
    for (const char* sid : {"mixed", "lone"})
        EXPECT_TRUE(store.notes(QString::fromUtf8(sid)).resolution.resolvedPermissions.contains(QStringLiteral("junk"))) << sid;
    EXPECT_TRUE(store.notes(QStringLiteral("mixed")).card.shown) << "its genuine card keeps it waiting";
    EXPECT_EQ(store.notes(QStringLiteral("mixed")).requests.permissionRequestKeys, QSet<QString>{QStringLiteral("real")});
    EXPECT_FALSE(store.notes(QStringLiteral("lone")).card.shown);
    EXPECT_TRUE(store.notes(QStringLiteral("lone")).requests.permissionRequestKeys.isEmpty());
    // Polling stops for lone and ghost, which have no card left to decide, and goes on for mixed
    // because of its genuine one.
    EXPECT_TRUE(mirror.calls.contains(QStringLiteral("stopDecisionPolling lone")));
    EXPECT_TRUE(mirror.calls.contains(QStringLiteral("stopDecisionPolling ghost")));
    EXPECT_FALSE(mirror.calls.contains(QStringLiteral("stopDecisionPolling mixed")));
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SYNC-CANCEL sid=mixed reason=codex-transcript-artifact-heartbeat")), 1);

    const ConversationInfo mixed = published(QStringLiteral("mixed"));
    // mixed keeps waiting and loses just the junk description, while ghost, with nothing left to
    // wait for, falls back to active.
    EXPECT_EQ(mixed.state, SessionState::permission);
    EXPECT_EQ(mixed.permissionDescription, std::nullopt);
    const ConversationInfo ghost = published(QStringLiteral("ghost"));
    EXPECT_EQ(ghost.state, SessionState::active);
    EXPECT_EQ(ghost.permissionTool, std::nullopt);
    EXPECT_EQ(ghost.permissionRequestId, std::nullopt);
    EXPECT_EQ(published(QStringLiteral("cl")).permissionDescription, residue);
    // The two syncs are for the changed records, mixed and ghost, as lone has none. The two
    // consumed cards are those of mixed and lone, as ghost has none. The trace line therefore
    // counts 2 cards but 3 sessions.
    EXPECT_EQ(mirror.count(QStringLiteral("syncSessionImmediately")), 2);
    EXPECT_EQ(mirror.count(QStringLiteral("markSinglePermissionConsumedByDedup")), 2);
    EXPECT_EQ(traceLines(QStringLiteral("PERM-PRUNE-CODEX-TRANSCRIPT-ARTIFACT count=2 sessions=3 reason=heartbeat")), 1);

    // A second sweep must find nothing more to do, so the counts stay as they were.
    model->idleSweep().sweep();
    drain();
    EXPECT_EQ(traceLines(QStringLiteral("PERM-PRUNE-CODEX-TRANSCRIPT-ARTIFACT")), 1) << "no residue left: no line";
    EXPECT_EQ(mirror.count(QStringLiteral("syncSessionImmediately")), 2);
    EXPECT_EQ(mirror.count(QStringLiteral("markSinglePermissionConsumedByDedup")), 2);
}

TEST_F(IdleSweepTest, AFreshCodexShellCardStaysOnTheBackendWhileItsPromptMayStillShow)
{
    struct Case {
        const char* name;
        AgentType agent;
        const char* tool;
        int ageSecs;
        // Three answers: on screen, gone, or empty when it cannot be told. An empty answer keeps
        // the card back just as "on screen" does.
        std::optional<bool> onScreen;
        const char* skipLine;  ///< the trace line of a card kept back; none when consumed
    };
    // The first two cards are kept back. The others each miss one condition: on screen, young
    // enough, a Bash card, a Codex card. The ages 74 and 80 lie on either side of the 75 s limit.
    const Case cases[] = {
        {"shown", AgentType::codex, "Bash", 10, true, "visible=true"},
        {"cannot tell", AgentType::codex, "Bash", 74, std::nullopt, "visible=nil"},
        {"gone from the screen", AgentType::codex, "Bash", 10, false, nullptr},
        {"past 75 s", AgentType::codex, "Bash", 80, true, nullptr},
        {"another tool", AgentType::codex, "Edit", 10, true, nullptr},
        {"Claude", AgentType::claude, "Bash", 10, true, nullptr},
    };
    for (const Case& c : cases) {
        // The case name becomes the session id, "cannot tell" giving "cannot-tell", because spaces
        // separate the fields of a trace line. An id of its own keeps one case's calls and lines
        // apart from the next.
        const QString sid = QString::fromUtf8(c.name).replace(u' ', u'-');
        PermissionInfo p = card(sid, QStringLiteral("k"), c.agent, c.ageSecs);
        p.tool = QString::fromUtf8(c.tool);
        codexChecks.screenState.insert(sid, c.onScreen);
        const qsizetype scansBefore = codexChecks.scans.size();
        model->permissionBoard().publisher().consume({p}, QStringLiteral("pending"));
        drain();
        const bool consumed = mirror.calls.contains(QStringLiteral("markSinglePermissionConsumedByDedup ") + sid);
        EXPECT_EQ(consumed, c.skipLine == nullptr) << c.name;
        // A card kept back leads to one scan and a consumed one to none. The list grows over the
        // cases, so the difference is taken.
        EXPECT_EQ(codexChecks.scans.size() - scansBefore, consumed ? 0 : 1) << c.name;
        // For a consumed card the text ends after the session id, so it would match a skip line
        // with whatever visibility, and none may be found.
        const QString skipLine = QStringLiteral("PERM-CONSUME-SKIP-FRESH-CODEX-BASH sid=") + sid + u' ' +
                                 QString::fromUtf8(c.skipLine ? c.skipLine : "");
        EXPECT_EQ(traceLines(skipLine), c.skipLine ? 1 : 0) << c.name;
    }

    // Without a backend nothing is consumed, looked at or traced.
    model->setSessionMirror(nullptr);
    const qsizetype scansBefore = codexChecks.scans.size();
    // With a backend this card would be kept back and traced, so the unchanged counts show that
    // the work stops before the screen is looked at. The two lines left are from the first two
    // cases.
    model->permissionBoard().publisher().consume(
        {card(QStringLiteral("shown"), QStringLiteral("k2"), AgentType::codex, 10)}, QStringLiteral("pending"));
    EXPECT_EQ(codexChecks.scans.size(), scansBefore);
    EXPECT_EQ(traceLines(QStringLiteral("PERM-CONSUME-SKIP-FRESH-CODEX-BASH")), 2);
}

TEST_F(IdleSweepTest, NotesOfASessionNeverListedGoAnHourAfterItsLastHook)
{
    const auto hook = [&](const char* sid) {
        model->handleEvent(QStringLiteral("PostToolUse"),
                           QJsonObject{{"session_id", sid}, {"hook_event_name", "PostToolUse"}, {"tool_name", "Bash"}});
    };
    // Four sessions get their hook at second 0; one is then listed, one gets a card, and one is
    // hooked again at 1800 s.
    for (const char* sid : {"unlisted", "noted-later", "listed", "carded"})
        hook(sid);
    model->sessionStore().setPublished({sessionRecord(QStringLiteral("listed"), clock->now(), SessionState::completed)});
    model->permissionBoard().cards().append(card(QStringLiteral("carded"), QStringLiteral("k"), AgentType::claude, 0));
    advance(1800);
    hook("noted-later");
    const SessionStore& store = model->sessionStore();
    const auto held = [&] {
        QStringList ids = store.sessionIds();
        // Sorted so that the comparison does not rest on the order in which the store gives its
        // ids.
        ids.sort();
        return ids;
    };

    // Now 3599 s after the first hooks, one second short of the hour.
    advance(1799);
    model->idleSweep().sweep();
    EXPECT_EQ(held(), (QStringList{"carded", "listed", "noted-later", "unlisted"})) << "an hour is not over";
    // At 3601 s unlisted is past its hour, while noted-later was last heard of 1801 s ago.
    advance(2);
    model->idleSweep().sweep();
    EXPECT_EQ(held(), (QStringList{"carded", "listed", "noted-later"}));
    // At 5401 s noted-later is 3601 s past its second hook and goes too.
    advance(1800);
    model->idleSweep().sweep();
    EXPECT_EQ(held(), (QStringList{"carded", "listed"})) << "the list and a card keep a session's notes";

    hook("unlisted");
    EXPECT_TRUE(store.notes(QStringLiteral("unlisted")).activation.hookActivityAt.has_value()) << "a session that returns is noted afresh";
}

TEST_F(IdleSweepTest, ClearedSessionIsLinkedToTheActiveSessionInItsFolder)
{
    // The age is a fraction of seconds turned into milliseconds, so 60.5 becomes 60500 and can
    // fall just past the one-minute limit.
    const auto note = [&](const QString& id, const QString& cwd, double ageSecs) {
        model->sessionStore().set(
            id, &SessionNotes::cleared,
            ClearedSession{.cwd = cwd, .timestamp = clock->now().addMSecs(-static_cast<qint64>(ageSecs * 1000))});
    };
    const auto session = [&](const QString& id, const QString& path, SessionState state) {
        ConversationInfo c = sessionRecord(id, clock->now(), state);
        c.projectPath = path;
        return c;
    };
    // At exactly 60 s a note can still be linked; at 60.5 s it has expired.
    note(QStringLiteral("old"), QStringLiteral("/work/a"), 60);
    note(QStringLiteral("older"), QStringLiteral("/work/a"), 10);
    note(QStringLiteral("expired"), QStringLiteral("/work/a"), 60.5);
    // The active session in /work/b is alone itself, and a session cannot be its own successor.
    note(QStringLiteral("alone"), QStringLiteral("/work/b"), 5);
    // /work/c holds only a completed session, which does not count as a successor.
    note(QStringLiteral("idle"), QStringLiteral("/work/c"), 5);
    // new1 has a trailing slash in its path and still matches /work/a. It also stands before new2
    // in the list, and both cleared sessions are linked to it.
    model->sessionStore().setPublished({session(QStringLiteral("alone"), QStringLiteral("/work/b"), SessionState::active),
                             session(QStringLiteral("resting"), QStringLiteral("/work/c"), SessionState::completed),
                             session(QStringLiteral("new1"), QStringLiteral("/work/a/"), SessionState::active),
                             session(QStringLiteral("new2"), QStringLiteral("/work/a"), SessionState::active)});
    model->clearedSessions().linkSuccessors();
    drain();
    EXPECT_EQ(mirror.count(QStringLiteral("markSessionReplaced")), 2);
    EXPECT_TRUE(mirror.calls.contains(QStringLiteral("markSessionReplaced old new1")));
    EXPECT_TRUE(mirror.calls.contains(QStringLiteral("markSessionReplaced older new1")));
    EXPECT_EQ(traceLines(QStringLiteral("CLEAR-REPLACE old=old new=new1")), 1);
    QStringList waiting = model->sessionStore().sessionIds();
    // Keeps the ids whose cleared note is still there. Linked notes are gone, and so is the
    // expired one, which was dropped without being reported as replaced.
    waiting.removeIf([&](const QString& id) { return !model->sessionStore().notes(id).cleared; });
    waiting.sort();
    EXPECT_EQ(waiting, (QStringList{"alone", "idle"})) << "no successor yet: the notes wait";
}

}  // namespace
