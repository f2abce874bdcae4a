#pragma once

#include <optional>
#include <string>

class HookLog;
class HookPayload;

/// What the app decided for a permission request.
struct Decision {
    std::string behavior;  ///< "allow" or "deny"
    std::string reason;    ///< told to the agent with a denial; may be empty
};

/// Sends the permission request under a fresh request id and waits for the app's decision
/// on the same connection (or in the request's own response file). Nothing when the app is
/// absent, does not take the request up at once, ends it, or the wait runs out: the agent
/// then asks its user itself.
[[nodiscard]] std::optional<Decision> askApp(HookPayload& payload, const std::string& runtimeDir, const HookLog& log);

/// The hook output that hands the decision to the agent.
[[nodiscard]] std::string hookOutput(const Decision& decision);
