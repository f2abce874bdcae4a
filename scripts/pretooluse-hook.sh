#!/bin/bash
# Vestibrook PreToolUse hook: tells the Vestibrook app that a tool is about to run. It
# decides nothing, so the agent keeps its own permission handling.
# Written by the app at every start; local edits are replaced.
IFS= read -r -d '' VESTIBROOK_PY <<'VESTIBROOK_PY_END' || true
# @VESTIBROOK_HOOKLIB@

payload = read_payload(read_stdin())
if not isinstance(payload, dict):
    sys.exit(0)
payload["event"] = "PreToolUseDecision"
payload["ts"] = int(time.time())
fill_session_id(payload, payload.get("sessionId"), env("CLAUDE_SESSION_ID"))
fill_cwd(payload, "CLAUDE_CWD")
send(payload)
VESTIBROOK_PY_END
python3 -c "$VESTIBROOK_PY" 2>/dev/null
exit 0
