/*
 * Hook events go in through the model's event handler, and the tests look at what comes out: cards
 * on the board, the listed session's state, notes in the session store, response files, trace
 * lines and mirror calls. Cards and notes are checked right after the event returns, while mirror
 * calls are checked once queued work has been drained or the clock moved on. The closing tests
 * skip the events and drive the board's resolutions, publisher and Codex requests directly. The
 * fixture's clock decides what counts as recent, so requests sent without an advance between them
 * share one moment.
 */
#include "LifecycleFixture.h"
#include "session/CodexPermissionRequests.h"
#include "session/DoneTurnGate.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissionPublisher.h"
#include "session/PermissionBoard.h"
#include "session/PermissionResolutions.h"
#include "session/PendingPermissions.h"
#include "session/SessionStore.h"
#include "session/PermissionExecutionMonitor.h"
#include "session/TranscriptNames.h"
#include "shared/PermissionDedup.h"
#include "support/EventLoop.h"

#include <gtest/gtest.h>

namespace {

class PermissionIntake : public LifecycleTest {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        // Played sounds are counted below to tell a new card from a repeated one, so the player
        // has to be on.
        services->player.setEnabled(true);
    }

    // The request id defaults to the same value for each call. Tests that need separate response
    // files pass their own; the others show that cards are told apart by tool and input, not by
    // this id.
    static QJsonObject bashRequest(const QString& sid, const QString& command, const char* requestId = "req-1")
    {
        return {{"session_id", sid},
                {"hook_request_id", requestId},
                {"tool_name", "Bash"},
                {"tool_input", QJsonObject{{"command", command}}}};
    }

    // The event name is a parameter because the same payload is a request under one hook event and
    // a mere tool start under another.
    void request(const QJsonObject& payload, const char* event = "PermissionRequest")
    {
        model->handleEvent(QLatin1String(event), payload);
    }

    [[nodiscard]] QList<PermissionInfo> cardsOf(const QString& session) const
    {
        return filterPermissionsBySession(model->permissionBoard().cards().rows(), session);
    }

    // The name is built from the request id, so "req-b" leads to a file ending in
    // "perm-req-b.response". A test can therefore tell which of several asks for one command was
    // answered.
    [[nodiscard]] QString responseFile(const char* requestId) const
    {
        return *Paths::runtimeFile(QStringLiteral("vestibrook-perm-") + QLatin1String(requestId) +
                                   QStringLiteral(".response"));
    }

    // The full length matters: a short id such as "ab12" is taken for a Codex session's, and its
    // tool starts are then handled differently.
    const QString sid = QStringLiteral("9e3e7e88-702e-4f94-8673-93e284cbe454");
};

TEST_F(PermissionIntake, ANewRequestBecomesOneCardWithItsSessionWaiting)
{
    // The record starts with leftovers of a finished turn: a completion time, two running
    // subagents, a just-done card and a set note. The request has to clear all four, or the
    // session would look done and waiting at once.
    ConversationInfo listed = sessionRecord(sid, clock->now(), SessionState::active);
    listed.isWorktree = true;
    listed.branchName = QStringLiteral("feature");
    listed.completedAt = clock->now();
    listed.runningSubagentCount = 2;
    model->sessionStore().setPublished({listed});
    model->doneTurnGate().setJustDone(listed, 5);
    model->sessionStore().set(sid, &ResolutionNotes::sinceLastCard, true);

    request(bashRequest(sid, QStringLiteral("npm test")));
    ASSERT_EQ(cardsOf(sid).size(), 1);
    const PermissionInfo card = cardsOf(sid).first();
    EXPECT_EQ(card.question, QStringLiteral("Allow Bash?"));
    EXPECT_EQ(card.options, (QList<PermissionInfo::Option>{{"1", "Yes"}, {"2", "No"}}));
    EXPECT_EQ(card.project, QStringLiteral("proj"));
    EXPECT_TRUE(card.isWorktree);
    // The key is the tool name, a bar and the tool input as compact JSON. Any further input field
    // therefore gives another key, even for the same command.
    EXPECT_EQ(card.dedupKey, QStringLiteral(R"(Bash|{"command":"npm test"})"));

    const ConversationInfo waiting = published(sid);
    EXPECT_EQ(waiting.state, SessionState::permission);
    EXPECT_EQ(waiting.permissionDescription, QStringLiteral("npm test"));
    EXPECT_FALSE(waiting.completedAt);
    EXPECT_EQ(waiting.runningSubagentCount, 0);
    EXPECT_FALSE(model->doneTurnGate().justDone()) << "the session's done card gives way to its request";
    EXPECT_FALSE(model->sessionStore().notes(sid).resolution.sinceLastCard);
    EXPECT_TRUE(model->sessionStore().notes(sid).requests.permissionRequestKeys.contains(card.dedupKey));
    EXPECT_EQ(services->sounds->played.size(), 1);
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SET sid=") + sid + QStringLiteral(" tool=Bash key=") + card.dedupKey), 1);
    // The card is already up at this point, but the mirror hears of it from queued work, so its
    // counts mean something only after the drain.
    drain();
    EXPECT_EQ(mirror.count(QStringLiteral("syncPermission")), 1);
    EXPECT_EQ(mirror.count(QStringLiteral("emitPermissionRequestEvent")), 1);
}

TEST_F(PermissionIntake, DuplicatesAreOneCardButSharedPrefixesAreTwo)
{
    // The prefix is long enough that a key or comparison cut to its first 43 characters would
    // merge "alpha" and "beta" into one card.
    const QString prefix = QStringLiteral("npm run test -- --filter=packages/core/src/");  // 43 characters
    request(bashRequest(sid, prefix + QStringLiteral("alpha")));
    request(bashRequest(sid, prefix + QStringLiteral("alpha")));
    EXPECT_EQ(traceLines(QStringLiteral("PERM-DUP sid=") + sid), 1);
    request(bashRequest(sid, prefix + QStringLiteral("beta")));
    // "ls" is the whole start of "ls -la", so matching by prefix would lose one of these two. With
    // "alpha" and "beta" that makes four cards from five requests.
    request(bashRequest(sid, QStringLiteral("ls")));
    request(bashRequest(sid, QStringLiteral("ls -la")));
    EXPECT_EQ(cardsOf(sid).size(), 4) << "commands that only share their start are different requests";

    // The same command asked by an escalated tool hook has another key but is the same request.
    request({{"session_id", sid},
             {"tool_name", "Bash"},
             {"tool_input", QJsonObject{{"command", "ls -la  "}, {"sandbox_permissions", "require_escalated"}}}},
            "BeforeTool");
    EXPECT_EQ(cardsOf(sid).size(), 4);
    // The shown note is looked for across all noted sessions, to prove that it was set on this one
    // and not under some other id as well.
    const QStringList noted = model->sessionStore().sessionIds();
    EXPECT_EQ(std::count_if(noted.begin(), noted.end(),
                            [&](const QString& id) { return model->sessionStore().notes(id).card.shown; }),
              1);
    // One sound for each of the four cards; the exact repeat and the escalated repeat stay silent.
    EXPECT_EQ(services->sounds->played.size(), 4);
}

TEST_F(PermissionIntake, ARequestDecidedMomentsAgoIsAnsweredAgain)
{
    const QJsonObject first = bashRequest(sid, QStringLiteral("make"), "req-a");
    request(first);
    // The decision is filed under a hash of tool and command, without the request id. That is why
    // an answer given to "req-a" can also serve "req-b" and "req-c".
    const QString hash = PermissionDedup::hash(QStringLiteral("Bash"), QStringLiteral("make"));
    // The decision is written straight into the notes and the card is left up, so the answers
    // below can come only from this remembered entry.
    model->sessionStore().update(sid, [&](SessionNotes& notes) {
        notes.decisions.taken.insert(hash, {QStringLiteral("allow"), clock->now()});
    });

    advance(10);
    request(bashRequest(sid, QStringLiteral("make"), "req-b"));
    QFile answer(responseFile("req-b"));
    ASSERT_TRUE(answer.open(QIODevice::ReadOnly));
    EXPECT_EQ(answer.readAll(), PermissionResponseFile::content(QStringLiteral("allow"), hash));

    // The event is spelled in snake case here and must be answered just like the other spelling.
    request(bashRequest(sid, QStringLiteral("make"), "req-c"), "permission_request");
    EXPECT_TRUE(QFile::exists(responseFile("req-c")));
    // The decision is now 10 + 6 = 16 s old. Repeating it at 10 s did not renew its time;
    // otherwise it would be 6 s old here and "req-d" would be answered too.
    advance(6);
    request(bashRequest(sid, QStringLiteral("make"), "req-d"));
    EXPECT_FALSE(QFile::exists(responseFile("req-d"))) << "a decision older than 15 s is not repeated";
    request({{"session_id", sid}, {"hook_request_id", "req-e"}, {"tool_name", "Bash"},
             {"tool_input", QJsonObject{{"command", "make"}, {"sandbox_permissions", "require_escalated"}}}},
            "PreToolUse");
    EXPECT_FALSE(QFile::exists(responseFile("req-e"))) << "no blocking hook waits behind a tool start";
    // The card of "req-a" is still the only one: four later asks for the same command, answered or
    // not, added none.
    EXPECT_EQ(cardsOf(sid).size(), 1);
}

TEST_F(PermissionIntake, AStaleKeyIsDroppedAndTheRequestShown)
{
    const QString key = QStringLiteral(R"(Bash|{"command":"pwd"})");
    // A key is noted although no card carries it. Trusting the key alone would take the request
    // for a duplicate and show the user nothing, so the key counts only while its card exists.
    model->sessionStore().update(sid, [&](SessionNotes& notes) { notes.requests.permissionRequestKeys.insert(key); });
    request(bashRequest(sid, QStringLiteral("pwd")));
    EXPECT_EQ(traceLines(QStringLiteral("PERM-DUP-STALE-KEY-DROPPED sid=") + sid), 1);
    EXPECT_EQ(cardsOf(sid).size(), 1);
    // The dropped key is noted again, this time for the new card, so that the next repeat is
    // caught.
    EXPECT_TRUE(model->sessionStore().notes(sid).requests.permissionRequestKeys.contains(key));
}

// One escalated tool start is sent three ways: marked as Codex in the payload, with a short
// session id, and with a full id whose listed record says Codex. Only the last one becomes a card.
TEST_F(PermissionIntake, CodexToolStartsAreNotRequestsButOtherEscalationsAre)
{
    const QJsonObject escalated{{"tool_name", "exec_command"},
                                {"tool_input", QJsonObject{{"cmd", "cargo build"}, {"sandbox_permissions", "require_escalated"}}}};
    QJsonObject codex = escalated;
    codex.insert(QStringLiteral("session_id"), sid);
    codex.insert(QStringLiteral("agent_type"), QStringLiteral("codex"));
    request(codex, "PreToolUse");
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SET")), 0) << "not a request at all";

    QJsonObject shortId = escalated;
    shortId.insert(QStringLiteral("session_id"), QStringLiteral("ab12"));
    request(shortId, "PreToolUse");
    EXPECT_TRUE(model->permissionBoard().cards().rows().isEmpty());
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SKIP-CODEX-PRETOOL-STATUS sid=ab12 event=PreToolUse escalated=true")), 1)
        << "a short id is a Codex session's: its tool start, not a request";

    ConversationInfo listed = sessionRecord(sid, clock->now());
    listed.agentType = AgentType::codex;
    model->sessionStore().setPublished({listed});
    QJsonObject known = escalated;
    known.insert(QStringLiteral("session_id"), sid);
    request(known, "BeforeTool");
    ASSERT_EQ(cardsOf(sid).size(), 1) << "the card shows at once";
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SYNC-DEFER sid=") + sid + QStringLiteral(" delay=1.0")), 1);
    // Draining runs what is due now but does not move the clock, so the sync held back for 1 s
    // must still be missing.
    drain();
    EXPECT_EQ(mirror.count(QStringLiteral("syncPermission")), 0);
    advance(1);
    // The Codex evidence is read on the thread pool before the sync.
    EXPECT_TRUE(waitUntil([&] { return mirror.count(QStringLiteral("syncPermission")) == 1; }));
}

TEST_F(PermissionIntake, AnUnknownSessionGetsAPlaceholderWaitingOnTheRequest)
{
    QJsonObject payload = bashRequest(sid, QStringLiteral("ls"));
    const QString cwd = tempHome.path(QStringLiteral("work/app"));
    QDir().mkpath(cwd);
    payload.insert(QStringLiteral("cwd"), cwd);
    request(payload);
    const ConversationInfo placeholder = published(sid);
    EXPECT_EQ(placeholder.state, SessionState::permission);
    EXPECT_EQ(placeholder.permissionTool, QStringLiteral("Bash"));
    EXPECT_EQ(placeholder.projectPath, cwd);
    ASSERT_EQ(cardsOf(sid).size(), 1);
    // No session is published beforehand, so the name can come only from the payload's folder.
    // Card and placeholder must agree on it.
    EXPECT_EQ(cardsOf(sid).first().project, placeholder.projectName);
    EXPECT_FALSE(placeholder.projectName.isEmpty());
    EXPECT_FALSE(cardsOf(sid).first().isWorktree);
}

TEST_F(PermissionIntake, ACardGoneBeforeItsSyncIsNotPublished)
{
    request(bashRequest(sid, QStringLiteral("ls")));
    // The card goes away between the request and its queued sync. The sync has to look for the
    // card again when it runs, or the mirror would be told of a request that is no longer open.
    model->permissionBoard().cards().removeWhere([&](const PermissionInfo& card) { return card.sessionId == sid; });
    drain();
    EXPECT_EQ(mirror.count(QStringLiteral("syncPermission")), 0);
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SYNC-SKIP-RESOLVED sid=") + sid), 1);
}

TEST_F(PermissionIntake, ArmingTheMonitorTwiceKeepsTheFirstTick)
{
    request(bashRequest(sid, QStringLiteral("ls")));
    EXPECT_TRUE(model->executionMonitor().isArmed());
    // The second request comes at 0.5 s and the check at 0.5 + 0.6 = 1.1 s. Had it armed the
    // monitor afresh, the tick would be due at 1.5 s and no lookup would be seen.
    advance(0.5);
    request(bashRequest(sid, QStringLiteral("pwd")));
    EXPECT_EQ(terminals.ttyLookups, 0);
    advance(0.6);
    // The tick's terminal lookups run on the execution queue, which a busy machine may hold back.
    EXPECT_TRUE(waitUntil([&] { return terminals.ttyLookups > 0; }, std::chrono::seconds(10)))
        << "the first arming's tick ran at 1 s and looked for the terminals";
}

// ---- Resolution memory ---------------------------------------------------------------------

TEST_F(PermissionIntake, AShortQueryDoesNotForgetWhatALongerOneFinds)
{
    const QString key = QStringLiteral(R"(Bash|{"description":"ls"})");
    model->permissionBoard().resolutions().record(sid, key, clock->now());
    advance(10);
    // At an age of 10 s the 2 s window misses the entry but must not delete it, because the 60 s
    // window on the next line still needs it.
    EXPECT_FALSE(model->permissionBoard().resolutions().wasRecentlyResolved(sid, key, 2));
    EXPECT_TRUE(model->permissionBoard().resolutions().wasRecentlyResolved(sid, key, 60));
    EXPECT_TRUE(model->permissionBoard().wasRequestPermissionRecentlyResolved(sid, QStringLiteral("Bash"), QStringLiteral("ls"),
                                                            QStringLiteral("call-1"), 60))
        << "a request asked with its id finds the resolution recorded without one";
    // The age is now exactly 60 s, which no longer counts as within 60. By then the entry is gone
    // from the notes too, so they do not grow without end.
    advance(50);
    EXPECT_FALSE(model->permissionBoard().resolutions().wasRecentlyResolved(sid, key, 60));
    EXPECT_FALSE(model->sessionStore().notes(sid).resolution.resolvedPermissions.contains(key));
}

TEST_F(PermissionIntake, CodexShellCommandsAreKeyedWithoutTheirSpacing)
{
    // Runs of spaces and line breaks make no difference, so a command wrapped on screen still
    // matches the one that was run.
    model->permissionBoard().resolutions().recordCodexBashCommand(sid, QStringLiteral("git   status\n --short"), clock->now());
    EXPECT_TRUE(model->permissionBoard().resolutions().wasCodexBashCommandRecentlyResolved(
        sid, QStringLiteral("git status --short"), 90));
    // Only a box-drawing bar, a bullet and spaces: nothing of a command is left, so it must never
    // count as resolved, even when asked for in the same form.
    model->permissionBoard().resolutions().recordCodexBashCommand(sid, QStringLiteral(" \u2502 \u2022 "), clock->now());
    EXPECT_FALSE(model->permissionBoard().resolutions().wasCodexBashCommandRecentlyResolved(
        sid, QStringLiteral(" \u2502 \u2022 "), 90));
    advance(91);
    EXPECT_FALSE(model->permissionBoard().resolutions().wasCodexBashCommandRecentlyResolved(
        sid, QStringLiteral("git status --short"), 90));
    EXPECT_TRUE(model->sessionStore().notes(sid).resolution.resolvedCodexBashCommands.isEmpty());
}

TEST_F(PermissionIntake, CancellingArmedWorkTracesOnlyWhatWasArmed)
{
    model->permissionBoard().publisher().cancel(sid, QStringLiteral("k"), QStringLiteral("test"));
    EXPECT_EQ(traceLines(QStringLiteral("PERM-SYNC-CANCEL")), 0);

    int ran = 0;
    model->permissionBoard().codexRequests().armMcpCandidate(QStringLiteral("abc"), QStringLiteral("r1"), 1,
                                                             [&] { ++ran; });
    model->permissionBoard().codexRequests().armMcpCandidate(QStringLiteral("abc"), QStringLiteral("r2"), 1,
                                                             [&] { ++ran; });
    // "abcd" begins with "abc", so this candidate survives only if sessions are compared by their
    // whole id.
    model->permissionBoard().codexRequests().armMcpCandidate(QStringLiteral("abcd"), QStringLiteral("r3"), 1,
                                                             [&] { ++ran; });
    // Without a request id the cancel takes in all candidates of the session, here "r1" and "r2",
    // hence count=2 in the trace.
    model->permissionBoard().codexRequests().cancelMcpCandidates(QStringLiteral("abc"), std::nullopt,
                                                                 QStringLiteral("test"));
    EXPECT_EQ(traceLines(QStringLiteral("PERM-CODEX-MCP-CANDIDATE-CANCEL sid=abc count=2 reason=test")), 1);
    advance(1);
    EXPECT_EQ(ran, 1) << "only the other session's candidate ran";
}

}  // namespace
