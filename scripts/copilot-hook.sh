#!/bin/bash
# Vestibrook hook for Copilot CLI. Copilot CLI reads its hooks per repository: to use this
# one, create .github/hooks/vestibrook.json in the repository with
# {"version":1,"hooks":{"sessionStart":[{"type":"command","bash":"~/.vestibrook/copilot-hook.sh"}]}}
# Written by the Vestibrook app at every start; local edits are replaced.
IFS= read -r -d '' VESTIBROOK_PY <<'VESTIBROOK_PY_END' || true
# @VESTIBROOK_HOOKLIB@

payload = read_payload(read_stdin())
if not isinstance(payload, dict):
    sys.exit(0)
payload["event"] = first_text(payload.get("event"), payload.get("hook_event_name"),
                              env("COPILOT_HOOK_EVENT_NAME")) or "unknown"
payload["agent_type"] = "Copilot"
payload["ts"] = int(time.time())
fill_session_id(payload, payload.get("sessionId"), env("COPILOT_SESSION_ID"))
fill_cwd(payload, "COPILOT_CWD")
send(payload)
VESTIBROOK_PY_END
python3 -c "$VESTIBROOK_PY" 2>/dev/null
exit 0
