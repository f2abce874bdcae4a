#!/bin/bash
# Vestibrook status-line wrapper for Claude Code: keeps the rate limits that Claude Code
# passes to its status line for the app, then runs the user's own status-line command
# (VESTIBROOK_STATUSLINE_ORIG) through the shell, exactly as the user wrote it.
# Written by the app at every start; local edits are replaced.
input=$(cat)
printf '%s\n' "$input" | (
VESTIBROOK_ARGS=(statusline)
# @VESTIBROOK_RUNNER@
) >/dev/null 2>&1
if [ -n "${VESTIBROOK_STATUSLINE_ORIG:-}" ]; then
    printf '%s\n' "$input" | bash -c "$VESTIBROOK_STATUSLINE_ORIG"
    exit $?
fi
exit 0
