#pragma once

#include <optional>
#include <string>
#include <string_view>

/// "vestibrook-permhook.log" of the runtime folder, written by the permission hooks: one line
/// per step, "HH:MM:SS ", the hook's prefix, the message. Silent when not asked for.
class HookLog {
public:
    HookLog(const std::string& runtimeDir, std::optional<std::string> prefix);

    [[nodiscard]] bool isEnabled() const { return !m_path.empty(); }
    void operator()(std::string_view message) const;

private:
    std::string m_path;
    std::string m_prefix;
};
