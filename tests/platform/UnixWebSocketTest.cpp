/*
 * Drives a WebSocket client over a real Unix socket against a scripted peer and checks handshake,
 * messages, closing and failures. Each test hands start() a script, which plays the server's side
 * on another thread and can record what it received through note(). The client's signals fill
 * counters and lists that the test reads while waitUntil() runs the event loop. The two sides
 * finish independently, so a test that reads both waits for both, or for an event that follows the
 * peer's note.
 */
#include "platform/UnixWebSocket.h"

#include "support/EventLoop.h"
#include "support/ScriptedSocketServer.h"
#include "support/TempHome.h"

#include <QtEndian>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// A close frame's payload begins with the code in network byte order: 1001 is 0x03E9 and becomes
// the bytes 03 E9.
QByteArray closePayload(quint16 code)
{
    QByteArray payload(2, Qt::Uninitialized);
    qToBigEndian(code, payload.data());
    return payload;
}

/// A client socket with everything it reported, against a scripted server on a real Unix socket.
class UnixWebSocketTest : public TempHomeTest {
protected:
    // The server is created before open() is called, and the signals are connected before it too,
    // so that none is missed. Whatever a script shares with the test must be atomic or go through
    // note(), since the two run on different threads.
    void start(ScriptedSocketServer::Script script, UnixWebSocket::Limits limits = {})
    {
        server = std::make_unique<ScriptedSocketServer>(tempHome.path("ws.sock"), std::move(script));
        socket = std::make_unique<UnixWebSocket>(limits, nullptr);
        QObject::connect(socket.get(), &UnixWebSocket::connected, [this] { ++connects; });
        QObject::connect(socket.get(), &UnixWebSocket::textMessageReceived, [this](const QString& m) { texts << m; });
        QObject::connect(socket.get(), &UnixWebSocket::binaryMessageReceived,
                         [this](const QByteArray& m) { binaries << m; });
        QObject::connect(socket.get(), &UnixWebSocket::disconnected, [this] { ++disconnects; });
        socket->open(server->path());
    }

    /// What the server saw, written by its thread.
    void note(const QByteArray& what)
    {
        std::lock_guard guard(lock);
        seen << what;
    }
    // Returns a copy made under the lock, so the caller can index it while the server's thread may
    // still add notes.
    QList<QByteArray> serverSaw()
    {
        std::lock_guard guard(lock);
        return seen;
    }

    std::unique_ptr<ScriptedSocketServer> server;
    std::unique_ptr<UnixWebSocket> socket;
    int connects = 0;
    int disconnects = 0;
    QStringList texts;
    QList<QByteArray> binaries;
    std::mutex lock;
    QList<QByteArray> seen;
};

}  // namespace

TEST_F(UnixWebSocketTest, MessagesGoBothWaysWholeAndInFragmentsWithPingsAnsweredAndACloseEchoed)
{
    std::atomic<bool> clientSpoke = false;
    start([&](ScriptedPeer& peer) {
        const auto head = peer.acceptWebSocket();
        note(head.value_or("no request"));
        const auto frame = peer.readWebSocketFrame();
        // A client must mask its frames. One that is unmasked, split or not text is noted as "bad
        // frame", which fails the comparison with saw[1] below.
        note(frame && frame->masked && frame->fin && frame->opcode == 0x1 ? frame->payload : "bad frame");
        clientSpoke = true;
        peer.writeWebSocketFrame(0x1, R"({"id":1,"result":{}})");
        // Begins one message in three fragments: the first carries the text opcode, the later two
        // use 0x0, and only the last is marked final. The client must join them and report them
        // once.
        peer.writeWebSocketFrame(0x1, "{\"par", false);
        peer.writeWebSocketFrame(0x9, "are you there");  // a ping between fragments
        peer.writeWebSocketFrame(0x0, "ts\":", false);
        peer.writeWebSocketFrame(0x0, QByteArray(70000, 'x') + "3}");  // past 65535: a 64-bit length
        peer.writeWebSocketFrame(0x2, "binary");
        // The pong must repeat the ping's payload, although the ping came while a message was
        // still incomplete.
        const auto pong = peer.readWebSocketFrame();
        note(pong && pong->masked && pong->opcode == 0xA ? pong->payload : "no pong");
        peer.writeWebSocketFrame(0x8, closePayload(1001));
        const auto echo = peer.readWebSocketFrame();
        note(echo && echo->opcode == 0x8 ? echo->payload : "no close echo");
    });
    ASSERT_TRUE(waitUntil([&] { return connects == 1; }));
    EXPECT_TRUE(socket->isConnected());
    EXPECT_TRUE(socket->sendTextMessage(QStringLiteral("{\"id\":1,\"method\":\"initialize\",\"é\":1}")));
    // The peer notes the close echo on its own thread, after the client may already have ended.
    ASSERT_TRUE(waitUntil([&] { return disconnects == 1 && serverSaw().size() == 4; }, 10s)) << serverSaw().size();

    // The script makes four notes in a fixed order: request head, text frame, pong, close echo.
    const QList<QByteArray> saw = serverSaw();
    const QByteArray head = saw[0];
    EXPECT_TRUE(head.startsWith("GET / HTTP/1.1\r\n")) << head.toStdString();
    for (const char* header : {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: "})
        EXPECT_TRUE(head.contains(header)) << header;
    EXPECT_EQ(saw[1], QStringLiteral("{\"id\":1,\"method\":\"initialize\",\"é\":1}").toUtf8());
    EXPECT_EQ(saw[2], "are you there");
    EXPECT_EQ(saw[3], closePayload(1001));
    // Three text frames' worth of fragments count as one message, so together with the
    // unfragmented one there are two.
    ASSERT_EQ(texts.size(), 2);
    EXPECT_EQ(texts[0], R"({"id":1,"result":{}})");
    EXPECT_EQ(texts[1], "{\"parts\":" + QString(70000, u'x') + "3}");
    EXPECT_EQ(binaries, QList<QByteArray>{"binary"});
    // Code 1001 from the peer, once echoed, counts as an orderly end and leaves no error text.
    EXPECT_TRUE(socket->errorString().isEmpty()) << "a normal close";
    EXPECT_FALSE(socket->isConnected());
    EXPECT_FALSE(socket->sendTextMessage(QStringLiteral("late")));
}

TEST_F(UnixWebSocketTest, CloseSendsTheCodeAndEndsOnThePeersAnswer)
{
    start([&](ScriptedPeer& peer) {
        (void)peer.acceptWebSocket();
        const auto frame = peer.readWebSocketFrame();
        note(frame && frame->masked && frame->opcode == 0x8 ? frame->payload : "no close");
        peer.writeWebSocketFrame(0x8, frame ? frame->payload : QByteArray());
    });
    ASSERT_TRUE(waitUntil([&] { return connects == 1; }));
    socket->close(1000);
    ASSERT_TRUE(waitUntil([&] { return disconnects == 1; }));
    // Needs no wait of its own: the peer notes the close frame before answering it, and the client
    // disconnects on that answer.
    EXPECT_EQ(serverSaw(), QList<QByteArray>{closePayload(1000)});
    EXPECT_TRUE(socket->errorString().isEmpty());
}

// One faulty peer and the reaction expected of the client. The name becomes part of the test's
// name, so it must be unique and made of letters and digits.
struct Refusal {
    const char* name;
    std::optional<QByteArray> accept;  ///< the handshake's accept key; the right one when absent
    QByteArray afterHandshake;         ///< raw bytes the server then writes
    std::optional<quint16> closeCode;  ///< the close the client must send, when it sends one
    const char* error;
};

class UnixWebSocketRefusalTest : public UnixWebSocketTest, public testing::WithParamInterface<Refusal> {};

TEST_P(UnixWebSocketRefusalTest, AFaultyPeerEndsTheConnectionWithAReasonAndNothingDelivered)
{
    const Refusal refusal = GetParam();
    start(
        [&](ScriptedPeer& peer) {
            (void)peer.acceptWebSocket(refusal.accept);
            // Covers both the wrong key and the plain hang-up: the script notes "closed" itself,
            // without reading anything further from the client.
            if (refusal.afterHandshake.isEmpty()) {
                note("closed");
                return;  // hangs up
            }
            peer.writeRaw(refusal.afterHandshake);
            const auto frame = peer.readWebSocketFrame();
            // A close with code 1009 is noted as "8:" and the bytes 03 F1; no frame at all means
            // the client left without sending one.
            note(frame ? QByteArray(QByteArray::number(frame->opcode) + ":" + frame->payload) : QByteArray("closed"));
        },
        {.messageBytes = 1024, .handshake = 5s, .closingHandshake = 1s});
    ASSERT_TRUE(waitUntil([&] { return disconnects == 1; }, 10s)) << "no wait for bytes that never come";
    EXPECT_TRUE(socket->errorString().contains(QLatin1String(refusal.error))) << socket->errorString().toStdString();
    EXPECT_TRUE(texts.isEmpty());
    EXPECT_TRUE(binaries.isEmpty());
    // The peer's thread may write its note only after the client has reported the end.
    ASSERT_TRUE(waitUntil([&] { return serverSaw().size() == 1; }));
    EXPECT_EQ(serverSaw()[0], refusal.closeCode ? QByteArray("8:" + closePayload(*refusal.closeCode)) : QByteArray("closed"));
}

// With a limit of 1024 bytes, the fragmented case sends 600 bytes and then just a header
// announcing 600 more. Neither part is too large, but 600 + 600 = 1200 is, and the client must
// decide that without waiting for the second payload.
INSTANTIATE_TEST_SUITE_P(
    Peers, UnixWebSocketRefusalTest,
    testing::Values(
        Refusal{"wrongAcceptKey", QByteArray("dGhlIHNhbXBsZSBub25jZQ=="), {}, std::nullopt, "wrong accept key"},
        // Only the header of a 2048-byte frame arrives: the limit is decided before the payload.
        Refusal{"oversizedFrame", std::nullopt, QByteArray::fromHex("817e0800"), 1009, "larger than 1024 bytes"},
        Refusal{"oversizedInFragments", std::nullopt,
                QByteArray::fromHex("017e0258") + QByteArray(600, 'a') + QByteArray::fromHex("807e0258"), 1009,
                "larger than 1024 bytes"},
        Refusal{"maskedServerFrame", std::nullopt, QByteArray::fromHex("818100000000") + "a", 1002, "masked"},
        Refusal{"continuationFirst", std::nullopt, QByteArray::fromHex("8001") + "a", 1002, "out of order"},
        Refusal{"notUtf8", std::nullopt, QByteArray::fromHex("8102c328"), 1007, "not UTF-8"},
        Refusal{"hangUp", std::nullopt, {}, std::nullopt, "closed the connection"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(UnixWebSocketTest, AServerThatNeverAnswersOrIsNotThereEndsTheAttempt)
{
    start(
        [&](ScriptedPeer& peer) {
            // The loop ends when readLine() has nothing more to give, as after the client gives up
            // at its 300 ms handshake limit and drops the connection.
            while (peer.readLine()) {  // reads the request, then waits without answering
            }
        },
        {.messageBytes = 1024, .handshake = 300ms, .closingHandshake = 1s});
    ASSERT_TRUE(waitUntil([&] { return disconnects == 1; }));
    EXPECT_TRUE(socket->errorString().contains(QLatin1String("no WebSocket handshake answer")));
    // An attempt that never connected still ends with disconnected, so that signal alone tells a
    // caller it is over.
    EXPECT_EQ(connects, 0);

    UnixWebSocket nowhere;
    bool ended = false;
    QObject::connect(&nowhere, &UnixWebSocket::disconnected, [&] { ended = true; });
    nowhere.open(tempHome.path("missing.sock"));
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    EXPECT_FALSE(nowhere.errorString().isEmpty());
}
