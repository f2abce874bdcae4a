// The command that opens Claude in a terminal, and what the launch answers.
#include "terminal/ClaudeTerminalLaunch.h"

#include "platform/Paths.h"

#include "support/FakeTerminalLauncher.h"
#include "support/TempHome.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace ClaudeTerminalLaunch;

namespace {

class ClaudeTerminalLaunchTest : public TempHomeTest {
protected:
    // The callbacks read the fixture's members when they are called, so a test may set them before
    // or after this call, but the result must not outlive the fixture. No host fallback is set, so
    // a failed launch stays a failure unless a test adds one.
    Services services()
    {
        Services s;
        s.entrypoint = [this](const QString&) { return entrypoint; };
        s.latestModel = [this](const QString&, const std::optional<QString>&) { return latestModel; };
        s.launcher = launcher;
        s.log = [this](const QString& line) { logs << line; };
        return s;
    }

    // Without a value, no entrypoint or model is recorded for the session.
    std::optional<QString> entrypoint;
    std::optional<QString> latestModel;
    // Shared with the services, so a test can set the launch result beforehand and read the
    // recorded requests afterwards.
    std::shared_ptr<FakeTerminalLauncher> launcher = std::make_shared<FakeTerminalLauncher>();
    QStringList logs;
};

TEST_F(ClaudeTerminalLaunchTest, AResumeKeepsItsEntrypointAndModelAndStartsInTheProject)
{
    // The apostrophe and the space test the quoting of the shell command line.
    const QString project = tempHome.path(QStringLiteral("it's here"));
    QDir().mkpath(project);
    entrypoint = QStringLiteral("claude-vscode");
    // The two ids differ so that the test can tell them apart: the command has to carry the resume
    // id, while the log names the session id.
    const Options options{.executable = QStringLiteral("/opt/claude"),
                          .resumeSessionId = QStringLiteral("full-id"),
                          .sessionId = QStringLiteral("short"),
                          .projectPath = project,
                          .model = QStringLiteral("claude-opus-4-1"),
                          .resume = true};
    EXPECT_EQ(openClaudeInTerminal(options, services()), (Result{.tty = QStringLiteral("/dev/pts/9")}));
    ASSERT_EQ(launcher->requests().size(), 1);
    const TerminalLauncher::Request request = launcher->requests().first();
    EXPECT_EQ(request.workingDirectory, project);
    EXPECT_EQ(request.environment, QStringList{QStringLiteral("CLAUDE_CODE_ENTRYPOINT=claude-vscode")});
    // The fifth argument is the value for --model. Its exact form is not fixed here, only that it
    // exists, and the expected command line below reuses it.
    ASSERT_GE(request.command.size(), 5);
    EXPECT_EQ(request.command.mid(0, 4), (QStringList{QStringLiteral("/opt/claude"), QStringLiteral("--resume"),
                                                      QStringLiteral("full-id"), QStringLiteral("--model")}));
    // A single-quoted string cannot contain an apostrophe, so the quotes are closed, the
    // apostrophe is added in double quotes and the quotes are opened again. The variable goes
    // through env because exec expects a command and not an assignment.
    EXPECT_EQ(shellCommandLine(request), QStringLiteral("cd '") + tempHome.path(QStringLiteral("it'\"'\"'s here")) +
                                             QStringLiteral("' && exec env 'CLAUDE_CODE_ENTRYPOINT=claude-vscode' '/opt/claude' "
                                                            "'--resume' 'full-id' '--model' '") +
                                             request.command.at(4) + u'\'');
    EXPECT_TRUE(logs.value(0).startsWith(QStringLiteral("opened Claude interactive terminal sid=short tty=/dev/pts/9")));
}

TEST_F(ClaudeTerminalLaunchTest, ANewSessionInAMissingFolderStartsAtHomeWithoutResumeOrEntrypoint)
{
    entrypoint = QStringLiteral("claude-desktop");
    // A resume id is present but resume is false, so the id must not reach the command. The
    // entrypoint recorded above must not reach the environment either.
    const Options options{.executable = QStringLiteral("/opt/claude"),
                          .resumeSessionId = QStringLiteral("ignored"),
                          .sessionId = QStringLiteral("s"),
                          .projectPath = QStringLiteral("/no/such/folder"),
                          .resume = false};
    (void)openClaudeInTerminal(options, services());
    // If nothing was launched, value(0) gives an empty request and the checks below fail without
    // reading past the end of the list.
    const TerminalLauncher::Request request = launcher->requests().value(0);
    EXPECT_EQ(request.workingDirectory, Paths::home());
    EXPECT_EQ(request.command, QStringList{QStringLiteral("/opt/claude")}) << "no model asked and none recorded";
    EXPECT_TRUE(request.environment.isEmpty());
}

TEST_F(ClaudeTerminalLaunchTest, AFailedLaunchIsTheTerminalHostsOrAMessageForThePhone)
{
    // The launcher's own error text has to appear at the end of the message that is returned.
    launcher->result = {.error = QStringLiteral("no terminal program found")};
    const Options options{.executable = QStringLiteral("/opt/claude"), .sessionId = QStringLiteral("s")};
    EXPECT_EQ(openClaudeInTerminal(options, services()),
              (Result{.error = QStringLiteral("Failed to open Terminal for Claude: no terminal program found")}));

    Services hosted = services();
    QString hostCommand;
    // The host gets the finished shell line instead of a list of arguments. The lambda keeps a
    // reference to hostCommand, which therefore has to live as long as the services are used.
    hosted.hostFallback = [&](const QString& command, const QString&) {
        hostCommand = command;
        // The outer optional says whether the host started the command, the inner one holds the
        // tty. in_place builds a filled outer value around an empty inner one; a plain nullopt
        // would mean that the host did not start it.
        return std::optional<std::optional<QString>>(std::in_place, std::nullopt);
    };
    // A result with neither tty nor error is a success.
    EXPECT_EQ(openClaudeInTerminal(options, hosted), Result{}) << "the host started it, its tty unknown";
    // With no variables to set, the env part is left out and exec is followed directly by the
    // program.
    EXPECT_TRUE(hostCommand.endsWith(QStringLiteral("&& exec '/opt/claude'")));
}

TEST(SortConversationsPreferringMatch, PutsTheProjectFirstThenTheNewest)
{
    const QDateTime base = QDateTime::currentDateTime();
    // The age is in seconds before a common base, so a larger number means an older conversation.
    const auto conversation = [&](const char* id, const char* path, int age) {
        ConversationReader::ConversationInfo info;
        info.sessionId = QLatin1String(id);
        info.projectPath = QLatin1String(path);
        info.lastModified = base.addSecs(-age);
        return info;
    };
    QList<ConversationReader::ConversationInfo> list{conversation("a", "/x", 1), conversation("b", "/p", 30),
                                                     conversation("c", "/p", 5), conversation("d", "/y", 0)};
    // Holds the list by reference, so each call shows the order after the latest sort.
    const auto ids = [&] {
        QStringList out;
        for (const auto& c : list)
            out << c.sessionId;
        return out.join(u',');
    };
    sortConversationsPreferringMatch(list, QStringLiteral("/p"));
    // The /p conversations come first, c (5 s) before b (30 s), followed by d (0 s) and a (1 s).
    EXPECT_EQ(ids(), QStringLiteral("c,b,d,a"));
    // Without a project only the age counts: 0, 1, 5 and 30 seconds.
    sortConversationsPreferringMatch(list, QString());
    EXPECT_EQ(ids(), QStringLiteral("d,a,c,b"));
}

}  // namespace
