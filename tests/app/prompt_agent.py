#!/usr/bin/env python3
"""Stands in for an agent at its prompt in the remote-command tests.

Draws an input line, takes typed text, and on Return appends "PROMPT <text>" to the log file and
shows the prompt as taken. A lone Escape (no sequence following) appends "ESCAPE". Ctrl-U and
Ctrl-K empty the line, Ctrl-A is ignored, as the agent's editor treats them here.
"""
import os
import select
import sys
import termios
import tty


def main():
    log = open(sys.argv[1], "a", buffering=1)
    fd = sys.stdin.fileno()
    tty.setraw(fd)
    line = ""
    taken = []

    def draw():
        out = ["\x1b[2J\x1b[H", " Scripted agent", ""]
        out += ["● " + t for t in taken[-5:]]
        out += ["", "─" * 60, "❯ " + line, "─" * 60]
        os.write(sys.stdout.fileno(), ("\r\n".join(out)).encode())

    draw()
    while True:
        data = os.read(fd, 1024)
        if not data:
            return
        i = 0
        while i < len(data):
            byte = data[i]
            i += 1
            if byte == 0x1b:
                if i < len(data) or select.select([fd], [], [], 0.05)[0]:
                    rest = data[i:] if i < len(data) else os.read(fd, 16)
                    i = len(data)
                    log.write("SEQUENCE %s\n" % rest.hex())
                else:
                    log.write("ESCAPE\n")
            elif byte in (0x0d, 0x0a):
                if line:
                    log.write("PROMPT %s\n" % line)
                    taken.append(line)
                line = ""
            elif byte in (0x15, 0x0b):
                line = ""
            elif byte >= 0x20:
                line += bytes([byte]).decode("utf-8", "replace")
        draw()


if __name__ == "__main__":
    main()
