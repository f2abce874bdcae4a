/*
 * Carries a permission request to the app and turns the answer into hook output. askApp tags the
 * payload with a random request id, sends it, and needs a first reply with that id before it
 * settles into the long wait. It then listens on the connection in slices of at most half a
 * second, and a slice that times out lets it look for the request's response file, provided the
 * runtime folder is private.
 */
#include "hookhelper/PermissionRequest.h"

#include "hookhelper/AppConnection.h"
#include "hookhelper/HookLog.h"
#include "hookhelper/HookPayload.h"
#include "hookhelper/RuntimeDir.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kAcknowledgementTimeoutMs = 2000;
constexpr int kDefaultWaitSeconds = 600;
constexpr int kResponseFilePollMs = 500;
constexpr std::size_t kResponseFileLimit = 65536;

// Read from the monotonic clock, so setting the system time neither shortens nor stretches a wait.
long long nowMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1'000'000;
}

std::string requestNonce()
{
    unsigned char bytes[16] = {};
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // A call may return fewer bytes than asked for, so the loop goes on behind those already
        // filled.
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n <= 0)
            break;
        filled += std::size_t(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string nonce;
    for (const unsigned char byte : bytes) {
        // High half first, two digits a byte: 0x0A becomes "0a", and 16 bytes give 32 digits,
        // which also suit a file name.
        nonce += kHex[byte >> 4];
        nonce += kHex[byte & 0xF];
    }
    return nonce;
}

// VESTIBROOK_PERMISSION_WAIT (seconds) shortens or lengthens the wait.
int waitLimitSeconds()
{
    const char* text = std::getenv("VESTIBROOK_PERMISSION_WAIT");
    const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    // strtol gives 0 for text without a leading number. That, a negative value or more than a day
    // (86400) means the default, not the nearest limit: "90s" waits 90 seconds, "100000" waits
    // 600.
    return seconds > 0 && seconds <= 86400 ? int(seconds) : kDefaultWaitSeconds;
}

// Each way out of askApp without a decision passes through here, so the log holds a reason for it.
std::optional<Decision> leaveToTheAgent(const HookLog& log, const std::string& why)
{
    log("no decision (" + why + "); the agent asks itself");
    return std::nullopt;
}

bool isBehavior(const std::string& text)
{
    return text == "allow" || text == "deny";
}

/// One line from the app, named by the request it is for.
struct Reply {
    std::string requestId;
    std::string status;  ///< "waiting", "refused" or "ended"
    Decision decision;
};

// A line that is not a JSON object gives nothing: fatal for the acknowledgement, skipped during
// the wait.
std::optional<Reply> parseReply(const std::string& line)
{
    JsonText::Document document = JsonText::parse(line);
    if (document.kind != JsonText::Document::Kind::Object)
        return std::nullopt;
    const HookPayload reply(std::move(document.members));
    return Reply{reply.text("hook_request_id"), reply.text("status"), {reply.text("decision"), reply.text("reason")}};
}

// The decision in the request's response file, or nothing. A file it finds is used up either way.
std::optional<Decision> readResponseFile(const std::string& path, const std::string& expectedHash, const HookLog& log)
{
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a named pipe at this
    // path from blocking it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // The usual case while polling: no file yet, so nothing is logged.
    if (fd < 0 && errno == ENOENT)
        return std::nullopt;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        // A symbolic link (or worse) where the app writes plain files: never follow it.
        log("ignoring response file that is not a regular file of this user");
        if (fd >= 0)
            ::close(fd);
        ::unlink(path.c_str());
        return std::nullopt;
    }
    // A single read takes at most 65536 bytes; whatever lies beyond is not looked at.
    std::string content(kResponseFileLimit, '\0');
    const ssize_t n = ::read(fd, content.data(), content.size());
    ::close(fd);
    ::unlink(path.c_str());
    content.resize(n > 0 ? std::size_t(n) : 0);
    content = std::string(JsonText::trimmed(content));

    // Only an answer that names this request's hash counts: a bare "allow" or a hashless
    // object could have been meant for any request.
    JsonText::Document document = JsonText::parse(content);
    if (document.kind != JsonText::Document::Kind::Object) {
        log("ignoring response that is not a decision object");
        return std::nullopt;
    }
    const HookPayload response(std::move(document.members));
    std::string hash = response.text("dedup_hash");
    if (hash.empty())
        hash = response.text("dedupHash");
    if (hash != expectedHash) {
        log("ignoring response hash=" + (hash.empty() ? std::string("none") : hash) + " expected=" + expectedHash);
        return std::nullopt;
    }
    std::string behavior = response.text("decision");
    if (behavior.empty())
        behavior = response.text("behavior");
    // The reason stays empty, so a denial from the file reaches the agent without a message.
    return isBehavior(behavior) ? std::optional<Decision>(Decision{behavior, {}}) : std::nullopt;
}

}  // namespace

std::optional<Decision> askApp(HookPayload& payload, const std::string& runtimeDir, const HookLog& log)
{
    const std::string tool = permissionToolName(payload);
    const std::string description = permissionDescription(payload);
    // The app's response file must repeat this hash; replies on the connection are matched by
    // request id instead.
    const std::string hash = dedupHash(tool, description);
    log("tool=" + tool + " desc=" + std::string(JsonText::firstCharacters(description, 80)) + " hash=" + hash);

    const std::string requestId = requestNonce();
    // Set before line() is taken, so the payload sent carries the id that replies are compared
    // with.
    payload.setText("hook_request_id", requestId);
    AppConnection app(runtimeDir, log);
    if (!app.isOpen() || !app.send(payload.line()))
        return leaveToTheAgent(log, "the app is not reachable");

    std::string line;
    const bool answered = app.readLine(line, kAcknowledgementTimeoutMs) == AppConnection::Read::Line;
    const std::optional<Reply> acknowledgement = answered ? parseReply(line) : std::nullopt;
    if (!acknowledgement || acknowledgement->requestId != requestId)
        return leaveToTheAgent(log, "no acknowledgement");
    if (isBehavior(acknowledgement->decision.behavior))
        return acknowledgement->decision;  // decided as soon as it was taken up
    if (acknowledgement->status != "waiting")
        return leaveToTheAgent(log, "the app does not take it up");
    log("acknowledged request=" + requestId);

    const std::string responsePath = runtimeDir + "/vestibrook-perm-" + requestId + ".response";
    const int limit = waitLimitSeconds();
    // Fixed once, so lines that decide nothing cannot prolong the wait.
    const long long deadline = nowMs() + limit * 1000LL;
    for (;;) {
        const long long remaining = deadline - nowMs();
        if (remaining <= 0)
            return leaveToTheAgent(log, "none within " + std::to_string(limit) + " s");
        // The slice never reaches past the deadline: with 200 ms left it is 200, with 90000 left
        // it is 500. The minimum also keeps the value within int.
        switch (app.readLine(line, int(std::min<long long>(remaining, kResponseFilePollMs)))) {
        case AppConnection::Read::Closed:
            return leaveToTheAgent(log, "the app closed the connection");
        case AppConnection::Read::Line: {
            const std::optional<Reply> reply = parseReply(line);
            // This break leaves only the switch; the loop goes on waiting.
            if (!reply || reply->requestId != requestId)
                break;
            if (reply->status == "ended")
                return leaveToTheAgent(log, "the app ended the request");
            if (isBehavior(reply->decision.behavior))
                return reply->decision;
            break;
        }
        case AppConnection::Read::TimedOut:
            // Checked again at each poll, as the folder's owner or mode may change during a long
            // wait.
            if (RuntimeDir::isPrivate(runtimeDir)) {
                if (auto decision = readResponseFile(responsePath, hash, log))
                    return decision;
            }
            break;
        }
    }
}

std::string hookOutput(const Decision& decision)
{
    std::string output = R"({"hookSpecificOutput": {"hookEventName": "PermissionRequest", "decision": {"behavior": )" +
                         JsonText::quoted(decision.behavior);
    // A reason that comes with "allow" is dropped. quoted() adds the quotes, so a denial with
    // reason no ends in "deny", "message": "no".
    if (decision.behavior == "deny" && !decision.reason.empty())
        output += ", \"message\": " + JsonText::quoted(decision.reason);
    // The three braces close the decision, hookSpecificOutput and the whole object.
    return output + "}}}\n";
}
