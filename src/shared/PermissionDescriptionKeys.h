#pragma once

#include <array>
#include <string_view>

/// The members that name and describe a permission request, each list read in order with
/// the first non-empty text winning. The app and the compiled hook helper both read them
/// from here, so they hash every request alike (the Python hook fallback lists them too).
namespace PermissionDescriptionKeys {

/// The tool's name.
inline constexpr std::array<std::string_view, 2> toolName = {"tool_name", "tool"};
/// The member holding the tool's input: the first of these that is an object.
inline constexpr std::array<std::string_view, 2> toolInput = {"tool_input", "input"};
/// Looked up in the tool input first...
inline constexpr std::array<std::string_view, 7> inToolInput = {"command", "cmd",    "file_path",    "pattern",
                                                                "description", "prompt", "justification"};
/// ...then in the payload itself.
inline constexpr std::array<std::string_view, 4> inPayload = {"description", "command", "cmd", "justification"};

}  // namespace PermissionDescriptionKeys
