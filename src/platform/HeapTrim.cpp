#include "platform/HeapTrim.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
#include <unistd.h>

namespace {

// Few arenas leave few half-used heaps. Three let a cold pass read on three threads, which brings
// the first complete list at 20,000 sessions from about 1 s to about 0.7 s for about 2 % more
// resident memory; a fourth gains little more and costs as much again.
constexpr int kArenas = 3;

constexpr char kTunables[] = "GLIBC_TUNABLES";
constexpr char kThreadCacheSetting[] = "glibc.malloc.tcache_count=";
constexpr char kThreadCacheOff[] = "glibc.malloc.tcache_count=0";
// Present only in the restarted program: says the restart is done, and keeps the user's own
// tunables (if any) to put back.
constexpr char kRestarted[] = "VESTIBROOK_RESTARTED_FOR_HEAP";
constexpr char kUserTunables[] = "VESTIBROOK_USER_GLIBC_TUNABLES";

void restoreStartEnvironment()
{
    ::unsetenv(kRestarted);
    if (const char* user = std::getenv(kUserTunables)) {
        ::setenv(kTunables, user, 1);
        ::unsetenv(kUserTunables);
    } else {
        ::unsetenv(kTunables);
    }
}

// The program's file by its own name: started again as "/proc/self/exe", it would be listed as
// "exe" by ps, pgrep and killall.
std::string ownExecutable()
{
    std::array<char, PATH_MAX> path{};
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    return length > 0 ? std::string(path.data(), size_t(length)) : std::string();
}

}  // namespace

void releaseFreedHeap()
{
    ::malloc_trim(0);
}

void tuneHeap()
{
    ::mallopt(M_ARENA_MAX, kArenas);
    ::mallopt(M_MXFAST, 0);
}

int tunedHeapArenas()
{
    return kArenas;
}

std::string tunablesWithoutThreadCache(const char* current)
{
    if (current == nullptr || *current == '\0')
        return kThreadCacheOff;
    if (std::strstr(current, kThreadCacheSetting) != nullptr)
        return {};
    std::string tunables = current;
    tunables += ':';
    tunables += kThreadCacheOff;
    return tunables;
}

std::string restartWithoutThreadCache(char* argv[])
{
    if (std::getenv(kRestarted) != nullptr) {
        restoreStartEnvironment();
        return {};
    }
    const char* current = std::getenv(kTunables);
    const std::string tunables = tunablesWithoutThreadCache(current);
    if (tunables.empty())
        return {};
    const std::string executable = ownExecutable();
    if (executable.empty())
        return std::string("no path to the program: ") + std::strerror(errno);
    if (current != nullptr)
        ::setenv(kUserTunables, current, 1);
    ::setenv(kRestarted, "1", 1);
    ::setenv(kTunables, tunables.c_str(), 1);
    ::execv(executable.c_str(), argv);
    const int error = errno;
    restoreStartEnvironment();
    return std::strerror(error);
}
