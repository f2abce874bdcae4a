#!/usr/bin/env python3
"""Stands in for Claude Code asking its questions, by replaying recorded screens.

Draws the screens captured from the real agent (tests/fixtures/agents/claude-question/screens)
and moves between them on the keys the agent answers to: arrows move the cursor of the first
question, Return or an option's digit answers, the last tab's Return submits. Every key read is
appended to the log as hex ("KEY 1b5b42"), every answer taken as "ANSWER colour=Red".
Modes: "tabs" starts at the first of two questions in tabs; "single" at a question asked alone
(then the next one); "idle" shows the agent's prompt after the answers.
"""
import os
import select
import sys
import termios
import tty

# screen file, then what Return, "1" and "2" lead to, as (answer, next screen)
SCREENS = {
    "tabs-first.txt": {"\r": ("colour=Red", "tabs-second.txt"), "1": ("colour=Red", "tabs-second.txt"),
                       "2": ("colour=Blue", "tabs-second.txt"), "\x1b[B": (None, "tabs-first-focus-second.txt")},
    "tabs-first-focus-second.txt": {"\r": ("colour=Blue", "tabs-second.txt"), "1": ("colour=Red", "tabs-second.txt"),
                                    "2": ("colour=Blue", "tabs-second.txt"), "\x1b[A": (None, "tabs-first.txt")},
    "tabs-second.txt": {"\r": ("place=Top", "tabs-review.txt"), "1": ("place=Top", "tabs-review.txt"),
                        "2": ("place=Bottom", "tabs-review.txt")},
    "tabs-review.txt": {"\r": ("submit", "tabs-done.txt"), "1": ("submit", "tabs-done.txt")},
    "tabs-done.txt": {},
    "single-question.txt": {"\r": ("colour=Red", "single-next-question.txt"),
                            "1": ("colour=Red", "single-next-question.txt"),
                            "2": ("colour=Blue", "single-next-question.txt"),
                            "\x1b[B": (None, "single-question-focus-second.txt")},
    "single-question-focus-second.txt": {"\r": ("colour=Blue", "single-next-question.txt"),
                                         "1": ("colour=Red", "single-next-question.txt"),
                                         "2": ("colour=Blue", "single-next-question.txt"),
                                         "\x1b[A": (None, "single-question.txt")},
    "single-next-question.txt": {},
}
FIRST = {"tabs": "tabs-first.txt", "single": "single-question.txt", "idle": "tabs-done.txt"}


def read_key(fd):
    data = os.read(fd, 1).decode(errors="replace")
    if data == "\x1b" and select.select([fd], [], [], 0.05)[0]:
        return data + os.read(fd, 2).decode(errors="replace")
    return data


def draw(folder, name):
    with open(os.path.join(folder, name), encoding="utf-8") as f:
        text = f.read().rstrip("\n")
    os.write(sys.stdout.fileno(), ("\x1b[2J\x1b[H" + text.replace("\n", "\r\n")).encode())


def main():
    folder, mode, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
    screen = FIRST[mode]
    log = open(log_path, "a", buffering=1)
    fd = sys.stdin.fileno()
    saved = termios.tcgetattr(fd)
    tty.setraw(fd)
    try:
        draw(folder, screen)
        while True:
            key = read_key(fd)
            if not key:
                break
            log.write("KEY %s\n" % key.encode().hex())
            move = SCREENS[screen].get(key)
            if move:
                answer, screen = move
                if answer:
                    log.write("ANSWER %s\n" % answer)
                draw(folder, screen)
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)


if __name__ == "__main__":
    main()
