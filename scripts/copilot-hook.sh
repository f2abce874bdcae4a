#!/bin/sh
# Vestibrook hook for Copilot CLI. Copilot CLI reads its hooks per repository: to use this
# one, create .github/hooks/vestibrook.json in the repository with
# {"version":1,"hooks":{"sessionStart":[{"type":"command","bash":"~/.vestibrook/copilot-hook.sh"}]}}
# Written by the Vestibrook app at every start; local edits are replaced.
set -- send \
    --event 'event,hook_event_name,$COPILOT_HOOK_EVENT_NAME,=unknown' \
    --agent Copilot \
    --session 'sessionId,$COPILOT_SESSION_ID' \
    --cwd '$COPILOT_CWD'
# @VESTIBROOK_RUNNER@
