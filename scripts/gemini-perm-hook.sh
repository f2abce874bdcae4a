#!/bin/sh
# Vestibrook hook for Gemini CLI's BeforeTool: reports every tool call to the Vestibrook
# app as a permission request and returns at once; Gemini CLI then asks as usual.
# Written by the app at every start; local edits are replaced.
set -- send \
    --event '=PermissionRequest' \
    --agent Gemini \
    --session 'sessionId,$GEMINI_SESSION_ID' \
    --cwd '$GEMINI_CWD' \
    --superset --tty \
    --log '[gemini] ' \
    --banner '=== Gemini BeforeTool permission hook started ===' \
    --farewell 'exiting (non-blocking, allow by default)'
# @VESTIBROOK_RUNNER@
