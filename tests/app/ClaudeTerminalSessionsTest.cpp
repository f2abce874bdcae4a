// The Claude terminal flow over fakes: which outcome each turn of events writes.
#include "app/ClaudeTerminalSessions.h"

#include "terminal/ClaudeTerminalReadiness.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;

namespace {

// One fixed screen serves both capture fakes: an input line between two rules, with the shortcuts
// hint below. As it never changes, a test delays a terminal through the process check, not through
// the screen.
const QString readyScreen = QStringLiteral("────\n❯ \n────\n  ? for shortcuts\n");

// GoogleTest builds a new fixture for each test, so the counters, the lists and the clock start
// afresh. Within one test they are shared by every object that make() returns.
class ClaudeTerminalSessionsTest : public ::testing::Test {
protected:
    // The fakes capture this and read the members when they are called, so a test may change a
    // member after make() and the existing object sees it. The returned object must not outlive
    // the fixture. A test that asks for openedTerminal keeps one object for the run and the
    // lookup.
    std::unique_ptr<ClaudeTerminalSessions> make()
    {
        ClaudeTerminalReadiness::Dependencies ready;
        ready.captureScreen = [](const QString&) { return std::optional(readyScreen); };
        ready.claudeRunsOnTTY = [this](const QString& tty, const QString&, bool) {
            // The counter goes up on every check, whichever tty is asked about, so the first
            // claudeAfterChecks checks answer no even for a tty in claudeTTYs. With the default 0
            // the first check already counts.
            return ClaudeTerminalReadiness::ProcessCheck{++checks > claudeAfterChecks && claudeTTYs.contains(tty), {}};
        };
        // Both key presses report failure, and runs still complete on the ready screen, so no test
        // here depends on a successful key press.
        ready.pressEnter = [](const QString&) { return false; };
        ready.pressEnterVisibly = [](const QString&) { return false; };
        ready.recoverFromTranscriptPager = [](const QString&, const QString&) {};
        ready.publishTuiState = [](const QString&, const std::optional<TuiState>&) {};
        ready.pause = [](std::chrono::milliseconds) {};
        // Readiness gets the real steady clock and a pause that does nothing. Only the pause and
        // the clock in deps below move and read the fixture's time.
        ready.now = [] { return std::chrono::steady_clock::now(); };
        ready.log = [](const QString&) {};

        ClaudeTerminalSessions::Dependencies deps;
        deps.findClaudeBinary = [this](const std::optional<QString>&) { return claudeBinary; };
        deps.copyToPasteboard = [this](const QString& text) { copied << text; };
        // The path comes back as given, so the folder in the request is the one the flow works
        // with.
        deps.resolveSessionContext = [](const QString&, const std::optional<QString>& path) { return path; };
        deps.resolveClaudeSessionId = [](const QString& id) { return id; };
        deps.claudeAgentRecord = [this](const QString&) { return agentRecord; };
        deps.openClaudeInTerminal = [this](const ClaudeTerminalLaunch::Options& options) {
            // The options are recorded before the answer is given, so an empty launches list
            // proves that no terminal was asked for.
            launches << options;
            return launched;
        };
        deps.resolveSessionTTY = [this](const QString&, const std::optional<QString>&) { return resolvedTTY; };
        deps.readiness = std::make_shared<ClaudeTerminalReadiness>(std::move(ready));
        deps.captureScreen = [](const QString&) { return std::optional(readyScreen); };
        deps.injectPrompt = [this](const QString&, const QString& tty, const QString&) {
            typedInto << tty;
            return true;
        };
        deps.ttyRunsClaude = [this](const QString& tty) { return runningClaude.contains(tty); };
        deps.claudeWorksInFolder = [this](const QString& folder) { return claudeFolders.contains(folder); };
        // The first sessionAfterSearches searches find nothing and later ones return the whole
        // list. With 2, searches one and two are empty and the third finds the conversations.
        deps.recentConversations = [this] { return ++sessionSearches > sessionAfterSearches ? conversations : QList<ConversationInfo>(); };
        // A pause returns at once and moves the fake clock by its length. Tests therefore run
        // without waiting, and durations come out exact: three pauses of 350 ms give 1050 ms.
        deps.pause = [this](std::chrono::milliseconds duration) {
            pauses << duration;
            now = now.addMSecs(duration.count());
        };
        deps.now = [this] { return now; };
        deps.log = [this](const QString& line) { logLines << line; };
        return std::make_unique<ClaudeTerminalSessions>(std::move(deps));
    }

    // The time is an offset from start, and a negative one puts the conversation before the
    // launch.
    ConversationInfo conversation(const QString& id, int secondsFromStart, const QString& lastPrompt,
                                  AgentType agent = AgentType::claude) const
    {
        ConversationInfo info;
        info.sessionId = id;
        info.agentType = agent;
        info.lastModified = start.addSecs(secondsFromStart);
        info.lastUserMessage = lastPrompt;
        info.projectPath = QStringLiteral("/p");
        return info;
    }

    const QDateTime start = QDateTime::currentDateTime();
    // This must stay declared below start, because members are initialised in order of declaration
    // and this one copies start.
    QDateTime now = start;
    std::optional<QString> claudeBinary = QStringLiteral("/bin/claude");
    QStringList copied;
    QSet<QString> claudeFolders;
    std::optional<QJsonObject> agentRecord;
    ClaudeTerminalLaunch::Result launched{.tty = QStringLiteral("/dev/pts/5")};
    // Empty by default, so the tty named by the launch is the only candidate unless a test sets
    // this.
    std::optional<QString> resolvedTTY;
    // This set answers the readiness check before typing, while runningClaude answers the separate
    // question asked when a new session id takes the terminal. Keeping them apart lets a test
    // accept the prompt and still refuse the new id.
    QSet<QString> claudeTTYs{QStringLiteral("/dev/pts/5")};
    QSet<QString> runningClaude{QStringLiteral("/dev/pts/5")};  ///< when a new session id takes the terminal
    int checks = 0;
    int claudeAfterChecks = 0;
    QList<ConversationInfo> conversations;
    int sessionSearches = 0;
    int sessionAfterSearches = 0;
    QList<ClaudeTerminalLaunch::Options> launches;
    QStringList typedInto;
    QList<std::chrono::milliseconds> pauses;
    QStringList logLines;
};

// Claude works in the session's folder, yet no terminal was proven the session's: it may be open
// there, and a second terminal resuming it would fork it.
TEST_F(ClaudeTerminalSessionsTest, ASessionThatMayBeOpenInAnUnidentifiedTerminalIsNotResumedElsewhere)
{
    claudeFolders << QStringLiteral("/home/dev/project");
    // With the binary gone as well, the refusal has to come from the folder check. The empty
    // clipboard list below shows that the install command was not offered instead.
    claudeBinary.reset();
    const RemoteRouteOutcome refused = make()->run(
        {.sessionId = QStringLiteral("s1"), .prompt = QStringLiteral("hi"), .projectPath = QStringLiteral("/home/dev/project")});
    EXPECT_FALSE(refused.completed);
    EXPECT_TRUE(refused.text.startsWith(
        QStringLiteral("Vestibrook could not find the terminal of this Claude session on this computer, so the prompt was not sent. "
                       "Claude is running in /home/dev/project")))
        << refused.text.toStdString();
    EXPECT_TRUE(launches.isEmpty());
    EXPECT_TRUE(typedInto.isEmpty());
    EXPECT_TRUE(copied.isEmpty()) << "claude is installed: it runs";

    claudeBinary = QStringLiteral("/bin/claude");
    conversations = {conversation(QStringLiteral("new"), 1, QStringLiteral("hi"))};
    EXPECT_EQ(make()->run({.sessionId = QStringLiteral("s1"), .prompt = QStringLiteral("hi"),
                           .projectPath = QStringLiteral("/home/dev/project"), .resumeExisting = false})
                  .text,
              QStringLiteral("launched:new"))
        << "a new session forks nothing";
    // The folder is not in claudeFolders, so the same id that was refused above now goes through
    // the launch and gets its prompt.
    EXPECT_TRUE(make()->run({.sessionId = QStringLiteral("s1"), .prompt = QStringLiteral("hi"),
                             .projectPath = QStringLiteral("/home/dev/other")})
                    .completed)
        << "no Claude in that folder: the session is resumed";
}

TEST_F(ClaudeTerminalSessionsTest, OnlyAMissingClaudePutsTheInstallCommandOnTheClipboard)
{
    claudeBinary.reset();
    const RemoteRouteOutcome missing = make()->run({.sessionId = QStringLiteral("s1"), .prompt = QStringLiteral("hi")});
    EXPECT_FALSE(missing.completed);
    EXPECT_EQ(missing.text, QStringLiteral("Claude is not installed on this computer yet. Vestibrook copied the install command "
                                           "to the clipboard: open a terminal and paste npm install -g "
                                           "@anthropic-ai/claude-code, then send the prompt again."));
    EXPECT_EQ(copied, QStringList{ClaudeTerminalSessions::installCommand});
    EXPECT_TRUE(launches.isEmpty());
}

TEST_F(ClaudeTerminalSessionsTest, ABackgroundAgentIsNotResumedButANewSessionStillStarts)
{
    // The mixed case is deliberate input: the kind must be recognised whatever its case, and the
    // message shows it in lower case.
    agentRecord = QJsonObject{{QStringLiteral("kind"), QStringLiteral("BackGround")}};
    const RemoteRouteOutcome refused = make()->run({.sessionId = QStringLiteral("s1"), .prompt = QStringLiteral("hi")});
    EXPECT_EQ(refused.text, QStringLiteral("Session is running as a background agent (status: background). Open Terminal, "
                                           "run `claude agents`, attach to \"s1\", then resend from mobile."));
    EXPECT_FALSE(refused.completed);
    // A refusal carries a duration too. The test asks only that there is one, not how long it is.
    EXPECT_TRUE(refused.durationMs);
    EXPECT_TRUE(launches.isEmpty());

    // The agent record is still set here, so resumeExisting = false is what lets this launch pass.
    conversations = {conversation(QStringLiteral("new"), 1, QStringLiteral("hi"))};
    const RemoteRouteOutcome started =
        make()->run({.sessionId = QStringLiteral("s1"), .prompt = QStringLiteral("hi"), .resumeExisting = false});
    EXPECT_EQ(started.text, QStringLiteral("launched:new"));
}

TEST_F(ClaudeTerminalSessionsTest, TheLaunchedTerminalIsPreferredAndALateOneGetsAMomentMore)
{
    // Both terminals run Claude, so the choice of /dev/pts/5 comes from preference and not from a
    // failed check. The name lacks the /dev/ prefix, which has been added by the time the prompt
    // is typed further down.
    resolvedTTY = QStringLiteral("pts/8");
    claudeTTYs << QStringLiteral("/dev/pts/8");
    auto sessions = make();
    EXPECT_TRUE(sessions->run({.sessionId = QStringLiteral("s1"), .prompt = QStringLiteral("hi")}).completed);
    EXPECT_EQ(typedInto, QStringList{QStringLiteral("/dev/pts/5")});
    EXPECT_TRUE(pauses.isEmpty());
    EXPECT_EQ(sessions->openedTerminal(QStringLiteral("s1"))->tty, QStringLiteral("/dev/pts/5"));

    // The launch now names no tty, which leaves the resolved one as the candidate.
    launched = {};
    // The limit is relative to the checks already made, so exactly the next two fail and the third
    // succeeds. That gives two waits of 250 ms, then the extra 400 ms for a terminal found late.
    // The first run found its terminal at once and paused for neither.
    claudeAfterChecks = checks + 2;
    typedInto.clear();
    EXPECT_EQ(make()->run({.sessionId = QStringLiteral("s1"), .prompt = QStringLiteral("hi")}).text,
              QStringLiteral("Prompt sent via Claude terminal"));
    EXPECT_EQ(typedInto, QStringList{QStringLiteral("/dev/pts/8")});
    EXPECT_EQ(pauses, (QList<std::chrono::milliseconds>{250ms, 250ms, 400ms}));
}

TEST_F(ClaudeTerminalSessionsTest, AnOpenedTerminalIsForgottenSixHoursAfterItsLastUse)
{
    constexpr qint64 lifetime = SessionTerminalResolver::openedTerminalLifetimeSeconds;
    auto sessions = make();
    ASSERT_TRUE(sessions->run({.sessionId = QStringLiteral("used"), .prompt = QStringLiteral("hi")}).completed);
    ASSERT_TRUE(sessions->run({.sessionId = QStringLiteral("idle"), .prompt = QStringLiteral("hi")}).completed);
    // Neither run paused, so both entries date from start. Marking one at lifetime - 60 moves its
    // last valid second to 2 * lifetime - 60, while the other still ends at lifetime.
    now = start.addSecs(lifetime - 60);
    sessions->markTerminalUsed(QStringLiteral("used"));
    sessions->markTerminalUsed(QStringLiteral("never-opened"));

    now = start.addSecs(lifetime);
    EXPECT_TRUE(sessions->openedTerminal(QStringLiteral("idle"))) << "exactly the lifetime is still within it";
    // The lookup one second earlier succeeded and yet did not extend the entry: reading a terminal
    // does not count as using it.
    now = start.addSecs(lifetime + 1);
    EXPECT_FALSE(sessions->openedTerminal(QStringLiteral("idle")));
    EXPECT_FALSE(sessions->openedTerminal(QStringLiteral("never-opened"))) << "a use names only a remembered terminal";
    now = start.addSecs(2 * lifetime - 60);
    EXPECT_EQ(sessions->openedTerminal(QStringLiteral("used"))->tty, QStringLiteral("/dev/pts/5"));
    now = now.addSecs(1);
    EXPECT_FALSE(sessions->openedTerminal(QStringLiteral("used")));
}

TEST_F(ClaudeTerminalSessionsTest, ATerminalWithoutClaudeIsGivenUpAfterFiftyLooks)
{
    claudeTTYs.clear();
    const RemoteRouteOutcome outcome = make()->run({.sessionId = QStringLiteral("s1"), .prompt = QStringLiteral("hi")});
    EXPECT_EQ(outcome.text, QStringLiteral("Claude terminal opened, but Vestibrook could not identify its TTY"));
    // Pauses fall only between looks, so there is one fewer than there are passes: no wait follows
    // the last failed look.
    EXPECT_EQ(pauses.size(), ClaudeTerminalSessions::ttySearchPasses - 1);
    EXPECT_TRUE(typedInto.isEmpty());
}

TEST_F(ClaudeTerminalSessionsTest, TheNewestMatchingConversationIsTheNewSession)
{
    // Each entry tests one rule. The first is three seconds before the launch, the second belongs
    // to another agent, and the last is the newest of all but has a different prompt. The expected
    // one is newer than "existing", and its prompt only begins with the text sent, so equality is
    // not required.
    conversations = {conversation(QStringLiteral("too-old"), -3, QStringLiteral("Build it")),
                     conversation(QStringLiteral("codex"), 5, QStringLiteral("Build it"), AgentType::codex),
                     conversation(QStringLiteral("existing"), 1, QStringLiteral("Build it")),
                     conversation(QStringLiteral("created"), 2, QStringLiteral("Build it now please")),
                     conversation(QStringLiteral("other"), 9, QStringLiteral("Something else"))};
    // Three empty searches cost three pauses of 350 ms, and the fourth finds the list. Hence the
    // duration of 1050 in the expected outcome, whose conversation is index 3, the created one.
    sessionAfterSearches = 3;
    auto sessions = make();
    const RemoteRouteOutcome outcome =
        sessions->run({.sessionId = QStringLiteral("s1"), .prompt = QStringLiteral("Build it now"), .resumeExisting = false});
    EXPECT_EQ(outcome, (RemoteRouteOutcome{true, QStringLiteral("launched:created"), 1050, conversations[3]}));
    EXPECT_EQ(pauses, (QList<std::chrono::milliseconds>{350ms, 350ms, 350ms}));
    EXPECT_TRUE(sessions->openedTerminal(QStringLiteral("created"))) << "later prompts to the new id reach the terminal";
    EXPECT_FALSE(launches.value(0).resume);

    // With nothing to find, the search gives up, and the text still says that the prompt was sent,
    // since only the new id is unknown.
    conversations.clear();
    sessionAfterSearches = 0;
    EXPECT_EQ(make()->run({.sessionId = QStringLiteral("s1"), .prompt = QStringLiteral("x"), .resumeExisting = false}).text,
              QStringLiteral("Claude terminal prompt was sent, but Vestibrook could not identify the new session yet"));
}

TEST_F(ClaudeTerminalSessionsTest, TheNewSessionTakesTheLaunchedTerminalOverFromItsStart)
{
    conversations = {conversation(QStringLiteral("created"), 1, QStringLiteral("Build it"))};
    conversations[0].projectPath = QStringLiteral("/p/app");
    // The third search succeeds after two pauses, 2 * 350 = 700 ms, which is the lastSeen offset
    // expected for the new id below.
    sessionAfterSearches = 2;
    auto sessions = make();
    // The folder is written with a dot part and a trailing slash, while the entry remembered for
    // s1 holds the plain /p/app.
    ASSERT_EQ(sessions->run({.sessionId = QStringLiteral("s1"), .prompt = QStringLiteral("Build it"),
                             .projectPath = QStringLiteral("/p/./app/"), .resumeExisting = false})
                  .text,
              QStringLiteral("launched:created"));

    // This local hides the fixture member of the same name. Its last time is still start, so
    // handing the terminal to the new id did not refresh the entry of s1.
    const auto launched = sessions->openedTerminal(QStringLiteral("s1"));
    ASSERT_TRUE(launched) << "the launch's own id keeps its entry";
    EXPECT_EQ(*launched, (SessionTerminalResolver::OpenedClaudeTerminal{QStringLiteral("/dev/pts/5"), QStringLiteral("/p/app"),
                                                                        start, QStringLiteral("Claude"), start}));
    const auto created = sessions->openedTerminal(QStringLiteral("created"));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->tty, QStringLiteral("/dev/pts/5"));
    EXPECT_EQ(created->startedAt, start) << "the terminal started with the launch";
    EXPECT_EQ(created->lastSeen, start.addMSecs(700)) << "seen when it took the new id";
    EXPECT_EQ(created->agentType, QStringLiteral("Claude"));
    EXPECT_TRUE(logLines.contains(QStringLiteral("aliased Claude terminal tty source=s1 target=created")));
}

TEST_F(ClaudeTerminalSessionsTest, ATerminalThatNoLongerRunsClaudeTakesNoNewSessionId)
{
    conversations = {conversation(QStringLiteral("created"), 1, QStringLiteral("Build it"))};
    // The tty stays in claudeTTYs, so the prompt is still typed and the run reports the new
    // session. Only the step that remembers the terminal under the new id is refused.
    runningClaude.clear();
    auto sessions = make();
    EXPECT_EQ(sessions->run({.sessionId = QStringLiteral("s1"), .prompt = QStringLiteral("Build it"), .resumeExisting = false}).text,
              QStringLiteral("launched:created"));
    EXPECT_FALSE(sessions->openedTerminal(QStringLiteral("created")));
    EXPECT_TRUE(logLines.contains(QStringLiteral("aliased Claude terminal tty source=s1 target=created")))
        << "the line says an alias was asked for, stored or not";

    logLines.clear();
    // Claude runs in the terminal again, so the empty source id is now the only reason for no
    // alias. This time not even the log line is written.
    runningClaude << QStringLiteral("/dev/pts/5");
    EXPECT_EQ(sessions->run({.sessionId = QString(), .prompt = QStringLiteral("Build it"), .resumeExisting = false}).text,
              QStringLiteral("launched:created"));
    EXPECT_FALSE(sessions->openedTerminal(QString())) << "no id, nothing remembered";
    EXPECT_FALSE(logLines.contains(QStringLiteral("aliased Claude terminal tty source= target=created")));
}

TEST_F(ClaudeTerminalSessionsTest, AnEmptyLastPromptMatchesAnyPrompt)
{
    // One second before the launch is still accepted, whereas the search test above rejects three
    // seconds. The empty prompt is tried on both sides, first in the conversation and then in the
    // request.
    EXPECT_TRUE(ClaudeTerminalSessions::matchesLaunchedClaudeSession(conversation("a", -1, QString()), start, "Build"));
    EXPECT_TRUE(ClaudeTerminalSessions::matchesLaunchedClaudeSession(conversation("a", 0, "Anything"), start, QString()));
    // The time is the same as in the accepted case above, so the differing prompt alone causes the
    // rejection.
    EXPECT_FALSE(ClaudeTerminalSessions::matchesLaunchedClaudeSession(conversation("a", 0, "Other"), start, "Build"));
}

}  // namespace
