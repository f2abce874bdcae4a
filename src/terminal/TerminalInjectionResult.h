#pragma once

#include <optional>

/// What one delivery into a terminal did.
struct TerminalInjectionResult {
    bool success = false;
    /// UTF-8 bytes delivered; for a direct write that broke off, the bytes before the failing one.
    int bytesInjected = 0;
    /// errno of a failed direct open or input call.
    std::optional<int> errnoCode;

    /// Nothing reached the terminal.
    [[nodiscard]] static TerminalInjectionResult notDelivered() { return {}; }

    bool operator==(const TerminalInjectionResult&) const = default;
};
