// Frames from a WebSocket server, after a correct opening handshake, read by the app's client
// over a real Unix socket: whatever comes, the client ends or goes on without a fault.

#include "FuzzSupport.h"
#include "platform/UnixWebSocket.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>

namespace {

// Members are built in the order declared, so the folder exists before the path is made from it,
// and the constructor's body listens last. Reordering them would break this.
struct Server {
    Server()
    {
        // A socket file left at this path would make listen fail.
        QLocalServer::removeServer(path);
        FUZZ_CHECK(server.listen(path));
    }
    QTemporaryDir folder;
    QString path = folder.path() + QStringLiteral("/ws.sock");
    QLocalServer server;
};

// Computes the proof a WebSocket client expects: its own key with the protocol's fixed text
// appended, hashed and in base64. The request must already be complete.
QByteArray acceptKey(const QByteArray& request)
{
    const QByteArray marker = "Sec-WebSocket-Key: ";
    const qsizetype start = request.indexOf(marker) + marker.size();
    const QByteArray key = request.mid(start, request.indexOf("\r\n", start) - start);
    const QByteArray accepted = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    return QCryptographicHash::hash(accepted, QCryptographicHash::Sha1).toBase64();
}

// Client and server share this thread, so waiting has to run the event loop. It gives up after two
// seconds without saying so; callers check the outcome themselves.
template <typename Done> void runUntil(Done done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "fuzz_websocket_frames";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static Server server;

    // The 50 ms closing limit is far below the two seconds runUntil waits, which leaves time for a
    // close that the peer never answers.
    UnixWebSocket client(UnixWebSocket::Limits{.messageBytes = 4096, .handshake = std::chrono::milliseconds(2000),
                                               .closingHandshake = std::chrono::milliseconds(50)},
                         nullptr);
    bool ended = false;
    QObject::connect(&client, &UnixWebSocket::disconnected, [&] { ended = true; });
    client.open(server.path);
    runUntil([&] { return server.server.hasPendingConnections(); });
    QLocalSocket* peer = server.server.nextPendingConnection();
    FUZZ_CHECK(peer);
    QByteArray request;
    // The request may arrive in pieces; the blank line marks its end.
    runUntil([&] {
        request += peer->readAll();
        return request.contains("\r\n\r\n");
    });
    peer->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + acceptKey(request) + "\r\n\r\n");
    runUntil([&] { return client.isConnected() || ended; });
    FUZZ_CHECK(client.isConnected());
    peer->write(reinterpret_cast<const char*>(data), qint64(size));
    peer->flush();
    // Whatever the frames did, the client reads them all and still ends cleanly on request.
    runUntil([&] { return ended || peer->bytesToWrite() == 0; });
    // An empty write buffer only means the bytes left the peer; this pass lets the client read
    // what has arrived.
    QCoreApplication::processEvents();
    client.close();
    runUntil([&] {
        (void)peer->readAll();
        return ended;
    });
    FUZZ_CHECK(ended);
    // The socket belongs to the static server, so without this each input would leave one behind.
    delete peer;
    return 0;
}
