#!/usr/bin/env python3
"""Stands in for Codex CLI's terminal interface asking to run a command outside its sandbox.

Run as "codex" (argv[0] and the process name), in the project folder, holding its rollout open
as Codex does. It writes the head of the recorded rollout (the session and the user's turn up to
the shell call) and draws the recorded ready screen; on Return it appends the recorded escalated
shell call, then, after the given delay in milliseconds, draws the recorded approval prompt.
The times of both steps go to the log ("ROLLOUT <ms since 1970>", "PROMPT <ms since 1970>").
Recorded paths under /home/dev are moved to the given home, and every line is dated now.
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
    with open("/proc/self/comm", "w") as comm:
        comm.write("codex")
    os.chdir(project)
    with open(recording, encoding="utf-8") as f:
        lines = [line for line in f if line.strip()]
    ask = next(i for i, line in enumerate(lines) if '"type":"function_call"' in line)
    rollout = open(rollout_path, "a", encoding="utf-8")
    log = open(log_path, "a", buffering=1)

    rollout.write("".join(dated_now(line, home) for line in lines[:ask]))
    rollout.flush()
    draw(os.path.join(screens, "01-ready.txt"))
    fd = sys.stdin.fileno()
    saved = termios.tcgetattr(fd)
    tty.setraw(fd)
    try:
        while True:
            key = os.read(fd, 1)
            if not key:
                break
            if key != b"\r":
                continue
            rollout.write("".join(dated_now(line, home) for line in lines[ask:ask + 2]))
            rollout.flush()
            log.write("ROLLOUT %d\n" % now_ms())
            time.sleep(int(delay_ms) / 1000)
            draw(os.path.join(screens, "02-approval-prompt.txt"))
            log.write("PROMPT %d\n" % now_ms())
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)


if __name__ == "__main__":
    main()
