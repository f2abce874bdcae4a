#include "platform/Inotify.h"

#include <QFile>

#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

namespace Inotify {

void drain(int fd, const std::function<void(const InotifyEvent&)>& visit)
{
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t offset = 0; offset < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += ssize_t(sizeof(inotify_event) + event->len);
            visit({event->wd, event->mask, event->len ? QFile::decodeName(event->name) : QString()});
        }
    }
}

}  // namespace Inotify
