// Stands in for an agent in the terminal tests: takes its terminal raw and prints every line
// typed up to Enter, control characters written as \xNN. The line "quit" ends it.
#include <cstdio>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

void say(const std::string& text)
{
    if (::write(STDOUT_FILENO, text.data(), text.size()) < 0)
        _exit(1);
}

std::string visible(const std::string& line)
{
    std::string out;
    for (const unsigned char c : line) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace

int main()
{
    termios saved {};
    ::tcgetattr(STDIN_FILENO, &saved);
    termios raw = saved;
    ::cfmakeraw(&raw);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    say("READY\r\n");
    std::string line;
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
        if (c != '\r') {
            line += c;
            continue;
        }
        if (line == "quit")
            break;
        say("GOT '" + visible(line) + "'\r\n");
        line.clear();
    }
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return 0;
}
