// vestibrook-hook: the compiled half of the hook scripts. A script states its rules as
// options and execs this program, which completes the agent's payload, hands it to the app
// and, for a permission request, returns the app's decision. It starts in about a
// millisecond, where Python alone takes ten; the scripts fall back to Python without it.
//
//   vestibrook-hook send|ask|statusline --runtime-dir DIR [options]
//
// Whatever happens it exits with status 0 and prints nothing but a decision, so an agent
// always goes on as if no hook were installed.

#include "hookhelper/AppConnection.h"
#include "hookhelper/HookLog.h"
#include "hookhelper/HookPayload.h"
#include "hookhelper/Options.h"
#include "hookhelper/PermissionRequest.h"
#include "hookhelper/RuntimeDir.h"

#include <cerrno>
#include <cstdio>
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
void keepRateLimits(const Options& options)
{
    JsonText::Document document = JsonText::parse(JsonText::trimmed(readAll(STDIN_FILENO)));
    const HookPayload status(std::move(document.members));
    const std::string* rateLimits = status.find("rate_limits");
    if (rateLimits && !JsonText::isEmptyValue(*rateLimits))
        RuntimeDir::replaceFile(options.runtimeDir, "vestibrook-rl.json", *rateLimits);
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
        keepRateLimits(*options);
    else
        forward(*options);
    return 0;
}
