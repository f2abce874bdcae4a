#include "agents/LogTailer.h"

#include "platform/Inotify.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "platform/SoftAssert.h"
#include "platform/TextUtil.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isLogName(const QString& name)
{
    return name.endsWith(QLatin1String(".log")) || name.endsWith(QLatin1String(".txt"));
}


}  // namespace

// ---- the reading side, on the queue ---------------------------------------------------------

class LogTailer::Reader {
public:
    /// Called on the queue with every batch of complete lines.
    using Sink = std::function<void(Agent, quint64 generation, const QString& text)>;

    explicit Reader(Sink sink) : m_sink(std::move(sink)) {}

    void add(Agent agent, int fd, const QString& path, quint64 generation)
    {
        remove(agent);
        if (!m_inotify) {
            m_inotify = std::make_unique<Inotify>();
            QObject::connect(m_inotify.get(), &Inotify::eventsRead, m_inotify.get(),
                             [this](const QList<InotifyEvent>& events) { readEvents(events); });
        }
        Tail tail;
        tail.fd = fd;
        tail.generation = generation;
        setFile(tail, path, fd);
        tail.folder = QFileInfo(path).absolutePath();
        // The folder is watched rather than the file, so that a new log file beside it is seen too.
        tail.watching = m_inotify->watch(tail.folder, IN_MODIFY | IN_CREATE | IN_MOVED_TO);
        auto& stored = m_tails[agent] = std::move(tail);
        // Anything written between opening the file and placing the watch.
        readAvailable(agent, stored);
    }

    void remove(Agent agent)
    {
        const auto it = m_tails.find(agent);
        if (it == m_tails.end())
            return;
        ::close(it->second.fd);
        if (it->second.watching)
            m_inotify->unwatch(it->second.folder);
        m_tails.erase(it);
    }

    void shutdown()
    {
        while (!m_tails.empty())
            remove(m_tails.begin()->first);
        m_inotify.reset();
    }

private:
    struct Tail {
        int fd = -1;
        QString path;
        QString fileName;
        QString folder;
        dev_t device = 0;
        ino_t inode = 0;
        bool watching = false;    ///< the folder's watch is live
        quint64 generation = 0;
        QByteArray pending;       ///< bytes after the last line feed, kept for the next read
        bool discarding = false;  ///< inside a line too long to ever deliver
    };

    static void setFile(Tail& tail, const QString& path, int fd)
    {
        tail.path = path;
        tail.fileName = QFileInfo(path).fileName();
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            tail.device = st.st_dev;
            tail.inode = st.st_ino;
        }
    }

    void readEvents(const QList<InotifyEvent>& events)
    {
        bool overflow = false;
        QSet<QPair<QString, QString>> modified;
        QSet<QString> newFiles;
        for (const InotifyEvent& event : events) {
            if (event.mask & IN_Q_OVERFLOW)
                overflow = true;
            if (event.mask & IN_IGNORED)
                forgetWatch(event.path);
            if (event.mask & IN_MODIFY)
                modified.insert({event.path, event.name});
            if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && isLogName(event.name))
                newFiles.insert(event.path);
        }
        for (auto& [agent, tail] : m_tails) {
            // Events were lost: read everything and look for a newer file, as if all had fired.
            if (overflow || (tail.watching && modified.contains({tail.folder, tail.fileName})))
                readAvailable(agent, tail);
            if (overflow || (tail.watching && newFiles.contains(tail.folder)))
                followNewestFile(agent, tail);
        }
    }

    // The folder went away; its tails keep their files but see no more events.
    void forgetWatch(const QString& folder)
    {
        for (auto& [agent, tail] : m_tails)
            if (tail.folder == folder)
                tail.watching = false;
    }

    void readAvailable(Agent agent, Tail& tail)
    {
        if (m_buffer.size() != readChunkBytes)
            m_buffer.resize(readChunkBytes);
        for (;;) {
            const ssize_t n = ::read(tail.fd, m_buffer.data(), size_t(m_buffer.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            consume(agent, tail, QByteArray(m_buffer.constData(), n));
        }
        // Cut back below our position (a log truncated in place): start again from its top.
        struct stat st {};
        const off_t position = ::lseek(tail.fd, 0, SEEK_CUR);
        if (::fstat(tail.fd, &st) == 0 && position > st.st_size) {
            ::lseek(tail.fd, 0, SEEK_SET);
            tail.pending.clear();
            tail.discarding = false;
            readAvailable(agent, tail);
        }
    }

    void consume(Agent agent, Tail& tail, QByteArray bytes)
    {
        QByteArray data = tail.pending + bytes;
        tail.pending.clear();
        if (tail.discarding) {
            const qsizetype end = data.indexOf('\n');
            if (end < 0)
                return;
            data.remove(0, end + 1);
            tail.discarding = false;
        }
        const qsizetype lastLineFeed = data.lastIndexOf('\n');
        tail.pending = data.mid(lastLineFeed + 1);
        // No line that long can be short enough to deliver; do not hold it in memory.
        if (tail.pending.size() > readChunkBytes) {
            tail.pending.clear();
            tail.discarding = true;
        }
        if (lastLineFeed >= 0)
            deliverLines(agent, tail, data.left(lastLineFeed).split('\n'));
    }

    void deliverLines(Agent agent, const Tail& tail, const QList<QByteArray>& pieces)
    {
        QStringList kept;
        for (const QByteArray& piece : pieces) {
            if (piece.isEmpty())
                continue;
            // Strict: a line that is not UTF-8 is dropped rather than shown garbled.
            const auto line = TextUtil::decodeStrict(piece);
            if (line && TextUtil::characterCount(*line) <= maxLineCharacters)
                kept.append(*line);
        }
        if (!kept.isEmpty())
            m_sink(agent, tail.generation, kept.join(QLatin1Char('\n')));
    }

    // Moves to the folder's newest log file when it is another file than the one followed.
    void followNewestFile(Agent agent, Tail& tail)
    {
        const auto newest = LogTailer::latestLogFile(tail.folder);
        if (!newest)
            return;
        struct stat st {};
        if (::stat(QFile::encodeName(*newest).constData(), &st) != 0)
            return;
        if (st.st_dev == tail.device && st.st_ino == tail.inode)
            return;
        const int fd = ::open(QFile::encodeName(*newest).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        // Finish the old file: its last line needs no line feed once the writer has moved on.
        readAvailable(agent, tail);
        if (!tail.discarding && !tail.pending.isEmpty())
            deliverLines(agent, tail, {tail.pending});
        tail.pending.clear();
        tail.discarding = false;
        ::close(tail.fd);
        tail.fd = fd;
        setFile(tail, *newest, fd);
        // The new file was created after tailing began: all of it is new output.
        readAvailable(agent, tail);
    }

    Sink m_sink;
    std::map<Agent, Tail> m_tails;
    std::unique_ptr<Inotify> m_inotify;  // made on the queue, so that it reports there
    QByteArray m_buffer;
};

// ---- the main-thread side -------------------------------------------------------------------

LogTailer::LogTailer(QObject* parent)
    : QObject(parent), m_queue(std::make_unique<SerialQueue>(QStringLiteral("vestibrook.logtailer")))
{
    // Batches are posted with the tailer as context: those still queued when it goes are dropped
    // with it, and the destructor stops the reader before that.
    m_reader = std::make_shared<Reader>([this](Agent agent, quint64 generation, const QString& text) {
        QMetaObject::invokeMethod(
            this, [this, agent, generation, text] { deliver(agent, generation, text); }, Qt::QueuedConnection);
    });
}

LogTailer::~LogTailer()
{
    auto reader = m_reader;
    m_queue->sync([reader] { reader->shutdown(); });
}

std::map<Agent, QString> LogTailer::logDirectories()
{
    return {
        {Agent::claude, QDir(Paths::home()).filePath(QStringLiteral(".claude/logs"))},
        {Agent::aider, QDir(Paths::home()).filePath(QStringLiteral(".aider/logs"))},
        {Agent::codex, QDir(Paths::home()).filePath(QStringLiteral(".codex/logs"))},
    };
}

std::optional<QString> LogTailer::latestLogFile(const QString& folder)
{
    QDir dir(folder);
    if (!dir.exists() || !dir.isReadable())
        return std::nullopt;
    // A folder reached through a symbolic link (dotfiles kept elsewhere) still counts as itself.
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    auto inside = [&](const QString& resolved, const QString& base) {
        return !base.isEmpty() && resolved.startsWith(base);
    };

    struct Candidate {
        QString path;
        QDateTime modified;
    };
    QList<Candidate> candidates;
    const QStringList names =
        dir.entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& name : names) {
        if (!isLogName(name))
            continue;
        const QString path = dir.filePath(name);
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const QString resolved = QFileInfo(path).canonicalFilePath();
        if (!inside(resolved, folder) && !inside(resolved, canonicalFolder))
            continue;
        candidates.append({path, QFileInfo(path).lastModified()});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
    if (candidates.isEmpty())
        return std::nullopt;
    return candidates.first().path;
}

void LogTailer::startTailing(Agent agent, const QString& path)
{
    VB_ASSERT_MAIN_THREAD(return);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Only what is written from now on is delivered.
    ::lseek(fd, 0, SEEK_END);
    const quint64 generation = m_nextGeneration++;
    m_generations[agent] = generation;
    auto reader = m_reader;
    m_queue->async([reader, agent, fd, path, generation] { reader->add(agent, fd, path, generation); });
}

void LogTailer::stopTailing(Agent agent)
{
    VB_ASSERT_MAIN_THREAD(return);
    if (m_generations.erase(agent) == 0)
        return;
    auto reader = m_reader;
    m_queue->async([reader, agent] { reader->remove(agent); });
}

bool LogTailer::isTailing(Agent agent) const
{
    return m_generations.count(agent) > 0;
}

void LogTailer::deliver(Agent agent, quint64 generation, const QString& text)
{
    // Batches read before a stop or restart still arrive afterwards: they belong to the old tail.
    const auto it = m_generations.find(agent);
    if (it == m_generations.end() || it->second != generation)
        return;
    if (onOutput)
        onOutput(agent, text);
}
