#include "InjectorFixture.h"

#include "platform/ProcessTable.h"

#include <QDir>
#include <QFile>

#include <gmock/gmock.h>

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

namespace {

// The owners and the shells' facts, without the routes that use them.
class OwnershipTest : public InjectorTest {
protected:
    TtyOwnership& ownership() { return m_ownership; }
    /// Built on first use, so that a test can change the application's environment before.
    TerminalEnvironment& terminals()
    {
        if (!m_terminals)
            m_terminals = std::make_unique<TerminalEnvironment>(m_ownership, *m_processes, *clock, environment);
        return *m_terminals;
    }

    void SetUp() override
    {
        addTerminal(100, QStringLiteral("kitty"), 101, 1);
        tree.add(FakeProcess(102, QStringLiteral("claude")).parent(101).tty(1).env(QStringLiteral("KITTY_WINDOW_ID"), QStringLiteral("3")));
        // A tmux server is a daemon: its panes' shells hang below it, not below a terminal.
        addTerminal(200, QStringLiteral("tmux: server"), 201, 2);
        // An editor's terminal shell hangs below a helper of the editor, which a terminal started.
        addTerminal(290, QStringLiteral("gnome-terminal-"), 291, 9);
        tree.add(FakeProcess(300, QStringLiteral("code")).parent(291).tty(9));
        tree.add(FakeProcess(301, QStringLiteral("code")).parent(300));
        tree.add(FakeProcess(302, QStringLiteral("bash")).parent(301).tty(3));
        // A terminal started from another terminal's shell shows its own ttys.
        addTerminal(400, QStringLiteral("gnome-terminal-"), 401, 4);
        tree.add(FakeProcess(402, QStringLiteral("kitty")).parent(401).tty(4));
        tree.add(FakeProcess(403, QStringLiteral("bash")).parent(402).tty(5));
        // A program the table does not know, but whose windows the display shows.
        addTerminal(500, QStringLiteral("myterm"), 501, 6);
        workspace->setApplications({FakeWorkspace::app(500, {}, QStringLiteral("My Term"))});
        tree.add(FakeProcess(601, QStringLiteral("bash")).parent(1).tty(7));
        tree.add(FakeProcess(700, QStringLiteral("loop")).parent(701).tty(11));
        tree.add(FakeProcess(701, QStringLiteral("loop")).parent(700));
    }

private:
    std::shared_ptr<ProcessTable> m_processes = processTable();
    TtyOwnership m_ownership{*m_processes, *workspace, *clock};
    std::unique_ptr<TerminalEnvironment> m_terminals;
};

TEST_F(OwnershipTest, OwnerIsTheProgramThatShowsTheTerminal)
{
    const QList<std::pair<int, std::optional<pid_t>>> cases{
        {1, 100}, {2, 200}, {3, 300}, {4, 400}, {5, 402}, {6, 500}, {7, std::nullopt}, {11, std::nullopt}};
    for (const auto& [pts, owner] : cases)
        EXPECT_EQ(ownership().ownerAppPID(QStringLiteral("/dev/pts/%1").arg(pts)), owner) << "pts/" << pts;
    const auto table = ownership().processTable();
    EXPECT_EQ(ownership().appAncestorPID(1, *table), std::nullopt);
    EXPECT_EQ(ownership().appAncestorPID(0, *table), std::nullopt);
}

TEST_F(OwnershipTest, OwnerIsDescribedForChoosingRoutes)
{
    const auto tmux = ownership().ownerApplication(QStringLiteral("pts/2"));
    ASSERT_TRUE(tmux);
    EXPECT_EQ(tmux->pid, 200);
    EXPECT_TRUE(tmux->mentions(QStringLiteral("tmux")));
    const auto other = ownership().ownerApplication(QStringLiteral("/dev/pts/6"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->name, QStringLiteral("my term"));
    EXPECT_EQ(other->bundle, QStringLiteral("myterm"));
}

TEST_F(OwnershipTest, OwnerAnswersAreKeptForThirtySecondsAbsentOnesToo)
{
    const QString kittyTTY = QStringLiteral("/dev/pts/1");
    const QString lonely = QStringLiteral("/dev/pts/7");
    EXPECT_EQ(ownership().ownerAppPID(kittyTTY), 100);
    EXPECT_EQ(ownership().ownerAppPID(lonely), std::nullopt);
    // Afresh, the kitty's tty would have no owner and the lonely one a new one.
    tree.remove(101);
    tree.remove(102);
    addTerminal(150, QStringLiteral("kitty"), 601, 7);
    clock->advance(30s);
    EXPECT_EQ(ownership().ownerAppPID(kittyTTY), 100);
    EXPECT_EQ(ownership().ownerAppPID(lonely), std::nullopt);
    clock->advance(1s);
    EXPECT_EQ(ownership().ownerAppPID(lonely), 150);
}

// A closed terminal's tty goes to the next terminal opened, often within the life of the last
// listing: the tty is owned by the new terminal, never by the gone one or by none.
TEST_F(OwnershipTest, ATtyThatChangedHandsIsOwnedByItsNewTerminal)
{
    const auto reopen = [&](pid_t gone, pid_t terminal, int pts) {
        tree.remove(gone);
        tree.remove(gone + 1);
        addTerminal(terminal, QStringLiteral("tmux: server"), terminal + 1, pts);
    };
    addTerminal(800, QStringLiteral("kitty"), 801, 13);
    addTerminal(900, QStringLiteral("kitty"), 901, 14);
    EXPECT_EQ(ownership().ownerAppPID(QStringLiteral("/dev/pts/13")), 800);

    reopen(900, 910, 14);
    EXPECT_EQ(ownership().ownerAppPID(QStringLiteral("/dev/pts/14")), 910) << "the listing names a gone owner";
    addTerminal(1000, QStringLiteral("kitty"), 1001, 15);
    EXPECT_EQ(ownership().ownerAppPID(QStringLiteral("/dev/pts/15")), 1000) << "the listing knows no owner yet";
    reopen(800, 810, 13);
    EXPECT_EQ(ownership().ownerAppPID(QStringLiteral("/dev/pts/13")), 810) << "the remembered owner is gone";
}

TEST_F(OwnershipTest, OwnedTerminalsAreEveryTtyBelowTheProgram)
{
    tree.add(FakeProcess(110, QStringLiteral("zsh")).parent(100).tty(8));
    EXPECT_THAT(ownership().ownedTTYsOfApp(100, *ownership().processTable()),
                UnorderedElementsAre(QStringLiteral("pts/1"), QStringLiteral("pts/8")));
}

TEST_F(OwnershipTest, EnvironmentValueComesFromAnyProcessOnTheTerminal)
{
    // The shell lacks the variable; the agent below it has it.
    EXPECT_EQ(terminals().value(QStringLiteral("/dev/pts/1"), QStringLiteral("KITTY_WINDOW_ID")),
              QStringLiteral("3"));
    EXPECT_EQ(terminals().value(QStringLiteral("/dev/pts/2"), QStringLiteral("KITTY_WINDOW_ID")),
              std::nullopt);
}

TEST_F(OwnershipTest, WorkingDirectoryPrefersTheShellOverTheTerminalItself)
{
    tree.add(FakeProcess(800, QStringLiteral("kitty")).parent(1).tty(10).cwd(QStringLiteral("/")));
    tree.add(FakeProcess(801, QStringLiteral("bash")).parent(800).tty(10).cwd(home.path(QStringLiteral("work"))));
    tree.add(FakeProcess(900, QStringLiteral("kitty")).parent(1).tty(12).cwd(QStringLiteral("/srv")));
    EXPECT_EQ(terminals().workingDirectory(QStringLiteral("/dev/pts/10")), home.path(QStringLiteral("work")));
    EXPECT_EQ(terminals().workingDirectory(QStringLiteral("/dev/pts/12")), QStringLiteral("/srv"));
}

TEST_F(OwnershipTest, CommandLineToolsAreFoundAmongCandidatesThenOnThePath)
{
    const QString bin = home.path(QStringLiteral("bin"));
    home.write(QStringLiteral("bin/wezterm"), "#!/bin/sh\n");
    home.write(QStringLiteral("notexec/wezterm"), "#!/bin/sh\n");
    QFile::setPermissions(bin + QStringLiteral("/wezterm"), QFile::ReadOwner | QFile::ExeOwner);
    environment.insert(QStringLiteral("PATH"), home.path(QStringLiteral("notexec")) + QStringLiteral("::") + bin);
    EXPECT_EQ(terminals().findCLI(QStringLiteral("wezterm"), {home.path(QStringLiteral("missing"))}),
              bin + QStringLiteral("/wezterm"));
    EXPECT_EQ(terminals().findCLI(QStringLiteral("wezterm"), {bin + QStringLiteral("/wezterm")}),
              bin + QStringLiteral("/wezterm"));
    EXPECT_EQ(terminals().findCLI(QStringLiteral("kitten"), {}), std::nullopt);
}

}  // namespace
