/*
 * Runs Xvfb as a child process and learns its display from the number the server prints. display()
 * has a name only after start() returned true; the destructor kills a child that still runs and
 * waits up to five seconds for its end.
 */
#include "support/XvfbServer.h"

#include "support/EventLoop.h"

#include <QStandardPaths>

using namespace std::chrono_literals;

namespace {

QString xvfbProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
}

}  // namespace

XvfbServer::XvfbServer() = default;

XvfbServer::~XvfbServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool XvfbServer::isInstalled()
{
    return !xvfbProgram().isEmpty();
}

bool XvfbServer::start(const QString& screenSize)
{
    // With -displayfd 1 the server picks a free display and writes its number to standard output,
    // which QProcess captures.
    m_process.start(xvfbProgram(), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                    QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"), screenSize});
    if (!m_process.waitForStarted(5000))
        return false;
    // The server writes its display number once it accepts connections.
    if (!waitUntil([&] { return m_process.canReadLine() || m_process.waitForReadyRead(50); }, 10s))
        return false;
    // The line "7\n" becomes ":7".
    m_display = QLatin1Char(':') + QString::fromLatin1(m_process.readLine().trimmed());
    return true;
}
