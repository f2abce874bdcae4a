#include "hookhelper/RuntimeDir.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RuntimeDir {

bool isPrivate(const std::string& dir)
{
    struct stat st {};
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
    bool written = true;
    for (std::size_t at = 0; written && at < content.size();) {
        const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
        written = n > 0;
        at += written ? std::size_t(n) : 0;
    }
    written = ::close(fd) == 0 && written;
    if (written && ::rename(temporary.c_str(), (dir + '/' + name).c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace RuntimeDir
