#include "platform/Log.h"

#include "platform/AtomicFile.h"
#include "platform/Paths.h"

#include <QFile>
#include <QTime>
#include <QtGlobal>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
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

// Cuts the file back by the `written` bytes of a line that did not fit, unless another writer
// appended after it (then the file's end is no longer this line's).
void takeBackPartialLine(int fd, qsizetype written)
{
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    if (end >= written && ::fstat(fd, &st) == 0 && st.st_size == end)
        (void)::ftruncate(fd, end - written);
}

// Whether `path` is a regular file holding exactly `content`: a report that did not change is
// not written again, so an idle app writes nothing.
bool holds(const QByteArray& path, const QByteArray& content)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != content.size())
        return false;
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::ReadOnly) && file.readAll() == content;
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

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString boolText(const std::optional<bool>& value)
{
    return value ? boolText(*value) : QStringLiteral("nil");
}

void console(QMessageLogger::CategoryFunction category, const char* tag, const QString& message)
{
    console(category, QLatin1Char('[') + QLatin1String(tag) + QStringLiteral("] ") + message);
}

void console(QMessageLogger::CategoryFunction category, const QString& line)
{
    const QLoggingCategory& logging = category();
    if (!logging.isInfoEnabled())
        return;
    // Straight to the message handler, as qCInfo's stream would hand it the line: the stream
    // copies it into a buffer of its own first, and passes log a line for every session.
    const QMessageLogContext context(nullptr, 0, nullptr, logging.categoryName());
    qt_message_output(QtInfoMsg, context, escapeControlCharacters(line));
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
    if (written > 0 && written < bytes.size())
        takeBackPartialLine(fd, written);
    ::close(fd);
    return written == bytes.size();
}

bool appendLineRotating(const QString& path, const QString& line, qint64 cap)
{
    // Rotation is a check then a rename; two threads must not both rotate.
    static std::mutex rotationMutex;
    const std::lock_guard lock(rotationMutex);
    struct stat st {};
    const QByteArray encoded = QFile::encodeName(path);
    if (::lstat(encoded.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        st.st_size + escapeControlCharacters(line).toUtf8().size() + 1 > cap)
        ::rename(encoded.constData(), QFile::encodeName(path + QLatin1String(".1")).constData());
    return appendLine(path, line);
}

bool overwrite(const QString& path, const QByteArray& content)
{
    const QByteArray target = QFile::encodeName(path);
    if (holds(target, content))
        return true;
    // A diagnostic report: readers never see half of it, but it is not worth an fsync.
    QByteArray temp = target + ".vbtmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0)
        return false;
    const bool written = AtomicFile::writeAll(fd, content);
    ::close(fd);
    if (!written || ::rename(temp.constData(), target.constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    return true;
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

bool appendRuntimeLineRotating(const QString& name, const QString& line, qint64 cap)
{
    const auto path = Paths::runtimeFile(name);
    return path && appendLineRotating(*path, line, cap);
}

void realtime(const QString& message)
{
    // The phone can make this trace grow without end.
    constexpr qint64 kMaxLogBytes = 4 * 1024 * 1024;
    appendRuntimeLineRotating(QStringLiteral("vestibrook-realtime.log"),
                              QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QLatin1Char(' ') + message,
                              kMaxLogBytes);
}

}  // namespace Log
