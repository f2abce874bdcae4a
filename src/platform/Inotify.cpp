/*
 * Maps watched paths to kernel watch descriptors and back, and turns the raw event stream into
 * batches per path. m_paths counts the users of each path; m_descriptors lists the paths behind
 * one descriptor, and the two must change together. The notifier calls readEvents when the
 * descriptor becomes readable, which drains it, tidies both maps and only then emits.
 */
#include "platform/Inotify.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

Inotify::Inotify(QObject* parent) : QObject(parent), m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (m_fd < 0) {
        m_errorString = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &Inotify::readEvents);
}

Inotify::~Inotify()
{
    // The notifier goes first, so it never watches a descriptor number that is closed or already
    // reused.
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Inotify::watch(const QString& path, std::uint32_t mask)
{
    if (const auto it = m_paths.find(path); it != m_paths.end()) {
        ++it->users;
        return true;
    }
    if (m_fd < 0)
        return false;
    const int wd = ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), mask);
    if (wd < 0)
        return false;
    m_paths.insert(path, {wd, mask, 1});
    // The kernel returns the same descriptor for a second path to one inode, so the path joins the
    // list instead of replacing it.
    QStringList& paths = m_descriptors[wd];
    if (!paths.contains(path))
        paths.append(path);
    return true;
}

void Inotify::unwatch(const QString& path)
{
    const auto it = m_paths.find(path);
    if (it == m_paths.end() || --it->users > 0)
        return;
    // Copied out because erasing the entry invalidates the iterator.
    const int wd = it->wd;
    m_paths.erase(it);
    QStringList& paths = m_descriptors[wd];
    paths.removeAll(path);
    if (paths.isEmpty()) {
        m_descriptors.remove(wd);
        ::inotify_rm_watch(m_fd, wd);
    }
}

QHash<QString, std::uint32_t> Inotify::watches() const
{
    QHash<QString, std::uint32_t> result;
    for (auto it = m_paths.cbegin(); it != m_paths.cend(); ++it)
        result.insert(it.key(), it->mask);
    return result;
}

void Inotify::readEvents()
{
    QList<InotifyEvent> events;
    QList<int> dropped;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t offset = 0; offset < n;) {
            const auto* raw = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Records vary in length, and len counts the name with its padding: a 16-byte header
            // with len 16 puts the next record 32 bytes on.
            offset += ssize_t(sizeof(inotify_event) + raw->len);
            const QString name = raw->len ? QFile::decodeName(raw->name) : QString();
            if (raw->mask & IN_Q_OVERFLOW) {
                // An overflow belongs to no watch, so it is reported without a path or watch mask.
                events.append({QString(), raw->mask, name, 0});
                continue;
            }
            // Events of a watch already released have no path left to report.
            for (const QString& path : m_descriptors.value(raw->wd))
                events.append({path, raw->mask, name, m_paths.value(path).mask});
            if (raw->mask & IN_IGNORED)
                dropped.append(raw->wd);
        }
    }
    // Done before the signal, so a slot that watches a recreated path gets a new kernel watch
    // instead of one more user of the dead one.
    for (int wd : dropped)
        forgetDescriptor(wd);
    if (!events.isEmpty())
        emit eventsRead(events);
}

// The kernel has already removed the watch (its file or folder is gone).
void Inotify::forgetDescriptor(int wd)
{
    for (const QString& path : m_descriptors.take(wd))
        m_paths.remove(path);
}
