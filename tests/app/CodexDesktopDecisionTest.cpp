// Decisions on Codex approvals reach the desktop app over its IPC socket: a press on the island's
// card and a phone's answer go through the app's decider, the uploader finds the thread and the
// pending call in the recorded rollout, and a stand-in of the desktop app takes the answer.

#include "agents/CodexRolloutFiles.h"
#include "agents/EventWatcher.h"
#include "app/CodexRemoteWiring.h"
#include "app/LocalPermissionDecisions.h"
#include "app/TerminalQuestionAnswering.h"
#include "backend/BackendMirror.h"
#include "platform/HeapTrim.h"
#include "platform/TtyDevice.h"
#include "session/IslandViewModel.h"
#include "session/PendingPermissionCards.h"
#include "session/PermissionBoard.h"
#include "session/PermissionDecider.h"
#include "session/PermissionHookLink.h"
#include "session/SessionStore.h"
#include "support/EventLoop.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeCodexDesktopApp.h"
#include "support/FakeSessionServices.h"
#include "support/FakeWorkspace.h"
#include "support/IslandModelServices.h"
#include "support/Recordings.h"
#include "support/TempHome.h"
#include "support/TestSettings.h"
#include "terminal/CodexDesktopIPCClient.h"
#include "terminal/TerminalInputInjector.h"
#include "ui/IslandPresenter.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QThreadPool>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

// The recorded Codex run whose escalated shell call waited for approval (refused in the run).
const QString kThread = QStringLiteral("01a27197-55d2-7342-a96b-b85dac9edfbf");
const QString kCallId = QStringLiteral("call_bb371224f6b14440");
const QString kDescription =
    QStringLiteral("Allow writing hello.txt outside the sandbox?\n$ echo hello > hello.txt && cat hello.txt");
const QString kCommandDecision = QStringLiteral("thread-follower-command-approval-decision");
// Lines of the recording that the test keeps; a larger number would bring in what the run wrote
// after the wait, when the call was no longer pending.
constexpr int kLinesWhileAsked = 13;

struct Case {
    const char* name;
    std::optional<QString> originator;  ///< none: a session run in a terminal
    bool fromPhone;
    bool appAnswers;
    const char* decision;     ///< sent to the desktop app; empty when nothing reaches it
    int beeps;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// messages in place of the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class CodexDesktopDecisionTest : public TempHomeTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        // The cache outlives a fixture, while each case uses the same thread id under its own
        // home, so a path left by an earlier case could be found for this one.
        CodexRolloutFiles::forgetCachedRolloutPaths();
        installPendingRollout();
        const QString socket = CodexDesktopIPCClient::defaultCodexIPCSocketPath();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(socket).path()));
        ASSERT_TRUE(QFile::setPermissions(QFileInfo(socket).path(),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        app = std::make_unique<FakeCodexDesktopApp>(socket);
        // The id 42 is expected back as requestId in the answer, which is how answersSent shows
        // that this very request was answered.
        const QJsonObject pending{{QStringLiteral("id"), 42},
                                  {QStringLiteral("method"), QStringLiteral("item/commandExecution/requestApproval")},
                                  {QStringLiteral("params"), QJsonObject{{QStringLiteral("itemId"), kCallId}}}};
        app->setBroadcasts({FakeCodexDesktopApp::snapshot(kThread, {pending})});

        PermissionDecider::Roads roads =
            PermissionDecider::Roads::standard(link, injector, workspace, noTerminalFound);
        // Swapped in before the roads are moved into the decider; afterwards the test has no hold
        // on them and the beeps would go uncounted.
        roads.beep = [this] { ++beeps; };
        decider = std::make_unique<PermissionDecider>(model, std::move(roads), clock);
        bindCodexDesktopIPCDecisions(uploader, *decider);
    }

    void TearDown() override
    {
        QThreadPool::globalInstance()->waitForDone();
        CodexRolloutFiles::forgetCachedRolloutPaths();
    }

    /// The rollout as it stood while the approval waited, where Codex files it.
    void installPendingRollout()
    {
        const QString name = QStringLiteral("rollout-2026-12-13T22-47-53-") + kThread + QStringLiteral(".jsonl");
        QFile recorded(agentRecording(QStringLiteral("codex-tui-deny/sessions/2026/12/13/") + name));
        ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
        QByteArray kept;
        // readLine keeps the line break, so the copy is the recording's first 13 lines byte for
        // byte. Past the end it returns an empty array: a shorter recording gives a shorter copy,
        // not a failure.
        for (int line = 0; line < kLinesWhileAsked; ++line)
            kept += recorded.readLine();
        rollout = tempHome.write(QStringLiteral(".codex/sessions/2026/12/13/") + name, kept);
    }

    /// The session waiting on its approval, and the card the island shows for it.
    PermissionInfo showCard(const std::optional<QString>& originator)
    {
        ConversationInfo session;
        session.sessionId = kThread;
        session.agentType = AgentType::codex;
        session.state = SessionState::permission;
        session.projectPath = QStringLiteral("/home/dev/project");
        session.projectName = QStringLiteral("project");
        session.sessionFile = rollout;
        session.originator = originator;
        session.lastModified = clock->now();
        model.sessionStore().setPublished({session});
        // The dedupKey becomes "Bash|call_bb371224f6b14440", which ties the card to the pending
        // call. The option keys matter too, since the test presses "1", the key of Yes.
        const PermissionInfo card{.tool = QStringLiteral("Bash"),
                                  .description = kDescription,
                                  .sessionId = kThread,
                                  .project = QStringLiteral("project"),
                                  .receivedAt = clock->now(),
                                  .agentType = AgentType::codex,
                                  .options = {{QStringLiteral("1"), QStringLiteral("Yes")},
                                              {QStringLiteral("2"), QStringLiteral("No")}},
                                  .dedupKey = QStringLiteral("Bash|") + kCallId};
        model.permissionBoard().cards().append(card);
        return card;
    }

    [[nodiscard]] QStringList answersSent() const
    {
        QStringList answers;
        for (const QJsonObject& request : app->requestsOf(kCommandDecision)) {
            const QJsonObject params = request.value(QStringLiteral("params")).toObject();
            // toInt gives 0 for an absent or non-numeric value, so an answer without its id reads
            // "0" and cannot match 42.
            answers << params.value(QStringLiteral("conversationId")).toString() + u' ' +
                           QString::number(params.value(QStringLiteral("requestId")).toInt()) + u' ' +
                           params.value(QStringLiteral("decision")).toString();
        }
        return answers;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    IslandModelServices services;
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    // Members are built in this order and destroyed in reverse: the model needs the clock,
    // workspace and services above it, and the link below needs the model's board and the watcher.
    IslandViewModel model{std::make_shared<FakeAccessibilityTrust>(), TtyDevice::system(), workspace, clock,
                          SessionSources::standard(clock), services.provider, services.player};
    EventWatcher watcher{EventWatcher::Limits{}, releaseFreedHeap};
    PermissionHookLink link{model.permissionBoard(), watcher};
    TerminalInputInjector injector{TerminalInputInjector::Dependencies::system(workspace)};
    TestSettings userSettings;
    BackendMirror uploader{BackendMirror::Environment{}, userSettings.manager, nullptr};
    std::unique_ptr<PermissionDecider> decider;
    std::unique_ptr<FakeCodexDesktopApp> app;
    QString rollout;
    int beeps = 0;
};

TEST_P(CodexDesktopDecisionTest, TheAnswerReachesTheDesktopAppsPendingApproval)
{
    const Case& c = GetParam();
    if (!c.appAnswers)
        app->setReply(kCommandDecision, FakeCodexDesktopApp::Reply{false, {}, QStringLiteral("no-client-found")});
    const PermissionInfo card = showCard(c.originator);

    bool finished = false;
    if (c.fromPhone) {
        // The phone's "deny" is expected to leave as "decline". The callback only marks the end
        // and ignores the result, which is judged by the request sent, the card and the beeps.
        decider->submitRemote(kThread, card.tool, card.description, QStringLiteral("deny"),
                              [&](PermissionDecider::RemoteResult) { finished = true; });
    } else {
        // These three objects live only in this block, so the wait for the press has to end inside
        // it.
        LocalPermissionDecisions decisions(*decider);
        TerminalQuestionAnswering answers(model.sessionStore(), model.permissionBoard(), [] { return nullptr; });
        IslandPresenter island(model, decisions, answers);
        island.decide(card.permissionKey(), QStringLiteral("1"));
        // value(0) on an emptied list gives a default row whose "busy" reads false, so the wait
        // ends both when the card is cleared and when it stays but is no longer busy, as after a
        // refusal.
        ASSERT_TRUE(waitUntil([&] { return !island.permissionCards()->rows().value(0).value("busy").toBool(); }, 10s));
        finished = true;
    }
    ASSERT_TRUE(waitUntil([&] { return finished; }, 10s));

    const QString expected = QString::fromLatin1(c.decision);
    // Comparing the whole list also catches a request sent twice. For the first row it holds one
    // entry, "01a27197-55d2-7342-a96b-b85dac9edfbf 42 accept".
    EXPECT_EQ(answersSent(), expected.isEmpty() ? QStringList() : QStringList{kThread + QStringLiteral(" 42 ") + expected});
    EXPECT_EQ(model.permissionBoard().cards().rows().isEmpty(), c.appAnswers) << "an answer the app took clears the card";
    EXPECT_EQ(beeps, c.beeps);
}

// The last two rows get the same refusal but differ in the originator: the desktop session ends
// without a beep, while the terminal session, whose answer neither the keystrokes nor the desktop
// app takes, ends with one.
const Case kCases[] = {
    {"DesktopSessionFromTheIsland", QStringLiteral("Codex Desktop"), false, true, "accept", 0},
    {"EditorSessionFromThePhone", QStringLiteral("codex_vscode"), true, true, "decline", 0},
    // No terminal shows the session, so its keystrokes fail and the desktop app is asked next.
    {"TerminalSessionWhoseKeystrokesFail", std::nullopt, false, true, "accept", 0},
    {"DesktopAppWithoutAWindow", QStringLiteral("codex-desktop"), false, false, "accept", 0},
    {"TerminalSessionNobodyTakes", std::nullopt, false, false, "accept", 1},
};

INSTANTIATE_TEST_SUITE_P(Roads, CodexDesktopDecisionTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
