/*
 * Checks what the compact and expanded lists, the project windows and the terminal focus make of
 * the session model. Many tests publish sessions to the model's store, add pending requests, then
 * read the rows as maps by key; the row builders in SessionRows are also called directly with
 * SessionListRules. Model changes are gathered, and a list is rebuilt when posted events run or
 * when it is read, so tests that count rebuilds call sendPostedEvents() themselves. Session ages
 * come from the fake clock, while the last test measures real time.
 */
#include "FullHistory.h"
#include "session/PendingPermissionCards.h"
#include "session/RefreshCoordinator.h"
#include "session/SessionListSources.h"
#include "SessionListFixture.h"

#include "backend/BackendMirror.h"
#include "platform/Defaults.h"
#include "session/DisplayState.h"
#include "session/ProjectHistory.h"
#include "session/SessionStore.h"
#include "support/TempHome.h"
#include "support/EventLoop.h"
#include "support/FakeWorkspace.h"
#include "support/TestSettings.h"
#include "ui/CompactListPresenter.h"
#include "ui/IslandActions.h"
#include "ui/ProjectGroups.h"
#include "ui/ProjectSessionsPresenter.h"
#include "ui/ProjectSessionsWindowCoordinator.h"
#include "ui/SessionLabels.h"
#include "ui/SessionListPresenter.h"
#include "ui/SessionRows.h"
#include "ui/TerminalFocus.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickView>

#include <atomic>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using ConversationReader::SubAgentInfo;
using namespace std::chrono_literals;

namespace {

struct NoDecisions final : PermissionDecisions {
    void submit(const PermissionInfo&, const QString&, std::function<void()>) override {}
};
struct NoAnswers final : QuestionAnswering {
    void answer(const PermissionInfo&, const QString&, bool, std::function<void(bool)>) override {}
};

// Gives the first row with this id, or an empty map if there is none. Reading a key from that map
// yields an invalid QVariant rather than a crash, so a lookup needs no check of its own.
QVariantMap rowWithId(const KeyedListModel& items, const QString& id)
{
    for (const QVariantMap& row : items.rows())
        if (row.value("id").toString() == id)
            return row;
    return {};
}

QStringList column(const KeyedListModel& items, const char* key)
{
    QStringList values;
    for (const QVariantMap& row : items.rows())
        values << row.value(key).toString();
    return values;
}

// The base class is built first, so model exists when island is built from it, and decisions and
// answers stand above island for the same reason. mirror comes after userSettings, whose manager
// it is given; destruction runs the other way round.
class ListPresenterTest : public SessionListFixture {
protected:
    NoDecisions decisions;
    NoAnswers answers;
    IslandPresenter island{model, decisions, answers};
    TempHome home;
    TestSettings userSettings;
    BackendMirror mirror{BackendMirror::Environment{}, userSettings.manager, nullptr};
};

}  // namespace

// ── Compact list ──────────────────────────────────────────────────────────────────────────────

TEST_F(ListPresenterTest, CompactListGroupsWorkingSessionsUnderTheirProjects)
{
    CompactListPresenter list(model, island, clock);
    // Checks the model's row signals against its contents at each change, so a wrong insert or
    // remove is noticed even where no expectation looks at it.
    QAbstractItemModelTester tester(list.items());
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(list.emptyText(), "Scanning sessions...");
    EXPECT_EQ(list.footerText(), "sessions");

    ConversationInfo subagent = session("sub", SessionState::active, "web");
    subagent.agentType = AgentType::codex;
    subagent.codexParentSessionId = QStringLiteral("w1");
    // parent itself is completed, but its running subagent makes it count as at work; d2,
    // completed with none, is left out.
    ConversationInfo parent = session("parent", SessionState::completed, "docs");
    parent.runningSubagentCount = 1;
    model.display().setMutedProjects({QStringLiteral("quiet")});
    // The three spellings of web differ only in surrounding whitespace and fall into one group,
    // whose id keeps the first one, " web".
    model.sessionStore().setPublished({session("w1", SessionState::active, " web", 30), session("w2", SessionState::idle, "web"),
                            session("w3", SessionState::permission, "web\n", 10), subagent, parent,
                            session("d2", SessionState::completed, "docs"), session("q", SessionState::active, "quiet")});
    addPending("w1", true);
    // Both listed web sessions wait for an answer, so age decides between them: w3 changed 10 s
    // ago, w1 30 s ago. The web group leads docs, where nobody waits.
    EXPECT_EQ(column(*list.items(), "id"),
              (QStringList{"group: web", "w3", "w1", "group:docs", "parent"}))
        << "idle and finished sessions, muted projects and sub-agents stay out";
    EXPECT_EQ(rowWithId(*list.items(), "group: web").value("countText"), "2 question");
    EXPECT_EQ(rowWithId(*list.items(), "group:docs").value("countText"), "1 running");
    // w1, w2, w3, parent and d2 make five; sub belongs to a parent and q is muted.
    EXPECT_EQ(list.footerText(), "5 sessions") << "all unmuted sessions but sub-agents";

    model.sessionStore().setPublished({session("i", SessionState::idle)});
    EXPECT_TRUE(list.isEmpty());
}

// A card must be in view even when the list scrolls: waiting sessions and their projects lead,
// each in its usual order otherwise.
TEST_F(ListPresenterTest, CompactListPutsSessionsWaitingForAnAnswerFirst)
{
    CompactListPresenter list(model, island, clock);
    model.sessionStore().setPublished({session("a1", SessionState::active, "alpha", 1), session("b1", SessionState::active, "beta", 5),
                            session("b2", SessionState::active, "beta", 50), session("c1", SessionState::active, "gamma", 60),
                            session("c2", SessionState::permission, "gamma", 70)});
    addPending("b2", true);
    // beta and gamma each have a waiting session and so pass alpha, though a1 is the newest of all
    // at 1 s. Between them the newest session decides, 5 s against 60 s. Inside beta, b2 leads b1
    // despite being 45 s older.
    EXPECT_EQ(column(*list.items(), "id"), (QStringList{"group:beta", "b2", "b1", "group:gamma", "c2", "c1",
                                                         "group:alpha", "a1"}));
}

TEST_F(ListPresenterTest, CompactListOrdersProjectsByAllTheirLiveSessions)
{
    CompactListPresenter list(model, island, clock);
    // "alpha" works in an older session but finished one just now; "gamma", newest of all, has
    // nothing at work and stays out without moving the others.
    model.sessionStore().setPublished({session("b1", SessionState::active, "beta", 60),
                            session("a1", SessionState::active, "alpha", 300),
                            session("a2", SessionState::completed, "alpha", 1),
                            session("g1", SessionState::completed, "gamma", 0)});
    // alpha is ranked by a2, 1 s old, and so comes before beta at 60 s; its working session alone,
    // 300 s old, would put it after. Only a1 is listed and counted.
    EXPECT_EQ(column(*list.items(), "id"), (QStringList{"group:alpha", "a1", "group:beta", "b1"}));
    EXPECT_EQ(rowWithId(*list.items(), "group:alpha").value("countText"), "1 running");
}

TEST_F(ListPresenterTest, CardsLiveInTheirOwnListAcrossRefreshes)
{
    CompactListPresenter list(model, island, clock);
    model.sessionStore().setPublished({session("a", SessionState::active)});
    addPending("a", true);
    addPending("a", false);
    const QVariantMap row = rowWithId(*list.items(), "a");
    ASSERT_EQ(row.value("form"), "question");
    // The row carries its cards as a pointer to a nested model, so a refresh of the row can leave
    // the cards, and the views bound to them, in place.
    auto* cards = qobject_cast<KeyedListModel*>(row.value("cards").value<QObject*>());
    ASSERT_NE(cards, nullptr);
    QAbstractItemModelTester tester(cards);
    ASSERT_EQ(cards->rowCount(), 1) << "the question form holds the questions only";
    EXPECT_EQ(cards->rows().first().value("kind"), "question");

    // Counts removed rows: a refresh that dropped the card and put an equal one back would pass a
    // comparison of contents but not this.
    int resets = 0;
    QObject::connect(cards, &QAbstractItemModel::rowsRemoved, [&] { ++resets; });
    ConversationInfo changed = session("a", SessionState::active);
    changed.lastAssistantMessage = QStringLiteral("still going");
    model.sessionStore().setPublished({changed});
    EXPECT_EQ(rowWithId(*list.items(), "a").value("cards").value<QObject*>(), cards);
    EXPECT_EQ(resets, 0) << "a refresh keeps the card that may hold typed text";
}

TEST_F(ListPresenterTest, ACardsDecisionOnItsWayShowsInBothLists)
{
    // Keeps the callback instead of calling it, which holds the decision under way for as long as
    // the test needs to look at both lists.
    struct HeldDecisions final : PermissionDecisions {
        std::function<void()> finish;
        void submit(const PermissionInfo&, const QString&, std::function<void()> finished) override { finish = finished; }
    } held;
    IslandPresenter deciding(model, held, answers);
    CompactListPresenter compact(model, deciding, clock);
    SessionListPresenter expanded(model, deciding, mirror, clock);
    model.setDisplayMode(DisplayMode::compact);
    model.sessionStore().setPublished({session("a", SessionState::permission)});
    addPending("a", false);
    // Follows the nested data down to the first option of the first card: row, card model, card,
    // option. An empty map stands for a session without cards, so the lambda needs no assertion
    // inside it.
    const auto firstOption = [](const KeyedListModel& items) {
        const auto* cards = qobject_cast<KeyedListModel*>(rowWithId(items, "a").value("cards").value<QObject*>());
        return cards && !cards->rows().isEmpty() ? cards->rows().first().value("options").toList().value(0).toMap()
                                                 : QVariantMap();
    };

    // The card's key is the session id, a colon and the dedup key: addPending made "a-p", which
    // gives "a:a-p". The "1" picks the option that addPending labelled "Yes".
    deciding.decide(QStringLiteral("a:a-p"), QStringLiteral("1"));
    for (const KeyedListModel* items : {compact.items(), expanded.items()}) {
        EXPECT_EQ(firstOption(*items).value("text"), "Approving");
        EXPECT_EQ(firstOption(*items).value("submitting"), true);
    }
    ASSERT_TRUE(held.finish);
    held.finish();
    for (const KeyedListModel* items : {compact.items(), expanded.items()}) {
        EXPECT_EQ(firstOption(*items).value("text"), "Yes") << "the card is free again until the model drops it";
        EXPECT_EQ(firstOption(*items).value("submitting"), false);
    }
}

TEST_F(ListPresenterTest, RowFormsAndLines)
{
    model.sessionStore().set(QStringLiteral("squash"), &CompactionNotes::since, model.clock()->now());
    model.sessionStore().set(QStringLiteral("asked"), &QuestionNotes::askedAt, model.clock()->now());
    addPending("squash", true);
    addPending("q", true);
    addPending("p", false);
    const SessionListRules rules(model.listSources(), clock->now());
    const auto form = [&](const ConversationInfo& c, SessionRows::Form f) {
        return SessionRows::islandRow(rules, c, f).value("form").toString();
    };
    // Compaction outranks the pending question in both forms. asked has a note of a question but
    // no pending card: the compact form reads permission, the expanded one normal. For p the
    // pending request outweighs the idle state, while stored needs no request because its own
    // state says permission.
    const std::tuple<ConversationInfo, const char*, const char*> cases[] = {
        {session("squash", SessionState::active), "compacting", "compacting"},
        {session("q", SessionState::active), "question", "question"},
        {session("asked", SessionState::active), "permission", "normal"},
        {session("p", SessionState::idle), "permission", "permission"},
        {session("stored", SessionState::permission), "permission", "permission"},
        {session("plain", SessionState::active), "normal", "normal"},
    };
    for (const auto& [c, compact, expanded] : cases) {
        EXPECT_EQ(form(c, SessionRows::Form::compact), compact) << c.sessionId.toStdString();
        EXPECT_EQ(form(c, SessionRows::Form::expanded), expanded) << c.sessionId.toStdString();
    }

    ConversationInfo c = session("plain", SessionState::active);
    c.lastToolUse = QStringLiteral("  Edit ");
    c.lastUserMessage = QStringLiteral(" fix it ");
    // With both flags set, the peers mark is the one that shows in the prompt's icon and prefix.
    c.isPeersMessage = true;
    c.isAgentInvokedSkill = true;
    c.branchName = QStringLiteral("Main");
    c.isWorktree = true;
    QVariantMap compact = SessionRows::islandRow(rules, c, SessionRows::Form::compact);
    // The message is expected with its outer spaces, giving ">  fix it ", whereas the tool name is
    // trimmed to "Edit".
    EXPECT_EQ(compact.value("prompt").toString(), "> " + *c.lastUserMessage);
    EXPECT_EQ(compact.value("promptIcon"), "peers");
    EXPECT_EQ(compact.value("statusText"), "thinking...");
    EXPECT_TRUE(compact.value("statusShimmer").toBool());
    EXPECT_EQ(compact.value("tool"), "Edit");
    EXPECT_EQ(compact.value("badge"), "WT");
    EXPECT_EQ(compact.value("branch"), "Main") << "the compact row hides only main and master";
    EXPECT_EQ(compact.value("character"), "cat/working");
    QVariantMap large = SessionRows::islandRow(rules, c, SessionRows::Form::expanded);
    EXPECT_EQ(large.value("prompt").toString(), "peers: " + *c.lastUserMessage);
    EXPECT_EQ(large.value("branch"), "");
    EXPECT_EQ(large.value("tool"), "Edit");
    EXPECT_EQ(large.value("activityTool"), "") << "named once, on the live tool line";

    c.state = SessionState::completed;
    // A reply of blanks counts as no reply, so the finished line falls back to the last tool.
    c.lastAssistantMessage = QStringLiteral("  ");
    c.lastToolUse = QStringLiteral("Bash");
    c.subagentCount = 2;
    compact = SessionRows::islandRow(rules, c, SessionRows::Form::compact);
    EXPECT_EQ(compact.value("statusText"), "Finished: Bash");
    EXPECT_EQ(compact.value("tool"), "") << "the tool line is for working sessions";
    EXPECT_FALSE(SessionRows::islandRow(rules, c, SessionRows::Form::expanded).value("showsActivity").toBool());
    c.state = SessionState::idle;
    EXPECT_EQ(SessionRows::islandRow(rules, c, SessionRows::Form::compact).value("statusText"), "");
    EXPECT_EQ(SessionRows::islandRow(rules, c, SessionRows::Form::expanded).value("activitySubagents"), "2 subagents");
    EXPECT_EQ(SessionRows::islandRow(rules, c, SessionRows::Form::expanded).value("activityTool"), "Bash")
        << "a resting session names its last tool on the activity line alone";
}

TEST_F(ListPresenterTest, AgesOfWorkingAndResting)
{
    // The session changed 5 s ago, but a working one is aged from the last user message: 3660 s is
    // 1h 1m.
    ConversationInfo working = session("w", SessionState::active, "app", 5);
    working.lastUserMessageTime = ago(3660);
    const SessionListRules rules(model.listSources(), clock->now());
    EXPECT_EQ(SessionRows::islandRow(rules, working, SessionRows::Form::compact).value("age"), "1h 1m");
    // A resting session is aged from its last change, and in whole hours: the same 3660 s gives 1h
    // without the minute.
    EXPECT_EQ(SessionRows::islandRow(rules, session("i", SessionState::idle, "app", 3660), SessionRows::Form::compact)
                  .value("age"),
              "1h");
}

TEST(SessionRowsTest, TokenUsageLine)
{
    ConversationInfo c;
    // With neither tokens nor a model there is nothing to show, and the whole map is empty rather
    // than filled with blank fields.
    EXPECT_TRUE(SessionRows::tokenUsageLine(c).isEmpty());
    c.contextWindowSize = 200000;
    // Percentages are of the 200000 window: 160000 is 80% and turns red, 120000 is 60% and turns
    // orange. 119999 is 59.9995%, printed as 60.0% but still white, so the colour follows the
    // unrounded share. 300000 would be 150% and is capped at 100.0%, though the token count is
    // not. A context of 0 drops the percentage.
    const std::tuple<qint64, const char*, QColor> cases[] = {
        {160000, "160.0K ctx (80.0%)", QColor::fromRgb(ListColors::red)},
        {120000, "120.0K ctx (60.0%)", ListColors::at(ListColors::orange, ListColors::fadedText)},
        {119999, "120.0K ctx (60.0%)", ListColors::at(ListColors::white, ListColors::quietText)},
        {300000, "300.0K ctx (100.0%)", QColor::fromRgb(ListColors::red)},
        {0, "0 ctx", ListColors::at(ListColors::white, ListColors::quietText)},
    };
    c.outputTokens = 12;
    for (const auto& [context, text, colour] : cases) {
        c.inputTokens = context;
        const QVariantMap line = SessionRows::tokenUsageLine(c);
        EXPECT_EQ(line.value("contextText"), text) << context;
        EXPECT_EQ(line.value("contextColor").value<QColor>(), colour) << context;
        EXPECT_EQ(line.value("outputText"), "12 out");
    }
    ConversationInfo modelOnly;
    // A model alone is enough for a line. Its name is shortened to family and version, and the
    // effort medium is not shown.
    modelOnly.modelName = QStringLiteral("claude-sonnet-4-5-20250929");
    modelOnly.thinkingEffort = QStringLiteral("medium");
    const QVariantMap line = SessionRows::tokenUsageLine(modelOnly);
    EXPECT_FALSE(line.value("hasTokens").toBool());
    EXPECT_EQ(line.value("model"), "Sonnet 4.5");
    EXPECT_FALSE(line.value("showsEffort").toBool());
}

TEST_F(ListPresenterTest, SubagentLists)
{
    QList<ConversationInfo> children;
    // Children 0 to 2 run, 3 to 7 are done, and a higher number means a newer message, since 100 -
    // i seconds shrinks as i grows.
    for (int i = 0; i < 8; ++i) {
        ConversationInfo child = session(QString::number(i), i < 3 ? SessionState::active : SessionState::completed);
        child.agentType = AgentType::codex;
        child.lastUserMessageTime = ago(100 - i);
        children << child;
    }
    // Trimmed, this equals the agent's own name, so child 0 gets an empty description; the
    // children without a message show their id in brackets.
    children[0].lastUserMessage = QStringLiteral("  Codex ");
    const SessionListRules rules(model.listSources(), clock->now());
    const QVariantMap codex = SessionRows::codexSubagentList(rules, children);
    EXPECT_EQ(codex.value("title"), "Subagents (8)");
    EXPECT_EQ(codex.value("running"), "3 running");
    EXPECT_EQ(codex.value("done"), "5 done");
    EXPECT_EQ(codex.value("more"), "+2 more");
    const QVariantList rows = codex.value("rows").toList();
    ASSERT_EQ(rows.size(), 6);
    QStringList names;
    for (const QVariant& row : rows)
        names << row.toMap().value("description").toString();
    EXPECT_EQ(names, (QStringList{"(2)", "(1)", "", "(7)", "(6)", "(5)"}))
        << "running first, newest first; no description that repeats the name";

    QList<SubAgentInfo> agents(7);
    // Only a4 runs and has no end time. The others ran from 70 s to 10 s before now, 60 s in all,
    // just enough for "1m".
    for (int i = 0; i < 7; ++i) {
        agents[i].agentType = QStringLiteral("a%1").arg(i);
        agents[i].isRunning = i == 4;
        agents[i].createdAt = ago(70);
        agents[i].finishedAt = i == 4 ? std::nullopt : std::optional(ago(10));
    }
    const QVariantMap claude = SessionRows::claudeSubagentList(rules, agents);
    EXPECT_EQ(claude.value("more"), "+1 more");
    EXPECT_EQ(claude.value("rows").toList().first().toMap().value("name"), "a4");
    EXPECT_EQ(claude.value("rows").toList().first().toMap().value("elapsed"), "1m");
    EXPECT_EQ(claude.value("rows").toList().at(1).toMap().value("elapsed"), "1m") << "60 s from start to finish";
    EXPECT_EQ(SessionRows::subagentElapsedText(ago(11), std::nullopt, clock->now()), "<1m");
}

// ── Expanded list ─────────────────────────────────────────────────────────────────────────────

TEST_F(ListPresenterTest, ExpandedListSectionsChipsAndActions)
{
    SessionListPresenter list(model, island, mirror, clock);
    QAbstractItemModelTester tester(list.items());
    int olderOpened = 0;
    list.onOpenOlderSessions = [&] { ++olderOpened; };
    EXPECT_EQ(list.mainArea(), "skeleton");

    QList<ConversationInfo> sessions;
    for (int i = 0; i < 7; ++i)
        sessions << session(QStringLiteral("b%1").arg(i), i == 0 ? SessionState::active : SessionState::idle, "big", i * 60);
    sessions << session("old", SessionState::idle, "old", 7200);
    model.sessionStore().setPublished(sessions);
    // The history's count replaces the number of published sessions: big has seven published but
    // shows nine. x has none published and gets no section.
    model.projectHistory().set({}, {{QStringLiteral("big"), 9}, {QStringLiteral("x"), 20}});
    EXPECT_EQ(list.mainArea(), "list");
    EXPECT_EQ(column(*list.items(), "id"),
              (QStringList{"name:big", "b0", "b1", "b2", "b3", "b4", "name:old"}))
        << "five rows of an open section; a section idle for two hours stays closed";
    const QVariantMap big = rowWithId(*list.items(), "name:big");
    EXPECT_EQ(big.value("countText"), "9 sessions");
    EXPECT_TRUE(rowWithId(*list.items(), "b4").value("last").toBool());
    EXPECT_TRUE(rowWithId(*list.items(), "b4").value("sectionDivider").toBool());
    EXPECT_TRUE(rowWithId(*list.items(), "name:old").value("last").toBool());
    EXPECT_TRUE(list.showsOlderLink());
    EXPECT_EQ(list.minimumListHeight(), 200);

    // The chips count the published sessions, not the history: b0 runs, b1 to b6 and old are idle.
    QStringList chips;
    for (const QVariant& chip : list.chips())
        chips << chip.toMap().value("label").toString() + u'=' + chip.toMap().value("count").toString();
    EXPECT_EQ(chips, (QStringList{"Running=1", "Done=0", "Idle=7"}));

    // Toggling flips the state a section starts with, so big, open by itself, closes and old,
    // closed by itself, opens.
    list.toggleProjectExpansion("name:big");
    list.toggleProjectExpansion("name:old");
    EXPECT_EQ(column(*list.items(), "id"), (QStringList{"name:big", "name:old", "old"}));
    list.openOlderSessions();
    EXPECT_EQ(olderOpened, 1);

    // None of the sessions is completed, so nothing is left to list. Publishing sessions does not
    // end the first scan; applyResults() does, as a later test shows.
    list.toggleStateFilter("done");
    EXPECT_EQ(list.mainArea(), "skeleton") << "until the first scan ends, the skeleton stands for no match";
    EXPECT_FALSE(list.showsOlderLink());
    EXPECT_EQ(list.minimumListHeight(), 0);
    list.resetFilters();
    EXPECT_EQ(list.mainArea(), "list");
    model.display().setPinnedProjects({QStringLiteral("old")});
    EXPECT_EQ(column(*list.items(), "id").first(), "name:old");
    EXPECT_EQ(rowWithId(*list.items(), "name:old").value("pinText"), "Unpin Project");
}

// No account is paired: pin and mute still work, on this computer, and the next run keeps them.
TEST_F(ListPresenterTest, PinAndMuteWorkWithoutAnAccountAndAreKept)
{
    // Held by pointer, like the list below, so that the test can end this run before its scope
    // ends and start another on the same settings.
    auto uploader = std::make_unique<BackendMirror>(BackendMirror::Environment{}, userSettings.manager, nullptr);
    // The app hands the uploader's sets to the model as they change.
    QObject::connect(uploader.get(), &BackendMirror::pinnedProjectsChanged, &model,
                     [&] { model.display().setPinnedProjects(uploader->pinnedProjects()); });
    QObject::connect(uploader.get(), &BackendMirror::mutedProjectsChanged, &model,
                     [&] { model.display().setMutedProjects(uploader->mutedProjects()); });
    auto list = std::make_unique<SessionListPresenter>(model, island, *uploader, clock);
    model.sessionStore().setPublished({session("a", SessionState::active, "alpha", 0), session("b", SessionState::idle, "beta", 7200)});
    ASSERT_EQ(column(*list->items(), "id"), (QStringList{"name:alpha", "a", "name:beta"}));
    EXPECT_EQ(rowWithId(*list->items(), "name:beta").value("pinText"), "Pin Project");

    // The toggle goes to the uploader, whose signal sets the model's pins, and the list then takes
    // its order from the model.
    list->togglePin("name:beta");
    EXPECT_EQ(column(*list->items(), "id"), (QStringList{"name:beta", "name:alpha", "a"})) << "pinned first";
    const QVariantMap beta = rowWithId(*list->items(), "name:beta");
    EXPECT_EQ(beta.value("pinText"), "Unpin Project");
    EXPECT_EQ(beta.value("pinMenuSymbol"), "pin.slash.fill");
    list->toggleMute("name:alpha");
    EXPECT_EQ(rowWithId(*list->items(), "name:alpha").value("muteText"), "Unmute Notifications");
    list->toggleMute("name:gone");
    list->toggleMute("name:beta");
    EXPECT_EQ(rowWithId(*list->items(), "name:beta").value("pinText"), "Pin Project") << "muting takes the pin off";

    // The next run reads the settings file afresh.
    list.reset();
    uploader.reset();
    // A second Defaults on the same path sees what reached the file, not what the shared object
    // holds in memory.
    const Defaults stored(Defaults::standard()->filePath(), Defaults::writePrivately);
    EXPECT_EQ(stored.object("pinnedProjects").toStringList(), QStringList());
    EXPECT_EQ(stored.object("mutedProjects").toStringList(), (QStringList{"alpha", "beta"}));
    Defaults::standard()->set("pinnedProjects", QStringList{"beta"});
    // Qt would turn 7 into the string "7", so the mirror must look at an entry's type to drop it.
    Defaults::standard()->set("mutedProjects", QVariantList{"alpha", 7, QVariantMap{}});
    const BackendMirror restarted(BackendMirror::Environment{}, userSettings.manager, nullptr);
    EXPECT_EQ(restarted.pinnedProjects(), QSet<QString>{"beta"});
    EXPECT_EQ(restarted.mutedProjects(), QSet<QString>{"alpha"}) << "what is not a name is dropped";
}

TEST_F(ListPresenterTest, ExpandedMainAreaWaitsForTheFirstScanThenListsMatchesOrWaits)
{
    SessionListPresenter list(model, island, mirror, clock);
    EXPECT_EQ(list.mainArea(), "skeleton");
    model.refreshCoordinator().applyResults({});
    ASSERT_TRUE(model.hasCompletedInitialScan());
    EXPECT_EQ(list.mainArea(), "empty");
    EXPECT_FALSE(list.showsChips());
    model.sessionStore().setPublished({session("a", SessionState::idle)});
    EXPECT_EQ(list.mainArea(), "list");
    // The only session is idle. With the scan done, a filter without matches is reported as such
    // instead of showing the skeleton.
    list.toggleStateFilter("running");
    EXPECT_EQ(list.mainArea(), "noMatch");
    list.resetFilters();
    EXPECT_EQ(list.mainArea(), "list");
    EXPECT_GE(list.heightLimit(), 320.0);
}

// Hook events change the model many times a second: each change rebuilds the list on show once,
// and the list the island does not show only when it is shown or read, with all that changed.
TEST_F(ListPresenterTest, EachTurnOfModelChangesRebuildsTheListOnShowOnce)
{
    model.setDisplayMode(DisplayMode::compact);
    SessionListPresenter expanded(model, island, mirror, clock);
    CompactListPresenter compact(model, island, clock);
    int expandedBuilds = 0;
    int compactBuilds = 0;
    QObject::connect(&expanded, &SessionListPresenter::changed, [&] { ++expandedBuilds; });
    QObject::connect(&compact, &CompactListPresenter::changed, [&] { ++compactBuilds; });
    // The changes build on each other, as each works on the model the earlier ones left. The last
    // one makes two changes and ends with the same pin as before, yet must still cost a single
    // rebuild.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"list", [&] { model.sessionStore().setPublished({session("a", SessionState::active)}); }},
        {"question", [&] { addPending("a", true); }},
        {"permission", [&] { addPending("a", false); }},
        {"pin", [&] { model.display().setPinnedProjects({QStringLiteral("app")}); }},
        {"several at once",
         [&] {
             model.display().setPinnedProjects({});
             model.display().setPinnedProjects({QStringLiteral("app")});
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        expandedBuilds = compactBuilds = 0;
        change();
        // Runs the rebuild that the change only queued. Without it the counts would still be 0,
        // and the two calls of the last case could not be seen to merge into one.
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(compactBuilds, 1);
        EXPECT_EQ(expandedBuilds, 0) << "the expanded list is not on show";
    }
    EXPECT_EQ(rowWithId(*compact.items(), "a").value("form"), "question");

    expandedBuilds = 0;
    model.setDisplayMode(DisplayMode::expanded);
    QCoreApplication::sendPostedEvents();
    EXPECT_GT(expandedBuilds, 0) << "a list is rebuilt as it is shown";
    // The pin was set while this list was hidden; showing it has to bring in what it missed.
    EXPECT_EQ(rowWithId(*expanded.items(), "name:app").value("pinned"), true);

    expandedBuilds = compactBuilds = 0;
    model.sessionStore().setPublished({session("b", SessionState::active)});
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(expandedBuilds, 1);
    EXPECT_EQ(compactBuilds, 0);
    EXPECT_EQ(column(*compact.items(), "id"), (QStringList{"group:app", "b"})) << "a hidden list is brought up to date when read";
    EXPECT_EQ(compactBuilds, 0) << "a view's binding that read it is told of the change only once it has run";
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(compactBuilds, 1);
}

// A request settled a moment before its session stops waiting: in between, the session's own
// record alone would make a card, which no view needs to build and drop again.
TEST_F(ListPresenterTest, ARequestSettledWithItsSessionInOneTurnLeavesNoCardBehind)
{
    model.setDisplayMode(DisplayMode::compact);
    CompactListPresenter compact(model, island, clock);
    // The session's own record names the same tool and text as the card from addPending, and the
    // two together yield a single card.
    ConversationInfo waiting = session("a", SessionState::permission);
    waiting.permissionTool = QStringLiteral("Bash");
    waiting.permissionDescription = QStringLiteral("ls");
    model.sessionStore().setPublished({waiting});
    addPending("a", false);
    QCoreApplication::sendPostedEvents();
    auto* cards = qobject_cast<KeyedListModel*>(rowWithId(*compact.items(), "a").value("cards").value<QObject*>());
    ASSERT_NE(cards, nullptr);
    ASSERT_EQ(cards->rowCount(), 1);

    int inserted = 0;
    // Insertions are counted because a card that is added and dropped again leaves the final count
    // at 0 as well.
    QObject::connect(cards, &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
    // The order matters: the request goes first, while the session still says permission. Both
    // changes are made before posted events run, so the rebuild sees only the state after the
    // second.
    model.permissionBoard().cards().removeWhere(
        [](const PermissionInfo& card) { return card.sessionId == QLatin1String("a"); });
    model.sessionStore().setPublished({session("a", SessionState::active)});
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(cards->rowCount(), 0);
    EXPECT_EQ(inserted, 0) << "the record's own card came and went";
}

TEST_F(ListPresenterTest, ExpandedListWithoutAnUploaderChangesNothing)
{
    SessionListPresenter list(model, island, mirror, clock);
    model.sessionStore().setPublished({session("a", SessionState::active)});
    // The pin goes to the mirror, and unlike in the pin and mute test nothing here connects its
    // signals to the model, so the model's pins stay empty.
    list.togglePin("name:app");
    EXPECT_TRUE(model.display().pinnedProjects().isEmpty());
}

// ── Project sessions windows ──────────────────────────────────────────────────────────────────

TEST_F(ListPresenterTest, WindowRows)
{
    addPending("pending", false);
    model.sessionStore().set(QStringLiteral("squash"), &CompactionNotes::since, model.clock()->now());
    const SessionListRules rules(model.listSources(), clock->now());
    ConversationInfo stored = session("stored", SessionState::permission);
    QVariantMap row = SessionRows::windowRow(rules, stored, false);
    EXPECT_EQ(row.value("statusLine"), "permission");
    EXPECT_EQ(row.value("permissionTool"), "Permission needed");
    row = SessionRows::windowRow(rules, session("pending", SessionState::idle), false);
    // An idle session with a pending card gets the permission word and character, but its status
    // line stays at none, unlike that of stored, whose own state is permission.
    EXPECT_EQ(row.value("statusWord"), "permission");
    EXPECT_EQ(row.value("character"), "cat/permission");
    EXPECT_EQ(row.value("statusLine"), "none");
    ConversationInfo gemini = session("squash", SessionState::idle);
    gemini.agentType = AgentType::gemini;
    gemini.lastUserMessage = QString();
    row = SessionRows::windowRow(rules, gemini, true);
    EXPECT_EQ(row.value("statusText"), "compressing...");
    EXPECT_EQ(row.value("prompt"), "나: ") << "an empty prompt keeps its line";
    EXPECT_EQ(row.value("project"), "app");
    ConversationInfo done = session("done", SessionState::completed, "app", 7200);
    done.lastToolUse = QStringLiteral(" Bash ");
    // There are two ages to choose from: 7200 s since the last change and 120 s since completion.
    // A finished row uses the second, hence 2m.
    done.completedAt = ago(120);
    row = SessionRows::windowRow(rules, done, false);
    EXPECT_EQ(row.value("statusText"), "Finished: Bash");
    EXPECT_EQ(row.value("age"), "2m");
    EXPECT_EQ(row.value("tool"), "");

    // Below 1000 the count is printed whole, and the larger ones in thousands with one decimal and
    // a small k. A context of 0 leaves its part out, and the output part keeps its leading dot
    // even when it stands alone. Cache reads by themselves count as context.
    const std::tuple<qint64, qint64, std::optional<QString>, const char*> metrics[] = {
        {999, 0, std::nullopt, "999 ctx"},
        {0, 0, std::nullopt, ""},
        {0, 1500, std::nullopt, "· 1.5k out"},
        {12000, 0, "claude-opus-4", "12.0k ctx · Opus"},
    };
    for (const auto& [context, output, modelName, text] : metrics) {
        ConversationInfo c;
        c.cacheReadTokens = context;
        c.outputTokens = output;
        c.modelName = modelName;
        EXPECT_EQ(SessionRows::windowMetricsLine(c), text);
    }
}

TEST_F(ListPresenterTest, WindowShowsWhatIsKnownUntilTheReadArrives)
{
    // Atomic because the read may run on another thread; the test waits for isLoaded() instead of
    // reading results right after load().
    std::atomic<int> reads = 0;
    const auto loader = [&](const QString& id, const QString& title, const QDateTime&) {
        ++reads;
        return id == "name:web" && title == "web" ? QList{session("disk", SessionState::idle, "web")} : QList<ConversationInfo>();
    };
    ConversationInfo subagent = session("sub", SessionState::active, "web");
    subagent.agentType = AgentType::codex;
    subagent.codexParentSessionId = QStringLiteral("p");
    model.sessionStore().setPublished({session("idle", SessionState::idle, "web  ", 5), session("work", SessionState::active, "web", 60),
                            subagent, session("other", SessionState::active, "api")});
    ProjectSessionsPresenter window(model, "name:web", "web", clock, loader);
    QAbstractItemModelTester tester(window.rows());
    EXPECT_EQ(window.state(), "list");
    // Until the read arrives the window lists the model's sessions of this project, "web  "
    // included once trimmed. work leads although it is 55 s older, because it is active; sub is a
    // child and other belongs to another project.
    EXPECT_EQ(column(*window.rows(), "id"), (QStringList{"work", "idle"}));
    EXPECT_EQ(window.countText(), "2 sessions");
    window.load();
    ASSERT_TRUE(waitUntil([&] { return window.isLoaded(); }));
    // The read replaces the known sessions altogether: work and idle are gone because the loader
    // did not return them.
    EXPECT_EQ(column(*window.rows(), "id"), (QStringList{"disk"}));
    EXPECT_EQ(reads, 1);

    ProjectSessionsPresenter older(model, ProjectGroups::allSessionsId, "Older Sessions", clock, loader);
    EXPECT_EQ(older.state(), "loading");
    EXPECT_EQ(older.countText(), "0 sessions");
    older.load();
    ASSERT_TRUE(waitUntil([&] { return older.isLoaded(); }));
    EXPECT_EQ(older.state(), "empty");
    EXPECT_EQ(older.emptyText(), "No sessions");
    EXPECT_EQ(window.emptyText(), "No sessions for this project");

    // The limit itself counts as old: edge, exactly at it, is kept, and young at 47 hours is not.
    const QList<ConversationInfo> aged{session("edge", SessionState::idle, "a", ProjectGroups::recentWindowSecs),
                                       session("young", SessionState::idle, "a", 47 * 3600)};
    EXPECT_EQ(ids(ProjectSessionsPresenter::olderThanRecentWindow(aged, clock->now())), (QStringList{"edge"}));
}

TEST_F(ListPresenterTest, CoordinatorKeepsOneWindowPerProject)
{
    ProjectSessionsWindowCoordinator coordinator(clock, [](const QString&, const QString&, const QDateTime&) {
        return QList<ConversationInfo>();
    });
    coordinator.showProjectSessionsWindow(ProjectGroups::allSessionsId, "Older Sessions", model);
    // The id alone tells windows apart, so this call finds the first one and its title is not
    // used.
    coordinator.showProjectSessionsWindow(ProjectGroups::allSessionsId, "Ignored", model);
    ASSERT_EQ(coordinator.windowCount(), 1);
    QQuickView* older = coordinator.window(ProjectGroups::allSessionsId);
    EXPECT_EQ(older->title(), "Older Sessions");
    EXPECT_EQ(older->size(), QSize(640, 560));
    EXPECT_EQ(older->minimumSize(), QSize(520, 360));
    EXPECT_EQ(older->status(), QQuickView::Ready);

    QStringList focused;
    coordinator.onFocusSession = [&](const ConversationInfo& c) { focused << c.sessionId; };
    model.sessionStore().setPublished({session("w1", SessionState::active, "web")});
    coordinator.showProjectSessionsWindow("name:web", "web", model);
    EXPECT_EQ(coordinator.windowCount(), 2);
    // A project's window adds "Sessions" to the name; the window for all sessions takes its title
    // as given.
    EXPECT_EQ(coordinator.window("name:web")->title(), "web Sessions");
    // Takes the object behind the QML root's sessions property and calls it by name through Qt's
    // meta-object system, as QML itself does.
    auto* web = coordinator.window("name:web")->rootObject()->property("sessions").value<QObject*>();
    QMetaObject::invokeMethod(web, "focusSession", Q_ARG(QString, "w1"));
    QMetaObject::invokeMethod(web, "focusSession", Q_ARG(QString, "gone"));
    EXPECT_EQ(focused, QStringList{"w1"}) << "a row click reaches the coordinator's owner";

    older->close();
    EXPECT_EQ(coordinator.windowCount(), 1);
    // The closed window goes now, while the model it reads still lives.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    coordinator.showProjectSessionsWindow(ProjectGroups::allSessionsId, "Older Sessions", model);
    EXPECT_EQ(coordinator.windowCount(), 2);
}

// ── Terminal focus ───────────────────────────────────────────────────────────────────────────

TEST(TerminalFocusTest, PicksTheAgentsRecordedApplicationElseTheFirstKnownTerminal)
{
    const auto app = [](pid_t pid, const QString& name) { return FakeWorkspace::app(pid, "/usr/bin/x", name); };
    const QList<RunningApplication> running{app(1, "Code"), app(2, "kitty"), app(3, "WezTerm"), app(4, "Terminal")};
    const std::map<Agent, QString> recorded{{Agent::codex, QStringLiteral("WezTerm")}};
    struct Case {
        const char* what;
        AgentType agent;
        std::map<Agent, QString> terminalApps;
        QList<RunningApplication> running;
        std::optional<pid_t> picked;
    };
    // codex finds WezTerm under its own entry. gemini looks under claude, where nothing is
    // recorded, so the known names decide and Terminal wins over kitty, WezTerm and Code, though
    // it is last to be listed. Code is itself a known name, taken when it is all that runs;
    // Firefox is not, and gives no pick.
    const Case cases[] = {
        {"codex: its recorded application", AgentType::codex, recorded, running, 3},
        {"others look under claude", AgentType::gemini, recorded, running, 4},
        {"known names in their order, not the desktop's", AgentType::claude, {}, running, 4},
        {"a recorded application that is gone", AgentType::codex, recorded, {app(1, "Code")}, 1},
        {"no terminal runs", AgentType::claude, {}, {app(5, "Firefox")}, std::nullopt},
    };
    for (const Case& test : cases) {
        const auto picked = TerminalFocus::pick(test.agent, test.terminalApps, test.running);
        EXPECT_EQ(picked ? std::optional(picked->processIdentifier) : std::nullopt, test.picked) << test.what;
    }
}

TEST_F(ListPresenterTest, TerminalFocusRaisesThePickedApplicationOffTheMainThread)
{
    auto workspace = std::make_shared<FakeWorkspace>();
    workspace->setApplications({FakeWorkspace::app(7, "/usr/bin/kitty", "kitty")});
    // Counted off the main thread, hence atomic; the callback says true when it has taken care of
    // the session itself.
    std::atomic<int> remoteOpens = 0;
    TerminalFocus focus(model.agentStatus(), workspace, [&](const QString& sessionId) {
        ++remoteOpens;
        return sessionId == QLatin1String("remote");
    });
    ConversationReader::ConversationInfo remote = session("remote", SessionState::active);
    remote.agentType = ConversationReader::AgentType::codex;
    focus.focusSessionTerminal(remote);
    ASSERT_TRUE(waitUntil([&] { return remoteOpens == 1; }));
    focus.focusSessionTerminal(session("a", SessionState::active));
    ASSERT_TRUE(waitUntil([&] { return !workspace->activated().isEmpty(); }));
    // The phone's Codex session opened its own terminal; only the other raised an application.
    EXPECT_EQ(workspace->activated(), QList<pid_t>{7});
    EXPECT_EQ(remoteOpens, 1);
}

// ── Cost of a pass ────────────────────────────────────────────────────────────────────────────

TEST_F(ListPresenterTest, OnePassOverAFullHistoryStaysWithinItsBudget)
{
    loadFullHistory(model.sessionStore(), model.projectHistory(), model.display(), clock->now());

    SessionListPresenter list(model, island, mirror, clock);
    QElapsedTimer timer;
    constexpr int passes = 20;
    timer.start();
    // Calls rebuild() directly, so each pass does its own work; left to the model's changes, the
    // passes could merge into one.
    for (int i = 0; i < passes; ++i)
        list.rebuild();
    // Nanoseconds to milliseconds, then per pass: 400,000,000 ns over 20 passes is 400 ms, or 20
    // ms each.
    const double perPass = double(timer.nsecsElapsed()) / 1e6 / passes;
    std::printf("expanded list pass: %.2f ms\n", perPass);
    EXPECT_GT(list.items()->rowCount(), 0);
    EXPECT_LT(perPass, 150.0) << "a loose bound for loaded machines and sanitizers; the figure is printed";
}
