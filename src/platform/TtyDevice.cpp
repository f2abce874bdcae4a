#include "platform/TtyDevice.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Pseudo-terminal slaves, virtual consoles and serial lines. Not /dev/tty, which stands for the
// caller's own terminal, nor /dev/ptmx or any other character device.
bool isTerminalDevice(dev_t device)
{
    const unsigned int deviceMajor = major(device);
    return (deviceMajor >= 136 && deviceMajor <= 143) || deviceMajor == 4;
}

bool hasSysAdminCapability()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) != 0;
}

class LinuxTtyDevice final : public TtyDevice {
public:
    bool isUserTerminal(const QString& path) override
    {
        if (!path.startsWith(QLatin1String("/dev/")) || QDir::cleanPath(path) != path)
            return false;
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return false;
        return S_ISCHR(st.st_mode) && isTerminalDevice(st.st_rdev) && st.st_uid == ::geteuid();
    }

    bool canPushInput() override { return hasSysAdminCapability(); }

    int open(const QString& path) override
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    }

    int pushByte(int descriptor, char byte) override
    {
        while (::ioctl(descriptor, TIOCSTI, &byte) != 0) {
            if (errno != EINTR)
                return errno;
        }
        return 0;
    }

    void close(int descriptor) override { ::close(descriptor); }

    std::optional<WindowSize> windowSize(const QString& path) override
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        winsize size {};
        const bool ok = ::ioctl(fd, TIOCGWINSZ, &size) == 0;
        ::close(fd);
        if (!ok || size.ws_col == 0 || size.ws_row == 0)
            return std::nullopt;
        return WindowSize{size.ws_col, size.ws_row};
    }
};

}  // namespace

std::shared_ptr<TtyDevice> TtyDevice::system()
{
    static const auto device = std::make_shared<LinuxTtyDevice>();
    return device;
}
