/*
 * Checks how the application hosting an agent is named from the agent's ancestor processes, and
 * how agent output is divided into log line, prompt and response. The host tests fill a fake
 * process tree and window list, set the callback, call detect and then run the event loop, because
 * the answer arrives only after detect has returned. The output test needs no event loop: its
 * callbacks have run by the time recordOutputLine returns.
 */
#include "agents/EnvironmentMonitor.h"

#include "support/EventLoop.h"
#include "support/FakeProcTree.h"
#include "support/FakeWorkspace.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <functional>

using namespace std::chrono_literals;

namespace {

// One process tree with the host name it must yield. build receives an empty tree, and
// applications lists the programs that own windows.
struct HostCase {
    const char* description;
    std::function<void(FakeProcTree&)> build;
    QList<RunningApplication> applications;
    QString expected;
};

// A chain of shells from `top` down to a claude process, `depth` ancestors below `top`.
void chain(FakeProcTree& tree, pid_t top, int depth)
{
    pid_t parent = top;
    // The loop adds depth - 1 shells, and top is the last ancestor. With depth 10 the shells are
    // 500 to 508 and claude hangs under 508, which makes 508 its 1st ancestor, 500 its 9th and top
    // its 10th. Depth 1 puts claude directly under top. Depth must stay below 402, or a shell
    // would take pid 900, which belongs to claude.
    for (int i = 0; i < depth - 1; ++i) {
        tree.add(FakeProcess(500 + i, QStringLiteral("sh")).parent(parent));
        parent = 500 + i;
    }
    tree.add(FakeProcess(900, QStringLiteral("claude")).parent(parent));
}

}  // namespace

TEST(EnvironmentMonitorTest, HostOfTheAgentsProcess)
{
    // The path is the same for every window, so an expected name can come only from the name
    // passed in.
    const auto window = [](pid_t pid, const QString& name) {
        return FakeWorkspace::app(pid, QStringLiteral("/usr/bin/x"), name);
    };
    const HostCase cases[] = {
        {"no agent process", [](FakeProcTree& t) { t.add(FakeProcess(10, QStringLiteral("bash"))); }, {}, "Terminal"},
        {"Linux terminal emulator, no window list",
         [](FakeProcTree& t) {
             // Linux keeps just 15 characters of a process name, which cuts this one off after the
             // second hyphen. The executable path still carries the full name.
             t.add(FakeProcess(100, QStringLiteral("gnome-terminal-")).exe(QStringLiteral("/usr/libexec/gnome-terminal-server")));
             t.add(FakeProcess(101, QStringLiteral("bash")).parent(100).tty(0));
             t.add(FakeProcess(102, QStringLiteral("claude")).parent(101).tty(0));
         },
         {},
         "GNOME Terminal"},
        {"editor's built-in terminal",
         [](FakeProcTree& t) {
             t.add(FakeProcess(100, QStringLiteral("code")).exe(QStringLiteral("/usr/share/code/code")));
             t.add(FakeProcess(101, QStringLiteral("code")).parent(100).exe(QStringLiteral("/usr/share/code/code")));
             t.add(FakeProcess(102, QStringLiteral("zsh")).parent(101));
             t.add(FakeProcess(103, QStringLiteral("claude")).parent(102));
         },
         {},
         "Code"},
        {"a window-owning application wins, with its own name",
         [](FakeProcTree& t) {
             // The window list takes precedence over the process name: pid 100 owns a window
             // called "My Kitty", so that title is expected as it stands.
             t.add(FakeProcess(100, QStringLiteral("kitty")));
             t.add(FakeProcess(101, QStringLiteral("fish")).parent(100));
             t.add(FakeProcess(102, QStringLiteral("claude")).parent(101));
         },
         {window(100, QStringLiteral("My Kitty"))},
         "My Kitty"},
        {"application without a name",
         [](FakeProcTree& t) {
             // A window without a name gives the general "Terminal", not the process name
             // "someterm".
             t.add(FakeProcess(100, QStringLiteral("someterm")));
             t.add(FakeProcess(102, QStringLiteral("claude")).parent(100));
         },
         {FakeWorkspace::app(100, QStringLiteral("/usr/bin/someterm"))},
         "Terminal"},
        {"the agent's own process is never the host",
         [](FakeProcTree& t) { t.add(FakeProcess(102, QStringLiteral("claude")).parent(1)); },
         {window(102, QStringLiteral("Claude"))},
         "Terminal"},
        {"the first agent process by pid is followed",
         [](FakeProcTree& t) {
             t.add(FakeProcess(100, QStringLiteral("konsole")));
             t.add(FakeProcess(101, QStringLiteral("xterm")));
             // Added before pid 200 on purpose: the lower pid must win regardless of insertion
             // order, which leads to konsole and not xterm.
             t.add(FakeProcess(300, QStringLiteral("claude")).parent(101));
             t.add(FakeProcess(200, QStringLiteral("claude")).parent(100));
         },
         {},
         "Konsole"},
        {"under tmux: the terminal holding the client",
         [](FakeProcTree& t) {
             // The agent's own ancestors end at the tmux server, which no terminal started. The
             // answer has to come from the other branch, going up from the client: 62, 61, then
             // 60, konsole.
             t.add(FakeProcess(50, QStringLiteral("tmux: server")).parent(1));
             t.add(FakeProcess(51, QStringLiteral("bash")).parent(50).tty(7));
             t.add(FakeProcess(52, QStringLiteral("claude")).parent(51).tty(7));
             t.add(FakeProcess(60, QStringLiteral("konsole")));
             // The foreground of this terminal is 62, the client itself. On tty 3 below it is the
             // shell 71, so client 72 does not count as the one in use.
             t.add(FakeProcess(61, QStringLiteral("zsh")).parent(60).tty(2).foreground(62));
             t.add(FakeProcess(62, QStringLiteral("tmux: client")).parent(61).tty(2));
             // An older client in the background of another terminal.
             t.add(FakeProcess(70, QStringLiteral("xterm")));
             t.add(FakeProcess(71, QStringLiteral("zsh")).parent(70).tty(3).foreground(71));
             t.add(FakeProcess(72, QStringLiteral("tmux: client")).parent(71).tty(3));
         },
         {},
         "Konsole"},
        {"under a detached tmux",
         [](FakeProcTree& t) {
             // With a server but no client there is no terminal to find, and the answer is "tmux"
             // instead of the usual fallback.
             t.add(FakeProcess(50, QStringLiteral("tmux: server")).parent(1));
             t.add(FakeProcess(51, QStringLiteral("bash")).parent(50).tty(7));
             t.add(FakeProcess(52, QStringLiteral("claude")).parent(51).tty(7));
         },
         {},
         "tmux"},
        {"top of the tree without a host",
         [](FakeProcTree& t) {
             // Parent 0 ends the climb. None of bash, sshd and systemd is a host, so the fallback
             // applies.
             t.add(FakeProcess(1, QStringLiteral("systemd")).parent(0));
             t.add(FakeProcess(100, QStringLiteral("sshd")).parent(1));
             t.add(FakeProcess(101, QStringLiteral("bash")).parent(100));
             t.add(FakeProcess(102, QStringLiteral("claude")).parent(101));
         },
         {},
         "Terminal"},
        {"host as the 10th ancestor", [](FakeProcTree& t) { t.add(FakeProcess(100, QStringLiteral("alacritty"))); chain(t, 100, 10); },
         {}, "Alacritty"},
        {"host as the 11th ancestor", [](FakeProcTree& t) { t.add(FakeProcess(100, QStringLiteral("alacritty"))); chain(t, 100, 11); },
         {}, "Terminal"},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.description);
        // Tree, workspace and monitor are new for each case because the cases reuse pids such as
        // 100 and 102.
        FakeProcTree tree;
        c.build(tree);
        auto workspace = std::make_shared<FakeWorkspace>();
        workspace->setApplications(c.applications);
        EnvironmentMonitor monitor(tree.table(), workspace);
        std::optional<QString> found;
        monitor.onTerminalApp = [&](Agent, const QString& name) { found = name; };
        monitor.detect(Agent::claude);
        // ASSERT, not EXPECT, since the next line dereferences found, which stays empty if no
        // answer came in time.
        ASSERT_TRUE(waitUntil([&] { return found.has_value(); }));
        EXPECT_EQ(*found, c.expected);
    }
}

TEST(EnvironmentMonitorTest, DetectAnswersOnTheMainThread)
{
    FakeProcTree tree;
    tree.add(FakeProcess(100, QStringLiteral("wezterm-gui")));
    tree.add(FakeProcess(101, QStringLiteral("codex")).parent(100));
    EnvironmentMonitor monitor(tree.table(), std::make_shared<FakeWorkspace>());
    QStringList names;
    monitor.onTerminalApp = [&](Agent agent, const QString& name) {
        EXPECT_TRUE(QThread::currentThread() == QCoreApplication::instance()->thread());
        names.append(Agents::rawValue(agent) + QLatin1Char('=') + name);
    };
    monitor.detect(Agent::codex);
    // The tree holds no gemini process, yet detect must still answer, with the fallback name.
    monitor.detect(Agent::gemini);
    ASSERT_TRUE(waitUntil([&] { return names.size() == 2; }));
    // Sorting makes the check independent of which of the two answers arrives first.
    names.sort();
    EXPECT_EQ(names, QStringList({"codex=WezTerm", "gemini=Terminal"}));
}

TEST(EnvironmentMonitorTest, DetectAfterTheMonitorIsGoneDoesNothing)
{
    FakeProcTree tree;
    int calls = 0;
    {
        // The inner block destroys the monitor right after detect, while tree and calls outlive
        // it.
        EnvironmentMonitor monitor(tree.table(), std::make_shared<FakeWorkspace>());
        monitor.onTerminalApp = [&](Agent, const QString&) { ++calls; };
        monitor.detect(Agent::claude);
    }
    // Running the loop gives a late answer the chance to arrive; without it the count would be 0
    // in any case.
    processEventsFor(200ms);
    EXPECT_EQ(calls, 0);
}

TEST(EnvironmentMonitorTest, OutputLinesSplitIntoPromptsAndResponses)
{
    // An empty optional means the callback must stay silent, which differs from an empty string:
    // "user: " does report a prompt, with no text. Lines are trimmed and markers match in either
    // case, but ">" needs a space after it, so ">no space" is a response. Lengths are capped at
    // 120 for the log line, 100 for a prompt and 150 for a response: "> " plus 130 letters logs 2
    // + 118 characters and yields a prompt of 100.
    const struct {
        QString line;
        std::optional<QString> logLine, prompt, response;
    } cases[] = {
        {QStringLiteral("> fix the tests"), QStringLiteral("> fix the tests"), QStringLiteral("fix the tests"), {}},
        {QStringLiteral("  HUMAN:    hello  "), QStringLiteral("HUMAN:    hello"), QStringLiteral("hello"), {}},
        {QStringLiteral("user: "), QStringLiteral("user:"), QStringLiteral(""), {}},
        {QStringLiteral(">no space"), QStringLiteral(">no space"), {}, QStringLiteral(">no space")},
        {QStringLiteral("> user: both markers"), QStringLiteral("> user: both markers"), QStringLiteral("both markers"), {}},
        {QString(200, QLatin1Char('r')), QString(120, QLatin1Char('r')), {}, QString(150, QLatin1Char('r'))},
        {QStringLiteral("> ") + QString(130, QLatin1Char('p')), QStringLiteral("> ") + QString(118, QLatin1Char('p')),
         QString(100, QLatin1Char('p')), {}},
        {QStringLiteral("    "), {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        // No process is needed here, as the agent is passed in along with the line.
        EnvironmentMonitor monitor(std::make_shared<ProcessTable>(QStringLiteral("/nonexistent")),
                                   std::make_shared<FakeWorkspace>());
        std::optional<QString> logLine, prompt, response;
        monitor.onLastLogLine = [&](Agent a, const QString& s) { EXPECT_EQ(a, Agent::aider); logLine = s; };
        monitor.onLastPrompt = [&](Agent, const QString& s) { prompt = s; };
        monitor.onLastResponse = [&](Agent, const QString& s) { response = s; };
        monitor.recordOutputLine(c.line, Agent::aider);
        EXPECT_EQ(logLine, c.logLine);
        EXPECT_EQ(prompt, c.prompt);
        EXPECT_EQ(response, c.response);
    }
}
