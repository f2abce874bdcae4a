#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>

/// The client side of a Unix stream socket, as the hook scripts use the app's socket.
namespace UnixSocketClient {

/// A connected descriptor, or -1 when nothing listens at `socketPath`.
[[nodiscard]] int connectTo(const QString& socketPath);
/// Writes all of `bytes` unless the peer goes away first.
void sendAll(int fd, const QByteArray& bytes);
/// One client: connects, writes the pieces with `pause` between them, closes. Fails the
/// running test when it cannot connect.
void sendPieces(const QString& socketPath, const QList<QByteArray>& pieces,
                std::chrono::milliseconds pause = std::chrono::milliseconds(0));

}  // namespace UnixSocketClient
