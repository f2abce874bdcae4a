#pragma once

#include <string>
#include <string_view>

/// MD5 (RFC 1321) for the hook helper, which links nothing but the C++ runtime.
namespace Md5 {

/// The digest of `data` as 32 lowercase hexadecimal digits.
[[nodiscard]] std::string hexDigest(std::string_view data);

}  // namespace Md5
