#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// "vestibrook-permhook.log" of the runtime folder, written by the permission hooks: one line
/// per step, "HH:MM:SS ", the hook's prefix, the message. Silent when not asked for.
/// A line that would take the file past `sizeCap` first moves it to "<name>.1" (replacing an
/// older one), as the app does with its own logs.
class HookLog {
public:
    static constexpr std::int64_t sizeCap = 8 * 1024 * 1024;

    HookLog(const std::string& runtimeDir, std::optional<std::string> prefix);

    [[nodiscard]] bool isEnabled() const { return !m_path.empty(); }
    void operator()(std::string_view message) const;

private:
    void rotateBefore(std::size_t lineBytes) const;

    std::string m_path;
    std::string m_prefix;
};
