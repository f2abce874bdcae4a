#pragma once

#include <array>
#include <string_view>

/// The members of a hook payload (and of a status-line input) that the app or a hook script's
/// options read. The hook helper and its Python fallback keep only so many members of a
/// payload, the first ones; these are kept wherever they come, so that a payload padded with
/// other keys still tells the app what it needs. A member the app starts to read belongs here.
namespace HookPayloadKeys {

inline constexpr std::array<std::string_view, 49> needed = {
    "agent_id", "agent_nickname", "agent_type", "call_id", "cmd", "command", "context", "cwd", "description",
    "event", "hook_event_name", "hook_request_id", "input", "justification", "last_agent_message",
    "last_assistant_message", "message", "notification_type", "originator", "parent_session_id", "payload",
    "permission_mode", "permission_request_id", "prompt", "questions", "rate_limits", "reason", "request_id",
    "sandbox_permissions", "session", "session_id", "sessionId", "source", "stop_hook_active",
    "superset_pane_id", "superset_tab_id", "superset_workspace_id", "terminal_pgrp", "terminal_process_group",
    "terminal_tty", "text", "tool", "tool_input", "tool_name", "tool_response", "tool_use_id",
    "transcript_path", "turn_id", "user_prompt",
};

}  // namespace HookPayloadKeys
