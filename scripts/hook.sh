#!/bin/bash
# Vestibrook hook: forwards the agent's hook event to the Vestibrook app and lets the
# agent go on at once. Written by the app at every start; local edits are replaced.
IFS= read -r -d '' VESTIBROOK_PY <<'VESTIBROOK_PY_END' || true
# @VESTIBROOK_HOOKLIB@

payload = read_payload(read_stdin())
if not isinstance(payload, dict):
    sys.exit(0)
payload["event"] = first_text(payload.get("event"), payload.get("hook_event_name"),
                              env("CLAUDE_HOOK_EVENT_NAME"), env("hook_event_name")) or "unknown"
payload["ts"] = int(time.time())
fill_session_id(payload, payload.get("sessionId"), payload.get("session"),
                env("CLAUDE_SESSION_ID"), env("GEMINI_SESSION_ID"), env("CODEX_SESSION_ID"))
fill_cwd(payload, "CLAUDE_CWD", "GEMINI_CWD", "CODEX_CWD")
add_superset_ids(payload)
add_terminal_tty(payload)
add_terminal_pgrp(payload)
send(payload)
VESTIBROOK_PY_END
python3 -c "$VESTIBROOK_PY" 2>/dev/null
exit 0
