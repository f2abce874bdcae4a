/*
 * Checks the ways to find the terminal on which a Claude session runs. One asks the claude tool
 * for its list of agents, by session id or by project directory; another follows background host
 * processes to the session they resume; the last goes from a pane's title through the Superset
 * host to a process. Each ends with a process id, which the faked process tree turns into a tty.
 * agentsAre() sets the tool's list and agentRuns() counts how often the tool was run.
 */
#include "terminal/SessionTTYDiscovery.h"

#include "support/FakeClock.h"
#include "support/FakeCommandRunner.h"
#include "support/FakeProcTree.h"
#include "support/FakeSupersetHost.h"
#include "support/TempHome.h"

#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// The first eight characters matter on their own: they name the socket by which a host process is
// tied to its session.
const QString sessionId = QStringLiteral("5f0c1a2b-1111-2222-3333-444455556666");
const QString parentId = QStringLiteral("9e8d7c6b-aaaa-bbbb-cccc-ddddeeeeffff");

// The pid is a JSON value rather than an int because the list may hold it as a number or as a
// string, and both forms are tested.
QJsonObject agent(const QString& id, const QJsonValue& pid, const QString& cwd = {}, const QString& kind = QStringLiteral("interactive"))
{
    return {{QStringLiteral("sessionId"), id}, {QStringLiteral("pid"), pid}, {QStringLiteral("kind"), kind},
            {QStringLiteral("cwd"), cwd}};
}

class SessionTTYDiscoveryTest : public TempHomeTest {
protected:
    SessionTTYDiscoveryTest()
    {
        tempHome.write(QStringLiteral(".local/bin/claude"), "#!/bin/sh\n");
        QFile::setPermissions(tempHome.path(QStringLiteral(".local/bin/claude")), QFile::ReadOwner | QFile::ExeOwner);
        // Processes 901 and 902 share pts/6, which lets a test tell two agents on one terminal
        // from two terminals. Process 904, added below, has no terminal at all.
        for (const auto& [pid, pts] : {std::pair{900, 5}, {901, 6}, {902, 6}, {903, 7}})
            tree.add(FakeProcess(pid, QStringLiteral("claude")).tty(pts));
        tree.add(FakeProcess(904, QStringLiteral("claude")));
    }

    void agentsAre(const QJsonArray& agents)
    {
        commands->answer(FakeCommandRunner::program(QStringLiteral("claude"), QStringLiteral("agents")),
                         FakeCommandRunner::exited(0, QJsonDocument(agents).toJson()));
    }

    [[nodiscard]] int agentRuns() const { return int(commands->callsOf(QStringLiteral("claude")).size()); }

    FakeProcTree tree;
    std::shared_ptr<FakeCommandRunner> commands = std::make_shared<FakeCommandRunner>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Must stay below the tree, the runner and the clock, as members are built in the order of
    // their declaration and this one takes all three. Processes are added after it is built, so
    // the table it holds has to see later changes to the tree.
    SessionTTYDiscovery discovery{{tree.table(), commands, clock}};
};

TEST_F(SessionTTYDiscoveryTest, InteractiveAgentOfTheSessionGivesItsTty)
{
    // The list mixes a numeric pid, a pid given as a string, a background agent and a pid that is
    // no number. The last two give no tty, and they do not spoil the others.
    agentsAre({agent(sessionId, 900), agent(parentId, QStringLiteral("901")), agent(QStringLiteral("bg"), 902, {}, QStringLiteral("background")),
               agent(QStringLiteral("bad"), QStringLiteral("9x"))});
    EXPECT_EQ(discovery.claudeInteractiveAgentTTY(sessionId), QStringLiteral("/dev/pts/5"));
    EXPECT_EQ(discovery.claudeInteractiveAgentTTY(parentId), QStringLiteral("/dev/pts/6"));
    EXPECT_EQ(discovery.claudeInteractiveAgentTTY(QStringLiteral("bg")), std::nullopt);
    EXPECT_EQ(discovery.claudeInteractiveAgentTTY(QStringLiteral("bad")), std::nullopt);
    EXPECT_EQ(agentRuns(), 1);  // one list serves calls within 0.75 s
    // The list is refetched once it is exactly 750 ms old, so the limit itself no longer counts as
    // fresh.
    clock->advance(750ms);
    EXPECT_TRUE(discovery.claudeAgentRecord(sessionId));
    EXPECT_EQ(agentRuns(), 2);
}

TEST_F(SessionTTYDiscoveryTest, ForkChainLeadsToTheResumedSessionsAgent)
{
    agentsAre({agent(parentId, 901)});
    // The session to resume is given as a file path; its id is the file's name without .jsonl.
    const QString resume = QStringLiteral("--resume /home/u/.claude/projects/p/") + parentId + QStringLiteral(".jsonl");
    // This host belongs to the session by its socket name, but the file it resumes is not named by
    // a session id. The search has to pass over it and go on to the next process.
    tree.add(FakeProcess(1000, QStringLiteral("node")).args({QStringLiteral("claude"), QStringLiteral("--bg-pty-host"),
                                                           QStringLiteral("--resume"), QStringLiteral("/x/short.jsonl"),
                                                           QStringLiteral("pty/") + sessionId.left(8) + QStringLiteral(".sock")}));
    // Splitting at the space adds two arguments, --resume and the path. This leads from the
    // session to its parent, whose agent is process 901 on pts/6.
    tree.add(FakeProcess(1001, QStringLiteral("node")).args(QStringList{QStringLiteral("claude"), QStringLiteral("--bg-pty-host"),
                                                                        QStringLiteral("pty/") + sessionId.left(8) + QStringLiteral(".sock")}
                                                            + resume.split(QLatin1Char(' '))));
    EXPECT_EQ(discovery.ttyViaForkChain(sessionId), QStringLiteral("/dev/pts/6"));
    // The parent has an agent of its own, but no host process runs under its id, so there is no
    // chain to follow.
    EXPECT_EQ(discovery.ttyViaForkChain(parentId), std::nullopt);
}

TEST_F(SessionTTYDiscoveryTest, ForkChainResumingItselfEndsTheSearch)
{
    // The session has a listed agent on pts/5, yet a chain that leads back to the same id must
    // give nothing rather than that terminal. Here the host process is tied to the session by
    // --session-id instead of a socket.
    agentsAre({agent(sessionId, 900)});
    tree.add(FakeProcess(1000, QStringLiteral("node")).args({QStringLiteral("--bg-pty-host"), QStringLiteral("--session-id"), sessionId,
                                                           QStringLiteral("--resume"), sessionId + QStringLiteral(".jsonl")}));
    tree.add(FakeProcess(1001, QStringLiteral("node")).args({QStringLiteral("--bg-pty-host"), QStringLiteral("--session-id"), sessionId,
                                                           QStringLiteral("--resume"), parentId + QStringLiteral(".jsonl")}));
    EXPECT_EQ(discovery.ttyViaForkChain(sessionId), std::nullopt);
}

struct ProjectCase {
    const char* name;
    const char* project;
    // The directories are written relative to the temporary home, because its path is not known
    // until the test runs.
    QJsonArray agents;
    // No value means that no terminal fits or that more than one does.
    std::optional<QString> tty;
};

// The fixture is already a GoogleTest class, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ProjectAgentTest : public SessionTTYDiscoveryTest, public ::testing::WithParamInterface<ProjectCase> {};

TEST_P(ProjectAgentTest, TheOneAgentWorkingInTheProjectIsChosen)
{
    // The file makes repo a Git repository, while plain stays an ordinary directory. Whether an
    // agent in the parent directory is accepted depends on this.
    tempHome.write(QStringLiteral("repo/.git/HEAD"), "ref: refs/heads/main\n");
    tempHome.write(QStringLiteral("plain/app/README"), "\n");
    QJsonArray agents;
    for (const QJsonValue& value : GetParam().agents) {
        QJsonObject a = value.toObject();
        // Changes a copy of the object, as the parameter is constant, and replaces the relative
        // directory with its full path.
        a.insert(QStringLiteral("cwd"), tempHome.path(a.value(QStringLiteral("cwd")).toString()));
        agents.append(a);
    }
    agentsAre(agents);
    EXPECT_EQ(discovery.claudeInteractiveTTYForProject(tempHome.path(QLatin1String(GetParam().project))), GetParam().tty);
}

// An agent in the very directory beats one in a subdirectory, so 901 wins over 900. Two agents in
// the same place are ambiguous if their terminals differ, as pts/5 and pts/7 do, but not if both
// are on pts/6. repo/app/.. is the parent directory and counts because it is a repository. For
// repo/app/src the same repository is two levels up and is not accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectAgentTest,
    ::testing::Values(
        ProjectCase{"SameDirectoryWins", "repo/app", {agent({}, 900, QStringLiteral("repo/app/src")), agent({}, 901, QStringLiteral("repo/app"))}, QStringLiteral("/dev/pts/6")},
        ProjectCase{"TwoTtysAreAmbiguous", "repo/app", {agent({}, 900, QStringLiteral("repo/app")), agent({}, 903, QStringLiteral("repo/app/"))}, std::nullopt},
        ProjectCase{"TwoAgentsOnOneTty", "repo/app", {agent({}, 901, QStringLiteral("repo/app")), agent({}, 902, QStringLiteral("repo/app"))}, QStringLiteral("/dev/pts/6")},
        ProjectCase{"InsideTheProject", "repo/app", {agent({}, 903, QStringLiteral("repo/app/src"))}, QStringLiteral("/dev/pts/7")},
        ProjectCase{"ParentRepository", "repo/app/", {agent({}, 900, QStringLiteral("repo/app/.."))}, QStringLiteral("/dev/pts/5")},
        ProjectCase{"ParentWithoutGit", "plain/app", {agent({}, 900, QStringLiteral("plain"))}, std::nullopt},
        ProjectCase{"TwoLevelsUpNeverTaken", "repo/app/src", {agent({}, 900, QStringLiteral("repo"))}, std::nullopt},
        ProjectCase{"AgentWithoutTty", "repo/app", {agent({}, 904, QStringLiteral("repo/app"))}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTTYDiscoveryTest, ProjectLookupRefusesHomeAndRootWithoutRunningTheTool)
{
    // Almost every agent works somewhere below the home directory or the root, so such a project
    // would match by chance. These paths and the empty one are refused before the tool is started.
    for (const QString& path : QStringList{tempHome.home(), tempHome.home() + QLatin1Char('/'), QStringLiteral("/"), QString()})
        EXPECT_EQ(discovery.claudeInteractiveTTYForProject(path), std::nullopt);
    EXPECT_EQ(agentRuns(), 0);
}

TEST_F(SessionTTYDiscoveryTest, PaneTitleLeadsThroughTheHostToThePanesTty)
{
    // Titles are compared without the leading status sign and without the spaces around them.
    const QJsonObject panes{{QStringLiteral("p1"), QJsonObject{{QStringLiteral("name"), QStringLiteral("\u2733 Fix the bug")}}},
                            {QStringLiteral("p2"), QJsonObject{{QStringLiteral("name"), QStringLiteral("  Other  ")}}}};
    tempHome.write(QStringLiteral(".superset/app-state.json"),
                   QJsonDocument(QJsonObject{{QStringLiteral("tabsState"), QJsonObject{{QStringLiteral("panes"), panes}}}}).toJson());
    // The token file ends with a line break, which has to be removed before the token is sent, as
    // the host expects tok alone.
    tempHome.write(QStringLiteral(".superset/terminal-host.token"), "tok\n");
    FakeSupersetHost host(tempHome.path(QStringLiteral(".superset/terminal-host.sock")), QStringLiteral("tok"));
    // Pane p1 has two sessions. The one with its pid as a string is passed over, unlike in the
    // agent list, and the numeric 903 leads to pts/7.
    host.setSessions({QJsonObject{{QStringLiteral("paneId"), QStringLiteral("p1")}, {QStringLiteral("pid"), QStringLiteral("900")}},
                      QJsonObject{{QStringLiteral("paneId"), QStringLiteral("p1")}, {QStringLiteral("pid"), 903}},
                      QJsonObject{{QStringLiteral("paneId"), QStringLiteral("p2")}, {QStringLiteral("pid"), 901}}});
    EXPECT_EQ(discovery.ttyForSupersetPaneName(QStringLiteral("Fix the bug")), QStringLiteral("/dev/pts/7"));
    EXPECT_EQ(discovery.ttyForSupersetPaneName(QStringLiteral("Other")), QStringLiteral("/dev/pts/6"));
    EXPECT_EQ(discovery.ttyForSupersetPaneName(QStringLiteral("Nothing")), std::nullopt);
    EXPECT_EQ(host.requestIds().first(), QStringLiteral("vb_auth_pane"));
}

}  // namespace
