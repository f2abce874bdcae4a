#pragma once

#include <QString>

#include <cstdint>
#include <functional>

/// One event of an inotify descriptor (masks are the IN_* values of <sys/inotify.h>).
struct InotifyEvent {
    int wd = -1;
    std::uint32_t mask = 0;
    QString name;  ///< the entry inside a watched folder; empty for the watched path itself
};

namespace Inotify {

/// Reads every event queued on the non-blocking inotify descriptor `fd` and calls `visit` for each.
void drain(int fd, const std::function<void(const InotifyEvent&)>& visit);

}  // namespace Inotify
