#!/bin/bash
# Vestibrook status-line wrapper for Claude Code: keeps the rate limits that Claude Code
# passes to its status line for the app, then runs the user's own status-line command
# (VESTIBROOK_STATUSLINE_ORIG) through the shell, exactly as the user wrote it.
# Written by the app at every start; local edits are replaced.
IFS= read -r -d '' VESTIBROOK_PY <<'VESTIBROOK_PY_END' || true
# @VESTIBROOK_HOOKLIB@

status = read_payload(read_stdin())
rate_limits = status.get("rate_limits") if isinstance(status, dict) else None
if rate_limits:
    write_private_file("vestibrook-rl.json", json.dumps(rate_limits).encode("utf-8"))
VESTIBROOK_PY_END
input=$(cat)
printf '%s\n' "$input" | python3 -c "$VESTIBROOK_PY" >/dev/null 2>&1
if [ -n "${VESTIBROOK_STATUSLINE_ORIG:-}" ]; then
    printf '%s\n' "$input" | bash -c "$VESTIBROOK_STATUSLINE_ORIG"
    exit $?
fi
exit 0
