#pragma once

#include "hookhelper/JsonText.h"

#include <string>
#include <string_view>
#include <vector>

struct Options;

/// The agent's hook input on its way to the app: kept whole, with members added or
/// replaced. Values are held as compact ASCII JSON.
class HookPayload {
public:
    HookPayload() = default;
    explicit HookPayload(std::vector<JsonText::Member> members) : m_members(std::move(members)) {}

    [[nodiscard]] const std::string* find(std::string_view key) const;
    [[nodiscard]] bool has(std::string_view key) const { return find(key) != nullptr; }
    /// The member's text when it is a JSON string, else empty.
    [[nodiscard]] std::string text(std::string_view key) const;

    void set(std::string_view key, std::string json);
    void setText(std::string_view key, std::string_view text) { set(key, JsonText::quoted(text)); }

    /// One line of JSON with its line feed.
    [[nodiscard]] std::string line() const;

private:
    std::vector<JsonText::Member> m_members;
};

/// Adds what the app needs to place the event: its name, the agent, the time, the session,
/// the folder and, as the options ask, the terminal pane, terminal and process group.
void completePayload(HookPayload& payload, const Options& options);

/// The hook's terminal: standard input's when it is one, else the controlling terminal of the
/// hook or of its nearest ancestor that has one (agents usually start hooks without one), read
/// from /proc; empty when there is none.
[[nodiscard]] std::string terminalTty();

/// The request's tool and describing text, as the app reads them to de-duplicate it.
[[nodiscard]] std::string permissionToolName(const HookPayload& payload);
[[nodiscard]] std::string permissionDescription(const HookPayload& payload);
/// First 16 hexadecimal digits of MD5 over "<tool>|<description>".
[[nodiscard]] std::string dedupHash(const std::string& toolName, const std::string& description);
