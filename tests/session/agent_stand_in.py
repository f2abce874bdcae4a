#!/usr/bin/env python3
"""Stands in for an agent program in a terminal, run under the agent's name: the file's name
becomes the process's command name, as the agent's own program has it.

The one argument is a plan, a JSON object: "settings" (the agent's settings file with the hooks
the app installed), "start" and "quit" (lists of [event, payload]). It runs the hooks of "start"
as the agent does (each command through sh, in a session of its own without a terminal, the
payload on standard input), then works on until it is killed. SIGTERM makes it run the hooks of
"quit" and exit, as an agent the user quits.
"""
import ctypes
import json
import os
import signal
import subprocess
import sys


def run_hooks(settings_path, hooks):
    with open(settings_path) as handle:
        registered = json.load(handle).get("hooks", {})
    for event, payload in hooks:
        for group in registered.get(event, []):
            for hook in group.get("hooks", []):
                if hook.get("type") == "command":
                    subprocess.run(["sh", "-c", hook["command"]], input=json.dumps(payload).encode(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True, timeout=30)


def take_program_name():
    PR_SET_NAME = 15
    name = os.path.basename(sys.argv[0]).encode()
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_NAME, ctypes.c_char_p(name), 0, 0, 0)


def main():
    take_program_name()
    with open(sys.argv[1]) as handle:
        plan = json.load(handle)

    def quit_session(_signal, _frame):
        run_hooks(plan["settings"], plan.get("quit", []))
        sys.exit(0)

    signal.signal(signal.SIGTERM, quit_session)
    run_hooks(plan["settings"], plan.get("start", []))
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
