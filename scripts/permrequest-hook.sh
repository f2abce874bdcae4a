#!/bin/sh
# Vestibrook permission hook: sends the permission request to the Vestibrook app and, when
# the app takes it up, waits for the user's decision there and hands it to the agent. When
# the app is away or does not take the request up, it returns at once without a decision,
# and the agent asks in its own way.
# Written by the app at every start; local edits are replaced.
set -- ask \
    --event 'event,hook_event_name,$CLAUDE_HOOK_EVENT_NAME,=PermissionRequest' \
    --session 'sessionId,$CLAUDE_SESSION_ID' \
    --cwd '$CLAUDE_CWD' \
    --superset --tty --pgrp \
    --log '' \
    --banner '=== PermissionRequest hook (blocking) ==='
# @VESTIBROOK_RUNNER@
