#!/bin/bash
# Vestibrook hook for Gemini CLI's BeforeTool: reports every tool call to the Vestibrook
# app as a permission request and returns at once; Gemini CLI then asks as usual.
# Written by the app at every start; local edits are replaced.
IFS= read -r -d '' VESTIBROOK_PY <<'VESTIBROOK_PY_END' || true
# @VESTIBROOK_HOOKLIB@

log = permhook_logger("[gemini] ")
log("=== Gemini BeforeTool permission hook started ===")
raw = read_stdin().strip()
log("stdin: " + raw[:200])
payload = read_payload(raw)
if not isinstance(payload, dict):
    sys.exit(0)
payload["event"] = "PermissionRequest"
payload["agent_type"] = "Gemini"
payload["ts"] = int(time.time())
fill_session_id(payload, payload.get("sessionId"), env("GEMINI_SESSION_ID"))
fill_cwd(payload, "GEMINI_CWD")
add_superset_ids(payload)
add_terminal_tty(payload)
session_id = session_id_of(payload)
log("sid=%s sid8=%s tty=%s" % (value_or_none(session_id), value_or_none(session_id[:8]),
                               value_or_none(payload.get("terminal_tty"))))
send(payload, log)
log("exiting (non-blocking, allow by default)")
VESTIBROOK_PY_END
python3 -c "$VESTIBROOK_PY" 2>/dev/null
exit 0
