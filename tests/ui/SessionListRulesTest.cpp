/*
 * Pins the rules that turn conversation records into the session list: label texts, status words
 * and colours, grouping, ordering, filtering and the automatic opening of sections. The first two
 * tests call plain formatting functions with tables of input and expected text. The later ones put
 * records, notes, pending requests, mutes or history into the fixture's model, then build a
 * SessionStatus or SessionListRules from model.listSources() and ask it for results. Ages are
 * given in seconds before the fixture's clock, so the limits can be tested to the second. Groups
 * hold pointers to the records, so a test must keep its records alive and in place while it uses a
 * group.
 */
#include "SessionListFixture.h"

#include "session/DisplayState.h"
#include "session/ProjectHistory.h"
#include "session/SessionListSources.h"
#include "session/SessionStore.h"
#include "session/SubagentIndex.h"
#include "support/LogCapture.h"
#include "ui/ProjectGroups.h"
#include "ui/SessionLabels.h"
#include "ui/SessionStatus.h"

#include <list>

using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;
using namespace SessionLabels;

namespace {

// Flattens the groups to their keys in list order, so one comparison checks the whole ordering and
// a failure prints both sequences.
QStringList keys(const QList<ProjectSessionGroup>& groups)
{
    QStringList result;
    for (const ProjectSessionGroup& g : groups)
        result << g.key;
    return result;
}

}  // namespace

TEST(SessionLabelsTest, AgesCountsAndBranchNames)
{
    // Up to 10 seconds reads "now", 11 to 59 "<1m", and after that units are cut off, not rounded:
    // 3659 is 1 hour and 59 seconds, so "1h", while 7325 is 2 hours, 2 minutes and 5 seconds, so
    // "2h 2m". A negative age, from a time ahead of the clock, also reads "now".
    const std::pair<qint64, const char*> relative[] = {{0, "now"},    {10, "now"},   {11, "<1m"},    {59, "<1m"},
                                                        {60, "1m"},   {3599, "59m"}, {3600, "1h"},   {3659, "1h"},
                                                        {3660, "1h 1m"}, {7325, "2h 2m"}, {-60, "now"}};
    for (const auto& [seconds, text] : relative)
        EXPECT_EQ(relativeAgeText(seconds), text) << seconds;

    const QDateTime now(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
    // The short form keeps only the largest unit, so 7199 seconds, one second under two hours, is
    // still "1h". It has no "now": a time 120 seconds in the future gives "<1m".
    const std::pair<qint64, const char*> shortAges[] = {{59, "<1m"}, {60, "1m"}, {3600, "1h"}, {7199, "1h"}, {-120, "<1m"}};
    for (const auto& [seconds, text] : shortAges)
        EXPECT_EQ(shortAgeText(now.addSecs(-seconds), now), text) << seconds;
    // 10.999 seconds must count as 10, the last value that reads "now"; rounding to 11 would give
    // "<1m".
    EXPECT_EQ(relativeAgeText(now.addMSecs(-10999), now), "now") << "the fraction is dropped";

    // The unit is chosen before the number is rounded to one decimal: 999999 is below a million,
    // so it is divided by 1000 and 999.999 prints as "1000.0k". The two functions differ here only
    // in the case of the thousands suffix, and negative numbers pass through unscaled.
    const std::tuple<qint64, const char*, const char*> counts[] = {
        {0, "0", "0"},           {999, "999", "999"},           {1000, "1.0k", "1.0K"},   {1500, "1.5k", "1.5K"},
        {999999, "1000.0k", "1000.0K"}, {1000000, "1.0M", "1.0M"}, {-5, "-5", "-5"}};
    for (const auto& [n, compact, tokens] : counts) {
        EXPECT_EQ(compactCountText(n), compact) << n;
        EXPECT_EQ(tokenCountText(n), tokens) << n;
    }

    // Hidden are missing or blank names, the default names in any case and with outer blanks, and
    // text that looks like a commit hash. A hash here means 7 to 40 lowercase hex digits, so "abc"
    // is too short, 41 letters are too long and "ABC1234" is shown for its capitals.
    const std::pair<std::optional<QString>, bool> branches[] = {
        {std::nullopt, false},          {"", false},         {"   ", false},      {"main", false},
        {" Main ", false},              {"MASTER", false},   {"HEAD", false},     {"abc1234", false},
        {QString(40, u'a'), false},     {"abc", true},       {QString(41, u'a'), true}, {"ABC1234", true},
        {"feature/login", true}};
    for (const auto& [branch, shown] : branches)
        EXPECT_EQ(isDisplayableBranchName(branch), shown) << branch.value_or("<none>").toStdString();
}

TEST(SessionLabelsTest, ModelNamesAndEfforts)
{
    // The Claude family is found inside the name whatever its case.
    EXPECT_EQ(shortModelName("claude-SONNET-4-5"), "Sonnet");
    EXPECT_EQ(shortModelName("claude-opus-4-1"), "Opus");
    // A name of no known family is cut to its first 12 characters, which here leaves a trailing
    // hyphen; a shorter one such as "gpt-5" stays whole.
    EXPECT_EQ(shortModelName("gpt-5-codex-high-fast"), "gpt-5-codex-");
    EXPECT_EQ(shortModelName("gpt-5"), "gpt-5");
    // Efforts match exactly, including case: "HIGH" is treated like the unknown "xhigh", with an
    // empty label and the quiet white.
    const std::tuple<const char*, const char*, QColor> efforts[] = {
        {"low", "Lo", QColor::fromRgb(ListColors::gray)},
        {"high", "Hi", ListColors::at(ListColors::orange, ListColors::fadedText)},
        {"max", "Max", QColor::fromRgb(ListColors::red)},
        {"xhigh", "", ListColors::at(ListColors::white, ListColors::quietText)},
        {"HIGH", "", ListColors::at(ListColors::white, ListColors::quietText)}};
    for (const auto& [effort, label, colour] : efforts) {
        EXPECT_EQ(thinkingEffortLabel(effort), label) << effort;
        EXPECT_EQ(thinkingEffortColor(effort), colour) << effort;
    }
}

using SessionStatusTest = SessionListFixture;

TEST_F(SessionStatusTest, EffectiveStatesWordsAndColours)
{
    // Finished by its own record and given no count here; only the active child in the subagent
    // index makes it run.
    ConversationInfo busyParent = session("parent", SessionState::completed);
    ConversationInfo reportedRunning = session("reported", SessionState::completed);
    // The reverse of busyParent: the count in the record is enough, with no child in the index.
    reportedRunning.runningSubagentCount = 3;
    ConversationInfo gemini = session("gem", SessionState::compacting);
    gemini.agentType = AgentType::gemini;
    model.sessionStore().setPublished({busyParent});
    model.sessionStore().set(QStringLiteral("asked"), &QuestionNotes::askedAt, model.clock()->now());
    model.sessionStore().set(QStringLiteral("squash"), &CompactionNotes::since, model.clock()->now());
    // This session has both a compaction note and a pending request, so its case shows which one
    // wins in each kind of state.
    addPending("squash", true);
    // A child that works keeps its finished parent running.
    QHash<QString, QList<ConversationInfo>> children{{QStringLiteral("parent"), {session("child", SessionState::active)}}};
    model.subagents().set(children, {});

    const SessionStatus status(model.listSources());
    // The two states differ only where something waits for the user: the effective state turns
    // into permission, while the window state keeps what the session itself is doing. "asked" is
    // permission in one and idle in the other.
    struct Case {
        ConversationInfo c;
        SessionState effective;
        SessionState window;
        const char* word;
        QRgb colour;
    };
    // Word and colour follow the effective state, so "squash" is an orange "question" although its
    // window state is compacting. The word also depends on details the state lacks: a recorded
    // question reads "question" where a plain permission state reads "permission", and Gemini says
    // "compressing".
    const Case cases[] = {
        {busyParent, SessionState::active, SessionState::active, "running", ListColors::green},
        {reportedRunning, SessionState::active, SessionState::active, "running", ListColors::green},
        {session("asked", SessionState::idle), SessionState::permission, SessionState::idle, "question", ListColors::orange},
        {session("squash", SessionState::active), SessionState::permission, SessionState::compacting, "question", ListColors::orange},
        {session("waits", SessionState::permission), SessionState::permission, SessionState::permission, "permission", ListColors::orange},
        {gemini, SessionState::compacting, SessionState::compacting, "compressing", ListColors::violet},
        {session("rest", SessionState::idle), SessionState::idle, SessionState::idle, "idle", ListColors::idleGray},
        {session("fin", SessionState::completed), SessionState::completed, SessionState::completed, "done", ListColors::sky}};
    for (const Case& test : cases) {
        EXPECT_EQ(status.effectiveState(test.c), test.effective) << test.c.sessionId.toStdString();
        EXPECT_EQ(status.windowEffectiveState(test.c), test.window) << test.c.sessionId.toStdString();
        EXPECT_EQ(status.statusLabel(test.c), test.word) << test.c.sessionId.toStdString();
        EXPECT_EQ(status.statusColor(test.c), QColor::fromRgb(test.colour)) << test.c.sessionId.toStdString();
    }
    // The 1 is the single active child from the index; the wording stays plural for any count
    // shown here. A working session without known children falls back to "thinking...".
    EXPECT_EQ(status.workingStatusText(busyParent), "Running 1 agents...");
    EXPECT_EQ(status.workingStatusText(session("x", SessionState::active)), "thinking...");
    EXPECT_TRUE(status.isCompacting(session("squash", SessionState::active))) << "a question does not hide it";
}

TEST_F(SessionStatusTest, TextsAndCodexSubagents)
{
    ConversationInfo c = session("a", SessionState::completed);
    // A message of blanks and line breaks counts as no message, so the preview is empty and the
    // summary falls back to the last tool, trimmed to "Bash".
    c.lastAssistantMessage = QStringLiteral(" \n ");
    c.lastToolUse = QStringLiteral("  Bash\n");
    EXPECT_EQ(SessionTexts::assistantPreviewText(c), std::nullopt);
    EXPECT_EQ(SessionTexts::doneSummaryText(c), "Finished: Bash");
    EXPECT_EQ(SessionTexts::compactingStatusText(AgentType::gemini), "compressing...");
    EXPECT_EQ(SessionTexts::compactingStatusText(AgentType::codex), "compacting...");

    // No parent id is set on this one; it is recognised only because its id is put in the index's
    // set below.
    ConversationInfo listed = session("listed", SessionState::active);
    listed.agentType = AgentType::codex;
    ConversationInfo withParent = listed;
    // The new id keeps this copy out of the index's set, so only its parent id can mark it as a
    // sub-agent.
    withParent.sessionId = QStringLiteral("child");
    withParent.codexParentSessionId = QStringLiteral("p");
    // Same parent id but another agent type: the parent id counts for Codex sessions only.
    ConversationInfo claudeChild = withParent;
    claudeChild.agentType = AgentType::claude;
    // An empty parent id counts as none. The rename matters, because under the id "listed" the
    // copy would still match through the index.
    ConversationInfo emptyParent = listed;
    emptyParent.sessionId = QStringLiteral("top");
    emptyParent.codexParentSessionId = QString();
    model.subagents().set({}, {QStringLiteral("listed")});
    const SessionStatus status(model.listSources());
    EXPECT_TRUE(status.isCodexSubagent(listed));
    EXPECT_TRUE(status.isCodexSubagent(withParent));
    EXPECT_FALSE(status.isCodexSubagent(claudeChild));
    EXPECT_FALSE(status.isCodexSubagent(emptyParent));
}

using ProjectGroupsTest = SessionListFixture;

TEST_F(ProjectGroupsTest, GroupNamesComeFromTheProjectTheFirstSessionOrTheKey)
{
    LocalDeviceProjectInfo project;
    project.projectName = QStringLiteral("Shop");
    const QList<ConversationInfo> convs{session("a", SessionState::idle, " web "), session("b", SessionState::active, "web")};
    // The project's own name outranks the sessions' names and the key.
    EXPECT_EQ(ProjectGroups::projectGroupName("name:web", ProjectGroups::refs(convs), project), "Shop");
    EXPECT_EQ(ProjectGroups::projectGroupName("name:web", ProjectGroups::refs(convs), std::nullopt), " web ")
        << "first collected, as stored";
    // With neither project nor sessions the name comes from the key, less its "name:" prefix. If
    // nothing follows the prefix, or there is none, the key is used whole.
    EXPECT_EQ(ProjectGroups::projectGroupName("name:api", {}, std::nullopt), "api");
    EXPECT_EQ(ProjectGroups::projectGroupName("name:", {}, std::nullopt), "name:");
    EXPECT_EQ(ProjectGroups::projectGroupName("/src/api", {}, std::nullopt), "/src/api");

    // The total is stored under the name with its blanks, yet must reach the group "name:web".
    model.projectHistory().set({}, {{QStringLiteral(" web "), 9}});
    const SessionListRules rules(model.listSources(), clock->now());
    // Kept in a named list because refs() gives pointers into it; a temporary would leave the
    // groups dangling.
    const QList<ConversationInfo> all = convs + QList{session("c", SessionState::idle, "docs")};
    const auto groups = rules.buildProjectGroups(ProjectGroups::refs(all));
    // Must stop the test on failure, since the next lines index both groups.
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups[0].id, "name:web") << "names differing in outer blanks form one group";
    // "b" was collected second but is active, so it moves ahead of the idle "a".
    EXPECT_EQ(ids(groups[0].convs), (QStringList{"b", "a"}));
    // The history total of 9 replaces the 2 sessions at hand; "docs" has no total and falls back
    // to its own single session.
    EXPECT_EQ(groups[0].totalCount, 9);
    EXPECT_EQ(groups[1].totalCount, 1);
    // Filled completely before refs() is taken, as a growing list may move its elements. The
    // preview then keeps the first five of the six in their given order.
    QList<ConversationInfo> sessions;
    for (int i = 0; i < 6; ++i)
        sessions << session(QString::number(i), SessionState::idle);
    ProjectSessionGroup six;
    six.convs = ProjectGroups::refs(sessions);
    EXPECT_EQ(ids(ProjectGroups::groupPreviewSessions(six)), (QStringList{"0", "1", "2", "3", "4"}));
}

TEST_F(ProjectGroupsTest, SessionOrdersRankWorkThenDoneThenIdle)
{
    // The oldest of the idle sessions by modification, so only its pending request can lift it to
    // the front.
    ConversationInfo idleAsked = session("idle-asked", SessionState::idle, "app", 500);
    ConversationInfo done = session("done", SessionState::completed, "app", 100);
    ConversationInfo idleNew = session("idle-new", SessionState::idle, "app", 10);
    ConversationInfo idleTwin = session("idle-twin", SessionState::idle, "app", 10);
    ConversationInfo idleOld = session("idle-old", SessionState::idle, "app", 20);
    idleOld.lastUserMessageTime = ago(1);  // a prompt time outranks the modification
    ConversationInfo parent = session("parent", SessionState::completed, "app", 900);
    // Makes a completed session rank as working, ahead of "done", although it is 800 seconds
    // older.
    parent.runningSubagentCount = 1;
    addPending("idle-asked", false);
    const SessionListRules rules(model.listSources(), clock->now());

    SessionRefs group{&idleNew, &done, &idleOld, &idleAsked, &parent};
    rules.sortGroupSessions(group);
    // Among the idle ones "idle-old" wins: its prompt 1 second ago beats the 10 seconds of
    // "idle-new", despite its modification 20 seconds ago.
    EXPECT_EQ(ids(group), (QStringList{"idle-asked", "parent", "done", "idle-old", "idle-new"}));
    SessionRefs window{&idleNew, &done, &idleOld, &idleAsked, &parent};
    rules.sortWindowSessions(window);
    // Without the request "idle-asked" is plain idle, and its 500 seconds put it last.
    EXPECT_EQ(ids(window), (QStringList{"parent", "done", "idle-old", "idle-new", "idle-asked"}))
        << "the window ignores pending requests";
    // Both are idle and 10 seconds old, so the sort must be stable or rows would swap places
    // between refreshes.
    SessionRefs twins{&idleTwin, &idleNew};
    rules.sortGroupSessions(twins);
    EXPECT_EQ(ids(twins), (QStringList{"idle-twin", "idle-new"})) << "equals keep their order";
}

TEST_F(ProjectGroupsTest, GroupOrderPinnedUnmutedBusyRecentThenName)
{
    model.display().setPinnedProjects({QStringLiteral("pinned")});
    model.display().setMutedProjects({QStringLiteral("muted")});
    // Has to exist before the groups are built, or the mute message would be missed.
    LogCapture log;
    const SessionListRules rules(model.listSources(), clock->now());
    // Each rule is set against the next: "pinned" is the oldest yet first, "busy" at 4000 seconds
    // beats "recent" at 5, and "muted" is last though active right now. "alpha" and "Beta" tie at
    // 50 seconds, so the name decides, ignoring case; by character code "Beta" would come first.
    const QList<ConversationInfo> sessions{
        session("1", SessionState::active, "muted", 0),
        session("2", SessionState::idle, "Beta", 50),
        session("3", SessionState::idle, "alpha", 50),
        session("4", SessionState::idle, "recent", 5),
        session("5", SessionState::active, "busy", 4000),
        session("6", SessionState::idle, "pinned", 9000),
    };
    const auto groups = rules.buildProjectGroups(ProjectGroups::refs(sessions));
    EXPECT_EQ(keys(groups), (QStringList{"pinned", "busy", "recent", "alpha", "Beta", "muted"}));
    EXPECT_TRUE(log.contains(QStringLiteral("[MuteCheck] 'muted' IS muted, set=[\"muted\"]")));
}

TEST_F(ProjectGroupsTest, LivenessAndTheStateFilter)
{
    const QDateTime cutoff = ago(ProjectGroups::recentWindowSecs);
    ConversationInfo oldPrompt = session("old-prompt", SessionState::idle, "app", 60);
    // One hour outside the 48-hour window. The session is still live, having changed 60 seconds
    // ago, but the filter goes by the prompt time and drops it under each chip.
    oldPrompt.lastUserMessageTime = ago(49 * 3600);
    ConversationInfo subagent = session("sub", SessionState::active);
    subagent.agentType = AgentType::codex;
    subagent.codexParentSessionId = QStringLiteral("p");
    // 270000 seconds is 75 hours, well past the window; the running sub-agents keep it live and
    // listed.
    ConversationInfo parent = session("parent", SessionState::completed, "app", 90000 * 3);
    parent.runningSubagentCount = 2;
    model.sessionStore().set(QStringLiteral("squash"), &CompactionNotes::since, model.clock()->now());
    struct Case {
        ConversationInfo c;
        bool live;
        QSet<QString> passesWith;  // chip sets (joined by "+", "" for none) under which it is listed
    };
    const QString none, running = QStringLiteral("running"), done = QStringLiteral("done"), idle = QStringLiteral("idle");
    // An idle session is live below 600 seconds, so 599 passes and 600 does not. The window
    // excludes its own limit, as "edge" shows. Working sessions ignore the window, and a
    // compacting one passes whichever chip is chosen. A Codex sub-agent is neither live nor
    // listed, even while active.
    const Case cases[] = {
        {oldPrompt, true, {}},
        {session("fresh-idle", SessionState::idle, "app", 599), true, {none, idle}},
        {session("stale-idle", SessionState::idle, "app", 600), false, {none, idle}},
        {session("edge", SessionState::completed, "app", ProjectGroups::recentWindowSecs), false, {}},
        {session("done", SessionState::completed, "app", 3600), false, {none, done}},
        {session("squash", SessionState::idle, "app", 400000), true, {none, idle, done, running}},
        {session("old-work", SessionState::active, "app", 400000), true, {none, running}},
        {parent, true, {none, running}},
        {subagent, false, {}},
    };
    for (const Case& test : cases) {
        const SessionListRules plain(model.listSources(), clock->now());
        EXPECT_EQ(plain.isSessionLive(test.c), test.live) << test.c.sessionId.toStdString();
        for (const QString& chip : {none, running, done, idle}) {
            // No chip has to become an empty set; a set holding an empty string would be a filter
            // of its own.
            const SessionListRules rules(model.listSources(), clock->now(), chip.isEmpty() ? QSet<QString>() : QSet{chip});
            EXPECT_EQ(rules.passesStateFilter(test.c, cutoff), test.passesWith.contains(chip))
                << test.c.sessionId.toStdString() << " chip " << chip.toStdString();
        }
    }
}

TEST_F(ProjectGroupsTest, ChipCountsAndOlderHistory)
{
    ConversationInfo subagent = session("sub", SessionState::active);
    subagent.agentType = AgentType::codex;
    subagent.codexParentSessionId = QStringLiteral("p");
    model.display().setMutedProjects({QStringLiteral("quiet")});
    // "live" is idle here but active in the store below, to show which record is used when an id
    // occurs in both.
    model.projectHistory().set({session("h-old", SessionState::idle, "app", 900000), session("live", SessionState::idle),
                             session("h-done", SessionState::completed, "app", 10)},
                            {{QStringLiteral("app"), 4}});
    model.sessionStore().setPublished({session("live", SessionState::active), session("q", SessionState::active, "quiet"), subagent});
    const SessionListRules rules(model.listSources(), clock->now());
    // Three from history plus three published, less the shared "live", makes 5. Muted sessions and
    // sub-agents are still included at this stage.
    EXPECT_EQ(rules.knownConversations().size(), 5);
    EXPECT_EQ(rules.stateFilterCount("running"), 1) << "the live record wins; muted and sub-agents are left out";
    // This is "h-old", 250 hours old, which the list itself would leave out.
    EXPECT_EQ(rules.stateFilterCount("idle"), 1) << "counts ignore the 48 hours";
    EXPECT_EQ(rules.stateFilterCount("done"), 1);
    EXPECT_FALSE(rules.hasMoreProjectHistory()) << "4 counted, 5 known";
    // Only the totals change: 4 + 2 = 6 now exceeds the 5 known conversations, so there is more to
    // load. With a chip chosen the answer is no, whatever the totals.
    model.projectHistory().set(model.projectHistory().conversations(), {{QStringLiteral("app"), 4}, {QStringLiteral("x"), 2}});
    EXPECT_TRUE(SessionListRules(model.listSources(), clock->now()).hasMoreProjectHistory());
    EXPECT_FALSE(SessionListRules(model.listSources(), clock->now(), {QStringLiteral("idle")}).hasMoreProjectHistory());
}

TEST_F(ProjectGroupsTest, SectionsOpenByThemselvesUntilTheUserChooses)
{
    // "api" shares no match key with "name:api": testing the project key would leave it open.
    model.display().setMutedProjects({QStringLiteral("api"), QStringLiteral("web-app")});
    const SessionListRules rules(model.listSources(), clock->now());
    // A std::list never moves its elements when it grows, so pointers held by earlier groups stay
    // valid as later calls add sessions.
    std::list<ConversationInfo> sessions;  // the groups point at these
    const auto group = [&](const QString& project, SessionState state, qint64 age) {
        const ConversationInfo& c = sessions.emplace_back(session("s-" + project, state, project, age));
        return rules.makeProjectSessionGroup(QStringLiteral("name:") + project, {&c});
    };
    ConversationInfo doneRecently = session("d", SessionState::idle, "docs", 3000);
    // Its last change, 3000 seconds ago, is too old to open the section; the completion 599
    // seconds ago does it.
    doneRecently.completedAt = ago(599);
    // A muted project stays closed even while it works. Others open for work of any age, or for
    // activity less than 600 seconds old.
    const std::tuple<ProjectSessionGroup, bool> cases[] = {
        {group("api", SessionState::active, 0), false},
        {group("web-app", SessionState::active, 0), false},
        {group("busy", SessionState::active, 5000), true},
        {group("fresh", SessionState::idle, 599), true},
        {group("stale", SessionState::idle, 600), false},
        {rules.makeProjectSessionGroup("name:docs", {&doneRecently}), true},
    };
    // Both sets are empty, meaning the user has opened and closed nothing, so only the automatic
    // rule decides.
    for (const auto& [g, open] : cases)
        EXPECT_EQ(rules.isProjectExpanded(g, {}, {}), open) << g.id.toStdString();
    const ProjectSessionGroup busy = group("busy", SessionState::active, 0);
    // The first set holds sections the user opened, the second those they closed. The id is in
    // both, and the group would also open by itself, so the closing must outrank both.
    EXPECT_FALSE(rules.isProjectExpanded(busy, {busy.id}, {busy.id})) << "a collapse by the user wins";
    // An opening by the user overrides the mute as well as the age of 9000 seconds.
    EXPECT_TRUE(rules.isProjectExpanded(group("api", SessionState::idle, 9000), {"name:api"}, {}));
}
