/*
 * Destroys a TurnsSync while its first write waits for an answer, then lets the answer come and
 * checks that the coroutine ends without sending more. The local server never replies by itself,
 * so the test decides what happens between request and answer.
 */
#include "backend/AccountLink.h"
#include "backend/BackendClient.h"
#include "backend/MirrorParts.h"
#include "backend/SessionRowMirror.h"
#include "backend/TurnsSync.h"

#include "support/EventLoop.h"
#include "support/FakeClock.h"
#include "support/Recordings.h"
#include "support/TempHome.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ConversationReader::AgentType;
using ConversationReader::ConversationInfo;
using ConversationReader::SessionState;

namespace {

/// A backend that takes requests and answers them only when told, so a test can act while a
/// write is on its way.
class HeldBackend : public QObject {
public:
    HeldBackend()
    {
        // No port is given, so the system picks a free one; url() can only tell it after this
        // call.
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                m_sockets << socket;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { m_received += socket->readAll(); });
            }
        });
    }

    [[nodiscard]] QUrl url() const { return QUrl("http://127.0.0.1:" + QString::number(m_server.serverPort())); }
    // A request counts as soon as its request line has arrived, even if its body is still on the
    // way.
    [[nodiscard]] qsizetype requests() const { return m_received.count(" HTTP/1.1\r\n"); }
    /// Answers every request so far as written.
    void answerAll()
    {
        for (QTcpSocket* socket : std::as_const(m_sockets))
            socket->write("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]");
    }

private:
    QTcpServer m_server;
    // Not owned here: each socket is a child of m_server and is deleted with it.
    QList<QTcpSocket*> m_sockets;
    QByteArray m_received;
};

struct NoCommands : TurnsSync::Host {
    std::optional<QString> takeDispatchedCommand(const QString&, const QString&) override { return std::nullopt; }
};

}  // namespace

TEST(TurnsSyncTest, ARunWhoseOwnerWentWhileItsWriteWasOutStopsWhenTheAnswerComes)
{
    TempHome home;
    HeldBackend backend;
    BackendClient client(backend.url(), "anon-key", nullptr, nullptr);
    FakeClock clock(QDateTime::currentDateTimeUtc());
    AccountLink account("desk", "Desk");
    account.adopt("acct");
    SessionRowMirror sessionRows;
    NoCommands commands;
    const MirrorParts parts{.client = &client, .deviceId = "desk", .account = account, .clock = clock};
    auto turns = std::make_unique<TurnsSync>(parts, 1s, sessionRows, commands);
    const ConversationInfo finished{
        .sessionFile = agentRecording("claude-print/transcripts/-home-dev-project/fc179327-4626-4200-9cca-6f8cb8524db0.jsonl"),
        .sessionId = "fc179327-4626-4200-9cca-6f8cb8524db0",
        .state = SessionState::completed,
        .agentType = AgentType::claude};

    // The coroutine runs up to its first wait right here. The task is held apart from turns, so
    // its end can still be seen once turns is gone.
    QCoro::Task<> run = turns->sync({finished}, false, 5, false);
    ASSERT_TRUE(waitUntil([&] { return backend.requests() == 1; }, 5s)) << "the turns' write goes out";
    turns.reset();
    backend.answerAll();

    ASSERT_TRUE(waitUntil([&] { return run.isReady(); }, 5s));
    // A second request would need a moment to arrive, so the loop runs on before the count is
    // checked.
    processEventsFor(100ms);
    // Had it gone on, it would have recorded the write in a ledger that is gone and asked for
    // the stale turns' delete.
    EXPECT_EQ(backend.requests(), 1);
}
