#include "platform/Log.h"

#include "platform/AtomicFile.h"
#include "platform/Paths.h"

#include <QFile>
#include <QTime>
#include <QtGlobal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcPlatform, "vestibrook.platform", QtInfoMsg)
Q_LOGGING_CATEGORY(lcServices, "vestibrook.services", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTranscripts, "vestibrook.transcripts", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTerminal, "vestibrook.terminal", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAgents, "vestibrook.agents", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSession, "vestibrook.session", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBackend, "vestibrook.backend", QtInfoMsg)
Q_LOGGING_CATEGORY(lcApp, "vestibrook.app", QtInfoMsg)
Q_LOGGING_CATEGORY(lcUsage, "vestibrook.usage", QtInfoMsg)

namespace Log {
namespace {

bool needsEscape(QChar c)
{
    return c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

QString escaped(QChar c)
{
    switch (c.unicode()) {
    case '\n':
        return QStringLiteral("\\n");
    case '\r':
        return QStringLiteral("\\r");
    case '\t':
        return QStringLiteral("\\t");
    default:
        break;
    }
    const uint code = c.unicode();
    return code < 0x100 ? QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'))
                        : QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0'));
}

}  // namespace

QString escapeControlCharacters(const QString& line)
{
    if (std::none_of(line.begin(), line.end(), needsEscape))
        return line;
    QString result;
    result.reserve(line.size() + 16);
    for (const QChar c : line) {
        if (needsEscape(c))
            result += escaped(c);
        else
            result += c;
    }
    return result;
}

void console(QMessageLogger::CategoryFunction category, const char* tag, const QString& message)
{
    console(category, QLatin1Char('[') + QLatin1String(tag) + QStringLiteral("] ") + message);
}

void console(QMessageLogger::CategoryFunction category, const QString& line)
{
    qCInfo(category).noquote() << escapeControlCharacters(line);
}

bool appendLine(const QString& path, const QString& line)
{
    const QByteArray bytes = escapeControlCharacters(line).toUtf8() + '\n';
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

void realtime(const QString& message)
{
    // The phone can make this trace grow without end: a full file moves aside and a new one starts.
    constexpr qint64 kMaxLogBytes = 4 * 1024 * 1024;
    const std::optional<QString> path = Paths::runtimeFile(QStringLiteral("vestibrook-realtime.log"));
    if (!path)
        return;
    const QByteArray file = QFile::encodeName(*path);
    struct stat status {};
    if (::lstat(file.constData(), &status) == 0 && status.st_size >= kMaxLogBytes)
        ::rename(file.constData(), QFile::encodeName(*path + QStringLiteral(".1")).constData());
    appendLine(*path, QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QLatin1Char(' ') + message);
}

}  // namespace Log
