#pragma once

#include "shared/HookPayloadKeys.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

/// Just enough JSON for the hook helper: it checks a document, splits a top-level object
/// into members and rewrites values as compact ASCII text, without building a tree. A number
/// beyond the range of a double, which the app cannot read, is rewritten as a string of its text.
/// Text is read as UTF-8 leniently (a broken sequence becomes U+FFFD), as the Python
/// fallback of the hook scripts reads it.
namespace JsonText {

/// One member of an object: its decoded key and its value as compact ASCII JSON.
struct Member {
    std::string key;
    std::string value;
};

struct Document {
    enum class Kind { Invalid, Object, OtherValue };
    Kind kind = Kind::Invalid;
    /// The object's members in order of first appearance; a repeated key keeps its last value.
    std::vector<Member> members;
    std::size_t droppedMembers = 0;  ///< new keys past the limit, left out
};

/// Members kept of a payload's object besides the needed ones: an agent's payload has tens.
inline constexpr std::size_t kMemberLimit = 10'000;

/// Which members of a top-level object are kept: every `needed` key wherever it comes, and of
/// the other keys the first `others`.
struct Kept {
    std::size_t others = kMemberLimit;
    std::span<const std::string_view> needed = HookPayloadKeys::needed;
};

[[nodiscard]] Document parse(std::string_view text, const Kept& kept = {});

/// The decoded text of a JSON string value; false when `json` is not a string.
[[nodiscard]] bool decodeString(std::string_view json, std::string& text);

/// `text` as a JSON string literal in plain ASCII (other characters as \u escapes).
[[nodiscard]] std::string quoted(std::string_view text);

/// Whether a compact value counts as empty: "", null, false, 0, [] or {}.
[[nodiscard]] bool isEmptyValue(std::string_view json);

/// `text` without the blanks around it.
[[nodiscard]] std::string_view trimmed(std::string_view text);

/// The first `count` characters of UTF-8 `text`, never cutting one in half.
[[nodiscard]] std::string_view firstCharacters(std::string_view text, std::size_t count);

}  // namespace JsonText
