// A phone prompt's delivery as a job of its own: the route that takes it and the row it writes,
// over real HTTP to a stand-in, and a job killed or dropped while the terminal holds it.

#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/MirrorParts.h"
#include "backend/PromptDeliveryJob.h"
#include "backend/RemoteCommandRows.h"

#include "CommandParts.h"
#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/FakeRemoteCommandRoutes.h"
#include "support/HttpStandIn.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Keeps each dispatched command as one "session command prompt" string, so a comparison of lists
// checks number, order and content together.
struct RecordingDeliveryHost : QuietDeliveryHost {
    void recordDispatchedCommand(const QString& sessionId, const QString& commandId, const QString& prompt) override
    {
        dispatched << sessionId + " " + commandId + " " + prompt;
    }
    QStringList dispatched;
};

class PromptDeliveryJobTest : public ::testing::Test {
protected:
    PromptDeliveryJobTest()
    {
        backend.answer("PATCH", "/rest/v1/remote_commands", {{.status = 204, .body = {}}});
        // Only "s1" has a terminal. A prompt for any other session finds none.
        routes->terminals.insert("s1", {"/dev/pts/7", std::nullopt});
        // Announcing goes through the mirror host and recording through the delivery host, so the
        // two are kept in separate lists.
        parts.fakeHost->onRemotePromptDispatched = [this](const QString& sessionId, const QString& prompt,
                                                    const std::optional<QString>&) {
            announced << sessionId + " " + prompt;
        };
    }

    // Each call makes a fresh job for the same command id. Tests take the job's future before
    // start() and read the result from that, so they need not touch the job once it has ended.
    [[nodiscard]] PromptDeliveryJob* job(const QString& sessionId, const std::optional<QString>& agent = "claude")
    {
        RemotePromptCommand command{.commandId = "cmd-1", .sessionId = sessionId, .prompt = "go on",
                                    .executionMode = "inject"};
        command.agentType = agent;
        return new PromptDeliveryJob(command, PromptDeliveryKind::deliver,
                                     {.routes = routes,
                                      .rows = rows,
                                      .host = deliveryHost,
                                      .mirrorHost = parts.host,
                                      .codexSessions = parts.codexSessions,
                                      .codexResumes = parts.codexResumes,
                                      .codexControl = nullptr,
                                      .sessionRows = parts.sessionRows},
                                     nullptr);
    }

    /// The bodies of the writes to the command's row.
    [[nodiscard]] QList<QJsonObject> rowWrites() const
    {
        QList<QJsonObject> writes;
        // Matches the start of the path, because the row's filter follows it in the address.
        for (const HttpStandIn::Request& request : backend.requests())
            if (request.method == "PATCH" && request.path.startsWith("/rest/v1/remote_commands"))
                writes << QJsonDocument::fromJson(request.body).object();
        return writes;
    }

    HttpStandIn backend;
    BackendClient client{QUrl(backend.baseUrl()), "anon", nullptr};
    FakeClock clock;
    AccountLink account{"desk", "Desk"};
    RemoteCommandRows rows{MirrorParts{.client = &client, .deviceId = "desk", .account = account, .clock = clock}};
    RecordingDeliveryHost deliveryHost;
    CommandParts parts{&client, clock};
    std::shared_ptr<FakeRemoteCommandRoutes> routes = std::make_shared<FakeRemoteCommandRoutes>();
    QStringList announced;
};

}  // namespace

TEST_F(PromptDeliveryJobTest, APromptTheTerminalTakesCompletesItsRowAndIsAnnounced)
{
    PromptDeliveryJob* delivery = job("s1");
    QFuture<std::optional<PromptDeliveryOutcome>> delivered = delivery->future();
    delivery->start();
    ASSERT_TRUE(waitUntil([&] { return delivered.isFinished(); }, 5s));
    // The future can finish with no outcome, as it does for a killed job, so this is checked
    // before the route is read.
    ASSERT_TRUE(delivered.result());
    EXPECT_EQ(delivered.result()->route, "terminal");
    ASSERT_EQ(rowWrites().size(), 1);
    EXPECT_EQ(rowWrites()[0]["status"].toString(), "completed");
    // The result column holds JSON as text: the request body is parsed once by rowWrites() and the
    // text inside it a second time here.
    EXPECT_EQ(QJsonDocument::fromJson(rowWrites()[0]["result"].toString().toUtf8())["message"].toString(),
              "Prompt injected to terminal");
    EXPECT_EQ(deliveryHost.dispatched, QStringList{"s1 cmd-1 go on"});
    // Waited for separately, since the announcement may follow the end of the delivery.
    EXPECT_TRUE(waitUntil([&] { return announced == QStringList{"s1 go on"}; }, 1s));
}

// "s2" has no terminal and its agent is "gemini", so no route takes the prompt. The job still ends
// with an outcome, only without a route, unlike a killed job, which has no outcome at all.
TEST_F(PromptDeliveryJobTest, APromptNoRouteTakesFailsItsRowWithoutARoute)
{
    PromptDeliveryJob* delivery = job("s2", "gemini");
    QFuture<std::optional<PromptDeliveryOutcome>> delivered = delivery->future();
    delivery->start();
    ASSERT_TRUE(waitUntil([&] { return delivered.isFinished(); }, 5s));
    ASSERT_TRUE(delivered.result());
    EXPECT_EQ(delivered.result()->route, std::nullopt);
    ASSERT_EQ(rowWrites().size(), 1);
    EXPECT_EQ(rowWrites()[0]["status"].toString(), "failed");
    EXPECT_EQ(rowWrites()[0]["error"].toString(), "No terminal found for session");
}

// Ends the job in the middle of an injection, first by a kill and then by deleting it. In both
// cases the injection itself runs on to its end, and what follows it must not write to the row.
TEST_F(PromptDeliveryJobTest, AJobKilledOrDroppedWhileTheTerminalHoldsItWritesNothingMore)
{
    routes->injectDuration = 300ms;
    for (const bool drop : {false, true}) {
        // Every injection of an earlier round has ended by now, so this also counts the ones
        // started: 0 in the first round and 1 in the second. Seeing more "inject" calls than this
        // means the current job's injection has begun.
        const qsizetype injectedBefore = routes->callsOf("injected").size();
        RemoteJobs running;
        PromptDeliveryJob* delivery = job("s1");
        running.track("cmd-1", delivery);
        QFuture<std::optional<PromptDeliveryOutcome>> delivered = delivery->future();
        bool finished = false;
        QObject::connect(delivery, &RemoteJob::finished, [&] { finished = true; });
        delivery->start();
        ASSERT_TRUE(waitUntil([&] { return routes->callsOf("inject").size() > injectedBefore; }, 5s));
        if (drop) {
            // The pointer is not used again after this; the rest of the round goes through the
            // future and `running`.
            delete delivery;
        } else {
            EXPECT_TRUE(running.kill("cmd-1"));
            EXPECT_TRUE(finished) << "a kill is announced at once";
        }
        // Deleting the job takes it off the list just as a kill does, without a separate call.
        EXPECT_EQ(running.runningCount(), 0);
        ASSERT_TRUE(waitUntil([&] { return delivered.isFinished(); }, 1s));
        // The future ends with no outcome and does not wait for the terminal to let go.
        EXPECT_EQ(delivered.result(), std::nullopt);
        // The terminal lets go; the flow comes back to a job that is killed or gone.
        ASSERT_TRUE(waitUntil([&] { return routes->callsOf("injected").size() > injectedBefore; }, 5s));
        waitUntil([] { return false; }, 200ms);
        EXPECT_TRUE(rowWrites().isEmpty()) << (drop ? "dropped" : "killed");
        EXPECT_TRUE(deliveryHost.dispatched.isEmpty());
        EXPECT_FALSE(running.kill("cmd-1")) << "nothing runs for the command any more";
    }
}
