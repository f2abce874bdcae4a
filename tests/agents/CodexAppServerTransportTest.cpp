/*
 * Checks which addresses CodexAppServerConnection::open() accepts and how a connection treats what
 * it receives over a WebSocket. The first test runs the server in the same thread as the client,
 * and its handler plays the other side of the handshake. Both sides need the event loop, so the
 * waits go through QCoro::waitFor() and waitUntil(). The second test lists addresses that must be
 * refused with a fixed error text.
 */
#include "agents/CodexAppServerConnection.h"

#include "support/EventLoop.h"
#include "support/TempHome.h"

#include <QJsonDocument>
#include <QWebSocket>
#include <QWebSocketServer>

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using CodexAppServerTransportTest = TempHomeTest;

}  // namespace

TEST_F(CodexAppServerTransportTest, AServerOnALoopbackPortIsReachedOverWebSocketWithTextAndBinaryMessages)
{
    // Where a terminal interface found after a restart was attached: a loopback ws:// port.
    QWebSocketServer server(QStringLiteral("stand-in"), QWebSocketServer::NonSecureMode);
    // Port 0 lets the system pick a free port, which serverPort() gives back for the address
    // below.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QStringList heard;
    std::unique_ptr<QWebSocket> peer;
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        // The socket is a child of the server. As peer is declared after server it is destroyed
        // first, so the socket is not deleted twice.
        peer.reset(server.nextPendingConnection());
        QObject::connect(peer.get(), &QWebSocket::textMessageReceived, [&heard, &peer](const QString& text) {
            heard << text;
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            if (message["method"] != "initialize")
                return;
            peer->sendTextMessage(QStringLiteral("not json"));  // dropped, the connection goes on
            peer->sendBinaryMessage(R"({"method":"configWarning","params":{}})");
            peer->sendTextMessage(R"({"id":1,"result":{"userAgent":"x"}})");
        });
    });
    const QString address = QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort());
    const auto opened = QCoro::waitFor(CodexAppServerConnection::open(address, nullptr));
    ASSERT_TRUE(opened.connection) << opened.error.toStdString();
    std::unique_ptr<CodexAppServerConnection> connection(opened.connection);
    QStringList methods;
    QObject::connect(connection.get(), &CodexAppServerConnection::messageReceived,
                     [&](const QJsonObject& message) { methods << message["method"].toString(); });

    // A result that tests true is an error, here as with send() at the end of the test.
    EXPECT_FALSE(QCoro::waitFor(connection->initialize()));
    ASSERT_TRUE(waitUntil([&] { return heard.size() == 2; }));
    EXPECT_EQ(QJsonDocument::fromJson(heard[1].toUtf8()).object(), QJsonObject({{"method", "initialized"}}));
    // The empty entry is the reply to initialize, which has no method: replies pass through this
    // signal too.
    EXPECT_EQ(methods, QStringList({"configWarning", ""}));

    peer->close();
    ASSERT_TRUE(waitUntil([&] { return !connection->isOpen(); }));
    EXPECT_TRUE(connection->send({{"method", "late"}}));
}

TEST_F(CodexAppServerTransportTest, AddressesOtherUsersCouldHoldAreNeverDialled)
{
    for (const QString& address : {QStringLiteral("ws://192.0.2.1:80"), QStringLiteral("wss://127.0.0.1:4500"),
                                   QStringLiteral("unix:///tmp/codex.sock"), QStringLiteral("unix://"),
                                   QStringLiteral("stdio://"), QStringLiteral("http://127.0.0.1:4500")}) {
        const auto opened = QCoro::waitFor(CodexAppServerConnection::open(address, nullptr, 200ms));
        EXPECT_FALSE(opened.connection) << address.toStdString();
        EXPECT_EQ(opened.error, "not an address of this user's own") << address.toStdString();
    }
}
