// The phone's commands ask on worker threads which terminal shows a session. They read a copy of
// the session model that its changes keep current, and never wait for the main thread.
#include "app/SessionTerminalQueries.h"
#include "session/IslandViewModel.h"
#include "session/TerminalBindings.h"
#include "support/FakeAccessibilityTrust.h"
#include "support/FakeClock.h"
#include "support/FakeTtyDevice.h"
#include "support/FakeWorkspace.h"
#include "support/IslandModelServices.h"
#include "support/TempHome.h"
#include "terminal/TerminalInputInjector.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <future>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Fixture with a real session model on fake devices and a SessionTerminalQueries over its store,
// board and bindings. bind() changes the model on the main thread, and askOnAWorker() reads the
// result from another.
class SessionTerminalQueriesTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        model = std::make_unique<IslandViewModel>(std::make_shared<FakeAccessibilityTrust>(),
                                                  std::make_shared<FakeTtyDevice>(), workspace, clock,
                                                  SessionSources::standard(clock), services.provider, services.player);
        queries = std::make_unique<SessionTerminalQueries>(model->sessionStore(), model->permissionBoard(),
                                                           model->terminalBindings(), clock, injector);
    }

    void bind(const QString& sessionId, const QString& tty)
    {
        // Every binding uses the same working directory, so the terminal path is what sets the
        // sessions apart.
        model->terminalBindings().record(sessionId,
                                     {{QStringLiteral("terminal_tty"), tty},
                                      {QStringLiteral("cwd"), QStringLiteral("/home/dev/project")}},
                                     ConversationReader::AgentType::claude);
    }

    /// Asks on a worker while the main thread waits without running its loop.
    std::optional<QString> askOnAWorker(const QString& sessionId)
    {
        auto asked = std::async(std::launch::async, [&] { return queries->findTTYForSession(sessionId); });
        // wait_for() blocks without handling events, so a query that posted work to the main
        // thread and waited for it would time out here.
        EXPECT_EQ(asked.wait_for(5s), std::future_status::ready) << "the worker waited for the main thread";
        // Reached with work left only after that expectation has failed. Running the loop lets a
        // stuck worker finish, where get() alone would block for good.
        while (asked.wait_for(0s) != std::future_status::ready)
            QCoreApplication::processEvents();
        return asked.get();
    }

    // Members are built in this order and destroyed in reverse: the injector's initializer needs
    // `workspace` to exist, and `queries` goes before the injector and the model it was built
    // from.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
    IslandModelServices services;
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::unique_ptr<IslandViewModel> model;
    TerminalInputInjector injector{TerminalInputInjector::Dependencies::system(workspace)};
    std::unique_ptr<SessionTerminalQueries> queries;
};

}  // namespace

TEST_F(SessionTerminalQueriesTest, AWorkerReadsTheBindingsAsTheyAreNowWithoutWaiting)
{
    bind(QStringLiteral("s1"), QStringLiteral("/dev/pts/3"));
    EXPECT_EQ(askOnAWorker(QStringLiteral("s1")), QStringLiteral("/dev/pts/3"));

    // A later binding of another session takes the terminal over.
    bind(QStringLiteral("s2"), QStringLiteral("/dev/pts/3"));
    // The first session moves to another terminal after losing its old one, so a stale copy would
    // give the wrong answer for at least one of the two.
    bind(QStringLiteral("s1"), QStringLiteral("/dev/pts/4"));
    EXPECT_EQ(askOnAWorker(QStringLiteral("s2")), QStringLiteral("/dev/pts/3"));
    EXPECT_EQ(askOnAWorker(QStringLiteral("s1")), QStringLiteral("/dev/pts/4"));
    EXPECT_EQ(queries->findTTYForSession(QStringLiteral("s1")), QStringLiteral("/dev/pts/4")) << "on the main thread";

    // Only the model is destroyed; `queries` lives on and has to answer with no terminal, although
    // "s1" was bound a moment ago.
    model.reset();
    EXPECT_EQ(askOnAWorker(QStringLiteral("s1")), std::nullopt) << "the model is gone";
}
