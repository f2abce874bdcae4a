#include "agents/CodexAppServerAddress.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace CodexAppServerAddress {

namespace {

const QLatin1String kUnixScheme("unix://");

}  // namespace

QString unixSocket(const QString& socketPath)
{
    return kUnixScheme + socketPath;
}

std::optional<QString> ownSocketPath(const QString& address)
{
    if (!address.startsWith(kUnixScheme))
        return std::nullopt;
    const QString path = address.mid(kUnixScheme.size());
    const std::optional<QString> runtime = Paths::runtimeDir();
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9._-]+$"));
    const QFileInfo socket(path);
    // A path with "..", "//" or a trailing "/" is refused rather than resolved.
    if (!runtime || !socket.isAbsolute() || QDir::cleanPath(path) != path ||
        socket.path() != QDir::cleanPath(*runtime) || !plainName.match(socket.fileName()).hasMatch() ||
        socket.fileName().startsWith(u'.'))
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
