/*
 * Drives a PermissionBoard through hook requests, raised cards, dismissals, backend rows and
 * transcript requests, with a scripted host in place of the session model. Outcomes are read in
 * three places: the board's card list, the records and notes in the SessionStore, and the calls a
 * recording mirror wrote down. The fixture owns the store, clock, monitor and host that a board
 * works on, so what a board leaves in them can be checked after it is gone. Tests publish a
 * session record first, then act, and move time by advancing the fake clock.
 */
#include "session/PermissionBoard.h"

#include "SessionModelFixture.h"
#include "platform/TtyDevice.h"
#include "session/ConversationRecords.h"
#include "session/HookSessionIds.h"
#include "session/PendingPermissions.h"
#include "session/PendingPermissionCards.h"
#include "session/PendingPermissionPublisher.h"
#include "session/PermissionExecutionLink.h"
#include "session/PermissionExecutionMonitor.h"
#include "session/PermissionDismissals.h"
#include "session/PermissionIntake.h"
#include "session/PermissionRequests.h"
#include "session/PermissionResolutions.h"
#include "session/PermissionRowsRestore.h"
#include "session/SessionStore.h"
#include "session/TerminalBindings.h"
#include "session/TranscriptNames.h"
#include "session/TurnActivity.h"
#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/FakeSessionServices.h"
#include "support/TempHome.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

/// A host that is not the session model: the records of the store it is given, a recording mirror
/// reached at once, no Codex checks, and the sounds it asks for written down in order.
class ScriptedBoardHost final : public PermissionBoardHost {
public:
    // Keeps a reference, not a copy, so the store has to outlive the host.
    explicit ScriptedBoardHost(const SessionStore& store) : store(store) {}

    // Looks the session up in the published list on each call, so a state change made through the
    // store shows at once. The caller gets a copy, or nullopt when no record has this id.
    std::optional<ConversationInfo> hookConversation(const QString& sessionId) const override
    {
        const auto index = firstIndexOfSession(store.published(), sessionId);
        return index ? std::optional(store.published().at(*index)) : std::nullopt;
    }
    // Drops the callback without running it, so no project details are ever filled in.
    void fillProjectDetails(const QString&, const QString&,
                            std::function<ConversationReader::ProjectPathAndName()>) override
    {}
    // The work comes in two stages: read() returns a second function, which is called right here.
    // Both finish before the caller goes on, so a test need not wait for either.
    void runHoldingSession(const QString&, std::function<std::function<void()>()> read) override { read()(); }
    SessionMirror* mirror() const override { return &recording; }
    // Runs the task before returning, so a mirror call is already in the recording when the
    // board's own call comes back.
    void startMirrorTask(std::function<void(SessionMirror&)> call) override { call(recording); }
    void playPermissionSound(const QString& sessionId) override { answers << QStringLiteral("sound ") + sessionId; }

    const SessionStore& store;
    QStringList answers;
    // Mutable because mirror() is const yet hands out a pointer through which calls get recorded.
    mutable RecordingSessionMirror recording;
};

class PermissionBoardTest : public TempHomeTest {
protected:
    // Each call builds a new board on the same fixture members. Whatever an earlier board wrote to
    // the store is still there, so a test using several boards has to clear it.
    [[nodiscard]] std::unique_ptr<PermissionBoard> makeBoard()
    {
        return std::make_unique<PermissionBoard>(clock, store, activity, monitor, bindings, host, codexChecks);
    }

    // Declared first because members are initialised in declaration order and the monitor and
    // bindings below take this clock.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // The store gets a fake clock of its own: advancing `clock` does not move the store's time.
    SessionStore store{std::make_shared<FakeClock>()};
    TurnActivity activity{store};
    PermissionExecutionMonitor monitor{clock, store};
    ScriptedBoardHost host{store};
    CodexChecksPort codexChecks;
    // The return type is spelled out so that the lambda hands back the store's list itself; a
    // deduced one would return a copy.
    TerminalBindings bindings{clock, TtyDevice::system(), store,
                              [this]() -> const QList<ConversationInfo>& { return store.published(); }};
    const QString sid = QStringLiteral("9e3e7e88-702e-4f94-8673-93e284cbe454");
};

// The board needs nothing of the model beyond its host: a hook's request becomes a card on the
// host's session, reaches the mirror, and an allow puts the session back to work.
TEST_F(PermissionBoardTest, ServesAHostThatIsNotTheModel)
{
    store.setPublished({sessionRecord(sid, clock->now(), SessionState::active)});
    const auto board = makeBoard();
    // A spy records only what is emitted after it is built, so both are attached before the
    // request is handled.
    QSignalSpy cardsChanged(board.get(), &PermissionBoard::pendingPermissionsChanged);
    QSignalSpy requestShown(board.get(), &PermissionBoard::requestShown);

    board->intake().handle(
        QStringLiteral("PermissionRequest"),
        {{"session_id", sid}, {"tool_name", "Bash"}, {"tool_input", QJsonObject{{"command", "ls -la"}}}});
    ASSERT_EQ(board->cards().rows().size(), 1);
    EXPECT_EQ(cardsChanged.count(), 1);
    EXPECT_EQ(store.published().first().state, SessionState::permission);
    EXPECT_EQ(host.answers, QStringList{QStringLiteral("sound ") + sid});
    ASSERT_EQ(requestShown.count(), 1);
    EXPECT_EQ(requestShown.first().first().toString(), sid);
    EXPECT_TRUE(store.notes(sid).card.shown);
    // The sync need not have happened when handle() returns, so this waits for it, while the
    // checks above hold immediately.
    ASSERT_TRUE(waitUntil([&] { return host.recording.count(QStringLiteral("syncPermission")) == 1; }));

    board->dismissals().dismiss(board->cards().rows().first(), QStringLiteral("allow"));
    EXPECT_TRUE(board->cards().rows().isEmpty());
    EXPECT_EQ(store.published().first().state, SessionState::active);
    EXPECT_FALSE(store.notes(sid).card.shown);
    EXPECT_EQ(host.recording.count(QStringLiteral("markPermissionResolved")), 1);
}

// Its timers are its own: a deferred sync and a lingering request key armed by a board that is
// gone never fire.
TEST_F(PermissionBoardTest, ItsTimersEndWithIt)
{
    const ConversationInfo record = sessionRecord(sid, clock->now(), SessionState::permission);
    store.setPublished({record});
    const PermissionInfo card{.tool = QStringLiteral("Bash"),
                              .description = QStringLiteral("ls"),
                              .sessionId = sid,
                              .receivedAt = clock->now(),
                              .dedupKey = QStringLiteral("k")};
    auto board = makeBoard();
    board->raisePermissionCard(record, card, 1.0);
    // The second card is there to be dismissed: last() picks it, which leaves `k` with a sync
    // still waiting and `j` with a lingering request key, one of each kind of timer.
    board->raisePermissionCard(
        record, {.tool = QStringLiteral("Bash"), .sessionId = sid, .dedupKey = QStringLiteral("j")}, 1.0);
    board->dismissals().dismiss(board->cards().rows().last(), QStringLiteral("allow"));
    // Both must be pending at this point, or the checks after the reset would pass without proving
    // anything.
    ASSERT_TRUE(store.notes(sid).deferredSyncs.waiting.contains(QStringLiteral("k")));
    ASSERT_TRUE(store.notes(sid).requests.permissionRequestKeys.contains(QStringLiteral("j")));

    board.reset();
    // The monitor belongs to the fixture and outlives the board, so it is stopped before time
    // moves.
    monitor.stop();  // its checks were the board's
    clock->advance(std::chrono::seconds(5));
    // Gives queued events 50 ms to be delivered, so that a timer still alive would show up before
    // its absence is checked.
    processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(host.recording.count(QStringLiteral("syncPermission")), 0);
    EXPECT_TRUE(store.notes(sid).requests.permissionRequestKeys.contains(QStringLiteral("j")))
        << "the linger timer died with the board";
}

// A turn that finished hands its unanswered cards back to the phone as pending; a turn whose
// requests will never be answered takes them away as resolved and ends the waiting too.
TEST_F(PermissionBoardTest, FinishedTurnReleasesItsCardsAndAnAbandonedOneWithdrawsThem)
{
    const ConversationInfo record = sessionRecord(sid, clock->now(), SessionState::permission);
    for (const bool abandoned : {false, true}) {
        SCOPED_TRACE(abandoned ? "abandoned" : "finished");
        // Clears what the previous pass left for this session, so the `k` of the first pass cannot
        // affect the second.
        store.forget(sid);
        store.setPublished({record});
        const auto board = makeBoard();
        board->raisePermissionCard(record, {.tool = QStringLiteral("Bash"), .sessionId = sid, .dedupKey = QStringLiteral("k")}, 1.0);
        // Forgets the calls made while raising the card; the count below then belongs to the
        // release or withdrawal alone.
        host.recording.calls.clear();

        if (abandoned)
            board->withdrawSessionPermissions(sid, QStringLiteral("session-end"));
        else
            board->releaseFinishedTurnCards(sid, QStringLiteral("codex-done"));

        EXPECT_TRUE(board->sessionPermissions(sid).isEmpty());
        EXPECT_FALSE(store.notes(sid).deferredSyncs.waiting.contains(QStringLiteral("k")));
        EXPECT_EQ(host.recording.count(QStringLiteral("markSinglePermissionConsumedByDedup")), 1);
        // Compared with the flag itself: `k` must be recorded as resolved in the abandoned pass
        // and must be missing in the finished one.
        EXPECT_EQ(store.notes(sid).resolution.resolvedPermissions.contains(QStringLiteral("k")), abandoned);
        EXPECT_EQ(store.notes(sid).card.shown, !abandoned) << "only a withdrawal ends the waiting";
    }
}

// A hook that ends the session's waiting leaves its request keys for the tool's own later hooks,
// three seconds on the board's clock.
TEST_F(PermissionBoardTest, RequestKeysLingerThreeSecondsOnTheBoardsClock)
{
    store.setPublished({sessionRecord(sid, clock->now(), SessionState::permission)});
    // Puts the key straight into the session's notes, so the test needs no card or hook to get
    // one.
    store.set(sid, &PermissionRequestNotes::permissionRequestKeys, QSet<QString>{QStringLiteral("j")});
    const auto board = makeBoard();
    board->dismissals().endSessionPermission(sid);
    EXPECT_EQ(store.published().first().state, SessionState::active);
    clock->advance(std::chrono::milliseconds(2900));
    EXPECT_TRUE(store.notes(sid).requests.permissionRequestKeys.contains(QStringLiteral("j")));
    // 2900 + 100 ms is exactly three seconds, so the key goes at the limit, not after it. No event
    // loop runs in between: the removal has to happen within advance().
    clock->advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(store.notes(sid).requests.permissionRequestKeys.isEmpty());
}

// The backend's rows come back once per account; of a Codex session only the newest batch does,
// and the backend is told to consume the older ones.
TEST_F(PermissionBoardTest, RowsRestoreOncePerAccountWithTheNewestCodexBatchOnly)
{
    ConversationInfo codex = sessionRecord(QStringLiteral("x1"), clock->now(), SessionState::permission);
    codex.agentType = ConversationReader::AgentType::codex;
    store.setPublished({sessionRecord(QStringLiteral("c1"), clock->now(), SessionState::permission), codex});
    // Builds a row created ageSecs before the clock's present time; nullopt gives a row without a
    // creation time.
    const auto row = [&](const char* session, const char* tool, std::optional<int> ageSecs) {
        return PendingPermissionRow{.sessionId = QLatin1String(session), .tool = QLatin1String(tool),
                                    .createdAt = ageSecs ? std::optional(clock->now().addSecs(-*ageSecs))
                                                         : std::nullopt};
    };
    // For x1 the rows aged 12 and 10 seconds count as one batch, while the one aged 20 falls
    // outside it and the undated one is kept. The c1 rows are 299 seconds apart and both come
    // back, since batches matter only for Codex.
    host.recording.pendingRows = {row("x1", "old", 20), row("x1", "batch", 12), row("x1", "newest", 10),
                                  row("x1", "undated", std::nullopt), row("c1", "older-claude", 300),
                                  row("c1", "claude", 1)};
    // Assembled by hand so the restore can be called directly. Each object takes ones declared
    // above it, and destruction in reverse order keeps those references valid.
    PermissionRequests requests(store);
    PendingPermissionCards cards(store);
    PermissionResolutions resolutions(clock, store);
    PendingPermissionPublisher publisher(clock, store, requests, cards, host, codexChecks);
    const HookSessionIds hookIds(store, cards);
    const PermissionBoardParts parts{clock, store, requests, cards, resolutions, publisher, host, hookIds, codexChecks};
    PermissionExecutionLink executionLink(parts, activity, monitor, bindings);
    PermissionRowsRestore restore(parts, executionLink);
    // Lists the tools in card order, so comparing them checks the order as well as the selection.
    const auto cardTools = [&] {
        QStringList tools;
        for (const PermissionInfo& card : cards.rows())
            tools << card.tool;
        return tools;
    };

    restore.restoreOnce();
    restore.restoreOnce();
    EXPECT_EQ(host.recording.count(QStringLiteral("fetchPendingPermissionRows")), 1);
    EXPECT_EQ(cardTools(), (QStringList{QStringLiteral("batch"), QStringLiteral("newest"), QStringLiteral("undated"),
                                        QStringLiteral("older-claude"), QStringLiteral("claude")}));
    // filter() keeps the entries containing the text, so this also shows that the request went out
    // once and never for c1.
    EXPECT_EQ(host.recording.calls.filter(QStringLiteral("consumeOlderPermissionBatchRows")),
              QStringList{QStringLiteral("consumeOlderPermissionBatchRows x1")});
    EXPECT_TRUE(store.notes(QStringLiteral("x1")).card.shown);

    // Lifts the once-only limit: the two calls together add a single fetch, making two in all.
    restore.restoreAgain();
    restore.restoreOnce();
    EXPECT_EQ(host.recording.count(QStringLiteral("fetchPendingPermissionRows")), 2)
        << "an adopted account reads its rows";
    EXPECT_EQ(cards.rows().size(), 5) << "rows already shown stay one card each";
}

// Claude asks for desktop access in its transcript only: the board raises its card once, does
// not ask again for a minute after an answer, and withdraws the card once the transcript moves on.
TEST_F(PermissionBoardTest, ADesktopAccessRequestIsCardedOnceAndWithdrawnWhenTheTranscriptMovesOn)
{
    // This record stands for what the transcript says and is passed in by hand; the published one
    // starts as active, so the later permission state has to come from raising the card.
    ConversationInfo asking = sessionRecord(sid, clock->now(), SessionState::permission);
    asking.permissionTool = QStringLiteral("mcp__computer-use__request_access");
    asking.permissionDescription = QStringLiteral("Claude wants to use Firefox");
    asking.permissionRequestId = QStringLiteral("toolu_1");
    store.setPublished({sessionRecord(sid, clock->now(), SessionState::active)});
    const auto board = makeBoard();

    // True tells the caller to raise a card; settling does not raise one itself, hence the
    // separate call that follows.
    ASSERT_TRUE(board->settleDesktopAccessRequest(asking));
    board->raiseDesktopAccessCard(asking);
    ASSERT_EQ(board->sessionPermissions(sid).size(), 1);
    EXPECT_EQ(board->sessionPermissions(sid).first().question, QStringLiteral("Allow Claude Desktop access?"));
    EXPECT_EQ(store.published().first().state, SessionState::permission);
    EXPECT_FALSE(board->settleDesktopAccessRequest(asking)) << "its card shows";

    host.recording.calls.clear();
    // A record that no longer asks for access is what withdraws the card; the result is false
    // because there is nothing to raise.
    EXPECT_FALSE(board->settleDesktopAccessRequest(sessionRecord(sid, clock->now(), SessionState::active)));
    EXPECT_TRUE(board->sessionPermissions(sid).isEmpty());
    EXPECT_FALSE(store.notes(sid).card.shown);
    EXPECT_EQ(host.recording.count(QStringLiteral("markSinglePermissionConsumedByDedup")), 1);

    // Records an answer directly under the key of tool and description. The key is built with an
    // empty second argument although the request carries `toolu_1`, and the check below still
    // matches it.
    board->resolutions().record(
        sid, toolInputKey(*asking.permissionTool, descriptionRequestIdInput(*asking.permissionDescription, {})),
        clock->now());
    EXPECT_FALSE(board->settleDesktopAccessRequest(asking)) << "answered a moment ago";
    EXPECT_EQ(store.published().first().state, SessionState::active);
    // The answer was recorded at the clock's present time, so it is now 61 seconds old, one past
    // the minute.
    clock->advance(std::chrono::seconds(61));
    EXPECT_TRUE(board->settleDesktopAccessRequest(asking)) << "asked again a minute later";
}

}  // namespace
