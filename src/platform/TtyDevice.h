#pragma once

#include <QString>

#include <memory>
#include <optional>

/// Terminal devices of other processes: pushing bytes into a terminal's input queue as if they
/// were typed (TIOCSTI), and reading a terminal's window size.
class TtyDevice {
public:
    struct WindowSize {
        int columns = 0;
        int rows = 0;
        bool operator==(const WindowSize&) const = default;
    };

    virtual ~TtyDevice() = default;

    /// Whether `path` is a terminal this user may drive: a terminal device under /dev (a
    /// pseudo-terminal, console or serial line), owned by the user, named without "." or "..".
    [[nodiscard]] virtual bool isUserTerminal(const QString& path) = 0;

    /// Whether input can be pushed into a terminal that is not this process's controlling one.
    /// Linux allows that only to a process with CAP_SYS_ADMIN, whatever dev.tty.legacy_tiocsti says.
    [[nodiscard]] virtual bool canPushInput() = 0;

    /// Opens for reading and writing without making it the controlling terminal: a descriptor,
    /// or minus the errno.
    [[nodiscard]] virtual int open(const QString& path) = 0;
    /// Pushes one byte into the input queue: 0, or the errno.
    [[nodiscard]] virtual int pushByte(int descriptor, char byte) = 0;
    virtual void close(int descriptor) = 0;

    /// The terminal's size; absent when it cannot be read or either side is 0.
    [[nodiscard]] virtual std::optional<WindowSize> windowSize(const QString& path) = 0;

    [[nodiscard]] static std::shared_ptr<TtyDevice> system();
};
