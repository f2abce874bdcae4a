/*
 * Builds the addresses of Codex app servers and decides which ones are acceptable. A new socket
 * path becomes an address through unixSocket, and ownSocketPath turns it back after checking it.
 * Both directions share the prefix and suffix constants, so a changed name stays accepted. Only
 * the form is judged; no connection is made.
 */
#include "agents/CodexAppServerAddress.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

namespace CodexAppServerAddress {

namespace {

const QLatin1String kUnixScheme("unix://");
const QLatin1String kSocketPrefix("codex-app-server-");
const QLatin1String kSocketSuffix(".sock");

}  // namespace

QString unixSocket(const QString& socketPath)
{
    return kUnixScheme + socketPath;
}

// Eight random bytes give the 16 hex digits that ownSocketPath demands, so the two lengths must
// change together. No file is created here.
std::optional<QString> newOwnSocketPath()
{
    const std::optional<QString> dir = Paths::runtimeDir();
    if (!dir)
        return std::nullopt;
    QByteArray name(8, Qt::Uninitialized);
    QRandomGenerator::system()->generate(name.begin(), name.end());
    return *dir + u'/' + kSocketPrefix + QString::fromLatin1(name.toHex()) + kSocketSuffix;
}

std::optional<QString> ownSocketPath(const QString& address)
{
    if (!address.startsWith(kUnixScheme))
        return std::nullopt;
    const QString path = address.mid(kUnixScheme.size());
    const std::optional<QString> runtime = Paths::runtimeDir();
    // Only the name the launcher gives: the directory's other sockets (the hook socket) are not servers.
    static const QRegularExpression serverName(QStringLiteral("^%1[0-9a-f]{16}%2$")
                                                   .arg(QRegularExpression::escape(kSocketPrefix),
                                                        QRegularExpression::escape(kSocketSuffix)));
    // Used to split the path as text; an accepted socket need not exist.
    const QFileInfo socket(path);
    // A path with "..", "//" or a trailing "/" is refused rather than resolved.
    if (!runtime || !socket.isAbsolute() || QDir::cleanPath(path) != path || socket.path() != QDir::cleanPath(*runtime) ||
        !serverName.match(socket.fileName()).hasMatch())
        return std::nullopt;
    return path;
}

bool isLoopbackWebSocket(const QString& address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("ws"))
        return false;
    const QString host = url.host();
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

bool isReachable(const QString& address)
{
    return ownSocketPath(address).has_value() || isLoopbackWebSocket(address);
}

}  // namespace CodexAppServerAddress
