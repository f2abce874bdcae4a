// A Codex approval reaches the island in time, through the app as it runs: the controller's
// transcript watcher on the home's Codex sessions folder, and the agent's terminal found in the
// process table and read from a private tmux server. A stand-in plays Codex's terminal interface
// with the recorded rollout and screens.

#include "agents/JsonlWatcher.h"
#include "app/AppController.h"
#include "backend/AuthManager.h"
#include "backend/BackendMirror.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "services/SleepManager.h"
#include "session/DoneCardQueue.h"
#include "session/IslandViewModel.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/SessionStore.h"
#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeKeychain.h"
#include "support/FakePowerAssertions.h"
#include "support/FakeUsageSnapshot.h"
#include "support/FakeWorkspace.h"
#include "support/Recordings.h"
#include "support/TempHome.h"
#include "support/TestSettings.h"
#include "support/TmuxInput.h"
#include "support/TmuxServer.h"
#include "ui/InstallOnboardingController.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const QString kSessionId = QStringLiteral("01a270a9-35ce-76c0-ac91-358373279a67");
const QString kRecordedRollout = QStringLiteral(
    "codex-tui/sessions/2026/12/13/rollout-2026-12-13T18-27-47-01a270a9-35ce-76c0-ac91-358373279a67.jsonl");
constexpr auto kCardDeadline = 1000ms;
/// A done card follows the rollout's next read, and a rollout is read at most once a second.
constexpr auto kDoneCardDeadline = 2000ms;

/// Every run of the recording names the same session, and an app finds every agent process on the
/// machine that names its session: two runs at once would each read the other's terminal. Held,
/// it keeps other test processes' runs out until it is dropped.
class RecordedSessionLock {
public:
    RecordedSessionLock()
        : m_fd(::open(QFile::encodeName(QDir::tempPath() + QStringLiteral("/vestibrook-tests-codex-recording.lock"))
                          .constData(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
    }
    ~RecordedSessionLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Q_DISABLE_COPY_MOVE(RecordedSessionLock)

    [[nodiscard]] bool acquire(std::chrono::milliseconds deadline)
    {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            QThread::msleep(20);
        }
        return m_fd >= 0;
    }

private:
    int m_fd;
};

/// When Codex writes the request: the pause after the turn's last write, and how long after the
/// request it draws the prompt.
struct RequestTiming {
    const char* name;
    std::chrono::milliseconds pause;
    std::chrono::milliseconds promptLag;
};

class CodexApprovalCardTest : public TempHomeTest, public ::testing::WithParamInterface<RequestTiming> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(recordingLock.acquire(240s)) << "another run of the recording holds its session";
        injector = TmuxInput::injector(server, workspace);
        QDir().mkpath(tempHome.path(QStringLiteral("project")));
        // Codex's settings are there, its sessions folder not yet: Codex makes it, as on its first run.
        QDir().mkpath(tempHome.path(QStringLiteral(".codex")));
        const QDateTime started = QDateTime::currentDateTime();
        rolloutPath = tempHome.path(QStringLiteral(".codex/sessions/%1/rollout-%2-%3.jsonl")
                                        .arg(started.toString(QStringLiteral("yyyy/MM/dd")),
                                             started.toString(QStringLiteral("yyyy-MM-ddThh-mm-ss")), kSessionId));
    }

    void TearDown() override
    {
        controller.reset();
        // A capture still running reads through the injector, which goes with the fixture.
        QThreadPool::globalInstance()->waitForDone();
        processEventsFor(50ms);
    }

    enum class Turn { written, firstOnReturn };

    /// Starts the agent in its pane; once its ready screen shows, it has written its session and
    /// the user's turn, or, for its first turn, writes them only on Return.
    void startAgent(std::chrono::milliseconds promptLag, Turn turn = Turn::written)
    {
        const QString command =
            QStringLiteral("exec -a codex /usr/bin/python3 \"$0\" \"$@\"");
        QStringList arguments{QStringLiteral("/bin/bash"), QStringLiteral("-c"), command,
                              QStringLiteral(VESTIBROOK_CODEX_STAND_IN), rolloutPath, agentRecording(kRecordedRollout),
                              tempHome.home(), tempHome.path(QStringLiteral("project")),
                              agentRecording(QStringLiteral("codex-tui/screens")), QString::number(promptLag.count()),
                              agentLog()};
        if (turn == Turn::firstOnReturn)
            arguments << QStringLiteral("first-turn");
        const auto started = server.newSession(arguments);
        ASSERT_TRUE(started);
        pane = *started;
        const auto ready = [](const QString& screen) { return screen.contains(QStringLiteral("OpenAI Codex")); };
        ASSERT_TRUE(ready(server.waitForScreen(pane.id, ready)));
    }

    /// The app over the test's home; the Codex detection and the screen poll read the private
    /// tmux server's panes, and find the agent's terminal in the process table.
    void launch()
    {
        auth = std::make_unique<AuthManager>();
        onboarding = std::make_unique<InstallOnboardingController>(
            *auth, InstallOnboardingController::Environment{.trust = std::make_shared<FakeAccessibilityTrust>(),
                                                            .workspace = workspace,
                                                            .clock = Clock::system()});
        auto dependencies = AppController::Dependencies::standard(
            {*auth, *onboarding, sleepManager, secrets.vault, *injector, workspace, usageSnapshot.gather()},
            Clock::system());
        dependencies.makeUploader = [this](QObject* parent) {
            return new BackendMirror(BackendMirror::Environment{}, userSettings.manager, parent);
        };
        controller = std::make_unique<AppController>(dependencies);
    }

    [[nodiscard]] bool sessionListed() const
    {
        const auto& sessions = controller->islandViewModel().sessionStore().published();
        return std::any_of(sessions.begin(), sessions.end(),
                           [](const ConversationReader::ConversationInfo& c) { return c.sessionId == kSessionId; });
    }

    [[nodiscard]] bool showsCard() const
    {
        const QList<PermissionInfo>& cards = controller->islandViewModel().permissionBoard().cards().rows();
        return std::any_of(cards.begin(), cards.end(), [](const PermissionInfo& card) {
            return card.sessionId == kSessionId && card.tool == QLatin1String("Bash");
        });
    }

    [[nodiscard]] bool showsDoneCard() const
    {
        const auto& queue = controller->islandViewModel().doneCards().cards();
        return std::any_of(queue.begin(), queue.end(), [](const ConversationReader::ConversationInfo& c) {
            return c.sessionId == kSessionId;
        });
    }

    void sendKey(const QString& key)
    {
        ASSERT_TRUE(server.tmux({QStringLiteral("send-keys"), QStringLiteral("-t"), pane.id, key}).succeeded());
    }

    /// Waits, until `deadline` after the agent logged `step`, for `shown`.
    [[nodiscard]] bool showsWithin(std::chrono::milliseconds deadline, const QString& step,
                                   const std::function<bool()>& shown) const
    {
        if (!waitUntil([&] { return loggedAt(step).has_value(); }, 5s))
            return false;
        const qint64 untilDeadline = *loggedAt(step) + deadline.count() - QDateTime::currentMSecsSinceEpoch();
        return waitUntil(shown, std::chrono::milliseconds(std::max<qint64>(untilDeadline, 0)));
    }

    [[nodiscard]] QString agentLog() const { return tempHome.path(QStringLiteral("agent.log")); }

    /// When the agent logged `step` ("ROLLOUT", "PROMPT"), in ms since 1970.
    [[nodiscard]] std::optional<qint64> loggedAt(const QString& step) const
    {
        const QStringList lines = TmuxInput::loggedLines(agentLog(), step);
        return lines.isEmpty() ? std::nullopt : std::optional(lines.first().toLongLong());
    }

    [[nodiscard]] static QString debugTrace()
    {
        QFile file(Paths::runtimeFile(QStringLiteral("vb-debug.log")).value_or(QString()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // First, so that it is dropped only once the agent and its terminal are gone.
    RecordedSessionLock recordingLock;
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    SleepManager sleepManager{std::make_shared<FakePowerAssertions>(), Clock::system()};
    FakeSecrets secrets;
    TestSettings userSettings;
    FakeUsageSnapshot usageSnapshot;
    TmuxServer server;
    std::unique_ptr<TerminalInputInjector> injector;
    TmuxServer::Pane pane;
    QString rolloutPath;
    std::unique_ptr<AuthManager> auth;
    std::unique_ptr<InstallOnboardingController> onboarding;
    std::unique_ptr<AppController> controller;
};

// The card is up within a second of the prompt, whether the request follows the turn's last
// write within the two seconds in which a rollout's parse hands back its last result, or later;
// and whether Codex draws the prompt with the request or a moment after it.
TEST_P(CodexApprovalCardTest, TheCardShowsWithinASecondOfThePrompt)
{
    launch();
    ASSERT_TRUE(waitUntil([&] { return controller->jsonlWatcher().isWatching(); }, 5s));
    startAgent(GetParam().promptLag);
    ASSERT_TRUE(waitUntil([&] { return sessionListed(); }, 10s)) << "the new rollout is read";
    processEventsFor(GetParam().pause);
    ASSERT_FALSE(showsCard());

    sendKey(QStringLiteral("Enter"));
    EXPECT_TRUE(showsWithin(kCardDeadline, QStringLiteral("PROMPT"), [&] { return showsCard(); }))
        << debugTrace().toStdString();
}

INSTANTIATE_TEST_SUITE_P(RequestTimings, CodexApprovalCardTest,
                         ::testing::Values(RequestTiming{"SoonAfterTheTurnsLastWrite", 1500ms, 0ms},
                                           RequestTiming{"SoonAfterTheTurnsLastWritePromptLagging", 1500ms, 400ms},
                                           RequestTiming{"WellAfterTheTurnsLastWritePromptLagging", 2500ms, 400ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// A session's first prompt: Codex makes its sessions folder and rollout only now, and the request
// follows the user's turn so closely that no read of the rollout sees the turn without it. The
// card comes within a second of the prompt; once answered, the card goes and the turn's done card
// follows the rollout's next read.
TEST_F(CodexApprovalCardTest, TheFirstTurnsCardAndDoneCardShowInTime)
{
    launch();
    ASSERT_TRUE(waitUntil([&] { return controller->jsonlWatcher().isWatching(); }, 5s));
    startAgent(1000ms, Turn::firstOnReturn);
    sendKey(QStringLiteral("Enter"));
    ASSERT_TRUE(showsWithin(kCardDeadline, QStringLiteral("PROMPT"), [&] { return showsCard(); }))
        << debugTrace().toStdString();

    sendKey(QStringLiteral("y"));
    EXPECT_TRUE(showsWithin(kDoneCardDeadline, QStringLiteral("ANSWERED"),
                            [&] { return !showsCard() && showsDoneCard(); }))
        << debugTrace().toStdString();
}

}  // namespace
