#!/bin/sh
# Vestibrook PreToolUse hook: tells the Vestibrook app that a tool is about to run. It
# decides nothing, so the agent keeps its own permission handling.
# Written by the app at every start; local edits are replaced.
set -- send \
    --event '=PreToolUseDecision' \
    --session 'sessionId,$CLAUDE_SESSION_ID' \
    --cwd '$CLAUDE_CWD'
# @VESTIBROOK_RUNNER@
