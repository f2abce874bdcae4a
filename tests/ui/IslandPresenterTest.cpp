#include "ui/DonePanelPresenter.h"
#include "platform/TtyDevice.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "support/FakeWorkspace.h"
#include "ui/IslandActions.h"
#include "ui/IslandPresenter.h"
#include "ui/PermissionCardText.h"

#include "session/DisplayState.h"
#include "session/DoneTurnGate.h"
#include "session/IslandViewModel.h"
#include "session/QuestionCards.h"
#include "session/SessionStore.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/IslandModelServices.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <QAbstractItemModelTester>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using namespace std::chrono_literals;

namespace {

ConversationInfo session(const QString& id, SessionState state, const QString& project = QStringLiteral("app"))
{
    ConversationInfo c;
    c.sessionId = id;
    c.state = state;
    c.projectName = project;
    return c;
}

// The description carries doubled blanks and a line ending on purpose, so that a card showing "rm
// -rf build" proves it was cleaned. Option 1 is the Yes and option 2 the No throughout these
// tests.
PermissionInfo request(const QString& session, const QString& key, const QString& tool = QStringLiteral("Bash"))
{
    PermissionInfo p;
    p.sessionId = session;
    p.dedupKey = key;
    p.tool = tool;
    p.description = QStringLiteral("  rm   -rf build \r\n");
    p.options = {{QStringLiteral("1"), QStringLiteral("Yes")}, {QStringLiteral("2"), QStringLiteral("No")}};
    return p;
}

// Keeps the completion callback instead of calling it, so the card stays busy until a test calls
// pending. Only the callback of the latest submit is kept.
struct RecordingDecisions final : PermissionDecisions {
    void submit(const PermissionInfo& r, const QString& key, std::function<void()> finished) override
    {
        calls << r.permissionKey() + u'=' + key;
        pending = std::move(finished);
    }
    QStringList calls;
    std::function<void()> pending;
};

// Unlike the decisions above, an answer completes inside the call, with delivers as its outcome. A
// call that does not finish the question is recorded with " (open)" behind it.
struct RecordingAnswers final : QuestionAnswering {
    void answer(const PermissionInfo& q, const QString& text, bool finishes, std::function<void(bool)> finished) override
    {
        calls << q.permissionKey() + u'=' + text + (finishes ? QString() : QStringLiteral(" (open)"));
        finished(delivers);
    }
    QStringList calls;
    bool delivers = true;
};

// Order of declaration is order of construction: the model needs clock and services, and the
// presenter needs the model and both recorders. On teardown the presenter goes first. cardsTester
// watches the card model during each test and checks that its signals and rows agree.
class IslandPresenterTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    IslandModelServices services;
    IslandViewModel model{std::make_shared<FakeAccessibilityTrust>(), TtyDevice::system(),
                          std::make_shared<FakeWorkspace>(), clock, SessionSources::standard(clock), services.provider,
                          services.player};
    RecordingDecisions decisions;
    RecordingAnswers answers;
    IslandPresenter presenter{model, decisions, answers};
    QAbstractItemModelTester cardsTester{presenter.permissionCards()};
};

}  // namespace

TEST_F(IslandPresenterTest, MinimalBarCountsMoodAndTexts)
{
    EXPECT_EQ(presenter.mood(), "ready");
    EXPECT_EQ(presenter.statusText(), "idle");
    EXPECT_EQ(presenter.statusTone(), "idle");
    EXPECT_EQ(presenter.sessionsText(), "sessions");

    // "2 running" is the active session plus the one waiting for permission. The idle one counts
    // only towards "3 sessions".
    model.sessionStore().setPublished({session("a", SessionState::active), session("b", SessionState::permission),
                            session("c", SessionState::idle)});
    EXPECT_EQ(presenter.mood(), "working");
    EXPECT_EQ(presenter.statusText(), "2 running");
    EXPECT_EQ(presenter.sessionsText(), "3 sessions");

    // A card on the board takes over mood, status text and tone, although two sessions are still
    // running.
    model.permissionBoard().cards().append(request("b", "k1"));
    EXPECT_EQ(presenter.mood(), "permission");
    EXPECT_EQ(presenter.statusText(), "1 permission");
    EXPECT_EQ(presenter.statusTone(), "alert");
    EXPECT_TRUE(presenter.needsAttention());
    EXPECT_EQ(presenter.permissionCards()->rowCount(), 1);
}

TEST_F(IslandPresenterTest, MutedProjectsCodexSubagentsAndCompactingSessions)
{
    // A Codex session that names a parent session is a sub-agent and is left out of the counts.
    ConversationInfo subagent = session("sub", SessionState::active);
    subagent.agentType = AgentType::codex;
    subagent.codexParentSessionId = QStringLiteral("parent");
    model.display().setMutedProjects({QStringLiteral("quiet")});
    // Capturing starts before the sessions are published, so the mute check cannot log its line
    // unseen.
    LogCapture log;
    model.sessionStore().setPublished({session("m", SessionState::active, "quiet"), subagent,
                            session("squash", SessionState::compacting)});
    EXPECT_EQ(presenter.totalCount(), 1) << "muted and sub-agent sessions never count";
    EXPECT_EQ(presenter.activeCount(), 0) << "compacting by state alone is not running";
    EXPECT_EQ(presenter.mood(), "compacting");
    EXPECT_TRUE(log.contains(QStringLiteral("[MuteCheck] 'quiet' IS muted")));
    // With a start time noted for the compaction the same session does count as running, so the
    // state and the note are separate conditions.
    model.sessionStore().set(QStringLiteral("squash"), &CompactionNotes::since, model.clock()->now());
    EXPECT_EQ(presenter.activeCount(), 1);
}

TEST_F(IslandPresenterTest, AQuestionAloneShowsItsCountButNoMinimalCard)
{
    // The question raises attention and the count in the status text, but permissionCards lists
    // permission requests only and stays empty.
    model.permissionBoard().questions().setRows({request("a", "q1", QStringLiteral("AskUserQuestion"))});
    EXPECT_EQ(presenter.statusText(), "1 question");
    EXPECT_TRUE(presenter.needsAttention());
    EXPECT_EQ(presenter.permissionCards()->rowCount(), 0);
}

TEST_F(IslandPresenterTest, CardsAreKeyedByRequestAndShowCleanTextsTintsAndProgress)
{
    PermissionInfo first = request("s", "k1");
    // Only the dedup key differs between the two, so the key alone has to keep the cards apart.
    PermissionInfo twin = first;
    twin.dedupKey = QStringLiteral("k2");
    twin.receivedAt = first.receivedAt;  // same arrival time, different request
    model.permissionBoard().cards().append(first);
    model.permissionBoard().cards().append(twin);
    const auto& rows = presenter.permissionCards()->rows();
    ASSERT_EQ(rows.size(), 2) << "cards with the same arrival time stay apart";
    EXPECT_EQ(rows[0]["id"], "s:k1");
    EXPECT_EQ(rows[0]["description"], "rm -rf build");
    const QVariantList options = rows[0]["options"].toList();
    EXPECT_EQ(options[0].toMap()["tint"], "approve");
    EXPECT_EQ(options[1].toMap()["tint"], "deny");

    // The first click submits and marks the card busy. As pending has not been called yet, the
    // second click finds it busy and must not reach the decisions.
    presenter.decide(QStringLiteral("s:k1"), QStringLiteral("2"));
    presenter.decide(QStringLiteral("s:k1"), QStringLiteral("1"));
    EXPECT_EQ(decisions.calls, QStringList{"s:k1=2"}) << "a busy card ignores further clicks";
    const QVariantMap busy = presenter.permissionCards()->rows()[0];
    EXPECT_TRUE(busy["busy"].toBool());
    // The label changes on the option that was chosen, here the No, to tell the user what is under
    // way.
    EXPECT_EQ(busy["options"].toList()[1].toMap()["text"], "Denying");
    // Completion ends the busy state but does not remove the card, which is still the first row.
    decisions.pending();
    EXPECT_FALSE(presenter.permissionCards()->rows()[0]["busy"].toBool());
}

TEST(PermissionCardTextTest, EscapesLinesAndButtonLabels)
{
    struct Case {
        QString raw, clean;
    };
    // Colour sequences and a window title up to its closing character vanish whole, as does a
    // sequence cut off at the end of the text. The colour code without its escape character goes
    // too. Line endings of all three kinds become \n, runs of blanks become one, and blanks around
    // a line break are dropped, while the empty line between a and b stays.
    const Case cases[] = {
        {QStringLiteral("\x1b[31mred\x1b[0m  text"), QStringLiteral("red text")},
        {QStringLiteral("title\x1b]0;window\x07 rest"), QStringLiteral("title rest")},
        {QStringLiteral("kept\x1b[12"), QStringLiteral("kept")},
        {QStringLiteral("lost [1;32mcolour"), QStringLiteral("lost colour")},
        {QStringLiteral("a\r\n\r\n  b\t\tc  \rd"), QStringLiteral("a\n\nb c\nd")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PermissionCardText::cleanPermissionCardText(c.raw), c.clean) << c.raw.toStdString();
    // The second argument adds "(all)" to a No, and the third swaps the label for its progress
    // form.
    EXPECT_EQ(PermissionCardText::optionLabel(QStringLiteral("No"), true, false), "No (all)");
    EXPECT_EQ(PermissionCardText::optionLabel(QStringLiteral("No"), false, false), "No");
    EXPECT_EQ(PermissionCardText::optionLabel(QStringLiteral("Yes, always"), false, true), "Approving");
    // "Don't ask again" must not be taken for a No because of how it sounds, while "NO, tell it"
    // is one regardless of case.
    EXPECT_EQ(PermissionCardText::optionTint(QStringLiteral("Don't ask again")), "approve");
    EXPECT_EQ(PermissionCardText::optionTint(QStringLiteral("NO, tell it")), "deny");
}

TEST(PermissionCardTextTest, NearIdenticalRequestsFoldIntoTheFirstCard)
{
    struct Case {
        const char* name;
        QString first, second;
        bool folded;
    };
    // With one more letter added in the table, these make texts of 300 and 150 characters that
    // differ only in the last one. The longer pair folds and the shorter does not, so a small
    // difference in a short text still gets its own card.
    const QString longText = QString(QStringLiteral("x")).repeated(299);
    const QString mediumText = QString(QStringLiteral("y")).repeated(149);
    // A pair can fold by its whole text or by its command line. "List files" and "List them"
    // differ but run the same command and fold, whereas ls -la and ls -l stay apart. Differing
    // quotes are forgiven inside a command only.
    const Case cases[] = {
        {"case and spacing", QStringLiteral("Run the  Tests\n"), QStringLiteral("run the tests"), true},
        {"line-count marker", QStringLiteral("Edit a.cpp [12 lines]"), QStringLiteral("Edit a.cpp [+1 line]"), true},
        {"spacing inside a command line", QStringLiteral("List files\n$ ls -la"), QStringLiteral("List them\n$ LS   -la"),
         true},
        {"another flag", QStringLiteral("List files\n$ ls -la"), QStringLiteral("List files\n$ ls -l"), false},
        {"quotes fold only through the command", QStringLiteral("say\n`echo 'hi' now`"),
         QStringLiteral("said\n`echo \"hi\" now`"), true},
        {"quotes outside a command", QStringLiteral("say 'hi'"), QStringLiteral("say \"hi\""), false},
        {"150 characters agreeing in 149", mediumText + u'a', mediumText + u'b', false},
        {"300 characters agreeing in 240", longText + u'a', longText + u'b', true},
    };
    for (const Case& c : cases) {
        PermissionInfo first{.tool = QStringLiteral("Bash"), .description = c.first, .sessionId = QStringLiteral("s"),
                             .dedupKey = QStringLiteral("1")};
        PermissionInfo second = first;
        second.description = c.second;
        second.dedupKey = QStringLiteral("2");
        const auto cards = PermissionCardText::dedupePermissionCards({first, second});
        EXPECT_EQ(cards.size(), c.folded ? 1 : 2) << c.name;
        // The earlier request survives a fold, so the key a click is answered with stays that of
        // the first card.
        EXPECT_EQ(cards.first().dedupKey, "1") << c.name;
        // The text is that of second, which may fold with first. Another tool or another session
        // must prevent that in each case, so all three cards remain.
        PermissionInfo otherTool = second;
        otherTool.tool = QStringLiteral("Write");
        PermissionInfo otherSession = second;
        otherSession.sessionId = QStringLiteral("t");
        EXPECT_EQ(PermissionCardText::dedupePermissionCards({first, otherTool, otherSession}).size(), 3) << c.name;
    }
    // The last command line wins over the earlier "$ make", and the blanks around it are trimmed.
    // Empty backticks and a lone "$ " yield no command at all, rather than an empty one.
    EXPECT_EQ(PermissionCardText::permissionCommandLine(QStringLiteral("$ make\nthen\n$  make test ")), "make test");
    EXPECT_EQ(PermissionCardText::permissionCommandLine(QStringLiteral("``")), std::nullopt);
    EXPECT_EQ(PermissionCardText::permissionCommandLine(QStringLiteral("$ ")), std::nullopt);
}

TEST_F(IslandPresenterTest, ASessionCardsItsDistinctRequestsOrItsOwnRecord)
{
    ConversationInfo codex = session("cx", SessionState::permission);
    codex.agentType = AgentType::codex;
    model.sessionStore().setPublished({codex});
    // Reads the published session afresh on each call, so a test can republish the record and
    // simply ask again.
    const auto cards = [&] {
        return presenter.sessionCards(model.sessionStore().published()[0], IslandPresenter::CardKind::permission);
    };
    const auto noLabel = [](const QVariantMap& card) { return card["options"].toList()[1].toMap()["text"].toString(); };

    EXPECT_EQ(cards().value(0)["kind"], "permissionRequested") << "a waiting session whose record names no tool";
    EXPECT_EQ(cards().value(0)["text"], "permission requested...");

    // Nothing is on the board yet, so the card is now built from the session's own record instead
    // of the placeholder above.
    codex.permissionTool = QStringLiteral("Bash");
    codex.permissionDescription = QStringLiteral("Run?\n$ make");
    model.sessionStore().setPublished({codex});
    QVariantMap fallback = cards().value(0);
    EXPECT_EQ(fallback["kind"], "permission");
    EXPECT_EQ(fallback["tool"], "Bash");
    EXPECT_EQ(fallback["description"], "Run?\n$ make");
    // The record has no dedup key, so the id is made of the session, the tool and the description
    // as JSON. In this raw string \n is the two-character JSON escape, not a line break.
    EXPECT_EQ(fallback["id"], R"(cx:Bash|{"description":"Run?\n$ make"})");
    EXPECT_EQ(noLabel(fallback), "No");
    EXPECT_EQ(fallback["fallback"], true);
    // The id handed out with the card has to lead back to the same request, although that request
    // is not on the board.
    presenter.decide(fallback["id"].toString(), QStringLiteral("1"));
    EXPECT_EQ(decisions.calls, QStringList{fallback["id"].toString() + QStringLiteral("=1")})
        << "the fallback card answers the request it was built for";

    // The "… +12 lines" text marks this as a piece of transcript, so it gets no card. It is still
    // a request on the board for this session, and that is enough to hold back the card made from
    // the record.
    PermissionInfo artifact = request("cx", "art");
    artifact.agentType = AgentType::codex;
    artifact.description = QStringLiteral("Ran make\n… +12 lines (ctrl + t to view transcript)");
    model.permissionBoard().cards().append(artifact);
    EXPECT_TRUE(cards().isEmpty()) << "transcript pieces are no cards, nor is the record then";

    PermissionInfo make = request("cx", "k1");
    make.agentType = AgentType::codex;
    make.description = QStringLiteral("Run?\n$ make");
    // The same command with other case and blanks folds into k1, while "make test" is a different
    // command and keeps its own card. Hence k1 and k3 are shown, with k2 gone.
    PermissionInfo makeAgain = make;
    makeAgain.dedupKey = QStringLiteral("k2");
    makeAgain.description = QStringLiteral("run? \n$  make");
    PermissionInfo test = make;
    test.dedupKey = QStringLiteral("k3");
    test.description = QStringLiteral("Run?\n$ make test");
    for (const PermissionInfo& p : {make, makeAgain, test})
        model.permissionBoard().cards().append(p);
    const auto shown = cards();
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0]["id"], "cx:k1");
    EXPECT_EQ(shown[1]["id"], "cx:k3");
    EXPECT_FALSE(shown[0].contains("fallback"));
    EXPECT_EQ(noLabel(shown[0]), "No (all)") << "one No answers every prompt of a Codex session";

    // Only the session changes its agent here. The requests on the board still say Codex, so the
    // "(all)" must depend on the session and not on the request.
    codex.agentType = AgentType::claude;
    model.sessionStore().setPublished({codex});
    EXPECT_EQ(noLabel(cards()[0]), "No") << "a Claude session keeps its No";
}

TEST_F(IslandPresenterTest, ACodexRecordOfATranscriptPieceShowsNothing)
{
    ConversationInfo codex = session("cx", SessionState::permission);
    codex.agentType = AgentType::codex;
    // The record names a tool, so neither a card from the record nor the "permission requested"
    // placeholder may stand in for the transcript text.
    codex.permissionTool = QStringLiteral("Bash");
    codex.permissionDescription = QStringLiteral("Ran make\n… +12 lines (ctrl + t to view transcript)");
    model.sessionStore().setPublished({codex});
    EXPECT_TRUE(presenter.sessionCards(model.sessionStore().published()[0], IslandPresenter::CardKind::permission).isEmpty());
}

TEST_F(IslandPresenterTest, QuestionAnswersAreEncodedAndSentOnce)
{
    EXPECT_EQ(IslandPresenter::selectAnswer("2"), "select:2");
    // The chosen numbers are sorted, so the order of clicking does not change the answer: 3 then 1
    // is sent as 1,3.
    EXPECT_EQ(IslandPresenter::selectManyAnswer({"3", "1"}), "select_many:1,3");
    EXPECT_EQ(IslandPresenter::textAnswer("hi"), "text:hi");

    PermissionInfo question = request("s", "q", QStringLiteral("AskUserQuestion"));
    question.multiSelect = true;
    // The blanks around "Other" are deliberate: the option must be recognised as free text all the
    // same, which leaves two of three options on the card.
    question.options << PermissionInfo::Option{QStringLiteral("9"), QStringLiteral(" Other ")};
    model.sessionStore().setPublished({session("s", SessionState::permission)});
    model.permissionBoard().questions().setRows({question});
    const QVariantMap card = presenter.sessionCards(model.sessionStore().published()[0], IslandPresenter::CardKind::question)[0];
    EXPECT_EQ(card["kind"], "question");
    EXPECT_EQ(card["options"].toList().size(), 2) << "the free-text option is left out of a multi-select";
    // In a multi-select a single choice does not end the question, so it goes out marked as open.
    // submitSelection is what finishes it.
    presenter.selectOption(QStringLiteral("s:q"), QStringLiteral("1"));
    // An empty selection sends nothing, nor do a text of blanks and a key that belongs to no
    // question, so only two calls are recorded.
    presenter.submitSelection(QStringLiteral("s:q"), {});
    presenter.submitSelection(QStringLiteral("s:q"), {"2", "1"});
    presenter.submitText(QStringLiteral("s:q"), QStringLiteral("   "));
    presenter.submitText(QStringLiteral("s:gone"), QStringLiteral("x"));
    EXPECT_EQ(answers.calls, (QStringList{"s:q=select:1 (open)", "s:q=select_many:1,2"}));
}

// No terminal took the answer: the card says so, until the next try or until the question goes.
TEST_F(IslandPresenterTest, AnUndeliveredAnswerShowsOnItsCardUntilTheNextTry)
{
    model.sessionStore().setPublished({session("s", SessionState::permission)});
    model.permissionBoard().questions().setRows({request("s", "q", QStringLiteral("AskUserQuestion"))});
    // An empty map stands for "no card", so reading from a missing card does not go past the end
    // of the list.
    const auto card = [&] {
        const auto cards = presenter.sessionCards(model.sessionStore().published()[0], IslandPresenter::CardKind::question);
        return cards.isEmpty() ? QVariantMap() : cards[0];
    };
    EXPECT_EQ(card()["failure"], "");
    answers.delivers = false;
    presenter.selectOption(QStringLiteral("s:q"), QStringLiteral("1"));
    EXPECT_EQ(card()["failure"], "The answer did not reach the session's terminal. Try again, or answer there.");
    // A failed delivery has to end the busy state, or the user could not try again as the message
    // suggests.
    EXPECT_FALSE(card()["busy"].toBool());

    answers.delivers = true;
    presenter.selectOption(QStringLiteral("s:q"), QStringLiteral("1"));
    EXPECT_EQ(card()["failure"], "") << "delivered";

    answers.delivers = false;
    presenter.selectOption(QStringLiteral("s:q"), QStringLiteral("1"));
    // Removing the question must also drop its failure note. The question added next has the same
    // key and would otherwise show the old message.
    model.permissionBoard().questions().setRows({});
    model.permissionBoard().questions().setRows({request("s", "q", QStringLiteral("AskUserQuestion"))});
    EXPECT_EQ(card()["failure"], "") << "a question that went and came back starts afresh";
}

TEST_F(IslandPresenterTest, ModeActionsGoThroughTheModel)
{
    presenter.showCompact();
    presenter.showExpanded();
    EXPECT_EQ(presenter.displayMode(), "expanded");
    // Expanding remembers the mode it came from, so collapse returns to compact. The second
    // collapse finds nothing expanded and leaves the mode alone.
    presenter.collapse();
    EXPECT_EQ(presenter.displayMode(), "compact") << "back to the mode before";
    presenter.collapse();
    EXPECT_EQ(presenter.displayMode(), "compact") << "collapsing a collapsed island changes nothing";
    presenter.showMinimal();
    EXPECT_EQ(presenter.displayMode(), "minimal");
    int settings = 0;
    // No handler is set yet, so this call must pass without effect. The count of 1 at the end
    // comes from the second call alone.
    presenter.openSettings();
    presenter.onOpenSettings = [&] { ++settings; };
    presenter.openSettings();
    EXPECT_EQ(settings, 1);
    presenter.close();
    EXPECT_FALSE(model.display().isWindowVisible());
}

TEST(DonePanelTest, CardTexts)
{
    ConversationInfo c = session("s", SessionState::completed);
    c.isWorktree = true;
    // Names over the limit are cut to 20 characters plus three dots: "feature/" is 8 and
    // "abcdefghijkl" is 12.
    c.branchName = QStringLiteral("feature/abcdefghijklmn");  // 22 characters
    c.lastUserMessage = QStringLiteral("fix it");
    // The blanks show that the tool name is trimmed. It serves as the summary because this session
    // has no assistant message yet.
    c.lastToolUse = QStringLiteral(" Edit ");
    QVariantMap card = DonePanelPresenter::card(c);
    EXPECT_EQ(card["worktree"], "WT");
    EXPECT_EQ(card["branch"], "feature/abcdefghijkl...");
    EXPECT_EQ(card["prompt"], "> fix it");
    EXPECT_EQ(card["summary"], "Finished: Edit");
    // Outside a worktree the label is "main", and the branch name master is left out. The
    // assistant's message, trimmed, now provides the summary.
    c.isWorktree = false;
    c.branchName = QStringLiteral("master");
    c.lastToolUse.reset();
    c.lastAssistantMessage = QStringLiteral("  Done.\n");
    card = DonePanelPresenter::card(c);
    EXPECT_EQ(card["worktree"], "main");
    EXPECT_EQ(card["branch"], "");
    EXPECT_EQ(card["summary"], "Done.");
    c.lastAssistantMessage.reset();
    EXPECT_EQ(DonePanelPresenter::card(c)["summary"], "") << "neither answer nor tool: no summary";
}

TEST(DonePanelTest, CountdownFractionIsClamped)
{
    // Against a duration of 8 these give 0.5, 2.5 and -0.125 before clamping. A duration of 0 must
    // give 0 without a division, and a missing highlight counts as run out.
    const HighlightState half{.remaining = 4}, over{.remaining = 20}, under{.remaining = -1};
    EXPECT_DOUBLE_EQ(DonePanelPresenter::fraction(&half, 8), 0.5);
    EXPECT_DOUBLE_EQ(DonePanelPresenter::fraction(&over, 8), 1) << "never above 1";
    EXPECT_DOUBLE_EQ(DonePanelPresenter::fraction(&under, 8), 0);
    EXPECT_DOUBLE_EQ(DonePanelPresenter::fraction(&half, 0), 0) << "a zero duration is valid";
    EXPECT_DOUBLE_EQ(DonePanelPresenter::fraction(nullptr, 8), 0);
}

TEST(DonePanelTest, CardsShowTheModelsCountdownPauseWhileHoveredAndStayWhilePinned)
{
    TempHome home;
    auto clock = std::make_shared<FakeClock>();
    IslandModelServices services;
    IslandViewModel model{std::make_shared<FakeAccessibilityTrust>(), TtyDevice::system(),
                          std::make_shared<FakeWorkspace>(), clock, SessionSources::standard(clock), services.provider,
                          services.player};
    // The presenter gets the full length of the countdown from this function, and the time
    // remaining from the model's cards. 8 seconds is the base of the fractions below.
    DonePanelPresenter done(model.doneCards(), [] { return 8.0; });
    QAbstractItemModelTester tester(done.cards());
    const auto finished = [&](const char* id, const char* answer) {
        ConversationInfo c = session(id, SessionState::completed);
        c.lastAssistantMessage = QString::fromUtf8(answer);
        c.lastModified = clock->now();
        return c;
    };
    model.doneTurnGate().presentHighlight(finished("a", "first"));
    model.doneTurnGate().presentHighlight(finished("b", "other"));
    ASSERT_EQ(done.cards()->rowCount(), 2);
    // The card of a is held by the pointer and that of b by its pin. After two seconds a is still
    // full, so hovering stops the countdown rather than hiding it.
    done.setHovered(QStringLiteral("a"), true);
    done.togglePin(QStringLiteral("b"));
    clock->advance(2s);
    EXPECT_DOUBLE_EQ(done.cards()->rows()[0]["fraction"].toDouble(), 1) << "hovered: held";
    EXPECT_TRUE(done.cards()->rows()[1]["pinned"].toBool());
    done.setHovered(QStringLiteral("a"), false);
    // The two hovered seconds do not count: 8 - 4 leaves 4 of 8, the expected 0.5.
    clock->advance(4s);
    EXPECT_DOUBLE_EQ(done.cards()->rows()[0]["fraction"].toDouble(), 0.5);

    // A newer card of the session takes the old one's place with a full countdown.
    model.doneTurnGate().presentHighlight(finished("a", "second"));
    // Still two rows: the session id decides which card is replaced, and the new one keeps the old
    // position.
    ASSERT_EQ(done.cards()->rowCount(), 2);
    EXPECT_EQ(done.cards()->rows()[0]["summary"], "second");
    EXPECT_DOUBLE_EQ(done.cards()->rows()[0]["fraction"].toDouble(), 1);
    // Exactly the full duration since a's second card. b has been shown for 14 seconds by now and
    // remains only because it is pinned.
    clock->advance(8s);
    ASSERT_EQ(done.cards()->rowCount(), 1) << "a's time ran out";
    EXPECT_EQ(done.cards()->rows()[0]["id"], "b");
    // A pin protects against the countdown, not against an explicit close.
    done.close(QStringLiteral("b"));
    EXPECT_EQ(done.cards()->rowCount(), 0);
}
