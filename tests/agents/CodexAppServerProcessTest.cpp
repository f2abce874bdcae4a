#include "agents/CodexAppServerConnection.h"
#include "agents/CodexAppServerProcess.h"
#include "agents/CodexAppServerTransport.h"

#include "support/EventLoop.h"

#include <QPointer>
#include <QProcess>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

QProcess* startShell(const QString& script, QObject* parent)
{
    auto* process = new QProcess(parent);
    process->start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    return process->waitForStarted(5000) ? process : nullptr;
}

}  // namespace

// Closing a connection never waits for its server on the main thread: the server is told to
// stop, and its object goes once it has ended, though the connection is deleted at once.
TEST(CodexAppServerProcessTest, ClosingAConnectionLetsItsServerEndWithoutWaiting)
{
    QObject owner;
    QPointer<QProcess> server = startShell(QStringLiteral("exec sleep 30"), &owner);
    ASSERT_TRUE(server);
    auto* connection = new CodexAppServerConnection(new CodexAppServerStdioTransport(server), &owner);
    connection->adoptServer(server);

    delete connection;
    ASSERT_TRUE(server) << "still there: its end has not been seen yet";
    EXPECT_EQ(server->state(), QProcess::Running) << "nobody waited for it";
    EXPECT_TRUE(waitUntil([&] { return server.isNull(); }));
}

TEST(CodexAppServerProcessTest, AServerThatIgnoresTheRequestIsKilledAfterTheGrace)
{
    QObject owner;
    QPointer<QProcess> server = startShell(QStringLiteral("trap '' TERM; echo ignoring; exec sleep 30"), &owner);
    ASSERT_TRUE(server);
    ASSERT_TRUE(waitUntil([&] { return server->canReadLine(); })) << "the trap is set";
    CodexAppServerProcess::stopServer(server, 50ms);
    EXPECT_TRUE(waitUntil([&] { return server.isNull(); }));
}
