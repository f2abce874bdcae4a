/*
 * Completes a hook's JSON object with details of its surroundings and picks out the texts that
 * identify a permission request. Members stay in a list of decoded keys and raw JSON values, so
 * what is not touched passes through in its order. Completion fills members from configured
 * sources, the environment and the process itself; the terminal comes from standard input or a
 * walk up the parent processes in /proc. The permission functions only read the payload, looking
 * into the nested tool input before the top level.
 */
#include "hookhelper/HookPayload.h"

#include "hookhelper/Md5.h"
#include "hookhelper/Options.h"
#include "shared/PermissionDescriptionKeys.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// The pointer leads into the member list, so a later set() that adds a member may leave it
// dangling.
const std::string* HookPayload::find(std::string_view key) const
{
    for (const JsonText::Member& member : m_members) {
        if (member.key == key)
            return &member.value;
    }
    return nullptr;
}

std::string HookPayload::text(std::string_view key) const
{
    std::string result;
    const std::string* value = find(key);
    // A failed decode can leave the part read so far in `result`, hence the clearing.
    if (!value || !JsonText::decodeString(*value, result))
        result.clear();
    return result;
}

// Takes finished JSON, not plain text: the value is written out by line() exactly as given. A
// known key keeps its place and only changes its value.
void HookPayload::set(std::string_view key, std::string json)
{
    for (JsonText::Member& member : m_members) {
        if (member.key == key) {
            member.value = std::move(json);
            return;
        }
    }
    m_members.push_back({std::string(key), std::move(json)});
}

std::string HookPayload::line() const
{
    std::string line = "{";
    for (const JsonText::Member& member : m_members) {
        // Only the opening brace is there before the first member, so a longer line means a comma
        // is due.
        if (line.size() > 1)
            line += ',';
        line += JsonText::quoted(member.key);
        line += ':';
        line += member.value;
    }
    return line + "}\n";
}

namespace {

std::string environment(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
}

// Tries the sources in order and returns the first text that is not empty. "$NAME" reads an
// environment variable, "=word" stands for the word itself, and anything else names a payload
// member. With {"$A", "b", "=c"}, an unset A and a numeric member b lead to "c".
std::string firstText(const HookPayload& payload, const std::vector<std::string>& sources)
{
    for (const std::string& source : sources) {
        std::string value;
        if (source.starts_with('$'))
            value = environment(source.substr(1));
        else if (source.starts_with('='))
            value = source.substr(1);
        else
            value = payload.text(source);
        if (!value.empty())
            return value;
    }
    return {};
}

std::string currentFolder()
{
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

void addSupersetIds(HookPayload& payload)
{
    static constexpr std::pair<const char*, const char*> kIds[] = {
        {"SUPERSET_PANE_ID", "superset_pane_id"},
        {"SUPERSET_TAB_ID", "superset_tab_id"},
        {"SUPERSET_WORKSPACE_ID", "superset_workspace_id"},
    };
    for (const auto& [variable, member] : kIds) {
        const std::string value = environment(variable);
        const std::string* current = payload.find(member);
        // An id the payload already carries wins, unless its value counts as empty, such as null
        // or "".
        if (!value.empty() && (!current || JsonText::isEmptyValue(*current)))
            payload.setText(member, value);
    }
}

struct ProcessStat {
    long parent = 0;
    unsigned long terminal = 0;  // tty_nr, 0 without a controlling terminal
};

// The fields of /proc/<process>/stat that lead to a terminal; absent when it cannot be read.
std::optional<ProcessStat> readStat(const std::string& process)
{
    const int fd = ::open(("/proc/" + process + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    // sscanf needs a terminated string, which is why the read left one byte free.
    buffer[n] = '\0';
    // The command name may hold blanks and parentheses; the fields follow its last ')'.
    const std::string_view stat(buffer, std::size_t(n));
    // Searching from the end matters: in "7 (a) b) S 1 ..." the first ')' still belongs to the
    // name.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string_view::npos)
        return std::nullopt;
    char state = 0;
    long group = 0, session = 0;
    ProcessStat result;
    if (std::sscanf(buffer + nameEnd + 1, " %c %ld %ld %ld %lu", &state, &result.parent, &group, &session,
                    &result.terminal) != 5)
        return std::nullopt;
    return result;
}

// The controlling terminal of this process or, without one, of its nearest ancestor that has
// one: agents start their hooks through a shell in a session of its own, below the agent that
// holds the user's terminal. 0 when none is found within a few generations.
unsigned long nearestTerminalNumber()
{
    static constexpr int kGenerations = 16;
    std::string process = "self";
    // The first round looks at this process itself, so at most 15 ancestors follow.
    for (int generation = 0; generation < kGenerations; ++generation) {
        const std::optional<ProcessStat> stat = readStat(process);
        if (!stat)
            return 0;
        if (stat->terminal != 0)
            return stat->terminal;
        // init and the kernel's threads hold no terminal.
        if (stat->parent <= 1)
            return 0;
        process = std::to_string(stat->parent);
    }
    return 0;
}

bool isDevice(const std::string& path, unsigned major, unsigned minor)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && ::major(st.st_rdev) == major &&
           ::minor(st.st_rdev) == minor;
}

}  // namespace

std::string terminalTty()
{
    char name[256];
    if (::isatty(0) && ::ttyname_r(0, name, sizeof name) == 0)
        return name;
    const unsigned long number = nearestTerminalNumber();
    if (number == 0)
        return {};
    // The major number sits in bits 8 to 19; the minor is split over bits 0 to 7 and 20 to 31. For
    // 34819 (0x8803) this gives major 136 and minor 3, hence "/dev/pts/3".
    const unsigned major = (number >> 8) & 0xFFF;
    const unsigned minor = (number & 0xFF) | ((number >> 12) & 0xFFF00);
    // Pseudo-terminals and virtual consoles; the device itself confirms the name.
    std::string path;
    // Each major after 136 continues the numbering by 256: major 137 with minor 1 is
    // "/dev/pts/257".
    if (major >= 136 && major <= 143)
        path = "/dev/pts/" + std::to_string((major - 136) * 256 + minor);
    else if (major == 4 && minor < 64)
        path = "/dev/tty" + std::to_string(minor);
    return !path.empty() && isDevice(path, major, minor) ? path : std::string();
}

void completePayload(HookPayload& payload, const Options& options)
{
    // The sources are read before "event" is replaced, so "event" may itself be one of them. If
    // none yields a text, the member is still set, to an empty string.
    if (!options.eventSources.empty())
        payload.setText("event", firstText(payload, options.eventSources));
    if (!options.agent.empty())
        payload.setText("agent_type", options.agent);
    payload.set("ts", std::to_string(std::time(nullptr)));
    // A payload that names its session, even with an empty id, keeps it.
    if (!payload.has("session_id")) {
        // Without any session text the member is left out, whereas "cwd" below is added in any
        // case, with the current folder as its last resort.
        const std::string sessionId = firstText(payload, options.sessionSources);
        if (!sessionId.empty())
            payload.setText("session_id", sessionId);
    }
    if (!payload.has("cwd")) {
        const std::string cwd = firstText(payload, options.cwdSources);
        payload.setText("cwd", cwd.empty() ? currentFolder() : cwd);
    }
    if (options.superset)
        addSupersetIds(payload);
    if (options.tty) {
        const std::string tty = terminalTty();
        if (!tty.empty())
            payload.setText("terminal_tty", tty);
    }
    if (options.pgrp)
        payload.set("terminal_pgrp", std::to_string(::getpgrp()));
}

namespace {

template <std::size_t N>
std::string firstMemberText(const HookPayload& object, const std::array<std::string_view, N>& keys)
{
    for (const std::string_view key : keys) {
        std::string value = object.text(key);
        if (!value.empty())
            return value;
    }
    return {};
}

// Returns the members of the first listed key that holds an object. A key with another kind of
// value is passed over, and without any object the result is an empty payload, in which every
// lookup finds nothing.
HookPayload toolInput(const HookPayload& payload)
{
    for (const std::string_view key : PermissionDescriptionKeys::toolInput) {
        const std::string* value = payload.find(key);
        if (!value)
            continue;
        // Every member, as the app reads the input forwarded whole.
        static constexpr JsonText::Kept kEveryMember{.others = std::numeric_limits<std::size_t>::max(), .needed = {}};
        JsonText::Document input = JsonText::parse(*value, kEveryMember);
        if (input.kind == JsonText::Document::Kind::Object)
            return HookPayload(std::move(input.members));
    }
    return {};
}

}  // namespace

std::string permissionToolName(const HookPayload& payload)
{
    return firstMemberText(payload, PermissionDescriptionKeys::toolName);
}

std::string permissionDescription(const HookPayload& payload)
{
    // Text inside the tool input takes precedence; the payload's own members count only when that
    // yields nothing.
    const std::string fromInput = firstMemberText(toolInput(payload), PermissionDescriptionKeys::inToolInput);
    return fromInput.empty() ? firstMemberText(payload, PermissionDescriptionKeys::inPayload) : fromInput;
}

std::string dedupHash(const std::string& toolName, const std::string& description)
{
    return Md5::hexDigest(toolName + '|' + description).substr(0, 16);
}
