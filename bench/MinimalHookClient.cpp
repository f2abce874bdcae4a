// The least a compiled hook can do, the yardstick of the hook benchmarks: reads the agent's
// payload and sends it as one line to the socket named on the command line.
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 0;
    std::string line;
    char chunk[65536];
    for (ssize_t n; (n = ::read(STDIN_FILENO, chunk, sizeof chunk)) > 0;)
        line.append(chunk, std::size_t(n));
    line += '\n';
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ::close(fd);
    return 0;
}
