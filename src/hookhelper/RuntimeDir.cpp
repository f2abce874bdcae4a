/*
 * Writes whole files into the runtime folder once it proves private. New content goes to a
 * temporary file beside the target and is renamed over it, so a reader finds the old file or the
 * new one.
 */
#include "hookhelper/RuntimeDir.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool writeAll(int fd, std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        // A write may take only part of the bytes; the next one starts behind them.
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0)
            return false;
        at += std::size_t(n);
    }
    return true;
}

namespace RuntimeDir {

bool isPrivate(const std::string& dir)
{
    struct stat st {};
    // lstat does not follow a link, so a link to a folder fails. Mode 0700 passes, 0750 does not.
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

bool replaceFile(const std::string& dir, const std::string& name, std::string_view content)
{
    if (!isPrivate(dir))
        return false;
    std::string temporary = dir + "/." + name + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, content);
    if (::close(fd) == 0 && written && ::rename(temporary.c_str(), (dir + '/' + name).c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace RuntimeDir
