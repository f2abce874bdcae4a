/*
 * Checks how agents are recognised by their command lines and how sessions and project folders are
 * traced to terminals. The parameterized test feeds single command lines to isAgentCLIProcess(),
 * while the fixture tests share one made-up process tree and run the lookups on its table. A
 * process added with tty(1) is expected back as /dev/pts/1, so expected values can be read off the
 * constructor.
 */
#include "terminal/AgentTerminals.h"

#include "support/FakeProcTree.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

namespace {

// One command line and whether it counts as an agent under the hint; an empty hint stands for no
// hint at all.
struct CommandLineCase {
    const char* hint;
    const char* commandLine;
    bool isAgent;
};

class AgentCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(AgentCommandLineTest, CountsOnlyTheHintedAgentsPrograms)
{
    const CommandLineCase c = GetParam();
    // The empty hint turns into nullopt, which asks agentProcessNames() for the names to use when
    // the agent is unknown. The third argument below is then an empty string.
    const std::optional<QString> hint = *c.hint ? std::optional(QString::fromUtf8(c.hint)) : std::nullopt;
    EXPECT_EQ(AgentTerminals::isAgentCLIProcess(QString::fromUtf8(c.commandLine), AgentTerminals::agentProcessNames(hint),
                                                hint.value_or(QString()).toLower()),
              c.isAgent);
}

// "node server.js" counts under OpenCode but not under codex, where the node row that counts runs
// codex.js from the package folder. "CODEX MCP SERVE" is refused although it names the program,
// and Claude Code accepts the claude binary but not node running claude.js.
INSTANTIATE_TEST_SUITE_P(
    Hints, AgentCommandLineTest,
    ::testing::Values(CommandLineCase{"codex", "node /usr/local/lib/node_modules/@openai/codex/bin/codex.js", true},
                      CommandLineCase{"codex", "node server.js", false},
                      CommandLineCase{"codex", "CODEX MCP SERVE", false},
                      CommandLineCase{"Codex", "/opt/codex/bin/codex --yolo", true},
                      CommandLineCase{"Claude Code", "/home/u/.local/bin/claude --resume x", true},
                      CommandLineCase{"Claude Code", "node /usr/lib/claude.js", false},
                      CommandLineCase{"OpenCode", "node server.js", true},
                      CommandLineCase{"", "gemini-cli", true},
                      CommandLineCase{"", "bash", false},
                      CommandLineCase{"", "", false}));

const QString rollout = QStringLiteral("rollout-2026-01-01-thread.jsonl");

/// Agents on ten terminals: one names its session, one holds its rollout open, the others only
/// work in project folders, some of them alike.
class AgentTerminalsTest : public TempHomeTest {
protected:
    AgentTerminalsTest()
    {
        const QString file = tempHome.write(rollout, "{}\n");
        const QString other = tempHome.write(QStringLiteral("other.jsonl"), "{}\n");
        const QString codexJs = QStringLiteral("/usr/lib/node_modules/@openai/codex/bin/codex.js");
        tree.add(FakeProcess(100, "claude").tty(1).args({"claude", "--resume", "sess-a"}).cwd("/proj/alpha"));
        // Nothing in the arguments names a session here; the open rollout file is what ties this
        // process to one.
        tree.add(FakeProcess(200, "codex").tty(2).args({"codex"}).cwd("/proj/beta").open(file));
        tree.add(FakeProcess(300, "node").tty(3).args({"node", codexJs}).cwd("/proj/gamma/sub"));
        // Sits in the parent of 300's folder but is no codex, so a codex search in /proj/gamma has
        // to end at /dev/pts/3 alone.
        tree.add(FakeProcess(400, "node").tty(4).args({"node", "server.js"}).cwd("/proj/gamma"));
        tree.add(FakeProcess(500, "claude").tty(5).args({"claude"}).cwd("/proj/delta"));
        // Being a child of 500 is what keeps /proj/delta unambiguous for a single-terminal lookup.
        // In /proj/eps, 600 and 601 have no such link.
        tree.add(FakeProcess(501, "claude").tty(6).args({"claude"}).cwd("/proj/delta").parent(500));
        tree.add(FakeProcess(600, "codex").tty(7).args({"codex"}).cwd("/proj/eps"));
        tree.add(FakeProcess(601, "node").tty(8).args({"node", codexJs}).cwd("/proj/eps").open(other));
        // Has a terminal and the codex name, but runs as an MCP server and so must not count as an
        // agent.
        tree.add(FakeProcess(700, "codex").tty(9).args({"codex", "mcp", "serve"}).cwd("/proj/zeta"));
        // Works below the home folder, which shows that a search for the home folder itself does
        // not take in its subfolders.
        tree.add(FakeProcess(800, "claude").tty(10).args({"claude"}).cwd(tempHome.path("src")));
        tree.add(FakeProcess(900, "codex").args({"codex"}).cwd("/proj/eta"));  // no terminal
        tree.add(FakeProcess(901, "bash").tty(11).args({"bash"}).cwd("/proj/theta"));
    }

    FakeProcTree tree;
    // Initialised after `tree` and before the constructor body adds the processes, so the tests
    // depend on the table seeing processes that join the tree later.
    std::shared_ptr<ProcessTable> table = tree.table();
};

TEST_F(AgentTerminalsTest, FindsASessionsTerminalByItsIdItsOpenFileOrOneUnambiguousProjectFolder)
{
    // In the rows, `lookup` gives the session id, the project folder, the agent, the session's
    // file and whether a match by folder is allowed.
    struct Case {
        const char* what;
        AgentTerminals::SessionLookup lookup;
        std::optional<QString> tty;
    };
    const QString file = tempHome.path(rollout);
    const QString other = tempHome.path(QStringLiteral("other.jsonl"));
    // The first row names /proj/delta yet expects /dev/pts/1, because a session id in a command
    // line outranks the folder. In /proj/eps the folder alone gives nothing, since two unrelated
    // terminals qualify; once other.jsonl is given, process 601 holds it open and /dev/pts/8 is
    // the answer.
    const QList<Case> cases{
        {"id in the command line", {"sess-a", "/proj/delta", "Claude", std::nullopt, true}, "/dev/pts/1"},
        {"rollout held open", {"thread", std::nullopt, "Codex", file, false}, "/dev/pts/2"},
        {"one agent below the folder", {"no-such-session", "/proj/gamma", "codex", std::nullopt, true}, "/dev/pts/3"},
        {"folder not allowed", {"no-such-session", "/proj/gamma", "codex", std::nullopt, false}, std::nullopt},
        {"parent of the other", {"no-such-session", "/proj/delta", "Claude", std::nullopt, true}, "/dev/pts/5"},
        {"two unrelated terminals", {"no-such-session", "/proj/eps", "codex", std::nullopt, true}, std::nullopt},
        {"the one holding its file", {"no-such-session", "/proj/eps", "codex", other, true}, "/dev/pts/8"},
        {"an MCP server", {"no-such-session", "/proj/zeta", "codex", std::nullopt, true}, std::nullopt},
        {"no terminal", {"no-such-session", "/proj/eta", "codex", std::nullopt, true}, std::nullopt},
        {"empty id, exact folder", {"", "/proj/alpha", "Claude", std::nullopt, true}, "/dev/pts/1"},
        {"home folder is no parent", {"no-such-session", tempHome.home(), "Claude", std::nullopt, true}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AgentTerminals::findTTYDirect(*table, c.lookup), c.tty);
    }
}

TEST_F(AgentTerminalsTest, NamesEveryTerminalWhereTheAgentWorksInAFolder)
{
    using AgentTerminals::agentTerminalsInProject;
    // Both terminals are listed here, parent and child alike, where findTTYDirect() settles on the
    // parent's.
    EXPECT_EQ(agentTerminalsInProject(*table, "/proj/delta", "Claude"), QStringList({"/dev/pts/5", "/dev/pts/6"}));
    EXPECT_EQ(agentTerminalsInProject(*table, "/proj/gamma", "codex"), QStringList{"/dev/pts/3"}) << "below the folder";
    // The folder is busy, but with another agent, so nothing is listed.
    EXPECT_EQ(agentTerminalsInProject(*table, "/proj/delta", "codex"), QStringList());
    EXPECT_EQ(agentTerminalsInProject(*table, "/proj/zeta", "codex"), QStringList()) << "an MCP server";
    EXPECT_EQ(agentTerminalsInProject(*table, "/proj/eta", "codex"), QStringList()) << "no terminal";
    EXPECT_EQ(agentTerminalsInProject(*table, tempHome.home(), "Claude"), QStringList()) << "the home folder holds only itself";
}

TEST_F(AgentTerminalsTest, ListsEachTerminalOnceForEachAgentAndEveryTerminalWhenAsked)
{
    // Left out are /dev/pts/4 (node server.js), /dev/pts/9 (the MCP server), /dev/pts/11 (bash)
    // and process 900, which has no terminal.
    const QList<SweptTerminal> agents{{"/dev/pts/1", "claude", "/proj/alpha"},  {"/dev/pts/2", "codex", "/proj/beta"},
                                      {"/dev/pts/3", "codex", "/proj/gamma/sub"}, {"/dev/pts/5", "claude", "/proj/delta"},
                                      {"/dev/pts/6", "claude", "/proj/delta"},    {"/dev/pts/7", "codex", "/proj/eps"},
                                      {"/dev/pts/8", "codex", "/proj/eps"},       {"/dev/pts/10", "claude", tempHome.path("src")}};
    EXPECT_EQ(AgentTerminals::runningAgentTerminals(*table, false), agents);

    QList<SweptTerminal> every = agents;
    // When every terminal is asked for, each one without a codex row gets one: /dev/pts/1 now
    // appears as claude and as codex, while /dev/pts/2 stays a single row. The lists are compared
    // in order, so the additions have to follow all the agent rows.
    every << SweptTerminal{"/dev/pts/1", "codex", "/proj/alpha"} << SweptTerminal{"/dev/pts/4", "codex", "/proj/gamma"}
          << SweptTerminal{"/dev/pts/5", "codex", "/proj/delta"} << SweptTerminal{"/dev/pts/6", "codex", "/proj/delta"}
          << SweptTerminal{"/dev/pts/9", "codex", "/proj/zeta"} << SweptTerminal{"/dev/pts/10", "codex", tempHome.path("src")}
          << SweptTerminal{"/dev/pts/11", "codex", "/proj/theta"};
    EXPECT_EQ(AgentTerminals::runningAgentTerminals(*table, true), every);
}

}  // namespace
