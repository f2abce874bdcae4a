#pragma once

#include <string>
#include <string_view>

/// Writes all of `bytes` to `fd`; false when a write fails.
bool writeAll(int fd, std::string_view bytes);

/// The app's private runtime folder as the hooks see it: trusted only while it is a real
/// folder of this user that nobody else can enter.
namespace RuntimeDir {

[[nodiscard]] bool isPrivate(const std::string& dir);

/// Replaces `name` in the folder in one step, readable by this user only.
bool replaceFile(const std::string& dir, const std::string& name, std::string_view content);

}  // namespace RuntimeDir
