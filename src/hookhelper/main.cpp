// vestibrook-hook: the compiled half of the hook scripts. A script states its rules as
// options and execs this program, which completes the agent's payload, hands it to the app
// and, for a permission request, returns the app's decision. It starts in about a
// millisecond, where Python alone takes ten; the scripts fall back to Python without it.
//
//   vestibrook-hook send|ask|statusline --runtime-dir DIR [options]
//
// Whatever happens it exits with status 0 and prints nothing but a decision, so an agent
// always goes on as if no hook were installed; in statusline mode it becomes the user's
// own status-line command, whose output and status are the agent's to read.

#include "hookhelper/AppConnection.h"
#include "hookhelper/HookLog.h"
#include "hookhelper/HookPayload.h"
#include "hookhelper/Options.h"
#include "hookhelper/PermissionRequest.h"
#include "hookhelper/RuntimeDir.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

namespace {

std::string readAll(int fd)
{
    std::string data;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return data;
        data.append(chunk, std::size_t(n));
    }
}

std::string orNone(const std::string& value)
{
    return value.empty() ? "none" : value;
}

std::string memberOrNone(const HookPayload& payload, std::string_view key)
{
    const std::string* value = payload.find(key);
    if (!value)
        return "none";
    std::string text;
    return orNone(JsonText::decodeString(*value, text) ? text : *value);
}

// The facts a permission hook found about its session and terminal.
void logPlacement(const HookLog& log, const HookPayload& payload, const Options& options)
{
    const std::string sessionId = payload.text("session_id");
    const std::string shortId(JsonText::firstCharacters(sessionId, 8));
    std::string line = "sid=" + orNone(sessionId) + " sid8=" + orNone(shortId) + " tty=" +
                       memberOrNone(payload, "terminal_tty");
    if (options.pgrp) {
        line += " pgrp=" + memberOrNone(payload, "terminal_pgrp");
        line += " pane=" + memberOrNone(payload, "superset_pane_id");
    }
    log(line);
}

void forward(const Options& options)
{
    const HookLog log(options.runtimeDir, options.logPrefix);
    if (!options.banner.empty())
        log(options.banner);
    const std::string input = readAll(STDIN_FILENO);
    const std::string_view text = JsonText::trimmed(input);
    log("stdin: " + std::string(JsonText::firstCharacters(text, 200)));
    JsonText::Document document = JsonText::parse(text);
    if (document.droppedMembers > 0)
        log("input has more members than kept; dropped " + std::to_string(document.droppedMembers));
    if (document.kind == JsonText::Document::Kind::OtherValue) {
        if (options.mode == Options::Mode::Ask)
            log("input is not a JSON object; not waiting");
        return;
    }
    HookPayload payload(std::move(document.members));
    completePayload(payload, options);
    if (log.isEnabled())
        logPlacement(log, payload, options);

    if (options.mode == Options::Mode::Ask) {
        if (const auto decision = askApp(payload, options.runtimeDir, log)) {
            log("emitting decision=" + decision->behavior);
            const std::string output = hookOutput(*decision);
            std::fwrite(output.data(), 1, output.size(), stdout);
        }
    } else {
        AppConnection(options.runtimeDir, log).send(payload.line());
    }
    if (!options.farewell.empty())
        log(options.farewell);
}

// The rate limits Claude Code hands its status line, kept for the usage display.
void keepRateLimits(const Options& options, std::string_view input)
{
    JsonText::Document document = JsonText::parse(JsonText::trimmed(input));
    const HookPayload status(std::move(document.members));
    const std::string* rateLimits = status.find("rate_limits");
    if (rateLimits && !JsonText::isEmptyValue(*rateLimits))
        RuntimeDir::replaceFile(options.runtimeDir, "vestibrook-rl.json", *rateLimits);
}

// Makes `input` this process's standard input again, once it has been read: an in-memory
// file holds it whatever its size, without a writer process beside the command.
void replaceStandardInput(std::string_view input)
{
    const int fd = ::memfd_create("vestibrook-statusline", MFD_CLOEXEC);
    if (fd < 0)
        return;
    if (writeAll(fd, input) && ::lseek(fd, 0, SEEK_SET) == 0)
        ::dup2(fd, STDIN_FILENO);
    ::close(fd);
}

bool isPlainWordCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_./,:@%+-", c) != nullptr;
}

// The words of a command that every shell reads alike (no quote, expansion, redirection,
// assignment or operator), or nothing. Builtins that also exist as programs stay with bash,
// whose own versions differ in detail.
std::optional<std::vector<std::string>> plainWords(std::string_view command)
{
    std::vector<std::string> words;
    std::string word;
    for (const char c : command) {
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                words.push_back(std::exchange(word, {}));
        } else if (isPlainWordCharacter(c)) {
            word += c;
        } else {
            return std::nullopt;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    static const std::set<std::string_view> builtins{"echo", "false", "kill", "printf", "pwd", "test", "time", "true"};
    if (words.empty() || builtins.contains(words.front()))
        return std::nullopt;
    return words;
}

// Runs a plain command without a shell's start-up; returns only when no such program exists.
void execPlainCommand(std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp(argv.front(), argv.data());
}

// The user's own status-line command (the wrapper's VESTIBROOK_STATUSLINE_ORIG), run by
// bash as the user wrote it, in place of this process: its output is the status line and
// its exit status the hook's. Its input is the status line's input with one newline after
// it. Without a command, nothing is shown and the status is 0.
int runUsersStatusLine(std::string input)
{
    const char* command = std::getenv("VESTIBROOK_STATUSLINE_ORIG");
    if (!command || !*command)
        return 0;
    while (!input.empty() && input.back() == '\n')
        input.pop_back();
    input += '\n';
    replaceStandardInput(input);
    // A plain command means the same without bash, whose start-up costs more than the wrapper.
    if (auto words = plainWords(command))
        execPlainCommand(std::move(*words));
    // Not a program (a builtin, a function name, a missing file): bash says what it is.
    ::execlp("bash", "bash", "-c", command, static_cast<char*>(nullptr));
    return 127;  // as the shell reports a command it cannot run
}

int statusLine(const Options& options)
{
    const std::string input = readAll(STDIN_FILENO);
    keepRateLimits(options, input);
    return runUsersStatusLine(input);
}

}  // namespace

int main(int argc, char** argv)
{
    const auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::fputs("usage: vestibrook-hook send|ask|statusline --runtime-dir DIR [options]\n", stderr);
        return 0;
    }
    if (options->mode == Options::Mode::StatusLine)
        return statusLine(*options);
    forward(*options);
    return 0;
}
