// The owners the permission board is made of, each through its own interface.
#include "SessionModelFixture.h"
#include "StoreBoardHost.h"
#include "platform/TtyDevice.h"
#include "session/CodexMcpCandidates.h"
#include "session/CodexPermissionRequests.h"
#include "session/CodexPromptVisibility.h"
#include "session/HookDismissals.h"
#include "session/HookPlaceholders.h"
#include "session/PendingPermissionPublisher.h"
#include "session/PermissionExecutionLink.h"
#include "session/PermissionExecutionMonitor.h"
#include "session/PermissionIntake.h"
#include "session/PermissionRequests.h"
#include "session/TerminalBindings.h"
#include "session/TranscriptNames.h"
#include "session/TurnActivity.h"
#include "session/HookRequestKeys.h"
#include "session/HookSessionIds.h"
#include "session/PendingPermissionCards.h"
#include "session/DeferredPermissionSyncs.h"
#include "session/PermissionDismissalTimers.h"
#include "session/PermissionDismissals.h"
#include "session/PermissionResolutions.h"
#include "session/PendingPermissions.h"
#include "session/QuestionCards.h"
#include "session/MergePhases.h"
#include "session/TranscriptRequests.h"
#include "session/SessionStore.h"
#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/FakeSessionServices.h"

#include <QJsonArray>
#include <QSignalSpy>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Sets the session and key only, so tests using it must not depend on a tool, description or
// agent.
PermissionInfo card(const char* sessionId, const char* dedupKey)
{
    return {.sessionId = QLatin1String(sessionId), .dedupKey = QLatin1String(dedupKey)};
}

class PermissionBoardPartsTest : public testing::Test {
protected:
    // Time moves only when a test advances it, so timer limits can be checked to the millisecond.
    // It is declared before the store, which is built from it.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    SessionStore store{clock};
    const QString sid = QStringLiteral("s1");
};

/// The question cards, over the store's records and a recording mirror.
class QuestionCardsTest : public PermissionBoardPartsTest {
protected:
    // Members are built in this order, and the later ones take the earlier ones as arguments:
    // moving one up would hand out an object not yet constructed.
    StoreBoardHost host{store};
    HookPlaceholders placeholders{clock, store, host};
    QuestionCards questions{clock, store, placeholders, host};
};

// A held-back sync is sent once, after its delay, unless cancelled first; one without a delay
// still waits for the current work to end.
TEST_F(PermissionBoardPartsTest, DeferredSyncsComeDueOnceUnlessCancelled)
{
    DeferredPermissionSyncs syncs(clock, store);
    QStringList due;
    // Records the key together with the reason, since the reason tells a delayed sync
    // ("sync-deferred") from one without delay ("sync-now").
    QObject::connect(&syncs, &DeferredPermissionSyncs::due,
                     [&](const ConversationInfo&, const PermissionInfo& c, const QString& reason) {
                         due << c.dedupKey + u' ' + reason;
                     });

    syncs.defer({}, card("s1", "sent"), 1.0);
    syncs.defer({}, card("s1", "sent"), 1.0);  // the second replaces the first
    syncs.defer({}, card("s1", "cancelled"), 1.0);
    // Three calls leave two waiting syncs, because waiting is kept by card key and "sent" was
    // deferred twice.
    EXPECT_EQ(store.notes(sid).deferredSyncs.waiting.keys().size(), 2);
    syncs.cancel(sid, QStringLiteral("cancelled"), QStringLiteral("answered"));
    EXPECT_FALSE(store.notes(sid).deferredSyncs.waiting.contains(QStringLiteral("cancelled")));

    // One millisecond short of the delay nothing is sent; the next one sends "sent" a single time,
    // and the cancelled card never shows up.
    clock->advance(999ms);
    EXPECT_TRUE(due.isEmpty());
    clock->advance(1ms);
    EXPECT_EQ(due, QStringList{QStringLiteral("sent sync-deferred")});
    EXPECT_TRUE(store.notes(sid).deferredSyncs.waiting.isEmpty());

    // A zero delay goes through the event loop and not the fake clock, so nothing arrives until
    // waitUntil lets the loop run. It is also not listed as waiting, so cancel would find no entry
    // for it.
    syncs.defer({}, card("s1", "now"), 0);
    EXPECT_EQ(due.size(), 1) << "not inside the caller's work";
    EXPECT_TRUE(store.notes(sid).deferredSyncs.waiting.isEmpty()) << "nothing to cancel";
    ASSERT_TRUE(waitUntil([&] { return due.size() == 2; }));
    EXPECT_EQ(due.last(), QStringLiteral("now sync-now"));
}

// The tool's own hooks still find a settled request's key for 3 s; a dismissal of the same card
// starts its linger over, a settled key's linger runs its course whatever follows.
TEST_F(PermissionBoardPartsTest, RequestKeysLingerThreeSecondsAfterTheirRequest)
{
    PermissionRequests requests(store);
    PermissionDismissalTimers timers(clock, requests);
    // Three keys, one for each way to leave: by dismissal, by settling, and by the linger of the
    // whole session at the end.
    store.update(sid, [](SessionNotes& notes) {
        notes.requests.permissionRequestKeys = {QStringLiteral("dismissed"), QStringLiteral("settled"),
                                                QStringLiteral("other")};
    });
    const auto keys = [&] { return store.notes(sid).requests.permissionRequestKeys; };

    // Both lingers start at 0 s and are asked for again at 2 s. The settled key keeps its first
    // deadline and is gone at 3 s, while the dismissed key's deadline moves to 5 s, so it survives
    // the first check and is gone at the second.
    timers.lingerDismissedKey(sid, QStringLiteral("dismissed"));
    timers.lingerSettledKey(sid, QStringLiteral("settled"));
    clock->advance(2s);
    timers.lingerDismissedKey(sid, QStringLiteral("dismissed"));
    timers.lingerSettledKey(sid, QStringLiteral("settled"));
    clock->advance(1s);
    EXPECT_EQ(keys(), (QSet<QString>{QStringLiteral("dismissed"), QStringLiteral("other")}));
    clock->advance(2s);
    EXPECT_EQ(keys(), QSet<QString>{QStringLiteral("other")});

    // Names no key: whatever the session still holds, here "other", goes after the same three
    // seconds.
    timers.lingerSessionKeys(sid);
    clock->advance(3s);
    EXPECT_TRUE(keys().isEmpty());
}

// A second request within the second replaces the first. Asked at 0 ms and 500 ms, the signal
// comes once at 1500 ms, not at 1000 ms.
TEST_F(PermissionBoardPartsTest, ASessionPutBackToWorkIsWrittenAgainOneSecondLater)
{
    PermissionRequests requests(store);
    PermissionDismissalTimers timers(clock, requests);
    QSignalSpy resync(&timers, &PermissionDismissalTimers::resyncDue);
    timers.resyncSoon(sid);
    clock->advance(500ms);
    timers.resyncSoon(sid);
    // This reaches 1499 ms, past the first request's deadline, so a count of zero proves that the
    // first timer was dropped.
    clock->advance(999ms);
    EXPECT_EQ(resync.count(), 0);
    clock->advance(1ms);
    ASSERT_EQ(resync.count(), 1);
    EXPECT_EQ(resync.first().first().toString(), sid);
}

TEST_F(PermissionBoardPartsTest, McpCandidatesRunOnceUnlessCancelledByRequestOrSession)
{
    CodexMcpCandidates candidates(clock);
    QStringList ran;
    // The id is captured by value because the loop variable changes before the candidates run; the
    // list is captured by reference so that the runs can be counted later.
    for (const char* id : {"a", "b", "c"})
        candidates.arm(sid, QLatin1String(id), 1.0, [&ran, id] { ran << QLatin1String(id); });
    // The same request id under another session: it must outlive the cancelling of "a" in s1.
    candidates.arm(QStringLiteral("s2"), QStringLiteral("a"), 1.0, [&ran] { ran << QStringLiteral("s2"); });
    EXPECT_TRUE(candidates.isArmed(sid, QStringLiteral("b")));
    EXPECT_FALSE(candidates.isArmed(sid, QStringLiteral("d")));

    candidates.cancel(sid, QStringLiteral("a"), QStringLiteral("resolved"));
    EXPECT_TRUE(candidates.isArmed(sid, QStringLiteral("b"))) << "only the named request";
    // Arming an armed request again replaces both its delay and its action. After 1 s "b" and the
    // one of s2 have run, while "c" now waits until 2 s.
    candidates.arm(sid, QStringLiteral("c"), 2.0, [&ran] { ran << QStringLiteral("c later"); });
    clock->advance(1s);
    EXPECT_EQ(ran, (QStringList{QStringLiteral("b"), QStringLiteral("s2")}));
    EXPECT_FALSE(candidates.isArmed(sid, QStringLiteral("b")));

    // Without a request id the cancel covers the whole session. The five seconds pass c's
    // deadline, so an unchanged count shows it was really dropped.
    candidates.cancel(sid, std::nullopt, QStringLiteral("turn-finished"));
    clock->advance(5s);
    EXPECT_EQ(ran.size(), 2) << "a whole session's candidates cancel";
}

TEST_F(PermissionBoardPartsTest, ResolutionsAnswerWithinTheirWindowWhateverShorterQueriesCameFirst)
{
    PermissionResolutions resolutions(clock, store);
    // Recorded at 0 s; the ages in the queries below count from here.
    resolutions.record(sid, QStringLiteral("k"), clock->now());
    EXPECT_TRUE(store.notes(sid).resolution.sinceLastCard);
    clock->advance(30s);
    // At 30 s the resolution is too old for a 2 s window but not for 60 s. A query may discard
    // what its own window excludes only if longer windows are respected, or the second question
    // would fail.
    EXPECT_FALSE(resolutions.wasRecentlyResolved(sid, QStringLiteral("k"), 2));
    EXPECT_TRUE(resolutions.wasRecentlyResolved(sid, QStringLiteral("k"), 60)) << "the 2 s query kept it";
    // The last argument is the slack in seconds allowed before the given time. The resolution lies
    // 30 s back: it is after a start 31 s back, and 1 s before a start 29 s back, so a slack of
    // 0.5 misses it and 1.0 just reaches it.
    EXPECT_TRUE(resolutions.wasResolvedSince(sid, QStringLiteral("k"), clock->now().addSecs(-31), 0));
    EXPECT_FALSE(resolutions.wasResolvedSince(sid, QStringLiteral("k"), clock->now().addSecs(-29), 0.5));
    EXPECT_TRUE(resolutions.wasResolvedSince(sid, QStringLiteral("k"), clock->now().addSecs(-29), 1.0));
    // Now exactly 60 s old, and the 60 s window no longer includes it. That query also drops the
    // entry, so the wider 120 s query finds nothing.
    clock->advance(30s);
    EXPECT_FALSE(resolutions.wasRecentlyResolved(sid, QStringLiteral("k"), 60));
    EXPECT_FALSE(resolutions.wasRecentlyResolved(sid, QStringLiteral("k"), 120)) << "the 60 s query pruned it";

    // The key is built without a request id, as when the id was not known at the answer. A later
    // query that does carry "call-1" must still find it, or the answered request would count as
    // new.
    const QString key = toolInputKey(QStringLiteral("Bash"), descriptionRequestIdInput(QStringLiteral("ls"), {}));
    resolutions.record(sid, key, clock->now());
    EXPECT_TRUE(resolutions.wasRequestRecentlyResolved(sid, QStringLiteral("Bash"), QStringLiteral("ls"),
                                                       QStringLiteral("call-1"), 5))
        << "known without its request id";
    // Forgetting drops both the recorded keys and the session's mark of a resolution since its
    // last card.
    resolutions.forget(sid);
    EXPECT_FALSE(resolutions.wasRecentlyResolved(sid, key, 5));
    EXPECT_FALSE(store.notes(sid).resolution.sinceLastCard);
}

TEST_F(PermissionBoardPartsTest, ResolvedShellCommandsAreKnownAsTheScreenWrapsThemFor90Seconds)
{
    PermissionResolutions resolutions(clock, store);
    // Runs of spaces must not matter, because a terminal breaks and pads a command differently
    // from the way the agent sent it.
    resolutions.recordCodexBashCommand(sid, QStringLiteral("git   status --short"), clock->now());
    resolutions.recordCodexBashCommand(sid, QStringLiteral("  \n "), clock->now());
    EXPECT_EQ(store.notes(sid).resolution.resolvedCodexBashCommands.size(), 1) << "a blank command has no key";
    // At 80 s the command is within its 90 s. The query has a box border, a line break and single
    // spaces, and still reduces to the same text as the recorded command, while "git stash" does
    // not.
    clock->advance(80s);
    EXPECT_TRUE(
        resolutions.wasCodexBashCommandRecentlyResolved(sid, QStringLiteral("\u2502 git status\n --short"), 90));
    EXPECT_FALSE(resolutions.wasCodexBashCommandRecentlyResolved(sid, QStringLiteral("git stash"), 90));
    // 80 s and 11 s make 91 s, one past the window, so pruning empties the list.
    clock->advance(11s);
    resolutions.pruneCodexBashCommands(90);
    EXPECT_TRUE(store.notes(sid).resolution.resolvedCodexBashCommands.isEmpty());
}

TEST_F(QuestionCardsTest, QuestionCardsKeepOnePerSessionAndSayWhenTheListChanged)
{
    QSignalSpy changed(&questions, &QuestionCards::changed);
    // Three shows give three signals and two cards: the second card of s1 replaces the first and
    // goes to the end, which puts "other" in front.
    questions.show(card("s1", "first"));
    questions.show(card("s2", "other"));
    questions.show(card("s1", "second"));
    ASSERT_EQ(questions.rows().size(), 2);
    EXPECT_EQ(questions.rows().at(0).dedupKey, QStringLiteral("other"));
    EXPECT_EQ(questions.rows().at(1).dedupKey, QStringLiteral("second")) << "the later question goes last";
    EXPECT_TRUE(questions.hasCard(QStringLiteral("s1")));
    EXPECT_EQ(changed.count(), 3);

    // Three calls with nothing to do: the card was already replaced, s3 has no card, and the rows
    // set are the rows there. A signal on any of them would cause needless updates.
    questions.remove(card("s1", "first"));
    questions.dropSession(QStringLiteral("s3"));
    questions.setRows(questions.rows());
    EXPECT_EQ(changed.count(), 3) << "nothing changed";
    questions.remove(card("s1", "second"));
    questions.dropSession(QStringLiteral("s2"));
    EXPECT_TRUE(questions.rows().isEmpty());
    EXPECT_EQ(changed.count(), 5);
}

// A question is asked until its card is answered, ends or its session leaves; its end holds the
// session's live status back for 3 s only.
TEST_F(QuestionCardsTest, QuestionCardsNoteTheQuestionAskedAndForgetItsEndAfterThreeSeconds)
{
    // Both steps belong together: the note says since when the session asks, the card is what the
    // user sees. The tests below then end the question in three different ways.
    const auto ask = [&](const char* key) {
        questions.noteAsked(sid, clock->now());
        questions.show(card("s1", key));
    };
    ask("q1");
    EXPECT_TRUE(store.isAskingQuestion(sid));
    questions.remove(card("s1", "q1"));
    EXPECT_FALSE(store.isAskingQuestion(sid)) << "answered";
    ask("q2");
    // A session that leaves stops asking but records no end, so if it comes back its live status
    // is not held back.
    questions.dropSession(sid);
    EXPECT_FALSE(store.isAskingQuestion(sid)) << "the session left";
    EXPECT_FALSE(questions.hasRecentEnd(sid)) << "leaving is no end";

    ask("q3");
    questions.end(sid);
    EXPECT_FALSE(store.isAskingQuestion(sid));
    EXPECT_FALSE(questions.hasCard(sid));
    // The limit is inclusive: at exactly 3 s the end still counts as recent, and one millisecond
    // later it does not and its time is cleared from the notes.
    clock->advance(3s);
    EXPECT_TRUE(questions.hasRecentEnd(sid));
    clock->advance(1ms);
    EXPECT_FALSE(questions.hasRecentEnd(sid));
    EXPECT_FALSE(store.notes(sid).question.endedAt) << "an old end is forgotten";
}

// Holds just the two fields from which a card is matched, the tool and its command; the session id
// is passed separately to the matching call.
QJsonObject toolHook(const char* tool, const char* command)
{
    return {{QStringLiteral("tool_name"), QLatin1String(tool)},
            {QStringLiteral("tool_input"), QJsonObject{{QStringLiteral("command"), QLatin1String(command)}}}};
}

// A tool hook names its card by a request key noted for the session, else by its tool and
// description, else by its tool when one card alone has it.
TEST_F(PermissionBoardPartsTest, PendingCardsFindTheCardAToolHookRefersTo)
{
    PendingPermissionCards cards(store);
    // The description comes from the same function that reads hook payloads, so card and hook
    // agree on its wording however that function phrases a command.
    const auto bash = [&](const char* key, const char* command) {
        PermissionInfo card{.tool = QStringLiteral("Bash"), .sessionId = sid, .dedupKey = QLatin1String(key)};
        card.description = HookRequestKeys::permissionToolAndDescription(QStringLiteral("PreToolUse"),
                                                                         toolHook("Bash", command))
                               .description;
        return card;
    };
    const QString event = QStringLiteral("PostToolUse");
    cards.append(bash("ls-card", "ls"));
    // No card says "make", but the session has a single Bash card, so the hook is taken to mean
    // that one.
    EXPECT_EQ(cards.matching(sid, event, toolHook("Bash", "make")), QStringLiteral("ls-card")) << "its one Bash card";
    cards.append(bash("pwd-card", "pwd"));
    EXPECT_EQ(cards.matching(sid, event, toolHook("Bash", "pwd")), QStringLiteral("pwd-card"));
    // With two Bash cards the tool alone is ambiguous, and no answer is better than settling the
    // wrong card. Edit has no card at all, and the cards of s1 do not count for s2.
    EXPECT_EQ(cards.matching(sid, event, toolHook("Bash", "make")), std::nullopt) << "two Bash cards";
    EXPECT_EQ(cards.matching(sid, event, toolHook("Edit", "pwd")), std::nullopt);
    EXPECT_EQ(cards.matching(QStringLiteral("s2"), event, toolHook("Bash", "pwd")), std::nullopt);

    // The key is one the hook itself would produce, and no card here carries it. The result is
    // thus the noted key, not a card's, and it wins before the cards are compared.
    const QString noted = HookRequestKeys::permissionKeyCandidates(event, toolHook("Bash", "make")).first();
    store.set(sid, &PermissionRequestNotes::permissionRequestKeys, QSet<QString>{noted});
    EXPECT_EQ(cards.matching(sid, event, toolHook("Bash", "make")), noted) << "a noted key comes first";
}

// A session waits while it shows a card or its notes say one is shown; a request without a card
// keeps the time of a card noted earlier.
TEST_F(PermissionBoardPartsTest, PendingCardsTellWhetherASessionWaitsAndSince)
{
    PendingPermissionCards cards(store);
    QSignalSpy changed(&cards, &PendingPermissionCards::changed);
    // An empty session id with nothing shown or noted is simply not waiting.
    EXPECT_FALSE(cards.isWaiting(QString()));
    cards.append(card("s2", "k"));
    EXPECT_TRUE(cards.isWaiting(QStringLiteral("s2")));
    EXPECT_FALSE(store.contains(QStringLiteral("s2"))) << "a card alone notes nothing";
    // The card was the only ground for waiting, so removing it ends the wait without any notes to
    // clear.
    cards.removeWhere([](const PermissionInfo& c) { return c.dedupKey == QLatin1String("k"); });
    EXPECT_FALSE(cards.isWaiting(QStringLiteral("s2")));
    cards.removeWhere([](const PermissionInfo&) { return true; });
    // One signal for the append and one for the removal; the second removal matches everything but
    // finds an empty list.
    EXPECT_EQ(changed.count(), 2) << "an empty list stays as it is";

    const QDateTime shownAt = clock->now();
    cards.noteShown(sid, shownAt);
    clock->advance(5s);
    // Asked 5 s after the card was noted, it must leave the earlier time alone, or the wait would
    // seem to start anew with each later request.
    cards.noteWaitingSince(sid, clock->now());
    EXPECT_EQ(store.notes(sid).card.setAt, shownAt);
    // Clearing the last thing noted removes the session's whole entry from the store, so no empty
    // notes pile up.
    cards.clearNotes(sid);
    EXPECT_FALSE(cards.isWaiting(sid));
    EXPECT_FALSE(store.contains(sid)) << "nothing else was noted";
    // With no earlier time to keep, the same call now sets one, and the session waits by its notes
    // alone, without a card.
    cards.noteWaitingSince(sid, clock->now());
    EXPECT_TRUE(cards.isWaiting(sid));
    EXPECT_EQ(store.notes(sid).card.setAt, clock->now());
}

// Blank options keep their place in the numbering the agent is answered with; the phone hears
// the agent's own words, never the card's stand-in text.
TEST_F(QuestionCardsTest, AStartedQuestionShowsItsCardNumberedAsTheAgentDoes)
{
    const QJsonObject question{
        {QStringLiteral("options"),
         QJsonArray{QJsonObject{{QStringLiteral("label"), QStringLiteral("Red")}},
                    QJsonObject{{QStringLiteral("label"), QStringLiteral("  ")}},
                    QJsonObject{{QStringLiteral("label"), QStringLiteral("Blue")}}}},
        {QStringLiteral("multiSelect"), true}};
    ConversationInfo record;
    record.sessionId = sid;
    record.projectName = QStringLiteral("shop");
    // Publishing the record lets the card take its project name, "shop", from the session's row.
    store.setPublished({record});
    // An empty list and an entry that is not an object both count as no question: start returns
    // false and calls nothing on the host.
    EXPECT_FALSE(questions.start(sid, {{QStringLiteral("questions"), QJsonArray{}}}, {}));
    EXPECT_FALSE(questions.start(sid, {{QStringLiteral("questions"), QJsonArray{QStringLiteral("text")}}}, {}));
    EXPECT_TRUE(host.recording.calls.isEmpty()) << "no question, nothing asked";

    ASSERT_TRUE(questions.start(sid, {{QStringLiteral("questions"), QJsonArray{question}}}, {}));
    EXPECT_TRUE(store.isAskingQuestion(sid));
    ASSERT_EQ(questions.rows().size(), 1);
    const PermissionInfo card = questions.rows().first();
    // The published call does not contain "Answer question", although the card and its key do.
    EXPECT_EQ(host.recording.calls, QStringList{QStringLiteral("publishQuestion s1 1  -")});
    EXPECT_EQ(card.question, QStringLiteral("Answer question")) << "a question without text";
    EXPECT_EQ(card.dedupKey, QStringLiteral("question:s1:Answer question"));
    EXPECT_EQ(card.project, QStringLiteral("shop"));
    EXPECT_TRUE(card.multiSelect);
    EXPECT_TRUE(card.allowsFreeText);
    // Red is 1 and Blue is 3. Option 2 is blank and not offered, but renumbering Blue to 2 would
    // answer the agent with the blank one.
    EXPECT_EQ(card.options, (QList<PermissionInfo::Option>{{QStringLiteral("1"), QStringLiteral("Red")},
                                                           {QStringLiteral("3"), QStringLiteral("Blue")}}));

    // This session has no published record, so start has to add a row for it. The card of s1
    // stays, as cards are limited to one per session and not one overall.
    questions.start(QStringLiteral("unread"), {{QStringLiteral("questions"), QJsonArray{question}}},
                    {{QStringLiteral("cwd"), QStringLiteral("/work/shop")}});
    EXPECT_TRUE(std::any_of(store.published().begin(), store.published().end(),
                            [](const ConversationInfo& c) { return c.sessionId == QLatin1String("unread"); }))
        << "a session not read yet shows a placeholder row";
    EXPECT_EQ(questions.rows().size(), 2);
}

TEST_F(PermissionBoardPartsTest, EscalatedToolStartsCountWithinTheirWindowOnly)
{
    PermissionRequests requests(store);
    // Both sessions note a tool called "a", so the last check can tell whether old starts go for
    // the queried session alone or for the others too.
    requests.noteEscalatedToolStarts(sid, {QStringLiteral("a"), QStringLiteral("b")}, clock->now());
    requests.noteEscalatedToolStarts(QStringLiteral("s2"), {QStringLiteral("a")}, clock->now());
    clock->advance(4s);
    EXPECT_TRUE(requests.hasRecentEscalatedToolStart(sid, QStringLiteral("a"), clock->now(), 5));
    EXPECT_FALSE(requests.hasRecentEscalatedToolStart(sid, QStringLiteral("c"), clock->now(), 5));
    // At exactly 5 s the window is over: 4 s counts, 5 s does not. The query about s1 also clears
    // the old starts of s2.
    clock->advance(1s);
    EXPECT_FALSE(requests.hasRecentEscalatedToolStart(sid, QStringLiteral("b"), clock->now(), 5));
    EXPECT_TRUE(store.notes(QStringLiteral("s2")).requests.codexEscalatedToolStarts.isEmpty())
        << "every session's old starts go";
}

/// The owners a request goes through, over one store, with a recording mirror.
class PermissionFlowTest : public PermissionBoardPartsTest {
protected:
    // The smallest payload the intake can key and show: session, tool and command. It carries no
    // working directory.
    QJsonObject request(const char* command) const
    {
        return {{QStringLiteral("session_id"), sid},
                {QStringLiteral("tool_name"), QStringLiteral("Bash")},
                {QStringLiteral("tool_input"), QJsonObject{{QStringLiteral("command"), QLatin1String(command)}}}};
    }

    // Declaration order is construction order, and nearly all of these owners are given earlier
    // ones. A new member goes below whatever it takes.
    StoreBoardHost host{store};
    TurnActivity activity{store};
    PermissionRequests requests{store};
    PendingPermissionCards cards{store};
    PermissionResolutions resolutions{clock, store};
    // Nothing is set on this port by the fixture, so the flow tests run without any Codex screen
    // or grace answers.
    CodexChecksPort codexChecks;
    PendingPermissionPublisher publisher{clock, store, requests, cards, host, codexChecks};
    HookSessionIds hookIds{store, cards};
    // Bundles the shared owners, so that the link, the intake, the dismissals and the Codex rules
    // work on the same cards, keys and resolutions, and a change made through one is seen by the
    // others.
    PermissionBoardParts parts{clock, store, requests, cards, resolutions, publisher, host, hookIds, codexChecks};
    PermissionExecutionMonitor monitor{clock, store};
    // The spelled-out return type keeps this a reference to the store's own list, read anew at
    // each call; a lambda with a deduced type would return a copy.
    TerminalBindings bindings{clock, TtyDevice::system(), store,
                              [this]() -> const QList<ConversationInfo>& { return store.published(); }};
    PermissionExecutionLink executionLink{parts, activity, monitor, bindings};
    HookPlaceholders placeholders{clock, store, host};
    PermissionIntake intake{parts, executionLink, placeholders};
    PermissionDismissalTimers timers{clock, requests};
    HookDismissals dismissals{parts, timers};
};

// A hook's request becomes one card, on a placeholder row for a session no refresh read yet,
// and reaches the backend after the current work; the same request asked again is no new card.
TEST_F(PermissionFlowTest, TheIntakeShowsARequestOnceWithItsSessionWaitingOnIt)
{
    QSignalSpy shown(&intake, &PermissionIntake::requestShown);
    intake.handle(QStringLiteral("PermissionRequest"), request("make test"));
    // The same payload gives the same key, and a card with that key is already there, so neither a
    // card nor a requestShown signal is added.
    intake.handle(QStringLiteral("PermissionRequest"), request("make test"));
    ASSERT_EQ(cards.rows().size(), 1);
    EXPECT_EQ(cards.rows().first().description, QStringLiteral("make test"));
    EXPECT_EQ(shown.count(), 1);
    EXPECT_TRUE(cards.isWaiting(sid));
    EXPECT_EQ(store.notes(sid).card.setAt, clock->now());
    // The key is noted as well as carried by the card, so the tool's later hooks can be traced
    // back to this request.
    EXPECT_TRUE(store.notes(sid).requests.permissionRequestKeys.contains(cards.rows().first().dedupKey));
    // The store started empty, so this row can only come from the intake, already in the
    // permission state.
    ASSERT_EQ(store.published().size(), 1) << "a placeholder row";
    EXPECT_EQ(store.published().first().state, ConversationReader::SessionState::permission);

    // The sync is queued, which keeps backend work out of the hook's handling; waitUntil runs the
    // event loop so that it can arrive.
    EXPECT_EQ(host.recording.count(QStringLiteral("syncPermission")), 0) << "not inside the hook's work";
    EXPECT_TRUE(waitUntil([&] { return host.recording.count(QStringLiteral("syncPermission")) == 1; }));
}

// A card answered before its delayed sync is never published.
TEST_F(PermissionFlowTest, APublishedCardMustStillBePendingWhenItsSyncComesDue)
{
    const PermissionInfo shown{.tool = QStringLiteral("Bash"), .sessionId = sid, .dedupKey = QStringLiteral("k")};
    cards.append(shown);
    cards.noteShown(sid, clock->now());
    publisher.defer(sessionRecord(sid, clock->now()), shown, 1.0);
    // Clearing the notes is enough to stop the sync, though the card itself is still in the list:
    // a card row alone does not count as pending here.
    cards.clearNotes(sid);
    clock->advance(1s);
    EXPECT_EQ(host.recording.count(QStringLiteral("syncPermission")), 0);

    // The same steps without the clearing publish once, which shows that the zero above was not
    // due to a missing record or timer.
    cards.noteShown(sid, clock->now());
    publisher.defer(sessionRecord(sid, clock->now()), shown, 1.0);
    clock->advance(1s);
    EXPECT_EQ(host.recording.count(QStringLiteral("syncPermission")), 1);
}

// A Codex request answered after its rollout's last write is withheld, and says so; one answered
// before that write is not.
TEST_F(PermissionFlowTest, ACodexRequestAnsweredAfterItsRolloutsLastWriteIsWithheld)
{
    // The rollout was last written 10 s ago. The answers tested lie on either side of that: 20 s
    // ago, which the write already covers, and now, which it does not.
    ConversationInfo rollout = sessionRecord(sid, clock->now().addSecs(-10));
    rollout.agentType = ConversationReader::AgentType::codex;
    const PermissionInfo card{.tool = QStringLiteral("apply_patch"), .sessionId = sid, .dedupKey = QStringLiteral("k")};
    QStringList withheld;
    QObject::connect(&publisher, &PendingPermissionPublisher::withheld,
                     [&](const QString& skipReason, const ConversationInfo&, const QString& key, const QString&) {
                         withheld << skipReason + u' ' + key;
                     });
    resolutions.record(sid, QStringLiteral("k"), clock->now().addSecs(-20));
    EXPECT_FALSE(publisher.isAnsweredAfterRolloutWrite(rollout, card, QStringLiteral("test")));
    // Recording the same key again moves its time forward. The single entry in the list below
    // shows that the first check announced nothing.
    resolutions.record(sid, QStringLiteral("k"), clock->now());
    EXPECT_TRUE(publisher.isAnsweredAfterRolloutWrite(rollout, card, QStringLiteral("test")));
    EXPECT_EQ(withheld, QStringList{QStringLiteral("resolved-after-jsonl k")});
}

// The monitor checks each card with a command, on the session's terminal as far as it is known,
// and a command seen running settles its card once.
TEST_F(PermissionFlowTest, TheExecutionLinkHandsTheMonitorTheCardsAndTellsWhichCommandStarted)
{
    const PermissionInfo shell{.tool = QStringLiteral("Bash"), .description = QStringLiteral("make test"),
                               .sessionId = sid, .dedupKey = QStringLiteral("k")};
    // The Edit card is there to be skipped: a check needs a command to look for, and this card has
    // none.
    cards.setRows({shell, {.tool = QStringLiteral("Edit"), .sessionId = sid, .dedupKey = QStringLiteral("e")}});
    store.set(sid, &ExecutionNotes::tty, QStringLiteral("/dev/pts/4"));
    // The link has set these callbacks on the monitor, so the test calls them as the monitor would
    // and no real process has to run.
    const QList<PermissionExecutionCheck> checks = monitor.pendingChecks();
    ASSERT_EQ(checks.size(), 1) << "an edit has no command";
    EXPECT_EQ(checks.first().command, QStringLiteral("make test"));
    EXPECT_EQ(checks.first().tty, QStringLiteral("/dev/pts/4"));

    QList<PermissionInfo> started;
    QObject::connect(&executionLink, &PermissionExecutionLink::commandStarted,
                     [&](const PermissionInfo& card) { started << card; });
    // True means a card was found and settled. The link also notes the terminal and the start
    // time, which makes the session count as running its tool.
    ASSERT_TRUE(monitor.onCommandStarted(checks.first()));
    EXPECT_EQ(started.size(), 1);
    EXPECT_EQ(store.notes(sid).terminal.tty, QStringLiteral("/dev/pts/4"));
    EXPECT_EQ(store.notes(sid).tool.startedAt, clock->now());
    // The check is a copy taken while the card was there. A command seen late must find no card,
    // return false and announce nothing.
    cards.setRows({});
    EXPECT_FALSE(monitor.onCommandStarted(checks.first())) << "its card is gone";
    EXPECT_EQ(started.size(), 1);
}

/// A later hook of a session that shows one card ("make") or two ("make", then "ls").
struct HookDismissalCase {
    // Doubles as the name of the generated test, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    const char* event;
    std::optional<const char*> tool;  ///< the hook's tool, with command "make"
    // Time between the card being shown and the hook arriving; a tool hook that comes too early
    // does not settle the card.
    std::chrono::milliseconds sinceCard;
    int cards;
    // Keys of the cards expected to be settled, in the order announced; empty when the hook must
    // leave them alone.
    QStringList settled;
    // Whether the session's wait ends, which is separate from settling: with two cards, one can be
    // settled while the other still waits.
    bool ended;
};

class HookDismissalsTest : public PermissionFlowTest, public testing::WithParamInterface<HookDismissalCase> {};

// Which cards a later hook of the session settles, and whether the session's waiting ends.
TEST_P(HookDismissalsTest, ALaterHookSettlesTheCardsItShowsAnswered)
{
    const HookDismissalCase& c = GetParam();
    const auto bash = [&](const char* key, const char* command) {
        return PermissionInfo{.tool = QStringLiteral("Bash"), .description = QLatin1String(command),
                              .sessionId = sid, .dedupKey = QLatin1String(key)};
    };
    cards.setRows(c.cards == 1 ? QList{bash("make-card", "make")}
                               : QList{bash("make-card", "make"), bash("ls-card", "ls")});
    cards.noteShown(sid, clock->now());
    // Both keys are noted even when a single card is shown, so a noted key without a card must not
    // keep the session waiting.
    store.set(sid, &PermissionRequestNotes::permissionRequestKeys,
              QSet<QString>{QStringLiteral("make-card"), QStringLiteral("ls-card")});
    clock->advance(c.sinceCard);
    QStringList settled;
    bool ended = false;
    // The connection is direct, so the settled cards are already gone when handle goes on and the
    // remaining ones can decide whether the wait ends.
    QObject::connect(&dismissals, &HookDismissals::settled, [&](const QList<PermissionInfo>& answered, const QString&) {
        for (const PermissionInfo& card : answered)
            settled << card.dedupKey;
        // as the board settles them
        cards.removeWhere([&](const PermissionInfo& card) { return answered.contains(card); });
    });
    QObject::connect(&dismissals, &HookDismissals::permissionEnded, [&] { ended = true; });
    QJsonObject payload{{QStringLiteral("session_id"), sid}};
    // Events such as Stop name no tool, and then the payload holds the session alone.
    if (c.tool) {
        payload.insert(QStringLiteral("tool_name"), QLatin1String(*c.tool));
        payload.insert(QStringLiteral("tool_input"), QJsonObject{{QStringLiteral("command"), QStringLiteral("make")}});
    }
    dismissals.handle(QLatin1String(c.event), payload);
    EXPECT_EQ(settled, c.settled);
    EXPECT_EQ(ended, c.ended);
}

const QString kMakeCard = QStringLiteral("make-card");

// The first two cases differ only in card count: settling "make" ends the wait unless "ls" is
// left. A tool hook settles at 400 ms but not at 100 ms, and not for another tool. Stop needs no
// such delay. A new prompt settles nothing while two cards wait, and the decision hook settles
// nothing even after 5 s, as it comes before the tool has run.
INSTANTIATE_TEST_SUITE_P(
    LaterHooks, HookDismissalsTest,
    testing::Values(HookDismissalCase{"AToolRan", "PostToolUse", "Bash", 400ms, 2, {kMakeCard}, false},
                    HookDismissalCase{"TheLastCardsToolRan", "PostToolUse", "Bash", 400ms, 1, {kMakeCard}, true},
                    HookDismissalCase{"TooSoonAfterTheCard", "PostToolUse", "Bash", 100ms, 1, {}, false},
                    HookDismissalCase{"AnotherTool", "PostToolUse", "Write", 400ms, 1, {}, false},
                    HookDismissalCase{"ATurnEndRightAway", "Stop", std::nullopt, 0ms, 1, {kMakeCard}, true},
                    HookDismissalCase{"ANewPromptWithTwoCards", "UserPromptSubmit", std::nullopt, 5000ms, 2, {}, false},
                    HookDismissalCase{"TheDecisionHook", "PreToolUseDecision", "Bash", 5000ms, 1, {}, false}),
    [](const testing::TestParamInfo<HookDismissalCase>& info) { return std::string(info.param.name); });

// A Codex prompt counts as on screen when its screen shows it, or while it is younger than the
// screen's next scan, which it then asks for; the transcript's resolve takes an unknown shell
// screen as shown for those first seconds, a blank one as gone.
TEST_F(PermissionBoardPartsTest, CodexPromptsCountAsShownOnTheirScreenOrWhileFresh)
{
    struct Case {
        const char* name;
        const char* tool;
        int ageSecs;
        // What the terminal's screen tells: true for a prompt seen, false for a screen read
        // without one, nullopt when it is not known.
        std::optional<bool> screen;
        // Expected answers of the two visibility questions, and whether the first of them asks for
        // a new scan.
        bool beforeMerge;
        bool pastResolve;
        bool scans;
    };
    // Freshness, 2 s against 30 s, matters only while the screen is unknown. A prompt seen on
    // screen counts at any age without a scan, and a blank screen rules out even a fresh one.
    const QList<Case> cases{
        {"a fresh edit approval", "Codex.apply_patch", 2, std::nullopt, true, true, true},
        {"an old edit approval", "Codex.apply_patch", 30, std::nullopt, false, false, false},
        {"a shell prompt on screen", "Bash", 30, true, true, true, false},
        {"a fresh shell prompt, screen unknown", "Bash", 2, std::nullopt, true, true, true},
        {"a fresh shell prompt, screen blank", "Bash", 2, false, false, false, false},
        {"an old shell prompt, screen unknown", "Bash", 30, std::nullopt, false, false, false},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so a scan asked for in one case is not counted in the next.
        StoreBoardHost host{store};
        FakeCodexPermissionChecks checks;
        CodexChecksPort codexChecks;
        codexChecks.set(&checks);
        const CodexPromptVisibility visibility(host, codexChecks);
        checks.screenState.insert(sid, c.screen);
        const PermissionInfo card{.tool = QLatin1String(c.tool), .description = QStringLiteral("make"),
                                  .sessionId = sid, .receivedAt = clock->now().addSecs(-c.ageSecs),
                                  .agentType = ConversationReader::AgentType::codex};
        EXPECT_EQ(visibility.isShownBeforeMerge(card, clock->now()), c.beforeMerge) << c.name;
        // Read between the two questions, so it shows the scans that the check before the merge
        // asked for and none from the one after.
        EXPECT_EQ(!checks.scans.isEmpty(), c.scans) << c.name;
        EXPECT_EQ(visibility.isShownPastTranscriptResolve(card, clock->now()), c.pastResolve) << c.name;
    }
}

/// The Codex request rules, over the flow's owners.
class CodexRequestsTest : public PermissionFlowTest {
protected:
    static PermissionInfo codexCard(const char* sessionId, const char* key, const QString& text)
    {
        return {.tool = QStringLiteral("Bash"), .description = text, .sessionId = QLatin1String(sessionId),
                .agentType = ConversationReader::AgentType::codex, .dedupKey = QLatin1String(key)};
    }
    QStringList endedWaits() const
    {
        QStringList sessions;
        for (const QList<QVariant>& args : ended)
            sessions << args.first().toString();
        return sessions;
    }

    // Built over the same parts, it hears the publisher's withheld signal, so a test that calls
    // the publisher alone sees cards leave. The spy comes after it because it needs the object to
    // watch.
    CodexPermissionRequests codex{parts, activity, bindings};
    QSignalSpy ended{&codex, &CodexPermissionRequests::waitEnded};
};

// A sync withheld because the rollout shows its request answered takes the card out as resolved;
// the session stops waiting with its last card, and its record is back at work.
TEST_F(CodexRequestsTest, AWithheldSyncTakesItsRequestOutAsResolved)
{
    // Written 10 s ago and still waiting, with both answers recorded now, so both requests count
    // as answered after the last write.
    ConversationInfo rollout = sessionRecord(sid, clock->now().addSecs(-10), ConversationReader::SessionState::permission);
    rollout.agentType = ConversationReader::AgentType::codex;
    store.setPublished({rollout});
    const PermissionInfo patch = codexCard("s1", "k", QStringLiteral("make"));
    const PermissionInfo other = codexCard("s1", "j", QStringLiteral("make test"));
    for (const PermissionInfo& card : {patch, other}) {
        cards.append(card);
        requests.noteKey(sid, card.dedupKey);
    }
    // Only k is answered first. Its card and noted key leave, but j still holds the session in the
    // permission state and no end is signalled.
    resolutions.record(sid, QStringLiteral("k"), clock->now());
    ASSERT_TRUE(publisher.isAnsweredAfterRolloutWrite(rollout, patch, QStringLiteral("test")));
    EXPECT_EQ(cards.rows(), QList<PermissionInfo>{other});
    EXPECT_EQ(requests.keys(sid), QSet<QString>{QStringLiteral("j")});
    EXPECT_TRUE(ended.isEmpty()) << "the session still waits on its other card";
    EXPECT_EQ(store.published().first().state, ConversationReader::SessionState::permission);

    // With j gone as well the wait ends, the published record turns active and the backend gets
    // one immediate write for the two withheld requests together.
    resolutions.record(sid, QStringLiteral("j"), clock->now());
    ASSERT_TRUE(publisher.isAnsweredAfterRolloutWrite(rollout, other, QStringLiteral("test")));
    EXPECT_TRUE(cards.rows().isEmpty());
    EXPECT_FALSE(endedWaits().isEmpty());
    EXPECT_EQ(endedWaits().first(), sid);
    EXPECT_EQ(store.published().first().state, ConversationReader::SessionState::active);
    EXPECT_EQ(host.recording.count(QStringLiteral("syncSessionImmediately")), 1);
}

// Text a Codex terminal left behind is no request: its cards go as resolved with their rows
// consumed, the sessions shown waiting on it stop waiting, and a genuine card keeps its session
// waiting.
TEST_F(CodexRequestsTest, TranscriptResidueIsWithdrawnWhereverItSpread)
{
    // A hint line of the Codex screen itself, which can be read as a command by mistake.
    const QString residue = QStringLiteral("ctrl + t to view transcript");
    // Residue in three places: next to a genuine card in s1, alone in s2, and in s3 just in the
    // published row, with no card at all.
    cards.setRows({codexCard("s1", "junk", residue), codexCard("s1", "real", QStringLiteral("make")),
                   codexCard("s2", "junk2", residue)});
    ConversationInfo shown = sessionRecord(QStringLiteral("s3"), clock->now(), ConversationReader::SessionState::permission);
    shown.agentType = ConversationReader::AgentType::codex;
    shown.permissionTool = QStringLiteral("Bash");
    shown.permissionDescription = residue;
    store.setPublished({shown});

    codex.pruneTranscriptArtifacts(QStringLiteral("test"));
    EXPECT_EQ(cards.rows(), QList<PermissionInfo>{codexCard("s1", "real", QStringLiteral("make"))});
    // Recording the junk as resolved keeps the same text from coming back as a new request at the
    // next read.
    EXPECT_TRUE(resolutions.wasRecentlyResolved(sid, QStringLiteral("junk"), 60));
    EXPECT_TRUE(resolutions.wasRecentlyResolved(QStringLiteral("s2"), QStringLiteral("junk2"), 60));
    // One for each junk card; s3 had no card, so nothing is marked for it.
    EXPECT_EQ(host.recording.count(QStringLiteral("markSinglePermissionConsumedByDedup")), 2);
    // s1 is missing because its genuine card still waits. The order is left open, as the rule is
    // which sessions end, not which ends first.
    EXPECT_THAT(endedWaits(), testing::UnorderedElementsAre("s2", "s3"));
    EXPECT_EQ(store.published().first().state, ConversationReader::SessionState::active);
    EXPECT_FALSE(store.published().first().permissionTool);

    // The second run shows that pruning can be repeated: with cards, rows and states already
    // cleared, it signals nothing.
    ended.clear();
    codex.pruneTranscriptArtifacts(QStringLiteral("again"));
    EXPECT_TRUE(ended.isEmpty()) << "nothing left to withdraw";
}

// A first sighting is kept from its first note on and ends when its request's card shows; the
// transcript's end of its requests forgets the sightings and the stale requests retired, never a
// card's key.
TEST_F(CodexRequestsTest, TranscriptRequestsNoteFirstSightingsAndRetireStaleRequestsOnce)
{
    TranscriptRequests transcripts(parts, codex);
    const QDateTime first = clock->now();
    const QString seen = codexFirstSeenKey(sid, QStringLiteral("k"), first);
    // One key is the beginning of the other, so forgetting the sightings of "k" by a loose prefix
    // match would wrongly take those of "kk" too.
    const QString other = codexFirstSeenKey(sid, QStringLiteral("kk"), first);
    EXPECT_EQ(transcripts.noteFirstSighting(sid, seen, first), first);
    // Five seconds later the first time is still returned; if it moved along, a request would
    // never grow older than its last sighting.
    clock->advance(5s);
    EXPECT_EQ(transcripts.noteFirstSighting(sid, seen, clock->now()), first) << "the first sighting stands";
    transcripts.noteFirstSighting(sid, other, clock->now());
    transcripts.forgetSightingsOf(sid, QStringLiteral("k"));
    EXPECT_FALSE(transcripts.hasFirstSighting(sid, seen));
    EXPECT_TRUE(transcripts.hasFirstSighting(sid, other)) << "another request's sighting stays";

    ConversationInfo record = sessionRecord(sid, clock->now());
    record.agentType = ConversationReader::AgentType::codex;
    const QList<PermissionInfo> matching{codexCard("s1", "old", QStringLiteral("make"))};
    cards.setRows(matching);
    requests.noteKey(sid, QStringLiteral("old"));
    // An old request, 600 s, whose screen shows nothing and whose card is still up. It has no
    // request id, so both of its keys are the same.
    const MergePhases::TranscriptPermission stale{
        .record = record, .tool = QStringLiteral("Bash"), .description = QStringLiteral("make"),
        .dedupKey = QStringLiteral("old"), .keyWithoutRequestId = QStringLiteral("old"), .transcriptMayCreate = true,
        .age = 600, .command = QStringLiteral("make"), .screenState = false, .prefix = QStringLiteral("make"),
        .trimmedDescription = QStringLiteral("make"), .alreadyPresent = true, .matchingCards = matching,
        .now = clock->now()};
    // The transcript is read again and again while the stale request stays in it. The second pass
    // must not mark it consumed once more.
    for (int pass = 0; pass < 2; ++pass)
        transcripts.settleGate(stale, MergePhases::TranscriptGate::stale, seen, 0, nullptr);
    EXPECT_TRUE(cards.rows().isEmpty());
    EXPECT_EQ(host.recording.count(QStringLiteral("markSinglePermissionConsumedByDedup")), 1) << "retired once";

    // Ending the transcript's requests clears both memories, the sightings and the requests
    // already retired, so the same stale request now raises the count from 1 to 2.
    transcripts.end(record, clock->now());
    EXPECT_FALSE(transcripts.hasFirstSighting(sid, other));
    transcripts.settleGate(stale, MergePhases::TranscriptGate::stale, seen, 0, nullptr);
    EXPECT_EQ(host.recording.count(QStringLiteral("markSinglePermissionConsumedByDedup")), 2)
        << "a request stale again after its transcript ended is retired again";
}

/// The answers' rules, over the flow's owners.
class PermissionDismissalsTest : public PermissionFlowTest {
protected:
    // The connection waits for the constructor body because the answers' owner, a member, has been
    // built by then.
    PermissionDismissalsTest()
    {
        // As the board does: a wait that ends takes the session's request keys along.
        QObject::connect(&answers, &PermissionDismissals::waitEnded,
                         [this](const QString& session) { requests.clearKeys(session); });
    }

    PermissionDismissals answers{parts, timers, activity, bindings};
};

// An answer takes its card away as resolved, and its key lingers 3 s for the tool's later hooks;
// the session's last card answered puts it back to work, written to the backend at once and
// again a second later unless the answer was a denial.
TEST_F(PermissionDismissalsTest, AnAnsweredCardLeavesAndItsSessionWorksAgainWithItsLast)
{
    struct Case {
        const char* sessionId;
        std::optional<QString> decision;
        // Immediate backend writes counted from before the first answer: right after the last card
        // is answered, and again one second later. The second number includes the first.
        int syncsAtOnce;
        int syncsLater;
    };
    // An allowed request and one merely seen running, with no decision, write at once and again
    // after a second. A denial writes neither time, though its session turns active just the same.
    const Case cases[] = {{"allowed", QStringLiteral("allow"), 1, 2},
                          {"denied", QStringLiteral("deny"), 0, 0},
                          {"seen-running", std::nullopt, 1, 2}};
    // The cases share one clock and store. Different session names keep their keys and resolutions
    // apart, and publishing replaces the list, so the first row is the current case's.
    for (const Case& c : cases) {
        const QString session = QLatin1String(c.sessionId);
        store.setPublished({sessionRecord(session, clock->now(), ConversationReader::SessionState::permission)});
        const PermissionInfo answered{.tool = QStringLiteral("Bash"), .description = QStringLiteral("make"),
                                      .sessionId = session, .dedupKey = QStringLiteral("k")};
        const PermissionInfo other{.tool = QStringLiteral("Edit"), .sessionId = session,
                                   .dedupKey = QStringLiteral("j")};
        cards.setRows({answered, other});
        requests.noteKey(session, QStringLiteral("k"));
        const auto syncs = [&] { return host.recording.count(QStringLiteral("syncSessionImmediately")); };
        // The recording keeps the calls of earlier cases, so the counts below are taken as
        // differences from here.
        const int before = syncs();

        // The first answer removes its own card and records it as resolved, but the Edit card
        // keeps the session in the permission state.
        answers.dismiss(answered, c.decision);
        EXPECT_EQ(cards.rows(), QList<PermissionInfo>{other}) << c.sessionId;
        EXPECT_TRUE(resolutions.wasRecentlyResolved(session, QStringLiteral("k"), 1)) << c.sessionId;
        EXPECT_EQ(store.published().first().state, ConversationReader::SessionState::permission)
            << c.sessionId << ": another card still waits";

        answers.dismiss(other, c.decision);
        EXPECT_TRUE(cards.rows().isEmpty());
        EXPECT_EQ(store.published().first().state, ConversationReader::SessionState::active) << c.sessionId;
        EXPECT_EQ(syncs() - before, c.syncsAtOnce) << c.sessionId;
        // The key has to outlive the end of the wait, or the hooks of the tool just allowed could
        // not be matched to their request.
        EXPECT_TRUE(requests.keys(session).contains(QStringLiteral("k"))) << c.sessionId << ": the key lingers";
        clock->advance(1s);
        EXPECT_EQ(syncs() - before, c.syncsLater) << c.sessionId;
        // One second and two more make the three of the linger, counted from the first answer, so
        // the key is gone now.
        clock->advance(2s);
        EXPECT_FALSE(requests.keys(session).contains(QStringLiteral("k"))) << c.sessionId;
    }
}

}  // namespace
