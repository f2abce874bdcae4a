#!/usr/bin/env python3
"""Stands in for the claude program in the terminal launch tests.

"claude agents --json" prints an empty agent list. Otherwise it draws the folder-trust prompt,
on Return draws the input box at the bottom of the screen, takes typed text, and on Return draws a turn at work. Every step
is appended to "claude.log" beside the program: "ARGS <argv>", "TRUSTED", "PROMPT <text>".
Ctrl-U and Ctrl-K empty the input line and Ctrl-A is ignored, as the program's editor does here.
A number in "claude.misses" beside the program makes that many Returns on the trust prompt go
unheard, as keys that reached another window.
With CLAUDE_STAND_IN_SESSION set, it is that session and runs the SessionStart and UserPromptSubmit
hooks of ~/.claude/settings.json as the real program does: each command through sh, in a session
of its own without a terminal, the event's JSON on standard input.
"""
import json
import os
import subprocess
import sys
import tty

SESSION = os.environ.get("CLAUDE_STAND_IN_SESSION")


def run_hooks(event, **fields):
    if not SESSION:
        return
    try:
        with open(os.path.expanduser("~/.claude/settings.json")) as handle:
            groups = json.load(handle).get("hooks", {}).get(event, [])
    except (OSError, ValueError):
        return
    payload = dict(fields, session_id=SESSION, hook_event_name=event, cwd=os.getcwd())
    for group in groups:
        for hook in group.get("hooks", []):
            if hook.get("type") == "command":
                subprocess.run(["sh", "-c", hook["command"]], input=json.dumps(payload).encode(),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True, timeout=30)

TRUST = [
    "─" * 80,
    " Accessing workspace:",
    " " + os.getcwd(),
    " Quick safety check: Is this a project you created or one you trust?",
    " Claude Code'll be able to read, edit, and execute files here.",
    " Security guide",
    " ❯ 1. Yes, I trust this folder",
    "   2. No, exit",
    " Enter to confirm · Esc to cancel",
]


def box(line, footer):
    return ["", "─" * 80, "❯ " + line, "─" * 80, footer]


def main():
    if sys.argv[1:2] == ["agents"]:
        print("[]")
        return
    here = os.path.dirname(os.path.abspath(__file__))
    log = open(os.path.join(here, "claude.log"), "a", buffering=1)
    misses_path = os.path.join(here, "claude.misses")
    misses = int(open(misses_path).read()) if os.path.exists(misses_path) else 0
    log.write("ARGS %s\n" % " ".join(sys.argv[1:]))
    run_hooks("SessionStart", source="startup")
    fd = sys.stdin.fileno()
    tty.setraw(fd)
    state, line, prompt = "trust", "", ""

    def draw():
        out = ["\x1b[2J\x1b[H", " Claude Code v2.1.346", ""]
        if state == "trust":
            out += TRUST
        elif state == "ready":
            out += box(line, "  ⏸ manual mode on · ? for shortcuts")
        else:
            out += ["❯ " + prompt, "", "✽ Inferring…"] + box("", "  ⏸ manual mode on · esc to interrupt")
        # Like the real program, the input box sits on the bottom rows.
        rows = os.get_terminal_size(sys.stdout.fileno()).lines
        out[1:1] = [""] * max(0, rows - len(out))
        os.write(sys.stdout.fileno(), "\r\n".join(out).encode())

    draw()
    while True:
        data = os.read(fd, 1024)
        if not data:
            return
        for byte in data:
            if byte in (0x0d, 0x0a):
                if state == "trust" and misses:
                    misses -= 1
                elif state == "trust":
                    state = "ready"
                    log.write("TRUSTED\n")
                elif state == "ready" and line:
                    state, prompt = "working", line
                    log.write("PROMPT %s\n" % line)
                    run_hooks("UserPromptSubmit", prompt=line)
                line = ""
            elif byte in (0x15, 0x0b):
                line = ""
            elif byte >= 0x20 and state == "ready":
                line += bytes([byte]).decode("utf-8", "replace")
        draw()


if __name__ == "__main__":
    main()
