#include "platform/Log.h"

#include "platform/AtomicFile.h"
#include "platform/Paths.h"

#include <QFile>
#include <QtGlobal>

#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcPlatform, "vestibrook.platform", QtInfoMsg)
Q_LOGGING_CATEGORY(lcServices, "vestibrook.services", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTranscripts, "vestibrook.transcripts", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAgents, "vestibrook.agents", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSession, "vestibrook.session", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBackend, "vestibrook.backend", QtInfoMsg)
Q_LOGGING_CATEGORY(lcApp, "vestibrook.app", QtInfoMsg)

namespace Log {

void console(QMessageLogger::CategoryFunction category, const char* tag, const QString& message)
{
    qCInfo(category).noquote() << QLatin1Char('[') + QLatin1String(tag) + QStringLiteral("] ") + message;
}

bool appendLine(const QString& path, const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // One write() per line: O_APPEND keeps concurrent lines whole.
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    ::close(fd);
    return written == bytes.size();
}

bool overwrite(const QString& path, const QByteArray& content)
{
    return AtomicFile::write(path, content, 0600);
}

bool appendRuntimeLine(const QString& name, const QString& line)
{
    const auto path = Paths::runtimeFile(name);
    return path && appendLine(*path, line);
}

bool overwriteRuntimeFile(const QString& name, const QByteArray& content)
{
    const auto path = Paths::runtimeFile(name);
    return path && overwrite(*path, content);
}

}  // namespace Log
