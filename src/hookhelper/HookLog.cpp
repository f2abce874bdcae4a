#include "hookhelper/HookLog.h"

#include "hookhelper/RuntimeDir.h"

#include <ctime>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

HookLog::HookLog(const std::string& runtimeDir, std::optional<std::string> prefix)
{
    if (prefix && RuntimeDir::isPrivate(runtimeDir)) {
        m_path = runtimeDir + "/vestibrook-permhook.log";
        m_prefix = std::move(*prefix);
    }
}

void HookLog::operator()(std::string_view message) const
{
    if (!isEnabled())
        return;
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    char stamp[16] = "";
    if (::localtime_r(&now, &local))
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    const std::string line = std::string(stamp) + ' ' + m_prefix + std::string(message) + '\n';
    rotateBefore(line.size());
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    (void)!::write(fd, line.data(), line.size());  // one write, so concurrent hooks never interleave a line
    ::close(fd);
}

void HookLog::rotateBefore(std::size_t lineBytes) const
{
    // Hooks of several agents may rotate at once: the worst case is one lost ".1", never a torn line.
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        st.st_size + std::int64_t(lineBytes) > sizeCap)
        ::rename(m_path.c_str(), (m_path + ".1").c_str());
}
