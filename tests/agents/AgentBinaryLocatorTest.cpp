// The agent binary locator over a temporary home, a fake process table and scripted login shells.
#include "agents/AgentBinaryLocator.h"

#include "platform/Defaults.h"
#include "platform/Paths.h"

#include "support/FakeProcTree.h"
#include "support/TempHome.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

using namespace AgentBinaryLocator;

namespace {

// Each test builds its agent binaries as small scripts in the temporary home and describes running
// processes in `tree`, so results do not depend on the agents installed on the machine.
class AgentBinaryLocatorTest : public TempHomeTest {
protected:
    // Writes a script its owner may execute. A valid `modified` backdates it, for tests where
    // candidates are ordered by age.
    QString executable(const QString& relative, const QDateTime& modified = {})
    {
        const QString path = tempHome.write(relative, "#!/bin/sh\n");
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (modified.isValid()) {
            QFile file(path);
            // setFileTime works on an open file only, and ReadWrite leaves the contents as they
            // are.
            file.open(QIODevice::ReadWrite);
            file.setFileTime(modified, QFileDevice::FileModificationTime);
        }
        return path;
    }

    // A login shell that answers `which -a` with `output` (after `delay` seconds).
    QProcessEnvironment shellPrinting(const QString& output, int delay = 0)
    {
        // The output is placed between single quotes in the script, so it must not contain one
        // itself; line breaks are printed as they stand.
        const QString script = QStringLiteral("#!/bin/sh\nsleep %1\nprintf '%s' '%2'\n").arg(delay).arg(output);
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("SHELL"), executable(QStringLiteral("fake-shell"), {}));
        tempHome.write(QStringLiteral("fake-shell"), script.toUtf8());
        return environment;
    }

    // An empty string when nothing has been logged yet.
    [[nodiscard]] QString realtimeLog() const
    {
        QFile file(*Paths::runtimeFile(QStringLiteral("vestibrook-realtime.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Declared before `processes`, which refers to it, so that it is built first and destroyed
    // last.
    FakeProcTree tree;
    ScopedSystemProcessTable processes{tree};
};

TEST_F(AgentBinaryLocatorTest, CandidatesPutTheOverrideFirstAndTheNewestVersionBeforeOlderOnes)
{
    // v18 is the oldest file but leads the list as the override. v20 and v22 share a date one day
    // newer, so their paths decide and v20 comes first.
    const QDateTime old = QDateTime::currentDateTime().addDays(-3);
    const QString v18 = executable(QStringLiteral(".nvm/versions/node/v18/bin/codex"), old);
    const QString v22 = executable(QStringLiteral(".nvm/versions/node/v22/bin/codex"), old.addDays(1));
    const QString v20 = executable(QStringLiteral(".nvm/versions/node/v20/bin/codex"), old.addDays(1));
    executable(QStringLiteral(".nvm/versions/node/.hidden/bin/codex"));
    // The trailing space and line break must be trimmed, otherwise the override would name no
    // existing file.
    const QString padded = v18 + QStringLiteral(" \n");
    Defaults::suite(QStringLiteral("com.vestibrook.settings"))->set(QStringLiteral("customCodexBinaryPath"), padded);

    const QStringList paths = codexBinaryTraits().candidatePaths;
    EXPECT_EQ(paths.mid(0, 3), (QStringList{v18, Paths::home(QStringLiteral(".volta/bin/codex")),
                                            Paths::home(QStringLiteral(".bun/bin/codex"))}));
    EXPECT_EQ(paths.mid(3, 2), (QStringList{v20, v22})) << "equal dates by path; the override appears once";
    EXPECT_FALSE(paths.join(u' ').contains(QLatin1String(".hidden")));
    for (const QString& path : paths)
        EXPECT_FALSE(path.startsWith(QLatin1String("/opt/homebrew")) || path.startsWith(QLatin1String("/Applications")))
            << path.toStdString();
    // The shell prints nothing here, so the result can come only from the candidates.
    EXPECT_EQ(findCodexBinary(std::nullopt, shellPrinting({})), v18);
}

TEST_F(AgentBinaryLocatorTest, AnOverrideThatIsNoExecutableFileIsIgnored)
{
    const QString plain = tempHome.write(QStringLiteral("bin/claude"), "not executable");
    // The two values fail for different reasons: one is a file without the execute bit, the other
    // a directory.
    for (const QString& value : {plain, tempHome.path(QStringLiteral("bin"))}) {
        Defaults::suite(QStringLiteral("com.vestibrook.settings"))->set(QStringLiteral("customClaudeBinaryPath"), value);
        EXPECT_FALSE(claudeBinaryTraits().candidatePaths.contains(value)) << value.toStdString();
    }
    // The bad override is still set at this point, and the lookup must go on past it to an
    // installed binary.
    const QString installed = executable(QStringLiteral(".local/bin/claude"));
    EXPECT_EQ(findClaudeBinary(std::nullopt, shellPrinting({})), installed);
}

TEST_F(AgentBinaryLocatorTest, TheLoginShellIsAskedLastAndNothingIsCached)
{
    const QString elsewhere = tempHome.path(QStringLiteral("opt/agents/claude"));
    // The first line imitates a shell's error message; the lookup must skip it and take the path
    // on the second.
    const QProcessEnvironment shell = shellPrinting(QStringLiteral("claude not found\n") + elsewhere + QStringLiteral("\n"));
    EXPECT_EQ(findClaudeBinary(std::nullopt, shell), std::nullopt) << "the path the shell prints is not installed yet";
    executable(QStringLiteral("opt/agents/claude"));
    // The same shell is asked again after the file appears, so a remembered miss would fail here.
    EXPECT_EQ(findClaudeBinary(std::nullopt, shell), elsewhere);
}

TEST_F(AgentBinaryLocatorTest, AHangingLoginShellIsStoppedAfterTwoSeconds)
{
    QElapsedTimer timer;
    timer.start();
    // The shell would print /bin/sh, a valid executable, after 30 seconds. Getting no result
    // therefore shows that it was stopped and not waited for.
    EXPECT_EQ(findCodexBinary(std::nullopt, shellPrinting(QStringLiteral("/bin/sh"), 30)), std::nullopt);
    // Six seconds leave a slow machine room beyond the two-second limit and stay far below the
    // script's 30.
    EXPECT_LT(timer.elapsed(), 6000);
    EXPECT_TRUE(realtimeLog().contains(QLatin1String("findCodexBinary shell lookup timed out")));
}

TEST_F(AgentBinaryLocatorTest, TheAgentRunningOnTheTerminalWinsUnlessItIsAServer)
{
    const QString script = executable(QStringLiteral(".nvm/versions/node/v22/lib/node_modules/x/bin/codex"));
    const QString server = executable(QStringLiteral("server/codex"));
    // An ordinary installation that the lookup would otherwise find; the process on the terminal
    // has to win over it.
    executable(QStringLiteral(".local/bin/codex"));
    // Process 40 is on the right terminal but runs as "app-server", and 42 runs on terminal 8.
    // Only 41 qualifies, and its bare "codex" argument must be passed over for the full script
    // path.
    tree.add(FakeProcess(40, QStringLiteral("node")).tty(7).args({QStringLiteral("node"), server, QStringLiteral("app-server")}));
    tree.add(FakeProcess(41, QStringLiteral("node")).tty(7).args({QStringLiteral("node"), QStringLiteral("codex"), script}));
    tree.add(FakeProcess(42, QStringLiteral("node")).tty(8).args({QStringLiteral("node"), server}));

    const AgentBinaryTraits traits = codexBinaryTraits();
    EXPECT_EQ(runningAgentExecutableCandidates(traits, QStringLiteral("/dev/pts/7")), QStringList{script});
    // The terminal may be named with or without its "/dev/" prefix.
    EXPECT_EQ(runningAgentExecutableCandidates(traits, QStringLiteral("pts/7")), QStringList{script});
    EXPECT_EQ(findCodexBinary(QStringLiteral("pts/7"), shellPrinting({})), script);
}

TEST_F(AgentBinaryLocatorTest, AnExhaustedGlobBudgetIsLoggedOnceAndTheFixedPathsStillCount)
{
    // A budget of zero is spent at once, so neither pattern yields a path, and the two patterns
    // together must leave a single line in the log.
    EXPECT_EQ(expandBinaryGlobs({Paths::home(QStringLiteral("a/*/claude")), Paths::home(QStringLiteral("b/*/claude"))},
                                std::chrono::milliseconds(0)),
              QStringList());
    EXPECT_EQ(realtimeLog().count(QLatin1String("agent binary glob expansion timed out")), 1);
    // An empty entry and a missing file are skipped until an executable turns up.
    EXPECT_EQ(firstExecutablePath({QString(), QStringLiteral("/nonexistent/claude"), QStringLiteral("/bin/sh")}),
              QStringLiteral("/bin/sh"));
}

}  // namespace
