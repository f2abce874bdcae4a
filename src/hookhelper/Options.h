#pragma once

#include <optional>
#include <string>
#include <vector>

/// What one hook script asks of the helper. The scripts state their rules as options, so
/// the helper and the Python fallback read the same rules from the same script text.
struct Options {
    enum class Mode {
        Send,        ///< forward the event and return at once
        Ask,         ///< a permission request that waits for the app's decision
        StatusLine,  ///< keep the rate limits of a status-line input, then run the user's status line
    };
    Mode mode = Mode::Send;
    std::string runtimeDir;
    /// Sources, first non-empty wins: a payload member's name, "$VARIABLE" or "=literal".
    std::vector<std::string> eventSources;
    std::vector<std::string> sessionSources;  ///< used only when the payload has no "session_id"
    std::vector<std::string> cwdSources;      ///< used only when it has no "cwd"; else the current folder
    std::string agent;                        ///< "agent_type" when not empty
    bool superset = false;                    ///< SUPERSET_* identifiers
    bool tty = false;                         ///< "terminal_tty"
    bool pgrp = false;                        ///< "terminal_pgrp"
    std::optional<std::string> logPrefix;     ///< writes the permission-hook log when set
    std::string banner;                       ///< first log line
    std::string farewell;                     ///< last log line
};

/// The options of a command line; nothing when it is not understood.
[[nodiscard]] std::optional<Options> parseOptions(const std::vector<std::string>& arguments);
