#!/bin/sh
# Vestibrook hook: forwards the agent's hook event to the Vestibrook app and lets the
# agent go on at once. Written by the app at every start; local edits are replaced.
set -- send \
    --event 'event,hook_event_name,$CLAUDE_HOOK_EVENT_NAME,$hook_event_name,=unknown' \
    --session 'sessionId,session,$CLAUDE_SESSION_ID,$GEMINI_SESSION_ID,$CODEX_SESSION_ID' \
    --cwd '$CLAUDE_CWD,$GEMINI_CWD,$CODEX_CWD' \
    --superset --tty --pgrp
# @VESTIBROOK_RUNNER@
