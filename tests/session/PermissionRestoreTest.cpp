/*
 * Pending rows, as the backend keeps them, are handed to the board's restore, and each ends in one
 * of three ways: it becomes a card, it is consumed in the mirror, or it is left untouched for
 * later. Which one depends on the row's age, its text, the session's agent and state, and what
 * this run has already shown or answered. The first three tests pass rows in directly through a
 * helper that also drains the queue. The last one goes through the full pass, where the rows are
 * fetched from the mirror first.
 */
#include "LifecycleFixture.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/PermissionDismissals.h"
#include "session/PermissionResolutions.h"
#include "session/PendingPermissions.h"
#include "session/PermissionRowsRestore.h"
#include "session/SessionStore.h"
#include "session/PermissionExecutionMonitor.h"
#include "session/TranscriptNames.h"

#include <gtest/gtest.h>

namespace {

class PermissionRestore : public LifecycleTest {
protected:
    // The age is in seconds before the clock's present, so 2.5 gives a creation time 2500 ms ago.
    // No age means a row without a time, and no id means that it can be consumed only by what it
    // asks.
    [[nodiscard]] PendingPermissionRow row(const QString& sid, const char* tool, const char* description,
                                           std::optional<double> ageSecs, std::optional<qint64> id = std::nullopt) const
    {
        return {.id = id,
                .sessionId = sid,
                .tool = QLatin1String(tool),
                .description = QString::fromUtf8(description),
                .createdAt = ageSecs ? std::optional(clock->now().addMSecs(-static_cast<qint64>(*ageSecs * 1000)))
                                     : std::nullopt};
    }

    // The record is added to a copy of the published list, which is then published whole, so
    // several calls add up instead of replacing one another.
    void listCodex(const QString& sid, SessionState state, std::optional<QString> originator = std::nullopt)
    {
        ConversationInfo record = sessionRecord(sid, clock->now(), state);
        record.agentType = AgentType::codex;
        record.originator = std::move(originator);
        QList<ConversationInfo> list = model->sessionStore().published();
        list.append(record);
        model->sessionStore().setPublished(list);
    }

    [[nodiscard]] int cardsOf(const QString& sid) const
    {
        return int(filterPermissionsBySession(model->permissionBoard().cards().rows(), sid).size());
    }

    // 600 is the age limit in seconds. The drain lets queued mirror calls happen before a test
    // counts them.
    void restore(const QList<PendingPermissionRow>& rows)
    {
        model->permissionBoard().rowsRestore().restore(rows, 600);
        drain();
    }
};

TEST_F(PermissionRestore, RowsStillStandingBecomeCardsAndTheRestIsConsumedOrLeft)
{
    // The card count is what this row adds, not the total, since all cases run on one board. An
    // empty trace means that the case does not check for one.
    struct Case {
        const char* name;
        PendingPermissionRow row;
        int cards;
        QString backendCall;  ///< the one mirror call, or empty for none
        QString trace;
    };
    const QString claude = QStringLiteral("c1");
    const QString codexWaiting = QStringLiteral("x1");
    const QString codexIdle = QStringLiteral("x2");
    const QString desktop = QStringLiteral("x3");
    listCodex(codexWaiting, SessionState::permission);
    listCodex(codexIdle, SessionState::active);
    listCodex(desktop, SessionState::active, QStringLiteral("Codex Desktop"));
    // The screen check answers "no prompt visible" for this session only, which is where
    // visible=Optional(false) in the expected trace comes from.
    codexChecks.screenState.insert(codexIdle, false);

    // The order of the checks shows in the rows. A question of 9000 s is discarded as a question,
    // so that check precedes the age limit. The limit itself includes 600 s and excludes 600.001
    // s. For a Codex session not waiting on a prompt, a row of 29 s is still fresh and is left,
    // while one of 30 s is consumed. A stale row with id 7 is consumed by that id, but the Codex
    // row with id 9 by its request.
    const QList<Case> cases{
        {"exactly 600 s old is restored", row(claude, "Bash", "ls", 600.0), 1, {}, {}},
        {"a moment older is consumed", row(claude, "Edit", "a.txt", 600.001, 7), 0,
         QStringLiteral("markSinglePermissionConsumed 7"), QStringLiteral("PERM-RESTORE-SKIP-STALE sid=c1")},
        {"a question is discarded whatever its age", row(claude, "AskUserQuestion", "q", 9000.0), 0,
         QStringLiteral("discardAskUserQuestionPermission c1"), QStringLiteral("PERM-RESTORE-SKIP-QUESTION sid=c1")},
        {"terminal residue is consumed for every agent",
         row(claude, "Bash", "Would you like to run the following command? ctrl + t to view transcript", 5.0), 0,
         QStringLiteral("markSinglePermissionConsumedByDedup c1"),
         QStringLiteral("PERM-RESTORE-SKIP-CODEX-TRANSCRIPT-ARTIFACT sid=c1")},
        {"a Codex session waiting on its prompt is restored", row(codexWaiting, "Codex.apply_patch", "edit", 100.0), 1,
         {}, {}},
        {"an unconfirmed Codex shell prompt is left", row(codexIdle, "Bash", "make", 5.0), 0, {},
         QStringLiteral("PERM-RESTORE-DEFER-CODEX-BASH-UNCONFIRMED sid=x2 visible=Optional(false)")},
        {"a fresh Codex row is left", row(codexIdle, "Codex.apply_patch", "edit", 29.0), 0, {},
         QStringLiteral("PERM-RESTORE-DEFER-CODEX-FRESH sid=x2")},
        {"an older one is consumed by its request even with an id", row(codexIdle, "Codex.apply_patch", "edit", 30.0, 9),
         0, QStringLiteral("markSinglePermissionConsumedByDedup x2"),
         QStringLiteral("PERM-RESTORE-SKIP-CODEX-STALE sid=x2")},
        {"a desktop session's shell row skips the screen and is judged by age", row(desktop, "Bash", "make", 40.0), 0,
         QStringLiteral("markSinglePermissionConsumedByDedup x3"),
         QStringLiteral("PERM-RESTORE-SKIP-CODEX-STALE sid=x3")},
        {"a row without a time is never fresh", row(codexIdle, "Codex.apply_patch", "edit", std::nullopt), 0,
         QStringLiteral("markSinglePermissionConsumedByDedup x2"), {}},
    };
    // The cases share one board and one mirror, so what was there before each restore is
    // remembered and only the difference is judged.
    for (const Case& c : cases) {
        const int before = cardsOf(c.row.sessionId);
        const QStringList callsBefore = mirror.calls;
        const int tracesBefore = c.trace.isEmpty() ? 0 : traceLines(c.trace);
        restore({c.row});
        EXPECT_EQ(cardsOf(c.row.sessionId) - before, c.cards) << c.name;
        const QStringList made = mirror.calls.mid(callsBefore.size());
        // A restored row has neither branch: its card makes mirror calls of its own, such as
        // starting the decision polling, so silence cannot be asked for. A row that was left, with
        // no card and no expected call, must cause none at all.
        if (!c.backendCall.isEmpty()) {
            EXPECT_TRUE(made.contains(c.backendCall)) << c.name << ": " << made.join(u',').toStdString();
        } else if (c.cards == 0) {
            EXPECT_TRUE(made.isEmpty()) << c.name << ": " << made.join(u',').toStdString();
        }
        if (!c.trace.isEmpty()) {
            EXPECT_EQ(traceLines(c.trace), tracesBefore + 1) << c.name;
        }
    }
}

TEST_F(PermissionRestore, ARestoredCardWaitsSilentlyAndCountsOnce)
{
    listCodex(QStringLiteral("x1"), SessionState::active);
    const QString sid = QStringLiteral("c1");
    model->sessionStore().setPublished(model->sessionStore().published() + QList<ConversationInfo>{sessionRecord(sid, clock->now())});
    // Both rows ask the same thing and differ only in their time, so the second must be recognised
    // by the card that the first one made moments before.
    restore({row(sid, "Bash", "npm test", std::nullopt), row(sid, "Bash", "npm test", 3.0)});
    ASSERT_EQ(cardsOf(sid), 1) << "the second row finds the first card";
    const PermissionInfo card = model->permissionBoard().cards().rows().first();
    // The first row had no time, so the card is dated by the clock.
    EXPECT_EQ(card.receivedAt, clock->now());
    // A row carries only a description, not the tool's input, so its key is built from that. A
    // hook's key for the same command holds "command" instead.
    EXPECT_EQ(card.dedupKey, QStringLiteral(R"(Bash|{"description":"npm test"})"));
    EXPECT_EQ(card.project, QStringLiteral("proj"));
    EXPECT_EQ(published(sid).state, SessionState::permission);
    EXPECT_EQ(published(sid).permissionDescription, QStringLiteral("npm test"));
    EXPECT_TRUE(model->sessionStore().notes(sid).card.shown);
    // Two rows but one card, so the polling for a decision starts once.
    EXPECT_EQ(mirror.count(QStringLiteral("startDecisionPolling")), 1);
    EXPECT_EQ(mirror.count(QStringLiteral("syncPermission")), 0) << "its backend row is the one it came from";
    EXPECT_TRUE(model->executionMonitor().isArmed());

    // The resolution is recorded for another session under the same key, without any card. The row
    // must then stay away because of that memory alone.
    model->permissionBoard().resolutions().record(QStringLiteral("c2"), card.dedupKey, clock->now());
    restore({row(QStringLiteral("c2"), "Bash", "npm test", 1.0)});
    EXPECT_EQ(cardsOf(QStringLiteral("c2")), 0) << "answered moments ago";
}

// A restore fetched before a hook's card was shown or answered arrives after: the row is that
// card's request, though the hook keyed it by its whole input.
TEST_F(PermissionRestore, ARowOfARequestShownOrAnsweredInThisRunStaysAway)
{
    const QString sid = QStringLiteral("c1");
    model->sessionStore().setPublished({sessionRecord(sid, clock->now())});
    // The row's own key would be Bash with only a description, which differs from this one. It can
    // be matched only by session, tool and description.
    const PermissionInfo card{.tool = QStringLiteral("Bash"),
                              .description = QStringLiteral("npm test"),
                              .sessionId = sid,
                              .receivedAt = clock->now(),
                              .dedupKey = QStringLiteral(R"(Bash|{"command":"npm test","description":"Run the tests"})")};
    model->permissionBoard().cards().append(card);
    restore({row(sid, "Bash", "npm test", 1.0)});
    EXPECT_EQ(cardsOf(sid), 1) << "shown";

    // Dismissing takes the card off the board and must also leave a memory of the answer. The
    // count of zero below needs both: without the memory the row would come back as a new card.
    model->permissionBoard().dismissals().dismiss(card, QStringLiteral("allow"));
    restore({row(sid, "Bash", "npm test", 1.0)});
    EXPECT_EQ(cardsOf(sid), 0) << "answered";
}

TEST_F(PermissionRestore, OnlyTheNewestBatchOfACodexSessionComesBackOncePerRun)
{
    listCodex(QStringLiteral("x1"), SessionState::permission);
    // The newest timed row is 0 s old. The one at 2.5 s counts as the same batch, those at 8 and
    // 10 s as older ones. The row without a time is kept as well, and the Claude row of 500 s is
    // not measured against the Codex batch.
    mirror.pendingRows = {row(QStringLiteral("x1"), "Codex.apply_patch", "first", 10.0),
                          row(QStringLiteral("x1"), "Codex.apply_patch", "second", 8.0),
                          row(QStringLiteral("x1"), "Codex.apply_patch", "near", 2.5),
                          row(QStringLiteral("x1"), "Codex.apply_patch", "latest", 0.0),
                          row(QStringLiteral("x1"), "Codex.apply_patch", "untimed", std::nullopt),
                          row(QStringLiteral("c1"), "Bash", "old claude", 500.0)};
    model->permissionBoard().rowsRestore().restoreOnce();
    EXPECT_EQ(mirror.count(QStringLiteral("fetchPendingPermissionRows")), 0) << "the backend is asked after the pass";
    drain();
    QStringList restored;
    for (const PermissionInfo& card : model->permissionBoard().cards().rows())
        restored << card.description;
    // Cards come back in the order of the rows, and "first" and "second" are missing.
    EXPECT_EQ(restored, (QStringList{"near", "latest", "untimed", "old claude"}));
    // The older rows are cleared with one batch call for the session, not one by one.
    EXPECT_EQ(mirror.count(QStringLiteral("consumeOlderPermissionBatchRows")), 1);
    EXPECT_TRUE(mirror.calls.contains(QStringLiteral("fetchPendingPermissionRows 600")));

    model->permissionBoard().rowsRestore().restoreOnce();
    EXPECT_EQ(mirror.count(QStringLiteral("fetchPendingPermissionRows")), 1);
}

}  // namespace
