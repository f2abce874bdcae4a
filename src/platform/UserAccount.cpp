#include "platform/UserAccount.h"

#include <cerrno>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace {

// For a system that suggests no size.
constexpr std::size_t kPasswdFallbackBufferSize = 16 * 1024;
// The suggestion is no promise (entries from a directory service can be longer): a buffer found
// short doubles, up to this.
constexpr std::size_t kPasswdLargestBufferSize = 1024 * 1024;

std::size_t passwdBufferSize()
{
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return suggested > 0 ? std::size_t(suggested) : kPasswdFallbackBufferSize;
}

QString passwdField(const char* field)
{
    return field ? QString::fromLocal8Bit(field) : QString();
}

}  // namespace

std::optional<UserAccount> UserAccount::of(uid_t uid)
{
    std::vector<char> buffer(passwdBufferSize());
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < kPasswdLargestBufferSize)
        buffer.resize(buffer.size() * 2);
    if (error != 0 || !found)
        return std::nullopt;
    return UserAccount{.name = passwdField(entry.pw_name), .shell = passwdField(entry.pw_shell)};
}
