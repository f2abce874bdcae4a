#!/bin/sh
# Vestibrook status-line wrapper for Claude Code: keeps the rate limits that Claude Code
# passes to its status line for the app, then runs the user's own status-line command
# (VESTIBROOK_STATUSLINE_ORIG) with bash, exactly as the user wrote it; its output and exit
# status are the status line's.
# Written by the app at every start; local edits are replaced.
set -- statusline
# @VESTIBROOK_RUNNER@
