#!/usr/bin/env python3
"""Stands in for Codex CLI's terminal interface asking to run a command outside its sandbox.

Run as "codex" (argv[0] and the process name), in the project folder, holding its rollout open
as Codex does, in day folders it makes itself. It writes the head of the recorded rollout (the
session and the user's turn up to the shell call) and draws the recorded ready screen; on Return
it appends the recorded escalated shell call, then, after the given delay in milliseconds, draws
the recorded approval prompt. As "first-turn" it starts the rollout only on Return, as Codex
does with a session's first prompt: the session's opening rows, then a moment later the user's
turn together with the escalated call. On "y" it draws the recorded screen of the finished turn
and appends the rest of the turn: the command's output, then a moment later the answer and the
turn's end. The times of the steps go to the log ("ROLLOUT <ms since 1970>", "PROMPT ...",
"ANSWERED ..."). Recorded paths under /home/dev are moved to the given home, and every line is
dated now.
"""
import datetime
import json
import os
import sys
import termios
import time
import tty

RECORDED_HOME = "/home/dev"


def now_ms():
    return int(time.time() * 1000)


def dated_now(line, home):
    entry = json.loads(line.replace(RECORDED_HOME, home))
    stamp = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")
    entry["timestamp"] = stamp.replace("+00:00", "Z")
    return json.dumps(entry, separators=(",", ":")) + "\n"


def draw(path):
    with open(path, encoding="utf-8") as f:
        text = f.read().rstrip("\n")
    os.write(sys.stdout.fileno(), ("\x1b[2J\x1b[H" + text.replace("\n", "\r\n")).encode())


def main():
    rollout_path, recording, home, project, screens, delay_ms, log_path = sys.argv[1:8]
    first_turn = sys.argv[8:] == ["first-turn"]
    with open("/proc/self/comm", "w") as comm:
        comm.write("codex")
    os.chdir(project)
    with open(recording, encoding="utf-8") as f:
        lines = [line for line in f if line.strip()]
    ask = next(i for i, line in enumerate(lines) if '"type":"function_call"' in line)
    output = next(i for i, line in enumerate(lines) if '"type":"function_call_output"' in line)
    answered = ask + 2  # the call and its token count come with the request, the rest after the answer
    opening = next(i for i, line in enumerate(lines) if '"type":"response_item"' in line)
    log = open(log_path, "a", buffering=1)
    rollout = None

    def append(part):
        nonlocal rollout
        if rollout is None:
            os.makedirs(os.path.dirname(rollout_path), exist_ok=True)
            rollout = open(rollout_path, "a", encoding="utf-8")
        rollout.write("".join(dated_now(line, home) for line in part))
        rollout.flush()

    if not first_turn:
        append(lines[:ask])
    draw(os.path.join(screens, "01-ready.txt"))
    asked = False
    fd = sys.stdin.fileno()
    saved = termios.tcgetattr(fd)
    tty.setraw(fd)
    try:
        while True:
            key = os.read(fd, 1)
            if not key:
                break
            if key == b"\r" and not asked:
                asked = True
                if first_turn:
                    append(lines[:opening])
                    time.sleep(0.3)
                    append(lines[opening:answered])
                else:
                    append(lines[ask:answered])
                log.write("ROLLOUT %d\n" % now_ms())
                time.sleep(int(delay_ms) / 1000)
                draw(os.path.join(screens, "02-approval-prompt.txt"))
                log.write("PROMPT %d\n" % now_ms())
            elif key == b"y" and asked:
                draw(os.path.join(screens, "03-turn-done.txt"))
                log.write("ANSWERED %d\n" % now_ms())
                append(lines[answered:output + 2])
                time.sleep(0.3)
                append(lines[output + 2:])
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)


if __name__ == "__main__":
    main()
