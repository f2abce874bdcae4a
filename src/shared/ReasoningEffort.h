#pragma once

#include <QString>

#include <optional>

namespace ReasoningEffort {

/// One of "low", "medium", "high", "xhigh", "max" or "notsupported"; none for anything else.
[[nodiscard]] std::optional<QString> normalizeReasoningEffort(const std::optional<QString>& effort);

/// The normalised effort an agent can be asked for: none for "max", "notsupported" and words
/// that do not normalise.
[[nodiscard]] std::optional<QString> requestableReasoningEffort(const std::optional<QString>& effort);

}  // namespace ReasoningEffort
