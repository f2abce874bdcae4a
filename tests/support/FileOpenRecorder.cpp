#include "support/FileOpenRecorder.h"

#include <QDirIterator>
#include <QFile>

#include <sys/inotify.h>
#include <unistd.h>

FileOpenRecorder::FileOpenRecorder(const QString& root) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    watch(root);
    QDirIterator folders(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (folders.hasNext())
        watch(folders.next());
    // Setting up listed every folder: that is not what the test measures.
    (void)take();
}

FileOpenRecorder::~FileOpenRecorder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void FileOpenRecorder::watch(const QString& folder)
{
    // The kernel folds an event into the one queued just before it when both are the same: the
    // closes between them keep two opens of one file apart.
    const int wd = ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_OPEN | IN_CLOSE | IN_ONLYDIR);
    if (wd >= 0)
        m_folders.insert(wd, folder);
}

FileOpenRecorder::Opens FileOpenRecorder::take()
{
    Opens opens;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
        if (length <= 0)
            return opens;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            const QString folder = m_folders.value(event->wd);
            if (!(event->mask & IN_OPEN) || folder.isEmpty())
                continue;
            // A folder's open is reported by its own watch and again, by name, by its parent's.
            if (event->len == 0)
                opens.folders << folder;
            else if (!(event->mask & IN_ISDIR))
                opens.files << folder + QLatin1Char('/') + QFile::decodeName(event->name);
        }
    }
}
